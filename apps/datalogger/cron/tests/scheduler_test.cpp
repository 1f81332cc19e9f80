#include "kor/cron/scheduler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kor/log/log.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"
#include "times.hpp"

namespace kor::cron {
namespace {

using testing::at;
using testing::show;
using namespace std::chrono_literals;

// What the jobs did: the wall time of each run and the fire time it was
// handed, and runs held until released.
class Runs {
public:
    void setClock(const Clock& clock) { clock_ = &clock; }

    // A job that records its start, then waits while the gate is closed.
    std::function<void(WallTime)> job(const std::string& name) {
        return [this, name](WallTime fire) {
            std::unique_lock lock(mu_);
            started_.push_back({name, show(clock_->wallNow())});
            fired_.push_back(show(fire));
            threads_.insert(std::this_thread::get_id());
            ++inside_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            --inside_;
            ++finished_;
            changed_.notify_all();
        };
    }

    void close() {
        std::lock_guard lock(mu_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits (bounded, real time) until n runs have started; returns their
    // names and times as "name@time".
    std::vector<std::string> awaitStarted(std::size_t n) {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
        std::vector<std::string> out;
        for (const auto& [name, time] : started_) {
            out.push_back(name + "@" + time);
        }
        return out;
    }
    bool awaitFinished(int n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 10s, [&] { return finished_ >= n; });
    }
    std::size_t started() {
        std::lock_guard lock(mu_);
        return started_.size();
    }
    int inside() {
        std::lock_guard lock(mu_);
        return inside_;
    }
    std::size_t threadCount() {
        std::lock_guard lock(mu_);
        return threads_.size();
    }
    // The fire times the runs were handed, in the order they started.
    std::vector<std::string> fired() {
        std::lock_guard lock(mu_);
        return fired_;
    }

private:
    const Clock* clock_ = nullptr;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> started_;
    std::vector<std::string> fired_;
    std::set<std::thread::id> threads_;
    int inside_ = 0;
    int finished_ = 0;
    bool open_ = true;
};

// Redirects standard error (where the console logger writes) into a file.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        FILE* f = std::fopen(path_.c_str(), "w");
        ::dup2(fileno(f), 2);
        std::fclose(f);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    bool waitFor(const std::string& text) const {
        return testsupport::waitFor(
            [&] { return testsupport::readFile(path_).find(text) != std::string::npos; });
    }
    std::string text() const { return testsupport::readFile(path_); }

private:
    testsupport::TempDir dir_{"kor-cron-log"};
    std::string path_ = (dir_ / "stderr").string();
    int saved_ = -1;
};

class CronScheduler : public ::testing::Test {
protected:
    static void SetUpTestSuite() { log::InitLogger("info", true); }

    void TearDown() override {
        runs.open();
        sched.reset();
    }

    void make(WallTime start, Zone local = Zone(), SchedulerOptions options = {}) {
        sched.reset();
        clock = std::make_unique<testsupport::FakeClock>(start);
        heldUp = std::make_unique<testsupport::HeldUpClock>(*clock);
        runs.setClock(*clock);
        sched = std::make_unique<Scheduler>(*heldUp, std::move(local), options);
        settle(0);
    }

    // Calls f, which wakes the planner, then waits until the planner has taken
    // in the change and sleeps again.
    template <class F>
    auto change(F f) {
        const std::uint64_t before = sched->PlanningRounds();
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            settle(before);
        } else {
            auto result = f();
            settle(before);
            return result;
        }
    }

