/* Stand-in for libboardident on development machines and in tests.
 *
 * Values come from $KOR_DEVICE_ROOT/etc/boardident.conf (or /etc/boardident.conf
 * when KOR_DEVICE_ROOT is unset), read once on the first call: one "key=value"
 * per line, keys serial, firmware_version, hardware_revision, product_name and
 * device_type; blank lines and lines starting with '#' are skipped, spaces
 * around keys and values are trimmed. A key missing from an existing file
 * gives NULL, as the real library does for an unreadable field. Without the
 * file every function returns a demo value. */
#include "boardident.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { SERIAL, FIRMWARE, HARDWARE, PRODUCT, DEVICE_TYPE, NKEYS };

static const char* const kKeys[NKEYS] = {"serial", "firmware_version", "hardware_revision",
                                         "product_name", "device_type"};
static const char* const kDemo[NKEYS] = {"DEMO0000001", "1.0.0", "A1", "Energy Manager Demo",
                                         "em-demo"};

static char* values[NKEYS];
static pthread_once_t once = PTHREAD_ONCE_INIT;

static char* trim(char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    char* end = s + strlen(s);
    while (end > s && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n' || end[-1] == '\r')) {
        --end;
    }
    *end = '\0';
    return s;
}

static void load(void) {
    const char* root = getenv("KOR_DEVICE_ROOT");
    if (root == NULL || *root == '\0') root = "";
    size_t rootLen = strlen(root);
    while (rootLen > 0 && root[rootLen - 1] == '/') --rootLen;

    char path[4096];
    snprintf(path, sizeof path, "%.*s/etc/boardident.conf", (int)rootLen, root);
    FILE* f = fopen(path, "re");
    if (f == NULL) {
        for (int k = 0; k < NKEYS; ++k) values[k] = (char*)kDemo[k];
        return;
    }
    char line[1024];
    while (fgets(line, sizeof line, f) != NULL) {
        char* s = trim(line);
        char* eq = strchr(s, '=');
        if (*s == '#' || eq == NULL) continue;
        *eq = '\0';
        const char* key = trim(s);
        const char* value = trim(eq + 1);
        for (int k = 0; k < NKEYS; ++k) {
            if (strcmp(key, kKeys[k]) == 0) {
                free(values[k]);
                values[k] = strdup(value);
            }
        }
    }
    fclose(f);
}

static const char* get(int k) {
    pthread_once(&once, load);
    return values[k];
}

const char* boardident_get_serial_str(void) { return get(SERIAL); }
const char* boardident_get_firmware_version_str(void) { return get(FIRMWARE); }
const char* boardident_get_hardware_revision_str(void) { return get(HARDWARE); }
const char* boardident_get_product_name(void) { return get(PRODUCT); }
const char* boardident_get_device_type_str(void) { return get(DEVICE_TYPE); }
