#pragma once

// The export schedule: CSV exports delivered without anyone asking, by FTP or
// SFTP and by e-mail, on a cron job of the data logger's shared scheduler; the
// same delivery run on demand (the test export); and the REST routes of the
// schedule and its delivery status.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"
#include "kor/datalogger/csvexport.hpp"
#include "kor/ftp/ftp.hpp"
#include "kor/rest/rest.hpp"
#include "kor/smtp/smtp.hpp"

namespace kor::cron {
class Scheduler;
class Zone;
}  // namespace kor::cron
namespace kor::notification {
class Client;
}
namespace kor::datalogger::configuration {
class Handler;
struct CsvSchedule;
}  // namespace kor::datalogger::configuration

namespace kor::datalogger::schedule {

inline constexpr const char* kCsvCreateErrorKey = "datalogger.notifications.csvcreateerror";
inline constexpr const char* kFtpUploadErrorKey = "datalogger.notifications.ftpuploaderror";
inline constexpr const char* kEmailUploadErrorKey = "datalogger.notifications.emailuploaderror";

// The last export record (a device path in the data logger's data
// directory): what the scheduled exports took, so that the first run after a
// start goes on from there and nothing goes out twice (see LastExport).
inline constexpr const char* kLastExportFile = "/data/apps/datalogger/lastexport.json";

// A wall clock that reads before this time (2026-01-01T00:00:00Z) has not been
// set since the device booted: no program of this kind was built before it.
// No scheduled export runs while the clock reads before it.
inline constexpr int64_t kClockSetFrom = 1767225600;

class Handler {
public:
    // Removes the export job and waits for the runs in progress.
    virtual ~Handler() = default;

    // GET "/csv/schedule/config": 200 with the recipient, the FTP server, the
    // two status texts and the schedule (a zero start date shown as now); 500
    // without body when a settings file cannot be read.
    virtual std::optional<rest::Response> GetExportScheduleHTTP(const rest::Request& request) = 0;
    // PUT "/csv/schedule/config": checks, stores and schedules the body's
    // schedule; 204. 400 with a JSON string for a body that does not decode,
    // an unknown interval ("invalid interval"), a resolution the interval does
    // not allow ("invalid resolution") and control characters in the subject
    // or the folder; 500 when the job cannot be added. Nothing changes on an
    // error.
    virtual std::optional<rest::Response> SetExportScheduleHTTP(const rest::Request& request) = 0;
    // PUT "/csv/schedule/test": one delivery run now; 204, or 502 with the
    // run's error as a JSON string.
    virtual std::optional<rest::Response> TestExportScheduleHTTP(const rest::Request& request) = 0;
};

// What the handler takes from its surroundings; the defaults are the device's.
struct Environment {
    const Clock* clock = &SystemClock::instance();
    // Where each run makes its own directory (a device path).
    std::string tmpDir = csvexport::kTmpDir;
    // Where the last scheduled export ended (a device path).
    std::string lastExportFile = kLastExportFile;
    ftp::Options ftp;
    smtp::Options smtp;
};

// A stretch of Unix seconds: start included, end not.
struct Range {
    int64_t start = 0;
    int64_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
};

// The last export record: where the last scheduled run's span ended, and the
// time the scheduled runs have taken, as ranges apart and in order. In normal
// running they merge into one; after the clock was set back, the runs take
// time before the end of what went out, a second range until they reach it
// (and skip what went out on the way). A stretch of a span in which
// a run found no row is not kept as taken: a clock set back later (after it
// had been set ahead, or across time the program was down) may store rows
// there that have not gone out. Rows stored at a time that went out before
// are not (the aggregation keeps the first row of a time, and never writes a
// coarse row behind its newest one).
struct LastExport {
    // Ranges kept at most. Beyond them the oldest gap is closed: rows that a
    // clock set back into it would store there do not go out; no row goes out
    // twice.
    static constexpr std::size_t kMaxRanges = 32;

    std::optional<int64_t> end;
    std::vector<Range> exported;

    void Add(Range r);
    void Remove(Range r);
    // The parts of r that were not taken, in order.
    std::vector<Range> Missing(Range r) const;

    // What a run whose span ends at spanEnd takes: from the record's end (from
    // previous, where the span of the fire time before the run's ended, for a
    // record without one), not before notBefore, up to spanEnd; the record
    // ends there. The parts not taken before go out, in order: none when all
    // of it went out before (a clock set back). Nothing at all when the record
    // ends at spanEnd or later (a later run went first).
    std::optional<std::vector<Range>> Take(int64_t spanEnd, int64_t previous, int64_t notBefore);