    void settle(std::uint64_t before) {
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return sched->PlanningRounds() > before && clock->sleepers() == 1; }));
    }

    EntryID add(const std::string& expression, const std::string& name) {
        auto add = [&] {
            auto id = sched->Add(expression, runs.job(name));
            EXPECT_TRUE(id.ok()) << id.error().message();
            return id.ok() ? *id : 0;
        };
        // Only a running scheduler's planner has something to take in.
        return sched->Running() ? change(add) : add();
    }

    // Moves both clocks on to wall time t and waits until the planner has
    // handled it.
    void advanceTo(WallTime t) {
        clock->advance(t - clock->wallNow());
        ASSERT_TRUE(clock->awaitSleepers(1));
    }
    void advanceTo(const std::string& t) { advanceTo(at(t)); }

    // Sets the wall clock alone, then lets one second pass so the planner
    // looks at the clocks.
    void setWall(const std::string& t) {
        clock->setWall(at(t));
        clock->advance(1s);
        ASSERT_TRUE(clock->awaitSleepers(1));
    }

    std::string next(EntryID id) { return show(sched->NextRun(id)); }

    std::unique_ptr<testsupport::FakeClock> clock;
    std::unique_ptr<testsupport::HeldUpClock> heldUp;  // the scheduler's
    Runs runs;
    std::unique_ptr<Scheduler> sched;
};

TEST_F(CronScheduler, RunsJobsAtTheirTimes) {
    make(at("2026-01-05T10:00:00Z"));
    const EntryID minute = add("0 */1 * * * *", "minute");
    const EntryID quarter = add("30 */15 * * * *", "quarter");
    EXPECT_EQ(minute, 1);
    EXPECT_EQ(quarter, 2);
    EXPECT_EQ(next(minute), "none") << "planned only once started";
    change([&] { sched->Start(); });
    EXPECT_EQ(next(minute), "2026-01-05T10:01:00Z");
    EXPECT_EQ(next(quarter), "2026-01-05T10:00:30Z");

    // An hour in steps of 10 s; every run starts at its exact time.
    std::size_t expected = 0;
    for (int step = 1; step <= 360; ++step) {
        advanceTo(at("2026-01-05T10:00:00Z") + step * 10s);
        expected += step % 6 == 0;
        expected += step % 90 == 3;
        ASSERT_EQ(runs.awaitStarted(expected).size(), expected) << "step " << step;
    }
    const auto started = runs.awaitStarted(expected);
    EXPECT_EQ(started.size(), 64U);
    EXPECT_EQ(started.front(), "quarter@2026-01-05T10:00:30Z");
    EXPECT_EQ(started[1], "minute@2026-01-05T10:01:00Z");
    EXPECT_EQ(std::count(started.begin(), started.end(), "quarter@2026-01-05T10:15:30Z"), 1);
    EXPECT_EQ(std::count(started.begin(), started.end(), "quarter@2026-01-05T10:45:30Z"), 1);
    EXPECT_EQ(started.back(), "minute@2026-01-05T11:00:00Z");
    EXPECT_EQ(next(quarter), "2026-01-05T11:00:30Z");
}

TEST_F(CronScheduler, UsesItsLocalZoneAndZonePrefixes) {
    make(at("2026-01-05T10:00:00Z"), *Zone::Locate("Europe/Berlin"));
    const EntryID local = add("0 0 0 * * *", "local");
    const EntryID kolkata = add("CRON_TZ=Asia/Kolkata 0 0 0 * * *", "kolkata");
    change([&] { sched->Start(); });
    EXPECT_EQ(sched->LocalZone().Name(), "Europe/Berlin");
    EXPECT_EQ(next(local), "2026-01-05T23:00:00Z");
    EXPECT_EQ(next(kolkata), "2026-01-05T18:30:00Z");
    advanceTo("2026-01-05T18:30:00Z");
    EXPECT_EQ(runs.awaitStarted(1), std::vector<std::string>{"kolkata@2026-01-05T18:30:00Z"});
}

TEST_F(CronScheduler, OverlappingRunsEachOnAThreadOfItsOwn) {
    make(at("2026-01-05T10:00:00Z"));
    add("0 * * * * *", "slow");
    add("0 */2 * * * *", "other");
    change([&] { sched->Start(); });
    runs.close();
    advanceTo("2026-01-05T10:01:00Z");
    runs.awaitStarted(1);
    advanceTo("2026-01-05T10:02:00Z");
    EXPECT_EQ(runs.awaitStarted(3).size(), 3U);
    EXPECT_EQ(runs.inside(), 3) << "the first run still goes on while the next ones start";
    EXPECT_EQ(sched->ActiveRuns(), 3);
    EXPECT_EQ(runs.threadCount(), 3U);
    runs.open();
    EXPECT_TRUE(runs.awaitFinished(3));
    EXPECT_TRUE(testsupport::waitFor([&] { return sched->ActiveRuns() == 0; }));
}

