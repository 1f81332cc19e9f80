/*
 * Turns the device's zone name into a Zone, or UTC when the name cannot be read, is empty, or is
 * refused.
 */
#include "kor/cron/scheduler.hpp"
#include "kor/device/device.hpp"

namespace kor::cron {

Zone DeviceZone() {
    const auto [name, err] = device::GetTimezone();
    if (err || name.empty()) {
        return Zone();
    }
    auto zone = Zone::Locate(name);
    return zone ? std::move(*zone) : Zone();
}

}  // namespace kor::cron
