#pragma once

// The runs of the three aggregation jobs over every source, with their
// failure notifications.
//
// A coarse row is derived from the finer rows up to its own end, so each run
// first makes sure that the finer run of its boundary has happened, whichever
// run starts first: after the process stalled across a boundary (swap, a
// paused machine), the scheduler starts the minute, quarter-hour and day jobs
// together. A quarter-hour run that finds no minute run begun since its
// quarter started does that minute run itself, and a day run likewise the
// quarter-hour run; a minute or quarter-hour job that then finds its own run
// done for its period does nothing (a second minute run at once could stamp
// its row with the same minute).

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "kor/base/clock.hpp"

namespace kor::notification {
class Client;
}
namespace kor::datalogger::aggregator {
struct HandlerDesc;
}

namespace kor::cron {

class AggregationJobs {
public:
    // The handlers and the notification client must outlive the object.
    AggregationJobs(std::vector<datalogger::aggregator::HandlerDesc> handlers,
                    notification::Client& notifications, const Clock& clock);

    // "Aggregate1Min" of every source.
    void Minute();
    // "Aggregate15Min" of every source, all with the time the run started.
    void Quarter();
    // "AggregateOneDay" of every source, all with the time the run started.
    void Day();

private:
    enum class Job { Minute, Quarter, Day };

    int64_t wallSeconds() const;
    void minuteLocked(int64_t now);
    void quarterLocked(int64_t now);
    void call(Job job, int64_t now);

    const std::vector<datalogger::aggregator::HandlerDesc> handlers_;
    notification::Client& notifications_;
    const Clock& clock_;

    // Lock order: quarterMutex_, then minuteMutex_.
    std::mutex quarterMutex_;            // quarter-hour and day runs, one at a time
    std::optional<int64_t> quarterRun_;  // when the newest quarter-hour run began
    std::mutex minuteMutex_;             // minute runs, one at a time
    std::optional<int64_t> minuteRun_;   // when the newest minute run began
};

}  // namespace kor::cron