TEST_F(CronScheduler, BoundsRunsInProgressAndLogsSkippedRuns) {
    make(at("2026-01-05T10:00:00Z"), Zone(), {.maxRunsPerJob = 2, .maxRuns = 3});
    StderrCapture log;
    add("0 * * * * *", "a");
    add("30 4/2 * * * *", "b");
    change([&] { sched->Start(); });
    runs.close();
    advanceTo("2026-01-05T10:01:00Z");
    advanceTo("2026-01-05T10:02:00Z");
    ASSERT_EQ(runs.awaitStarted(2).size(), 2U);
    advanceTo("2026-01-05T10:03:00Z");
    EXPECT_TRUE(
        log.waitFor("Cron job 1 skipped: 2 of its runs and 2 runs in all still in progress"));
    // The other job is not held up by the first one's bound.
    advanceTo("2026-01-05T10:04:30Z");
    EXPECT_EQ(runs.awaitStarted(3).back(), "b@2026-01-05T10:04:30Z");
    // Now three runs in all are in progress: nothing more starts.
    advanceTo("2026-01-05T10:06:30Z");
    EXPECT_TRUE(
        log.waitFor("Cron job 2 skipped: 1 of its runs and 3 runs in all still in progress"));
    EXPECT_EQ(runs.started(), 3U);
    EXPECT_EQ(sched->ActiveRuns(), 3);

    // Once they end, runs start again.
    runs.open();
    ASSERT_TRUE(runs.awaitFinished(3));
    advanceTo("2026-01-05T10:07:00Z");
    EXPECT_EQ(runs.awaitStarted(4).back(), "a@2026-01-05T10:07:00Z");
}

TEST_F(CronScheduler, StopAndStart) {
    make(at("2026-01-05T10:00:00Z"));
    const EntryID id = add("0 * * * * *", "job");
    change([&] { sched->Start(); });
    sched->Start();  // no effect: one run per time, not two
    EXPECT_TRUE(sched->Running());
    advanceTo("2026-01-05T10:01:00Z");
    EXPECT_EQ(runs.awaitStarted(1).size(), 1U);

    // Stop does not interrupt the run in progress and does not wait for it.
    runs.close();
    advanceTo("2026-01-05T10:02:00Z");
    runs.awaitStarted(2);
    change([&] { sched->Stop(); });
    sched->Stop();
    EXPECT_FALSE(sched->Running());
    EXPECT_EQ(next(id), "none");
    EXPECT_EQ(runs.inside(), 1);
    advanceTo("2026-01-05T10:10:00Z");
    EXPECT_EQ(runs.started(), 2U);
    runs.open();
    EXPECT_TRUE(runs.awaitFinished(2));

    // Started again, it plans from now: the missed minutes are not made up.
    advanceTo("2026-01-05T10:10:20Z");
    change([&] { sched->Start(); });
    EXPECT_EQ(next(id), "2026-01-05T10:11:00Z");
    advanceTo("2026-01-05T10:11:00Z");
    EXPECT_EQ(runs.awaitStarted(3).back(), "job@2026-01-05T10:11:00Z");
    EXPECT_EQ(runs.started(), 3U);
}

