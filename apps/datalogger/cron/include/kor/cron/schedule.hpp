#pragma once

// Cron expressions: parsing and the next fire time. Pure: no threads, no I/O
// beyond the zoneinfo files that the zone lookup reads once.
//
// Six fields, all required, separated by blanks: second (0-59), minute (0-59),
// hour (0-23), day of month (1-31), month (1-12 or JAN-DEC), day of week (0-7
// or SUN-SAT; 0 and 7 are Sunday). A field is a comma-separated list of items;
// an item is "*", a value, a range "a-b", or one of these with a step: "*/n",
// "a-b/n", and "a/n" (from a to the field's maximum). Names are three letters
// in any case. "?" stands for "*" in the two day fields. When both day fields
// are restricted (neither is "*" or "?"), a day matches when either matches.
//
// Descriptors: "@yearly" and "@annually" (0 0 0 1 1 *), "@monthly" (0 0 0 1 * *),
// "@weekly" (0 0 0 * * 0), "@daily" and "@midnight" (0 0 0 * * *), "@hourly"
// (0 0 * * * *), and "@every <duration>" in the Go form ("90s", "1h30m",
// "1.5h"; units ns, us, ms, s, m, h), truncated to whole seconds and at least
// one second, counted from the time the job is planned.
//
// "CRON_TZ=<zone> " or "TZ=<zone> " in front evaluates the expression in that
// zone of the zoneinfo database; otherwise in the local zone the parser is
// given.
//
// Daylight saving time, for expressions with a restricted hour field (daily,
// weekly, ... jobs): a local time that a clock change skips fires at the first
// instant after the gap; a local time that occurs twice fires once, at its
// first occurrence. Expressions that fire in every hour (hour field "*") follow
// the clock as it is: they fire at every instant whose local time matches, so a
// minute job fires through both passes of a repeated hour and keeps its real
// period across a gap.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"

namespace date {
class time_zone;
}

namespace kor::cron {

// A time zone of the system's zoneinfo database, or UTC.
class Zone {
public:
    // UTC.
    Zone() = default;

    // The zone of that name ("Europe/Berlin"). "UTC" and "Etc/UTC" need no
    // database. A name that is not a plain relative path of letters, digits,
    // "_", "+" and "-" is refused before any file is looked at. Error
    // "unknown time zone: <name>".
    static Result<Zone> Locate(std::string_view name);

    const std::string& Name() const { return name_; }
    // The zone's rules from the database; null for UTC. They live as long as
    // the process.
    const date::time_zone* Rules() const { return tz_; }

private:
    friend class Schedule;
    std::string name_ = "UTC";
    const date::time_zone* tz_ = nullptr;  // null: UTC
};

// A parsed expression with its zone.
class Schedule {
public:
    // Parses an expression (see the top of this file); expressions without a
    // zone prefix are evaluated in `local`. The error names the field and the
    // item that could not be read.
    static Result<Schedule> Parse(std::string_view expression, const Zone& local);

    // The first fire time strictly after `after`, a whole second. None when the
    // expression matches no day within the next ten years ("0 0 0 30 2 *").
    std::optional<WallTime> Next(WallTime after) const;

    const Zone& GetZone() const { return zone_; }

private:
    Schedule() = default;

    std::optional<std::int64_t> nextLocal(std::int64_t from, std::int64_t limit) const;
    std::optional<int> firstTimeOfDay(int h, int m, int s) const;
    bool dayMatches(unsigned dom, unsigned wd) const;
    std::optional<std::int64_t> nextFollowingClock(std::int64_t after) const;
    std::optional<std::int64_t> nextOncePerLocalTime(std::int64_t after) const;

    // Bit i set: value i allowed.
    std::uint64_t seconds_ = 0;
    std::uint64_t minutes_ = 0;
    std::uint32_t hours_ = 0;
    std::uint32_t daysOfMonth_ = 0;
    std::uint16_t months_ = 0;
    std::uint8_t daysOfWeek_ = 0;
    bool domStar_ = false;
    bool dowStar_ = false;
    std::chrono::seconds every_{0};  // "@every": the period; 0 for field expressions
    Zone zone_;
};

}  // namespace kor::cron
