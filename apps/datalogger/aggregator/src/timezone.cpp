/*
 * Finds UTC day boundaries in a named time zone through the date tz library, so that day rows
 * start at local midnight. The zone name comes from a JSON file under the device path. An empty or
 * unknown name, a missing time-zone database or an unreadable file all fall back to UTC, which is
 * plain arithmetic on 86400-second days.
 */
#include "kor/datalogger/timezone.hpp"

#include <date/tz.h>

#include <algorithm>

#include "kor/base/paths.hpp"
#include "kor/config/config.hpp"

namespace kor::datalogger::aggregator {

namespace {

using Seconds = std::chrono::seconds;
using SysSeconds = date::sys_time<Seconds>;

// Years 1 to 9999: beyond them the calendar arithmetic would overflow, and
// no row of the device lies there.
int64_t Clamp(int64_t t) { return std::clamp<int64_t>(t, -62135596800, 253402300799); }

// Division that rounds toward minus infinity. For t=-1, d=0 and the remainder is nonzero, so the
// result is -1 and the day start is -86400.
int64_t FloorDays(int64_t t) {
    const int64_t d = t / 86400;
    return (t % 86400 != 0 && t < 0) ? d - 1 : d;
}

}  // namespace

Zone Zone::Named(const std::string& name) {
    Zone z;
    if (name.empty()) return z;
    try {
        z.zone_ = date::locate_zone(name);
        z.name_ = name;
    } catch (const std::exception&) {
        // Unknown name, or no time-zone database on the system: UTC.
    }
    return z;
}

Zone Zone::FromFile(const std::string& path) {
    std::string name;
    // A non-empty error from ReadJSON means UTC.
    if (config::ReadJSON(devicePath(path), name)) return Zone();
    return Named(name);
}

int64_t Zone::OffsetAtEpoch() const {
    if (zone_ == nullptr) return 0;
    // The UTC offset in seconds that the zone had at the epoch.
    return zone_->get_info(SysSeconds(Seconds(0))).offset.count();
}

int64_t Zone::DayStart(int64_t t) const {
    t = Clamp(t);
    if (zone_ == nullptr) return FloorDays(t) * 86400;
    const auto local = zone_->to_local(SysSeconds(Seconds(t)));
    const auto day = date::floor<date::days>(local);
    // When local midnight occurs twice, the earlier instant is taken.
    return zone_->to_sys(day, date::choose::earliest).time_since_epoch().count();
}

int64_t Zone::NextDayStart(int64_t t) const {
    t = Clamp(t);
    if (zone_ == nullptr) return (FloorDays(t) + 1) * 86400;
    const auto local = zone_->to_local(SysSeconds(Seconds(t)));
    // The following local day, converted back the same way.
    const auto day = date::floor<date::days>(local) + date::days(1);
    return zone_->to_sys(day, date::choose::earliest).time_since_epoch().count();
}

std::pair<std::string, int64_t> GetTimezoneAndOffset(const std::string& path) {
    const Zone zone = Zone::FromFile(path);
    return {zone.Name(), zone.OffsetAtEpoch()};
}

}  // namespace kor::datalogger::aggregator
