#pragma once

// Facts about the device the program runs on: its identity from the device's
// identity library, the address of its network interface, its time zone and
// whether its clock can be trusted.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kor/base/error.hpp"

namespace kor::device {

// The network interface of the EVSE driver and the charging controller.
inline constexpr std::string_view kInterface = "br0";
// The network interface of the data logger.
inline constexpr std::string_view kDataloggerInterface = "eth0";

std::string GetDeviceSerial();
std::string GetFirmwareVersion();
std::string GetHardwareRevision();
std::string GetProductName();
std::string GetDeviceType();

// The interface's hardware address as "aa:bb:cc:dd:ee:ff"; empty (and an
// error line in the log) when the interface cannot be looked up.
std::string GetDeviceMac(std::string_view interface = kInterface);

// An IPv4 address of the interface in dotted decimal: the first with
// universe scope, else the last one listed. When the interface does not
// exist, the addresses of all interfaces are considered. Empty when there is
// none.
std::string GetDeviceIP(std::string_view interface = kInterface);

// The time-zone name from "/cfglog/system/timezone.json" (under the device
// root), with the error of reading it; the name is empty when the file is
// missing or holds no JSON string.
std::pair<std::string, Error> GetTimezone();

// True when the system clock is valid: the marker "/run/kor/system/time-invalid"
// does not exist.
bool GetTimestampValidity();

// The device facts as the data logger sees them (it has no device type).
class BasicInfo {
public:
    virtual ~BasicInfo() = default;
    virtual std::string GetFirmwareVersion() const = 0;
    virtual std::string GetHardwareRevision() const = 0;
    virtual std::string GetIP() const = 0;
    virtual std::string GetMac() const = 0;
    virtual std::string GetProductName() const = 0;
    virtual std::string GetSerial() const = 0;
    virtual bool GetTimestampValidity() const = 0;
    virtual std::pair<std::string, Error> GetTimezone() const = 0;
};

// The device facts with the device type, as the EVSE driver and the charging
// controller see them.
class Info : public BasicInfo {
public:
    virtual std::string GetDeviceType() const = 0;
};

// The facts of interface "br0".
std::unique_ptr<Info> NewInfo();
// The facts of another interface, without device type ("eth0" in the data
// logger).
std::unique_ptr<BasicInfo> NewBasicInfo(std::string interface);

}  // namespace kor::device
