// The schedule's pure parts: its cron expression, the span of a run, and the
// texts that show times.

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>

#include "kor/cron/handler.hpp"
#include "kor/cron/schedule.hpp"
#include "kor/datalogger/configuration.hpp"
#include "kor/datalogger/schedule.hpp"
#include "texts.hpp"

namespace kor::datalogger::schedule {

namespace {

using std::chrono::seconds;

// Returned by both DetermineCronSchedule and DetermineStartTime when the interval names none of
// the cases they know.
const Error kNotConfigured("not configured");

// Local calendar time of an instant in the zone, and back.
date::local_seconds toLocal(date::sys_seconds t, const cron::Zone& zone) {
    // With no zone rules the local reading is taken to equal UTC, so only the type changes.
    if (zone.Rules() == nullptr) return date::local_seconds(t.time_since_epoch());
    return zone.Rules()->to_local(t);
}

date::sys_seconds toSys(date::local_seconds t, const cron::Zone& zone) {
    if (zone.Rules() == nullptr) return date::sys_seconds(t.time_since_epoch());
    // A time that the clock skips is taken as the switch itself; one that
    // occurs twice, at its first occurrence.
    return zone.Rules()->to_sys(t, date::choose::earliest);
}

// The first instant whose local reading is that of t (t itself, unless t
// lies in the second pass of a repeated hour).
date::sys_seconds firstWithReading(date::sys_seconds t, const cron::Zone& zone) {
    // Without rules no hour repeats, so every instant is already the first with its reading.
    if (zone.Rules() == nullptr) return t;
    return zone.Rules()->to_sys(zone.Rules()->to_local(t), date::choose::earliest);
}

}  // namespace

// Builds a six-field expression whose first field is seconds, always 0, from the local minute,
// hour, weekday, day and month of the start date. When neither FTP nor e-mail is enabled the
// result is an empty string rather than an error.
Result<std::string> DetermineCronSchedule(const configuration::CsvSchedule& schedule) {
    if (!schedule.FtpEnabled && !schedule.EmailEnabled) return std::string();

    // The clock reading the start date was written with, whatever zone that is.
    const date::sys_seconds local{seconds(schedule.Startdate.unix + schedule.Startdate.offset)};
    const date::sys_days day = date::floor<date::days>(local);
    const date::year_month_day ymd(day);
    const date::hh_mm_ss<seconds> tod(local - day);
    const int min = static_cast<int>(tod.minutes().count());
    const int hour = static_cast<int>(tod.hours().count());
    // c_encoding counts Sunday as 0, the numbering cron weekdays use.
    const int wd = static_cast<int>(date::weekday(day).c_encoding());
    const int dom = static_cast<int>(static_cast<unsigned>(ymd.day()));
    const int mon = static_cast<int>(static_cast<unsigned>(ymd.month()));

    char text[64];
    const std::string& interval = schedule.PushInterval;
    if (interval == "min15") {
        // The minute within its quarter sets the phase: a start at minute 37 gives "0 7/15 * * *
        // *", firing at 7, 22, 37 and 52.
        std::snprintf(text, sizeof text, "0 %d/15 * * * *", min % 15);
    } else if (interval == "hour") {
        std::snprintf(text, sizeof text, "0 %d * * * *", min);
    } else if (interval == "day") {
        std::snprintf(text, sizeof text, "0 %d %d * * *", min, hour);
    } else if (interval == "week") {
        std::snprintf(text, sizeof text, "0 %d %d * * %d", min, hour, wd);
    } else if (interval == "month") {
        std::snprintf(text, sizeof text, "0 %d %d %d * *", min, hour, dom);
    } else if (interval == "year") {
        std::snprintf(text, sizeof text, "0 %d %d %d %d *", min, hour, dom, mon);
    } else {
        return kNotConfigured;
    }
    return std::string(text);
}

// For min15 and hour a fixed duration is subtracted from now. Longer intervals step back in local
// calendar days or months, keep the local time of day, and add back the sub-second fraction.
Result<WallTime> DetermineStartTime(std::string_view pushInterval, WallTime now,
                                    const cron::Zone& zone) {
    if (pushInterval == "min15") return now - std::chrono::minutes(15);
    if (pushInterval == "hour") return now - std::chrono::hours(1);

    const auto whole = date::floor<seconds>(now);
    const auto fraction = now - whole;
    const date::local_seconds local = toLocal(whole, zone);
    const date::local_days day = date::floor<date::days>(local);
    const auto tod = local - day;
    const date::year_month_day ymd(day);

    date::local_days startDay;
    if (pushInterval == "day") {
        startDay = day - date::days(1);
    } else if (pushInterval == "week") {
        startDay = day - date::days(7);
    } else if (pushInterval == "month" || pushInterval == "year") {
        const date::year_month ym =
            pushInterval == "month" ? date::year_month(ymd.year(), ymd.month()) - date::months(1)
                                    : date::year_month(ymd.year() - date::years(1), ymd.month());
        // A day beyond the month's end counts on into the next month.
        const date::year_month_day last = ym / date::last;
        // A day that does not exist in the target month spills over: day 31 going back into a
        // 30-day month gives day 30 plus 1, which is the 1st of the following month.
        startDay = date::local_days(last) + (date::days(static_cast<unsigned>(ymd.day())) -
                                             date::days(static_cast<unsigned>(last.day())));
    } else {
        return kNotConfigured;
    }
    // The local result may fall in a skipped or repeated hour; toSys settles it as its own comment
    // says, and only then is the fraction restored.
    return WallTime(toSys(startDay + tod, zone)) + fraction;
}

// Returns 0 unless both start and end lie in the second pass of a repeated hour and end's first
// reading is not before start's. Otherwise it gives the whole minutes between those first readings
// plus one: 30 minutes apart yields 31.
int FirstPartNumber(WallTime start, WallTime end, const cron::Zone& zone) {
    const auto from = date::floor<seconds>(start);
    const auto to = date::floor<seconds>(end);
    const auto earlierFrom = firstWithReading(from, zone);
    const auto earlierTo = firstWithReading(to, zone);
    if (earlierFrom == from || earlierTo == to || earlierTo < earlierFrom) return 0;
    return static_cast<int>((earlierTo - earlierFrom) / std::chrono::minutes(1)) + 1;
}

// Only min15 and day resolutions can move the end. If the fire time is no later than the job's run
// at or after the row boundary, the span stops at the boundary so that row is left to the next
// run.
WallTime SpanEnd(std::string_view resolution, WallTime fire, const cron::Zone& zone) {
    // Rows are stamped at the end of their period; the minute job writes its
    // row in the second it is stamped with, which a span leaves to the next.
    const date::sys_seconds t = date::floor<seconds>(fire);
    date::sys_seconds boundary;
    const char* job = nullptr;
    if (resolution == "min15") {
        using Quarters = std::chrono::duration<int64_t, std::ratio<900>>;
        // Quarters are taken in UTC seconds: a fire at 1000 s floors to 900.
        boundary = date::floor<Quarters>(t);
        job = cron::kQuarterExpression;
    } else if (resolution == "day") {
        // A day boundary is local midnight of the fire time, converted back to an instant.
        boundary = toSys(date::floor<date::days>(toLocal(t, zone)), zone);
        job = cron::kDayExpression;
    } else {
        return fire;
    }
    auto parsed = cron::Schedule::Parse(job, zone);
    if (!parsed) return fire;
    // Searching from one second before the boundary finds a run that falls exactly on the boundary
    // as well.
    const auto written = parsed->Next(WallTime(boundary - seconds(1)));
    // In the same second as the job, whichever takes the database first.
    if (written && fire <= *written) return WallTime(boundary);
    return fire;
}

// Walks every run from now minus the window up to now and keeps the last two. Fewer than two runs
// in the window, or an expression that fails to parse, gives nullopt.
std::optional<RunTimes> ScheduledRunTimes(std::string_view expression, const cron::Zone& zone,
                                          WallTime now, std::chrono::hours window) {
    auto parsed = cron::Schedule::Parse(expression, zone);
    if (!parsed) return std::nullopt;
    std::optional<WallTime> latest;
    std::optional<WallTime> before;
    WallTime t = now - window;
    // A run exactly at now still counts; the first one after now ends the walk.
    while (auto next = parsed->Next(t)) {
        if (*next > now) break;
        before = latest;
        latest = next;
        t = *next;
    }
    if (!before) return std::nullopt;
    return RunTimes{*before, *latest};
}

std::optional<int64_t> RowTimeAtOrBefore(std::string_view resolution, int64_t t,
                                         const cron::Zone& zone) {
    // Rounds toward negative infinity rather than toward zero: t = -1 with period 60 gives (-1 -
    // 59) / 60 * 60 = -60.
    const auto floorTo = [t](int64_t period) {
        return (t >= 0 ? t : t - period + 1) / period * period;
    };
    if (resolution == "min") return floorTo(60);
    if (resolution == "min15") return floorTo(900);
    // Any resolution other than min, min15 or day has no row times.
    if (resolution != "day") return std::nullopt;
    const date::sys_seconds s{seconds(t)};
    return toSys(date::floor<date::days>(toLocal(s, zone)), zone).time_since_epoch().count();
}

// The result is always strictly after t: a minute row at or before t plus 60, or for days the next
// local midnight.
std::optional<int64_t> NextRowTime(std::string_view resolution, int64_t t, const cron::Zone& zone) {
    const auto at = RowTimeAtOrBefore(resolution, t, zone);
    if (!at) return std::nullopt;
    if (resolution == "min") return *at + 60;
    if (resolution == "min15") return *at + 900;
    const date::sys_seconds s{seconds(t)};
    const auto next = date::floor<date::days>(toLocal(s, zone)) + date::days(1);
    return toSys(next, zone).time_since_epoch().count();
}

std::string ZoneTimeText(WallTime t, const cron::Zone& zone) {
    const auto whole = date::floor<seconds>(t);
    // Without zone rules the time is shown in UTC with a literal UTC suffix.
    if (zone.Rules() == nullptr) return date::format("%F %T UTC", whole);
    const date::sys_info info = zone.Rules()->get_info(whole);
    // The offset and abbreviation are those in force at that instant, so either side of a clock
    // change reads correctly.
    return date::format("%F %T ", whole + info.offset) + info.abbrev;
}

// Header and body lines end in CRLF. A resolution other than day, min or min15 leaves the
// Resolution line empty.
std::string ComposeMessage(const MessageFacts& facts) {
    std::string resolution;
    if (facts.resolution == "day") {
        resolution = "Day";
    } else if (facts.resolution == "min") {
        resolution = "Minute";
    } else if (facts.resolution == "min15") {
        resolution = "15 minutes";
    }
    std::string m;
    m.reserve(1024);
    m.append("From: ").append(facts.hostName).append(" <").append(facts.recipient).append(">\r\n");
    m.append("To: ").append(facts.recipient).append("\r\n");
    // Words outside printable ASCII go encoded; the rest stays as typed.
    m.append("Subject: ")
        .append(smtp::EncodeHeaderText(facts.subject))
        .append(" (S/N: ")
        .append(facts.serial)
        .append(")\r\n");
    m.append("MIME-Version: 1.0\r\n");
    m.append("Content-Type: multipart/mixed; boundary=\"simpleboundary\"\r\n");
    // Only the text part is opened here. The closing boundary is left to whatever appends the
    // files after it.
    m.append("\r\n--simpleboundary\r\n");
    m.append("Content-Type: text/plain; charset=\"utf-8\"\r\n");
    m.append("Content-Transfer-Encoding: 7bit\r\n");
    m.append("\r\nAttached, please find the CSV export file sent by your device.\r\n\r\n");
    m.append("Export details:\r\n");
    m.append("S/N: ").append(facts.serial).append("\r\n");
    m.append("Period: ").append(facts.start).append(" to ").append(facts.end).append("\r\n");
    m.append("Resolution: ").append(resolution).append("\r\n");
    m.append("\r\nPLEASE NOTE:\r\n");
    m.append("This email was generated by an electronic system. Please do not reply.\r\n");
    return m;
}

}  // namespace kor::datalogger::schedule
