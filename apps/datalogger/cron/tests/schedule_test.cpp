/*
 * Checks cron expression parsing, fire-time computation for Schedule, and zone lookup. The main
 * table test parses each expression in a given local zone. It then feeds each result of Next back
 * in as the next starting point, so a row's expected list is a chain of successive fire times. The
 * error test checks the exact message for each malformed expression, and the zone test checks that
 * Zone::Locate accepts only plain names from the zone database. The at and show helpers turn text
 * into times and back, so both sides of every time comparison go through the same formatting.
 */
#include "kor/cron/schedule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "times.hpp"

namespace kor::cron {
namespace {

using testing::at;
using testing::show;
// Looks up a zone by name for a row. On failure it records a non-fatal test failure with the
// lookup's message and returns a default-constructed Zone, so the remaining rows still run.
Zone zone(const std::string& name) {
    auto z = Zone::Locate(name);
    EXPECT_TRUE(z.ok()) << z.error().message();
    return z.ok() ? *z : Zone();
}

// One table row: the schedule text, the zone passed to Parse, the starting time, and the chain of
// fire times expected from repeated calls to Next.
struct NextCase {
    std::string expression;
    // Zone handed to Parse. A CRON_TZ= or TZ= prefix in the expression takes precedence, as the
    // row with CRON_TZ=UTC under Europe/Berlin expects midnight UTC.
    std::string localZone;
    // Starting instant, parsed by at. Offsets such as +01:00 fix the instant, which matters in the
    // repeated autumn hour, where 02:30+02:00 and 02:30+01:00 are an hour apart.
    std::string from;
    std::vector<std::string> expected;  // successive fire times; "none" for none
};

TEST(CronSchedule, NextFireTimes) {
    // The rows expect Next to return a time strictly after its argument: from 17:00:00 the
    // schedule 0 0 9-17 gives the next day's 09:00, not 17:00 again. The @every rows expect
    // whole-second results: 1h30m from 10:00:00.700 gives 11:30:00, and 500ms from 10:00:00 gives
    // 10:00:01.
    const std::vector<NextCase> cases = {
        // Field forms (UTC).
        {"* * * * * *",
         "UTC",
         "2026-01-05T10:00:00.500Z",
         {"2026-01-05T10:00:01Z", "2026-01-05T10:00:02Z"}},
        {"0 0,15,45 * * * *",
         "UTC",
         "2026-01-05T10:00:00Z",
         {"2026-01-05T10:15:00Z", "2026-01-05T10:45:00Z", "2026-01-05T11:00:00Z"}},
        {"0 0 9-17 * * *",
         "UTC",
         "2026-01-05T17:00:00Z",
         {"2026-01-06T09:00:00Z", "2026-01-06T10:00:00Z"}},
        {"*/20 * * * * *",
         "UTC",
         "2026-01-05T10:00:00Z",
         {"2026-01-05T10:00:20Z", "2026-01-05T10:00:40Z", "2026-01-05T10:01:00Z"}},
        {"0 7/15 * * * *",
         "UTC",
         "2026-01-05T10:00:00Z",
         {"2026-01-05T10:07:00Z", "2026-01-05T10:22:00Z", "2026-01-05T10:37:00Z",
          "2026-01-05T10:52:00Z", "2026-01-05T11:07:00Z"}},
        {"0 0 8-18/5 * * *",
         "UTC",
         "2026-01-05T18:00:00Z",
         {"2026-01-06T08:00:00Z", "2026-01-06T13:00:00Z", "2026-01-06T18:00:00Z"}},
        {"0 0 0 1 JAN,jul *",
         "UTC",
         "2026-01-05T00:00:00Z",
         {"2026-07-01T00:00:00Z", "2027-01-01T00:00:00Z"}},
        // 2026-01-09 is a Friday.
        {"0 0 12 * * MON-FRI",
         "UTC",
         "2026-01-09T12:00:00Z",
         {"2026-01-12T12:00:00Z", "2026-01-13T12:00:00Z"}},
        {"0 0 12 * * sun", "UTC", "2026-01-05T00:00:00Z", {"2026-01-11T12:00:00Z"}},
        {"0 0 12 * * 7", "UTC", "2026-01-05T00:00:00Z", {"2026-01-11T12:00:00Z"}},
        {"0 0 12 * * 5-7",
         "UTC",
         "2026-01-09T13:00:00Z",
         {"2026-01-10T12:00:00Z", "2026-01-11T12:00:00Z", "2026-01-16T12:00:00Z"}},
        {"0 0 0 ? * 5",
         "UTC",
         "2026-01-05T00:00:00Z",
         {"2026-01-09T00:00:00Z", "2026-01-16T00:00:00Z"}},
        {"0 0 0 */1 * FRI", "UTC", "2026-01-05T00:00:00Z", {"2026-01-09T00:00:00Z"}},
        // Both day fields restricted: either matches.
        {"0 0 0 13 * FRI",
         "UTC",
         "2026-01-05T00:00:00Z",
         {"2026-01-09T00:00:00Z", "2026-01-13T00:00:00Z", "2026-01-16T00:00:00Z"}},
        {"0 0 0 1-7 * MON",
         "UTC",
         "2026-01-05T00:00:00Z",
         {"2026-01-06T00:00:00Z", "2026-01-07T00:00:00Z", "2026-01-12T00:00:00Z"}},
        // Days that some months lack.
        {"0 0 0 31 * *",
         "UTC",
         "2026-01-31T00:00:00Z",
         {"2026-03-31T00:00:00Z", "2026-05-31T00:00:00Z"}},
        {"0 0 0 29 2 *",
         "UTC",
         "2026-01-01T00:00:00Z",
         {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
        {"0 0 0 29 2 *", "UTC", "2096-03-01T00:00:00Z", {"2104-02-29T00:00:00Z"}},
        {"0 0 0 30 2 *", "UTC", "2026-01-01T00:00:00Z", {"none"}},
        {"0 0 0 1 1 *", "UTC", "2026-12-31T23:59:59Z", {"2027-01-01T00:00:00Z"}},
        {"59 59 23 31 12 *", "UTC", "2026-01-01T00:00:00Z", {"2026-12-31T23:59:59Z"}},
        // A clock still at its boot value.
        {"0 */1 * * * *", "Europe/Berlin", "1970-01-01T00:00:05Z", {"1970-01-01T00:01:00Z"}},

        // Descriptors; 2026-01-05 is a Monday.
        {"@yearly", "UTC", "2026-01-05T10:00:00Z", {"2027-01-01T00:00:00Z"}},
        {"@annually", "UTC", "2026-01-05T10:00:00Z", {"2027-01-01T00:00:00Z"}},
        {"@monthly", "UTC", "2026-01-05T10:00:00Z", {"2026-02-01T00:00:00Z"}},
        {"@weekly", "UTC", "2026-01-05T10:00:00Z", {"2026-01-11T00:00:00Z"}},
        {"@daily", "UTC", "2026-01-05T10:00:00Z", {"2026-01-06T00:00:00Z"}},
        {"@midnight", "UTC", "2026-01-05T10:00:00Z", {"2026-01-06T00:00:00Z"}},
        {"@hourly", "UTC", "2026-01-05T10:00:00Z", {"2026-01-05T11:00:00Z"}},
        {"@daily", "Europe/Berlin", "2026-01-05T10:00:00Z", {"2026-01-06T00:00:00+01:00"}},
        {"@every 1h30m",
         "UTC",
         "2026-01-05T10:00:00.700Z",
         {"2026-01-05T11:30:00Z", "2026-01-05T13:00:00Z"}},
        {"@every 90s", "Europe/Berlin", "2026-10-25T02:59:00+02:00", {"2026-10-25T02:00:30+01:00"}},
        {"@every 1.5h", "UTC", "2026-01-05T10:00:00Z", {"2026-01-05T11:30:00Z"}},
        {"@every 500ms", "UTC", "2026-01-05T10:00:00Z", {"2026-01-05T10:00:01Z"}},
        // Past the end of the clock's range there is no next run.
        {"@every 2562047h", "UTC", "2026-01-05T10:00:00Z", {"none"}},

        // Zone prefixes.
        {"CRON_TZ=Europe/Berlin 30 1 0 * * *",
         "UTC",
         "2026-03-28T12:00:00Z",
         {"2026-03-29T00:01:30+01:00", "2026-03-30T00:01:30+02:00"}},
        {"CRON_TZ=Europe/Berlin 30 1 0 * * *",
         "UTC",
         "2026-10-24T12:00:00Z",
         {"2026-10-25T00:01:30+02:00", "2026-10-26T00:01:30+01:00"}},
        {"TZ=Asia/Kolkata 0 0 0 * * *", "UTC", "2026-01-01T00:00:00Z", {"2026-01-01T18:30:00Z"}},
        {"CRON_TZ=UTC 0 0 0 * * *",
         "Europe/Berlin",
         "2026-01-05T10:00:00Z",
         {"2026-01-06T00:00:00Z"}},
        {"  CRON_TZ=Europe/Berlin \t @daily ",
         "UTC",
         "2026-01-05T10:00:00Z",
         {"2026-01-06T00:00:00+01:00"}},

        // Europe/Berlin, spring: 02:00 CET becomes 03:00 CEST.
        {"0 30 2 * * *",
         "Europe/Berlin",
         "2026-03-28T12:00:00+01:00",
         {"2026-03-29T03:00:00+02:00", "2026-03-30T02:30:00+02:00"}},
        {"0 0,30 2 * * *",
         "Europe/Berlin",
         "2026-03-29T01:00:00+01:00",
         {"2026-03-29T03:00:00+02:00", "2026-03-30T02:00:00+02:00"}},
        {"0 0 * * * *",
         "Europe/Berlin",
         "2026-03-29T01:30:00+01:00",
         {"2026-03-29T03:00:00+02:00", "2026-03-29T04:00:00+02:00"}},
        {"0 */1 * * * *",
         "Europe/Berlin",
         "2026-03-29T01:59:30+01:00",
         {"2026-03-29T03:00:00+02:00", "2026-03-29T03:01:00+02:00"}},
        // Autumn: 03:00 CEST becomes 02:00 CET; 02:30 comes twice and fires once.
        {"0 30 2 * * *",
         "Europe/Berlin",
         "2026-10-24T12:00:00+02:00",
         {"2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"}},
        {"0 30 2 * * *",
         "Europe/Berlin",
         "2026-10-25T02:10:00+01:00",
         {"2026-10-26T02:30:00+01:00"}},
        {"0 0,30 1-3 * * *",
         "Europe/Berlin",
         "2026-10-25T01:45:00+02:00",
         {"2026-10-25T02:00:00+02:00", "2026-10-25T02:30:00+02:00", "2026-10-25T03:00:00+01:00"}},
        // Jobs of every hour keep their real period through the repeated hour.
        {"0 */30 * * * *",
         "Europe/Berlin",
         "2026-10-25T01:45:00+02:00",
         {"2026-10-25T02:00:00+02:00", "2026-10-25T02:30:00+02:00", "2026-10-25T02:00:00+01:00",
          "2026-10-25T02:30:00+01:00", "2026-10-25T03:00:00+01:00"}},
        {"30 */15 * * * *",
         "Europe/Berlin",
         "2026-10-25T02:50:00+02:00",
         {"2026-10-25T02:00:30+01:00", "2026-10-25T02:15:30+01:00"}},

        // Asia/Kolkata: UTC+05:30 all year.
        {"0 0 0 * * *",
         "Asia/Kolkata",
         "2026-01-01T00:00:00Z",
         {"2026-01-01T18:30:00Z", "2026-01-02T18:30:00Z"}},
        {"30 */15 * * * *",
         "Asia/Kolkata",
         "2026-01-01T00:00:00Z",
         {"2026-01-01T00:00:30Z", "2026-01-01T00:15:30Z"}},

        // Pacific/Apia skipped 30 December 2011 (-10 to +14).
        {"0 0 12 * * *",
         "Pacific/Apia",
         "2011-12-29T13:00:00-10:00",
         {"2011-12-31T00:00:00+14:00", "2011-12-31T12:00:00+14:00"}},
        {"0 0 * * * *",
         "Pacific/Apia",
         "2011-12-29T23:30:00-10:00",
         {"2011-12-31T00:00:00+14:00", "2011-12-31T01:00:00+14:00"}},
        {"CRON_TZ=Pacific/Apia 30 1 0 * * *",
         "UTC",
         "2011-12-29T12:00:00-10:00",
         {"2011-12-31T00:00:00+14:00", "2011-12-31T00:01:30+14:00", "2012-01-01T00:01:30+14:00"}},
        // Its daylight saving time ends at 04:00 and starts at 03:00.
        {"0 30 3 * * *",
         "Pacific/Apia",
         "2012-03-31T12:00:00+14:00",
         {"2012-04-01T03:30:00+14:00", "2012-04-02T03:30:00+13:00"}},
        {"0 30 3 * * *",
         "Pacific/Apia",
         "2012-09-29T12:00:00+13:00",
         {"2012-09-30T04:00:00+14:00", "2012-10-01T03:30:00+14:00"}},
    };
    for (const NextCase& c : cases) {
        // Labels every failure inside this iteration with the expression, zone and start, since
        // the rows have no other name.
        SCOPED_TRACE(c.expression + " in " + c.localZone + " from " + c.from);
        auto schedule = Schedule::Parse(c.expression, zone(c.localZone));
        // An ASSERT here returns from the whole test, so a parse failure in one row hides every
        // later row.
        ASSERT_TRUE(schedule.ok()) << schedule.error().message();
        // at parses the start text. t is optional because Next's results are stored back into it.
        std::optional<WallTime> t = at(c.from);
        for (const std::string& want : c.expected) {
            // Next yields an empty optional when there is no further fire time. After that the
            // chain cannot go on, so "none" must be the last entry of its row.
            ASSERT_TRUE(t.has_value());
            // Each result becomes the start for the next expected entry, so one wrong time early
            // in a chain also shifts every later comparison.
            t = schedule->Next(*t);
            // Both sides go through show, so the offset written in an expected string only serves
            // to parse it. The comparison is between the resulting times, not the texts as
            // written.
            EXPECT_EQ(show(t), want == "none" ? "none" : show(at(want)));
        }
    }
}

// Every row must fail to parse, and its message must match exactly. The messages name the field,
// quote its text and, for out-of-range values, give the limit that was crossed.
TEST(CronSchedule, ParseErrors) {
    // Names are checked per field: JAN is refused in day of week and MON in month, and a leading +
    // does not count as a number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "empty cron expression"},
        {" \t ", "empty cron expression"},
        {"* * * * *", "expected exactly 6 fields, found 5: * * * * *"},
        {"0 * * * * * *", "expected exactly 6 fields, found 7: 0 * * * * * *"},
        {"60 * * * * *", "second field \"60\": 60 is above the maximum 59"},
        {"0 60 * * * *", "minute field \"60\": 60 is above the maximum 59"},
        {"0 0 24 * * *", "hour field \"24\": 24 is above the maximum 23"},
        {"0 0 0 0 * *", "day of month field \"0\": 0 is below the minimum 1"},
        {"0 0 0 32 * *", "day of month field \"32\": 32 is above the maximum 31"},
        {"0 0 0 * 13 *", "month field \"13\": 13 is above the maximum 12"},
        {"0 0 0 * * 8", "day of week field \"8\": 8 is above the maximum 7"},
        {"5-2 * * * * *", "second field \"5-2\": range start 5 is beyond its end 2"},
        {"*/0 * * * * *", "second field \"*/0\": the step must be a positive number"},
        {"0/x * * * * *", "second field \"0/x\": the step must be a positive number"},
        {"1/2/3 * * * * *", "second field \"1/2/3\": too many slashes"},
        {"1-2-3 * * * * *", "second field \"1-2-3\": too many hyphens"},
        {"1,,2 * * * * *", "second field \"1,,2\": empty list item"},
        {"a * * * * *", "second field \"a\": \"a\" is not a number"},
        {"+5 * * * * *", "second field \"+5\": \"+5\" is not a number"},
        {"? * * * * *",
         "second field \"?\": \"?\" is allowed only in day of month and day of week"},
        {"0 0 0 * FOO *", "month field \"FOO\": \"FOO\" is not a number"},
        {"0 0 0 * * JAN", "day of week field \"JAN\": \"JAN\" is not a number"},
        {"0 0 0 * MON *", "month field \"MON\": \"MON\" is not a number"},
        {"@reboot", "unrecognized descriptor: @reboot"},
        {"@daily 0", "unrecognized descriptor: @daily 0"},
        {"@every", "expected one duration after @every: @every"},
        {"@every 1h 30m", "expected one duration after @every: @every 1h 30m"},
        {"@every 0s", "the duration \"0s\" is not positive"},
        {"@every -1m", "the duration \"-1m\" is not positive"},
        {"@every 5x", "invalid duration \"5x\""},
        {"@every h", "invalid duration \"h\""},
        {"@every 3000000h", "invalid duration \"3000000h\""},
        {"CRON_TZ=Mars/Olympus 0 * * * * *", "unknown time zone: Mars/Olympus"},
        {"CRON_TZ=../../etc/passwd 0 * * * * *", "unknown time zone: ../../etc/passwd"},
        {"TZ=/etc/localtime 0 * * * * *", "unknown time zone: /etc/localtime"},
        {"CRON_TZ=Europe/../Europe/Berlin 0 * * * * *",
         "unknown time zone: Europe/../Europe/Berlin"},
        {"CRON_TZ=Europe/Berlin", "no expression after the time zone: CRON_TZ=Europe/Berlin"},
    };
    for (const auto& [expression, text] : cases) {
        // A default Zone is enough here because no row gets as far as using the local zone. Rows
        // with a prefix fail on the prefix's own lookup or on the missing expression after it.
        auto schedule = Schedule::Parse(expression, Zone());
        // The ASSERT stops the test before error() is read on a schedule that parsed.
        ASSERT_FALSE(schedule.ok()) << expression;
        EXPECT_EQ(schedule.error().message(), text) << expression;
    }
}

// Zone::Locate must resolve only plain zone names. Absolute paths, . and .. segments, doubled
// slashes, a trailing newline and the empty name are all refused with the same message as an
// unknown zone.
TEST(CronSchedule, ZonesStayInsideTheDatabase) {
    // Name gives back the name as it was looked up.
    EXPECT_EQ(zone("Europe/Berlin").Name(), "Europe/Berlin");
    EXPECT_EQ(zone("UTC").Name(), "UTC");
    for (const char* bad : {"", "/usr/share/zoneinfo/UTC", "Europe/./Berlin", "..",
                            "Europe//Berlin", "Europe/Berlin\n", "Nowhere/Atlantis"}) {
        auto z = Zone::Locate(bad);
        ASSERT_FALSE(z.ok()) << bad;
        // The message echoes the input verbatim after a fixed prefix, including a trailing
        // newline.
        EXPECT_EQ(z.error().message(), std::string("unknown time zone: ") + bad);
    }
}

}  // namespace
}  // namespace kor::cron
