#pragma once

// The device's time zone for the daily aggregation: its name from the zone
// file, its rules from the system's time-zone database.

#include <cstdint>
#include <string>
#include <utility>

namespace date {
class time_zone;
}

namespace kor::datalogger::aggregator {

// The zone file of the device.
inline constexpr const char* kTimezoneFile = "/cfglog/system/timezone.json";

class Zone {
public:
    // UTC.
    Zone() = default;
    // The zone named in the file at the device path (a JSON string); UTC when
    // the file is missing
    // or unreadable or the name is not in the time-zone database.
    static Zone FromFile(const std::string& path);
    // The named zone; UTC for an unknown name.
    static Zone Named(const std::string& name);

    const std::string& Name() const { return name_; }
    // Seconds east of UTC in force at the Unix epoch.
    int64_t OffsetAtEpoch() const;
    // The first instant (Unix seconds) of the local calendar day that holds t,
    // by the zone's rules of that day (daylight saving time included; a
    // midnight that the rules skip begins the day at the switch).
    int64_t DayStart(int64_t t) const;
    // The first instant of the local day after the one that holds t.
    int64_t NextDayStart(int64_t t) const;

private:
    std::string name_ = "UTC";
    const date::time_zone* zone_ = nullptr;  // null: UTC
};

// The zone name and its offset at the Unix epoch (see Zone::FromFile).
std::pair<std::string, int64_t> GetTimezoneAndOffset(const std::string& path);

}  // namespace kor::datalogger::aggregator
