#include "kor/cron/scheduler.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "kor/log/log.hpp"

namespace kor::cron {

namespace {

// Larger differences between wall and monotonic progress are clock jumps.
constexpr auto kJumpThreshold = std::chrono::seconds(2);
// While stopped, with no run left to join, the planner only waits to be woken.
constexpr auto kIdleSleep = std::chrono::hours(24);

}  // namespace

Scheduler::Scheduler(const Clock& clock, Zone local, SchedulerOptions options)
    : clock_(clock),
      local_(std::move(local)),
      options_(options),
      planner_([this](std::stop_token stop) { plan(stop); }) {}

Scheduler::~Scheduler() {
    planner_.request_stop();
    planner_.join();
    std::list<Run> runs;
    {
        std::lock_guard lock(mutex_);
        runs.swap(runs_);
    }
    // Joins each run; a job may still call into the scheduler meanwhile.
    runs.clear();
}

Result<EntryID> Scheduler::Add(std::string_view expression, std::function<void()> job) {
    return Add(expression, [job = std::move(job)](WallTime) { job(); });
}

Result<EntryID> Scheduler::Add(std::string_view expression,
                               std::function<void(WallTime fire)> job) {
    auto schedule = Schedule::Parse(expression, local_);
    if (!schedule) {
        return schedule.error();
    }
    std::lock_guard lock(mutex_);
    const EntryID id = ++lastID_;
    Entry entry{std::move(*schedule),
                std::make_shared<const std::function<void(WallTime)>>(std::move(job)),
                std::nullopt};
    if (running_) {
        entry.next = entry.schedule.Next(clock_.wallNow());
        wakeLocked();
    }
    entries_.emplace(id, std::move(entry));
    return id;
}

bool Scheduler::Remove(EntryID id) {
    std::lock_guard lock(mutex_);
    if (entries_.erase(id) == 0) {
        return false;
    }
    if (running_) {
        wakeLocked();
    }
    return true;
}

void Scheduler::Start() {
    std::lock_guard lock(mutex_);
    if (running_) {
        return;
    }
    running_ = true;
    lastMono_ = clock_.now();
    lastWall_ = clock_.wallNow();
    planAllLocked(lastWall_);
    wakeLocked();
}

void Scheduler::Stop() {
    std::lock_guard lock(mutex_);
    if (!running_) {
        return;
    }
    running_ = false;
    for (auto& [id, entry] : entries_) {
        entry.next.reset();
    }
    wakeLocked();
}

void Scheduler::StopAndWait() {
    Stop();
    std::list<Run> runs;
    {
        std::lock_guard lock(mutex_);
        runs.swap(runs_);
    }
    // Joined outside the lock: a job may still call into the scheduler.
    runs.clear();
}

void Scheduler::WatchClock(std::function<void(WallTime expected, WallTime now)> watcher) {
    std::lock_guard lock(mutex_);
    watcher_.reset();
    if (watcher) {
        watcher_ =
            std::make_shared<const std::function<void(WallTime, WallTime)>>(std::move(watcher));
    }
}

bool Scheduler::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<WallTime> Scheduler::NextRun(EntryID id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? std::nullopt : it->second.next;
}

int Scheduler::ActiveRuns() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::ranges::count_if(runs_, [](const Run& r) { return !r.done; }));
}

std::uint64_t Scheduler::PlanningRounds() const {
    std::lock_guard lock(mutex_);
    return rounds_;
}

WallTime Scheduler::HandledUntil() const {
    std::lock_guard lock(mutex_);
    return handled_;
}

void Scheduler::planAllLocked(WallTime from) {
    for (auto& [id, entry] : entries_) {
        entry.next = entry.schedule.Next(from);
    }
}

void Scheduler::wakeLocked() {
    if (wake_ != nullptr) {
        wake_->request_stop();
    }
}

void Scheduler::reapLocked() {
    // A finished run touches nothing of ours after setting done, so joining it
    // under the lock is brief and cannot deadlock.
    std::erase_if(runs_, [](Run& r) {
        if (!r.done.load(std::memory_order_acquire)) {
            return false;
        }
        r.thread.join();
        return true;
    });
}

