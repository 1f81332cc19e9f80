/*
 * Runs the three aggregation jobs over every source handler and makes a coarser run first do the
 * finer run of its boundary when none has begun in its period. Minute runs hold minuteMutex_.
 * Quarter-hour and day runs hold quarterMutex_ and take minuteMutex_ only inside it for the
 * catch-up minute run, which keeps the declared lock order. minuteRun_ and quarterRun_ hold start
 * seconds, which later calls compare with their period's start through ranWithin. A failing source
 * is notified and logged, and the remaining sources are still called.
 */
#include "kor/cron/aggregation_jobs.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "kor/cron/handler.hpp"
#include "kor/datalogger/aggregation.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/log/log.hpp"
#include "kor/notification/notification.hpp"

namespace kor::cron {

namespace {

using datalogger::aggregator::HandlerDesc;
using datalogger::aggregator::MinuteStart;
using datalogger::aggregator::QuarterStart;

// Whether a run began at `at` within [from, now]; after the clock was set
// back, one that began "later" than now counts as not begun.
bool ranWithin(const std::optional<int64_t>& at, int64_t from, int64_t now) {
    // For example, a run at 600 with from 600 and now 659 counts; if the clock is set back so that
    // now is 590, it does not, and the period runs again.
    return at && *at >= from && *at <= now;
}

}  // namespace

AggregationJobs::AggregationJobs(std::vector<HandlerDesc> handlers,
                                 notification::Client& notifications, const Clock& clock)
    : handlers_(std::move(handlers)), notifications_(notifications), clock_(clock) {}

int64_t AggregationJobs::wallSeconds() const {
    return std::chrono::floor<std::chrono::seconds>(clock_.wallNow()).time_since_epoch().count();
}

void AggregationJobs::Minute() {
    std::lock_guard lock(minuteMutex_);
    const int64_t now = wallSeconds();
    // Skips when this minute already has a run, for example one that a quarter-hour or day run did
    // as its catch-up.
    if (ranWithin(minuteRun_, MinuteStart(now), now)) return;
    minuteLocked(now);
}

void AggregationJobs::Quarter() {
    // now is read before waiting for the lock, so the quarter is the one the run was fired in. The
    // upper bound reads the clock again, so a run begun by a day run during the wait still counts.
    const int64_t now = wallSeconds();
    std::lock_guard lock(quarterMutex_);
    if (ranWithin(quarterRun_, QuarterStart(now), wallSeconds())) return;
    quarterLocked(now);
}

void AggregationJobs::Day() {
    const int64_t now = wallSeconds();
    std::lock_guard lock(quarterMutex_);
    // Local midnights fall on quarter hours in every zone: the quarter-hour
    // run of now's quarter has written the quarter row of the day's end.
    if (!ranWithin(quarterRun_, QuarterStart(now), wallSeconds())) quarterLocked(now);
    // The day run has no check of its own, so each call aggregates the day again.
    call(Job::Day, now);
}

void AggregationJobs::minuteLocked(int64_t now) {
    // Stamped before aggregating, so the record is the time the run began.
    minuteRun_ = now;
    call(Job::Minute, now);
}

void AggregationJobs::quarterLocked(int64_t now) {
    {
        std::lock_guard lock(minuteMutex_);
        // The catch-up run is stamped with the current time, not the caller's now, but the check
        // still starts at the caller's quarter.
        const int64_t t = wallSeconds();
        if (!ranWithin(minuteRun_, QuarterStart(now), t)) minuteLocked(t);
    }
    // Set only after the catch-up minute run, under quarterMutex_, so Quarter and Day never see a
    // half-finished run.
    quarterRun_ = now;
    call(Job::Quarter, now);
}

void AggregationJobs::call(Job job, int64_t now) {
    struct Text {
        const char* key;
        const char* line;
    };
    const Text text =
        job == Job::Minute    ? Text{kMinuteFailedKey, "Cannot aggregate minute values: %s"}
        : job == Job::Quarter ? Text{kQuarterFailedKey, "Cannot aggregate 15 minutes values: %s"}
                              : Text{kDayFailedKey, "Cannot aggregate daily values: %s"};
    for (const HandlerDesc& desc : handlers_) {
        if (desc.CurHandler == nullptr) continue;
        Error err;
        switch (job) {
            case Job::Minute:
                err = desc.CurHandler->Aggregate1Min();
                break;
            case Job::Quarter:
                // The quarter-hour and day aggregations get the run's start time; the minute
                // aggregation takes none.
                err = desc.CurHandler->Aggregate15Min(now);
                break;
            case Job::Day:
                err = desc.CurHandler->AggregateOneDay(now);
                break;
        }
        if (!err) continue;
        // A failed notification is only a warning; the aggregation error is logged either way.
        if (Error sent =
                notifications_.Send(notification::Severity::Error, text.key, err.message())) {
            log::Warning(std::string("Cannot send notification ") + text.key + ": " +
                         sent.message());
        }
        log::Errorf(text.line, err.message());
    }
}

}  // namespace kor::cron
