/*
 * A manual clock for tests: the monotonic time starts at 1000 hours and the wall time at the given
 * start, and they move only through advance (both) or setWall (wall only). Every field is guarded
 * by one mutex, and every change notifies one condition variable, so sleepers and awaitSleepers
 * recheck their conditions.
 */
#include "kor/testsupport/fake_clock.hpp"

namespace kor::testsupport {

FakeClock::FakeClock(WallTime wallStart)
    : mono_(MonoTime(std::chrono::hours(1000))), wall_(wallStart) {}

MonoTime FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

WallTime FakeClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

bool FakeClock::sleepUntil(MonoTime deadline, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    // The deadline is registered before waiting so awaitSleepers can count this thread; keeping
    // the iterator lets equal deadlines from other sleepers stay when this one is erased.
    auto it = deadlines_.insert(deadline);
    changed_.notify_all();
    // False when the stop token fires before the monotonic time reaches the deadline.
    bool reached = changed_.wait(lock, stop, [&] { return mono_ >= deadline; });
    deadlines_.erase(it);
    changed_.notify_all();
    return reached;
}

void FakeClock::advance(Nanos d) {
    {
        std::lock_guard lock(mutex_);
        mono_ += d;
        wall_ += std::chrono::duration_cast<WallClock::duration>(d);
    }
    changed_.notify_all();
}

void FakeClock::setWall(WallTime t) {
    {
        std::lock_guard lock(mutex_);
        wall_ = t;
    }
    changed_.notify_all();
}

// Counts deadlines strictly later than now, with the mutex held: at now 5s and deadlines {3s, 5s,
// 7s} it returns 1.
int FakeClock::pendingLocked() const {
    return static_cast<int>(std::distance(deadlines_.upper_bound(mono_), deadlines_.end()));
}

int FakeClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return pendingLocked();
}

// The bound is used as given, not scaled.
bool FakeClock::awaitSleepers(int n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return pendingLocked() >= n; });
}

}  // namespace kor::testsupport