TEST_F(CronScheduler, AddAndRemove) {
    make(at("2026-01-05T10:00:00Z"));
    change([&] { sched->Start(); });
    const EntryID first = add("0 * * * * *", "first");
    auto bad = sched->Add("0 * * * *", [] {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "expected exactly 6 fields, found 5: 0 * * * *");
    const EntryID second = add("0 * * * * *", "second");
    EXPECT_GT(first, 0);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(next(second), "2026-01-05T10:01:00Z") << "added while running: planned at once";

    runs.close();
    advanceTo("2026-01-05T10:01:00Z");
    runs.awaitStarted(2);
    // Removing a job lets its run in progress finish.
    EXPECT_TRUE(change([&] { return sched->Remove(first); }));
    EXPECT_FALSE(sched->Remove(first));
    EXPECT_FALSE(sched->Remove(99));
    EXPECT_EQ(next(first), "none");
    runs.open();
    EXPECT_TRUE(runs.awaitFinished(2));
    advanceTo("2026-01-05T10:02:00Z");
    EXPECT_EQ(runs.awaitStarted(3).back(), "second@2026-01-05T10:02:00Z");
    advanceTo("2026-01-05T10:03:00Z");
    EXPECT_EQ(runs.awaitStarted(4).back(), "second@2026-01-05T10:03:00Z");
    EXPECT_EQ(runs.started(), 4U);
    EXPECT_EQ(add("@hourly", "third"), second + 1) << "ids are not reused";
}

TEST_F(CronScheduler, ClockJumpsPlanEveryJobAnew) {
    make(at("2026-01-05T10:00:00Z"));
    const EntryID minute = add("0 * * * * *", "minute");
    const EntryID daily = add("0 0 3 * * *", "daily");
    change([&] { sched->Start(); });
    advanceTo("2026-01-05T10:00:30Z");
    EXPECT_EQ(next(daily), "2026-01-06T03:00:00Z");

    // Forward: the minutes in between do not run.
    setWall("2026-01-06T12:00:30Z");
    EXPECT_EQ(next(minute), "2026-01-06T12:01:00Z");
    EXPECT_EQ(next(daily), "2026-01-07T03:00:00Z");
    EXPECT_EQ(runs.started(), 0U);
    advanceTo("2026-01-06T12:01:00Z");
    EXPECT_EQ(runs.awaitStarted(1).back(), "minute@2026-01-06T12:01:00Z");

    // Back: the times come round again.
    advanceTo("2026-01-06T12:01:20Z");
    setWall("2026-01-06T02:59:50Z");
    EXPECT_EQ(next(minute), "2026-01-06T03:00:00Z");
    EXPECT_EQ(next(daily), "2026-01-06T03:00:00Z");
    advanceTo("2026-01-06T03:00:00Z");
    EXPECT_EQ(runs.awaitStarted(3).size(), 3U);

    // Up to 2 s is no jump (the clock being slewed): the plan stays, and runs
    // follow the wall clock.
    setWall("2026-01-06T03:00:01.500Z");
    EXPECT_EQ(next(minute), "2026-01-06T03:01:00Z");
    advanceTo("2026-01-06T03:01:00Z");
    EXPECT_EQ(runs.awaitStarted(4).back(), "minute@2026-01-06T03:01:00Z");
    EXPECT_EQ(runs.started(), 4U);
}

// The watcher hears of each jump, forward and back, with where the clock
// would read and where it reads; a slewed clock is no jump.
TEST_F(CronScheduler, AClockWatcherHearsOfEveryJump) {
    make(at("2026-01-05T10:00:00Z"));
    std::mutex mu;
    std::vector<std::string> heard;
    sched->WatchClock([&](WallTime expected, WallTime now) {
        std::lock_guard lock(mu);
        heard.push_back(show(expected) + " > " + show(now));
    });
    const auto ended = [&] {
        ASSERT_TRUE(testsupport::waitFor([&] { return sched->ActiveRuns() == 0; }));
    };
    change([&] { sched->Start(); });
    advanceTo("2026-01-05T10:00:30Z");
    setWall("2026-01-06T12:00:30Z");
    ended();
    setWall("2026-01-06T02:59:50Z");
    ended();
    advanceTo("2026-01-06T03:00:00Z");
    setWall("2026-01-06T03:00:01.500Z");
    ended();
    // Removed, it hears nothing more.
    sched->WatchClock({});
    setWall("2026-01-07T00:00:00Z");
    ended();
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, (std::vector<std::string>{"2026-01-05T10:00:31Z > 2026-01-06T12:00:31Z",
                                               "2026-01-06T12:00:32Z > 2026-01-06T02:59:51Z"}));
}

