/* Device identity: the stand-in for the device's libboardident. Each function
 * returns a NUL-terminated string owned by the library (never freed by the
 * caller), or NULL when the value is unknown. */
#ifndef BOARDIDENT_H
#define BOARDIDENT_H

#ifdef __cplusplus
extern "C" {
#endif

const char* boardident_get_serial_str(void);
const char* boardident_get_firmware_version_str(void);
const char* boardident_get_hardware_revision_str(void);
const char* boardident_get_product_name(void);
const char* boardident_get_device_type_str(void);

#ifdef __cplusplus
}
#endif

#endif
