#pragma once

// The export schedule: CSV exports delivered without anyone asking, by FTP or
// SFTP and by e-mail, on a cron job of the data logger's shared scheduler; the
// same delivery run on demand (the test export); and the REST routes of the
// schedule and its delivery status.

#include <chrono>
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

// Where the scheduled exports' last span ended (a device path in the data
// logger's data directory): the first run after a start goes on from there.
inline constexpr const char* kLastExportFile = "/data/apps/datalogger/lastexport.json";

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