void Scheduler::launchLocked(EntryID id, std::function<void()> body) {
    int ofJob = 0;
    int all = 0;
    for (const Run& r : runs_) {
        all += !r.done;
        ofJob += !r.done && r.id == id;
    }
    if (ofJob >= options_.maxRunsPerJob || all >= options_.maxRuns) {
        log::Warning(
            log::Sprintf("Cron job %d skipped: %d of its runs and %d runs in all still "
                         "in progress",
                         id, ofJob, all));
        return;
    }
    Run& run = runs_.emplace_back();
    run.id = id;
    try {
        run.thread = std::jthread([id, body = std::move(body), &done = run.done] {
            try {
                body();
            } catch (const std::exception& e) {
                log::Error(log::Sprintf("Cron job %d failed: %s", id, e.what()));
            } catch (...) {
                log::Error(log::Sprintf("Cron job %d failed", id));
            }
            done.store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        runs_.pop_back();
        log::Error(log::Sprintf("Cron job %d skipped: cannot start a thread: %s", id, e.what()));
    }
}

void Scheduler::plan(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        ++rounds_;
        reapLocked();
        // The wall clock is read between two looks at the monotonic one. At
        // `mono` it shows a time from `read` to `read` plus the distance of the
        // two looks: a thread held up between the reads does not take the time
        // it lost for a clock jump (it would skip the runs due meanwhile).
        const MonoTime before = clock_.now();
        const WallTime read = clock_.wallNow();
        const MonoTime mono = clock_.now();
        MonoTime deadline = mono + (runs_.empty() ? kIdleSleep : options_.checkInterval);
        if (running_) {
            // Where the wall clock would be had nobody set it since the last look.
            const WallTime expected =
                lastWall_ + std::chrono::duration_cast<WallClock::duration>(mono - lastMono_);
            const WallTime wall =
                std::clamp(expected, read,
                           read + std::chrono::duration_cast<WallClock::duration>(mono - before));
            const auto drift = wall - expected;
            const bool jump = drift > kJumpThreshold || drift < -kJumpThreshold;
            if (jump) {
                log::Info(log::Sprintf("The wall clock jumped by %v; cron jobs planned anew",
                                       std::chrono::duration_cast<std::chrono::seconds>(drift)));
                if (watcher_) {
                    // Id 0 is no job's.
                    launchLocked(
                        0, [watcher = watcher_, expected, read] { (*watcher)(expected, read); });
                }
            }
            // Runs are due up to what the wall clock has shown: its reading.
            // The time worked out for `mono` can lie beyond that by up to the
            // hold-up between the reads, when the clock was set back by less
            // than a jump. After a jump forward, runs that were due before it
            // still run; after a jump back, runs whose time comes round again
            // wait for it.
            const WallTime due = jump ? std::min(expected, read) : read;
            for (auto& [id, entry] : entries_) {
                if (entry.next && *entry.next <= due) {
                    // One run for every fire time due, handed the latest.
                    WallTime fire = *entry.next;
                    entry.next = entry.schedule.Next(fire);
                    while (entry.next && *entry.next <= due) {
                        fire = *entry.next;
                        entry.next = entry.schedule.Next(fire);
                    }
                    launchLocked(id, [job = entry.job, fire] { (*job)(fire); });
                }
                if (jump) {
                    entry.next = entry.schedule.Next(read);
                }
            }
            lastMono_ = mono;
            lastWall_ = wall;
            handled_ = read;
            deadline = mono + options_.checkInterval;
            for (const auto& [id, entry] : entries_) {
                if (entry.next) {
                    deadline = std::min(deadline, mono + (*entry.next - wall));
                }
            }
        }

        std::stop_source wake;
        wake_ = &wake;
        lock.unlock();
        {
            std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
            clock_.sleepUntil(deadline, wake.get_token());
        }
        lock.lock();
        wake_ = nullptr;
    }
}

}  // namespace kor::cron
