#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "kor/base/clock.hpp"

namespace kor::testsupport {

// A clock that stands still until the test advances it. Threads sleeping on
// it wake when the test moves time past their deadline, so a loop with a 1 s
// period runs an hour of device time in a few milliseconds.
class FakeClock final : public Clock {
public:
    // Starts at an arbitrary monotonic point and at the given calendar time.
    explicit FakeClock(WallTime wallStart = WallTime(std::chrono::seconds(1'700'000'000)));

    MonoTime now() const override;
    WallTime wallNow() const override;
    bool sleepUntil(MonoTime deadline, std::stop_token stop) const override;

    // Moves both clocks forward and wakes every sleeper whose deadline passed.
    void advance(Nanos d);
    // Sets the calendar time alone (a clock step, as after an NTP sync).
    void setWall(WallTime t);
    // Number of threads sleeping on this clock whose deadline lies ahead
    // (a sleeper whose deadline has passed but that has not run yet does not
    // count).
    int sleepers() const;
    // Blocks (in real time, bounded) until at least n threads sleep on the
    // clock with a deadline ahead; lets a test advance time only once a worker
    // has finished its step and waits for the next one.
    bool awaitSleepers(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    MonoTime mono_;
    WallTime wall_;
    mutable std::multiset<MonoTime> deadlines_;

    int pendingLocked() const;
};

// A fake clock whose reader is held up once, right after its next reading of
// the monotonic or of the wall time, while the time goes on (a busy device,
// or a test advancing its clock).
class HeldUpClock final : public Clock {
public:
    explicit HeldUpClock(FakeClock& clock) : clock_(clock) {}
    void holdUpAfterNext(bool wallReading, Nanos d) {
        std::lock_guard lock(mutex_);
        (wallReading ? wallHoldUp_ : monoHoldUp_) = d;
    }

    MonoTime now() const override { return heldUp(clock_.now(), monoHoldUp_); }
    WallTime wallNow() const override { return heldUp(clock_.wallNow(), wallHoldUp_); }
    bool sleepUntil(MonoTime deadline, std::stop_token stop) const override {
        return clock_.sleepUntil(deadline, stop);
    }

private:
    template <class T>
    T heldUp(T reading, Nanos& holdUp) const {
        Nanos d = Nanos::zero();
        {
            std::lock_guard lock(mutex_);
            d = std::exchange(holdUp, Nanos::zero());
        }
        if (d > Nanos::zero()) clock_.advance(d);
        return reading;
    }

    FakeClock& clock_;
    mutable std::mutex mutex_;
    mutable Nanos monoHoldUp_ = Nanos::zero();
    mutable Nanos wallHoldUp_ = Nanos::zero();
};

}  // namespace kor::testsupport