TEST_F(CronScheduler, RunDueJustBeforeAJumpForwardStillRuns) {
    make(at("2026-01-05T10:00:00Z"));
    const EntryID id = add("0 * * * * *", "job");
    change([&] { sched->Start(); });
    advanceTo("2026-01-05T10:00:59.500Z");
    // The clock is set an hour ahead in the half second before the run.
    clock->setWall(at("2026-01-05T11:00:59.500Z"));
    clock->advance(500ms);
    ASSERT_TRUE(clock->awaitSleepers(1));
    EXPECT_EQ(runs.awaitStarted(1), std::vector<std::string>{"job@2026-01-05T11:01:00Z"});
    EXPECT_EQ(runs.fired(), std::vector<std::string>{"2026-01-05T10:01:00Z"});
    EXPECT_EQ(next(id), "2026-01-05T11:02:00Z");
}

TEST_F(CronScheduler, ARunIsHandedItsFireTimeAndNeverStartsBeforeIt) {
    make(at("2026-01-05T10:00:00Z"));
    const EntryID id = add("0 * * * * *", "job");
    change([&] { sched->Start(); });
    const auto ended = [&] {
        ASSERT_TRUE(testsupport::waitFor([&] { return sched->ActiveRuns() == 0; }));
    };
    advanceTo("2026-01-05T10:01:00Z");
    ended();
    // The clock set back by 1 s, and the planner held up right after its
    // monotonic reading: the wall time it works out runs ahead of the clock,
    // which shows 10:01:59.5. The run waits for the clock.
    advanceTo("2026-01-05T10:01:58Z");
    clock->setWall(at("2026-01-05T10:01:57Z"));
    heldUp->holdUpAfterNext(false, 500ms);
    clock->advance(2s);
    ASSERT_TRUE(clock->awaitSleepers(1));
    ended();
    EXPECT_EQ(runs.started(), 1U);
    advanceTo("2026-01-05T10:02:00Z");
    ended();
    // Woken after the fire times of 10:03 and 10:04: one run, for 10:04.
    advanceTo("2026-01-05T10:04:30Z");
    ended();
    EXPECT_EQ(runs.awaitStarted(3),
              (std::vector<std::string>{"job@2026-01-05T10:01:00Z", "job@2026-01-05T10:02:00Z",
                                        "job@2026-01-05T10:04:30Z"}));
    EXPECT_EQ(runs.fired(),
              (std::vector<std::string>{"2026-01-05T10:01:00Z", "2026-01-05T10:02:00Z",
                                        "2026-01-05T10:04:00Z"}));
    EXPECT_EQ(next(id), "2026-01-05T10:05:00Z");
}

TEST_F(CronScheduler, APlannerHeldUpBetweenItsClockReadingsSeesNoJump) {
    for (const bool afterWall : {false, true}) {
        SCOPED_TRACE(afterWall ? "held up after the wall reading" : "after the monotonic one");
        make(at("2026-01-05T10:00:00Z"));
        StderrCapture log;
        testsupport::HeldUpClock heldUp(*clock);
        Runs jobRuns;
        jobRuns.setClock(*clock);
        Scheduler scheduler(heldUp);
        ASSERT_TRUE(scheduler.Add("0 * * * * *", jobRuns.job("job")).ok());
        scheduler.Start();
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return scheduler.HandledUntil() == at("2026-01-05T10:00:00Z"); }));

        heldUp.holdUpAfterNext(afterWall, 2min + 5s);
        clock->advance(1s);
        EXPECT_EQ(jobRuns.awaitStarted(1), std::vector<std::string>{"job@2026-01-05T10:02:06Z"})
            << "the run due at 10:01 starts late, not skipped";
        EXPECT_EQ(show(scheduler.NextRun(1)), "2026-01-05T10:03:00Z");
        // The planner goes on from the time it took in, without a jump either.
        clock->advance(at("2026-01-05T10:03:00Z") - clock->wallNow());
        EXPECT_EQ(jobRuns.awaitStarted(2).back(), "job@2026-01-05T10:03:00Z");
        EXPECT_EQ(log.text().find("jumped"), std::string::npos) << log.text();
    }
}

