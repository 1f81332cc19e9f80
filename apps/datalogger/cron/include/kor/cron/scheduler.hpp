#pragma once

// The data logger's cron scheduler: jobs on cron expressions (schedule.hpp),
// each due run on a thread of its own.
//
// One planning thread sleeps on the injected clock until the next fire time.
// Fire times are wall-clock times; the planner wakes at least once per check
// interval and compares the progress of the wall clock with that of the
// monotonic clock: when they differ by more than 2 s (the clock was set, as at
// boot when the clock starts in 1970, or after suspend), every job is planned
// again from the new wall time. Runs missed by a jump forward are not made up;
// after a jump back, times come round again.
//
// A run starts once the wall clock has shown its fire time, never before, and
// is handed that fire time. A planner that wakes after several fire times of
// a job (it was held up) starts one run for them, handed the latest.
//
// A clock watcher learns of every jump, on a thread of its own as a run, so
// that state kept in wall time can follow the clock before the next run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"
#include "kor/cron/schedule.hpp"

namespace kor::cron {

// The device's zone, named in "/cfglog/system/timezone.json"; UTC when the
// file is missing or names no known zone (the name is checked before any file
// is looked at).
Zone DeviceZone();

// Identifies a job; positive, never reused by one scheduler.
using EntryID = int;

struct SchedulerOptions {
    // Runs of one job in progress at once; a further due run is skipped (logged).
    int maxRunsPerJob = 4;
    // Runs of all jobs in progress at once; the same.
    int maxRuns = 16;
    // The longest the planner sleeps while running: the delay with which a
    // clock jump is noticed.
    std::chrono::milliseconds checkInterval{1000};
};

class Scheduler {
public:
    // Expressions without a zone prefix are evaluated in `local`, the device's
    // zone. Created stopped.
    explicit Scheduler(const Clock& clock, Zone local = Zone(), SchedulerOptions options = {});
    // Stops planning and joins every run still in progress.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Adds a job; its id, or the parse error of the expression. The job is
    // handed the fire time of its run.
    Result<EntryID> Add(std::string_view expression, std::function<void(WallTime fire)> job);
    Result<EntryID> Add(std::string_view expression, std::function<void()> job);
    // Removes a job; its runs in progress go on. False for an unknown id.
    bool Remove(EntryID id);
    // Calls watcher each time the running planner finds the wall clock set,
    // with where the clock would read had nobody set it and where it reads;
    // on a thread of its own, counted as a run (with its own bound, as a
    // job's). One watcher; an empty function removes it.
    void WatchClock(std::function<void(WallTime expected, WallTime now)> watcher);
    // Plans every job from the current time and runs them when due. No effect
    // while running.
    void Start();
    // Runs nothing more until Start; runs in progress go on, nothing waits for
    // them. No effect while stopped.
    void Stop();
    // Stop, then waits for the runs in progress: afterwards no job runs until
    // Start. Not from a job.
    void StopAndWait();
    bool Running() const;

    // The job's next fire time; none while stopped, for an unknown id, and for
    // an expression that fires no more.
    std::optional<WallTime> NextRun(EntryID id) const;
    // Runs in progress.
    int ActiveRuns() const;
    // Rounds the planner has begun; lets a test wait until the planner has
    // seen a change.
    std::uint64_t PlanningRounds() const;
    // The wall time up to which the running planner has handled the fire
    // times, as of its latest look at the clocks: every run due by then has
    // been started (ActiveRuns counts it until it ends) or skipped. Lets a
    // test that set the clock wait until that time has been handled.
    WallTime HandledUntil() const;

    const Zone& LocalZone() const { return local_; }

private:
    struct Entry {
        Schedule schedule;
        std::shared_ptr<const std::function<void(WallTime)>> job;
        std::optional<WallTime> next;
    };
    struct Run {
        EntryID id = 0;
        std::atomic<bool> done{false};
        std::jthread thread;
    };

    void plan(std::stop_token stop);
    void planAllLocked(WallTime from);
    void launchLocked(EntryID id, std::function<void()> body);
    void reapLocked();
    void wakeLocked();

    const Clock& clock_;
    const Zone local_;
    const SchedulerOptions options_;

    mutable std::mutex mutex_;
    std::map<EntryID, Entry> entries_;
    EntryID lastID_ = 0;
    bool running_ = false;
    std::uint64_t rounds_ = 0;
    // The clocks at the planner's last look, for noticing jumps.
    MonoTime lastMono_{};
    WallTime lastWall_{};
    WallTime handled_{};
    // Interrupts the planner's current sleep; null while it is awake.
    std::stop_source* wake_ = nullptr;
    std::list<Run> runs_;
    std::shared_ptr<const std::function<void(WallTime, WallTime)>> watcher_;

    std::jthread planner_;  // last: starts after everything above exists
};

}  // namespace kor::cron
