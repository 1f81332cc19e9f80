#pragma once

// The data logger's timers: the one cron scheduler with the three aggregation
// jobs that drive every source's aggregation handler, their failure
// notifications, and the logging switch (GET and PUT "/logging").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kor/base/clock.hpp"
#include "kor/cron/scheduler.hpp"
#include "kor/rest/rest.hpp"

namespace kor::notification {
class Client;
}
namespace kor::datalogger::configuration {
class Handler;
}
namespace kor::datalogger::aggregator {
struct HandlerDesc;
}

namespace kor::cron {

// The jobs, in the order they are added.
inline constexpr const char* kMinuteExpression = "0 */1 * * * *";
inline constexpr const char* kQuarterExpression = "30 */15 * * * *";
// In the device's zone (see LocalizeMidnightCron).
inline constexpr const char* kDayExpression = "30 1 0 * * *";

inline constexpr const char* kMinuteFailedKey = "datalogger.notifications.aggr1failed";
inline constexpr const char* kQuarterFailedKey = "datalogger.notifications.aggr15failed";
inline constexpr const char* kDayFailedKey = "datalogger.notifications.aggrdayfailed";

class Handler {
public:
    // Stops the scheduler and waits for the runs in progress.
    virtual ~Handler() = default;

    // The scheduler, shared with the export schedule.
    virtual Scheduler& GetCronContext() = 0;
    // GET "/logging": 200 {"enabled": bool}.
    virtual std::optional<rest::Response> GetCronStatus(const rest::Request& request) = 0;
    // PUT "/logging" with {"enabled": bool} ("enabled" missing is false):
    // switches the aggregation handlers and the scheduler, persists the
    // switch; 204, also when nothing changed (then nothing is written); 400
    // with the decoder's text for a body that is not such JSON.
    virtual std::optional<rest::Response> SetCronStatus(const rest::Request& request) = 0;
    // Stops the scheduler for good and waits for the runs in progress, so that
    // what the jobs call may go away (shutdown).
    virtual void Shutdown() = 0;
};

struct Environment {
    const Clock* clock = &SystemClock::instance();
    SchedulerOptions scheduler;
};

// Adds the three jobs to a new scheduler (a job that cannot be added is
// logged and the rest are not added), and starts it when the configuration
// has logging on. Expressions without a zone are read in the device's zone
// ("/cfglog/system/timezone.json", UTC when missing or unknown), which is
// read once, here. The configuration handler, the aggregation handlers and
// the notification client must outlive the handler.
std::unique_ptr<Handler> NewHandler(
    datalogger::configuration::Handler& config,
    const std::vector<datalogger::aggregator::HandlerDesc>& handlers,
    notification::Client& notifications, Environment env = {});

// The day job's expression in the zone: "CRON_TZ=<zone> 30 1 0 * * *".
std::string LocalizeMidnightCron(const std::string& zoneName);

}  // namespace kor::cron