TEST_F(CronScheduler, ClockSetAfterBootIn1970) {
    make(at("1970-01-01T00:00:10Z"), *Zone::Locate("Europe/Berlin"));
    const EntryID minute = add("0 */1 * * * *", "minute");
    const EntryID day = add("CRON_TZ=Europe/Berlin 30 1 0 * * *", "day");
    change([&] { sched->Start(); });
    EXPECT_EQ(next(minute), "1970-01-01T00:01:00Z");
    EXPECT_EQ(next(day), "1970-01-01T23:01:30Z");

    setWall("2026-03-28T22:59:58Z");
    EXPECT_EQ(next(minute), "2026-03-28T23:00:00Z");
    EXPECT_EQ(next(day), "2026-03-28T23:01:30Z");
    std::size_t n = 0;
    for (const char* t : {"2026-03-28T23:00:00Z", "2026-03-28T23:01:00Z", "2026-03-28T23:01:30Z"}) {
        advanceTo(t);
        runs.awaitStarted(++n);
    }
    EXPECT_EQ(runs.awaitStarted(3), (std::vector<std::string>{"minute@2026-03-28T23:00:00Z",
                                                              "minute@2026-03-28T23:01:00Z",
                                                              "day@2026-03-28T23:01:30Z"}));
    EXPECT_EQ(next(day), "2026-03-29T22:01:30Z") << "summer time from 29 March";
}

TEST_F(CronScheduler, AFailingJobIsLoggedAndRunsAgain) {
    make(at("2026-01-05T10:00:00Z"));
    StderrCapture log;
    std::atomic<int> calls{0};
    ASSERT_TRUE(sched
                    ->Add("0 * * * * *",
                          [&] {
                              ++calls;
                              throw std::runtime_error("boom");
                          })
                    .ok());
    change([&] { sched->Start(); });
    advanceTo("2026-01-05T10:01:00Z");
    EXPECT_TRUE(log.waitFor("Cron job 1 failed: boom"));
    advanceTo("2026-01-05T10:02:00Z");
    EXPECT_TRUE(testsupport::waitFor([&] { return calls == 2; }));
}

TEST_F(CronScheduler, DestructionJoinsRunningJobs) {
    make(at("2026-01-05T10:00:00Z"));
    add("0 * * * * *", "job");
    change([&] { sched->Start(); });
    runs.close();
    advanceTo("2026-01-05T10:01:00Z");
    runs.awaitStarted(1);

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        sched.reset();
        destroyed = true;
    });
    // The planner has ended (it no longer sleeps on the clock); the destructor
    // now waits for the run.
    ASSERT_TRUE(testsupport::waitFor([&] { return clock->sleepers() == 0; }));
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(runs.inside(), 1);
    runs.open();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(runs.awaitFinished(1));
}

TEST_F(CronScheduler, StopAndWaitJoinsRunningJobsAndCanStartAgain) {
    make(at("2026-01-05T10:00:00Z"));
    add("0 * * * * *", "job");
    change([&] { sched->Start(); });
    runs.close();
    advanceTo("2026-01-05T10:01:00Z");
    runs.awaitStarted(1);

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        sched->StopAndWait();
        stopped = true;
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return !sched->Running(); }));
    EXPECT_FALSE(stopped);
    EXPECT_EQ(runs.inside(), 1);
    runs.open();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(sched->ActiveRuns(), 0);

    advanceTo("2026-01-05T10:01:30Z");
    change([&] { sched->Start(); });
    advanceTo("2026-01-05T10:02:00Z");
    EXPECT_EQ(runs.awaitStarted(2).back(), "job@2026-01-05T10:02:00Z");
}

}  // namespace
}  // namespace kor::cron