    // The clock, which shows a time that is set (at kClockSetFrom or later),
    // reads now: when the record ends after it, the clock was set back and
    // will show that time again, and rows it stores then have not gone out;
    // the record ends at rowTime (the row time at or before now) from then
    // on. The end it had, when it moved.
    std::optional<int64_t> FollowClock(int64_t now, int64_t rowTime);
};

// The record from the text of its file, read when the clock reads now
// (rowTime: the row time at or before it). An old file holding only its end
// (as written before the record kept ranges) says that everything before the
// end went out; an end after now (a clock set since) is believed up to
// rowTime, and while now is no set time, up to kClockSetFrom at most. An end
// before kClockSetFrom is none.
Result<LastExport> ParseLastExport(std::string_view text, int64_t now, int64_t rowTime);
// The text of its file, with a trailing newline.
std::string LastExportText(const LastExport& record);

// The row times of a resolution ("min", "min15", "day"): whole minutes,
// quarter hours, or the zone's midnights. The latest at or before t, and the
// first after t; none for another resolution.
std::optional<int64_t> RowTimeAtOrBefore(std::string_view resolution, int64_t t,
                                         const cron::Zone& zone);
std::optional<int64_t> NextRowTime(std::string_view resolution, int64_t t, const cron::Zone& zone);

// The stretches of a span that held no row, from the times of its rows, given
// in order: each runs from a row time of the resolution that had no row to
// the next row (or the span's end). Shorter ones than kShortest count as held:
// they cost at most a quarter hour of rows, and only when a clock set back
// later stores rows in them, and keeping them would fill the record on a
// device whose meter sends seldom. The zone must outlive it.
class RowGaps {
public:
    static constexpr int64_t kShortest = 900;

    RowGaps(std::string_view resolution, Range span, const cron::Zone& zone);
    void Row(int64_t t);
    // The stretches, in order, once every row was given.
    std::vector<Range> Gaps() const;
    std::size_t Rows() const { return rows_; }

private:
    std::string resolution_;
    Range span_;
    const cron::Zone& zone_;
    std::optional<int64_t> next_;  // the first row time not yet accounted for
    std::vector<Range> gaps_;
    std::size_t rows_ = 0;
};

// Reads the stored schedule and adds its job to the scheduler. The
// configuration and CSV handlers, the scheduler and the notification client
// must outlive the handler.
std::unique_ptr<Handler> NewHandler(configuration::Handler& config, csvexport::Handler& csv,
                                    cron::Scheduler& scheduler, notification::Client& notifications,
                                    Environment env = {});

// The three routes under "/api/datalogger", in the order of the route table:
// GET "/csv/schedule/config" ("user"), PUT "/csv/schedule/config" ("admin"),
// PUT "/csv/schedule/test" ("admin"). The handler must outlive the server.
std::vector<rest::Route> Routes(Handler& handler);

// The cron expression of a schedule (six fields, from the start date's own
// clock reading); empty when no channel is on; "not configured" for an
// unknown interval.
Result<std::string> DetermineCronSchedule(const configuration::CsvSchedule& schedule);

// The start of the span a run exports when it ends at now: 15 minutes or an
// hour before, or one calendar day, week, month or year before in the zone
// (a day that the month lacks runs on into the next month, as 31 February is
// 3 March). "not configured" for an unknown interval.
Result<WallTime> DetermineStartTime(std::string_view pushInterval, WallTime now,
                                    const cron::Zone& zone);

// The number of a run's first part file, whose name carries the local clock
// readings of start and end. 0, but for a run whose start and end both lie in
// the second pass of a repeated hour (the clock was set back): an earlier run
// carried the same readings, and a server would replace its files. Such a run
// numbers on past any part that run can have had: a part holds at least one
// row, and rows lie a minute apart at least.
int FirstPartNumber(WallTime start, WallTime end, const cron::Zone& zone);

// Where a scheduled run's span ends: at its fire time, unless the aggregation
// job that writes the resolution's row stamped at the latest boundary before
// it runs only at or after it (the day job writes the row of midnight at
// 00:01:30): then at that boundary, so that the row goes out with the next
// run instead of with none.
WallTime SpanEnd(std::string_view resolution, WallTime fire, const cron::Zone& zone);

// A scheduled run's fire times: its own, the latest of the expression (in the
// zone) at or before now, and its predecessor's, the one before that.
struct RunTimes {
    WallTime previous;
    WallTime own;
};
// None when the search window, back from now, does not hold both.
std::optional<RunTimes> ScheduledRunTimes(std::string_view expression, const cron::Zone& zone,
                                          WallTime now, std::chrono::hours window);

}  // namespace kor::datalogger::schedule
