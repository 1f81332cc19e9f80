#pragma once

#include <chrono>
#include <stop_token>

namespace kor {

using MonoClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
using MonoTime = MonoClock::time_point;
using WallTime = WallClock::time_point;
using Nanos = std::chrono::nanoseconds;

// The one source of time for every component with a timer. Production code
// gets SystemClock; tests get a FakeClock and run minutes of device time in
// milliseconds.
class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time, for intervals and time-outs.
    virtual MonoTime now() const = 0;
    // Calendar time, for time stamps.
    virtual WallTime wallNow() const = 0;
    // Blocks until now() >= deadline or until stop is requested. Returns false
    // when it returned because of the stop request.
    virtual bool sleepUntil(MonoTime deadline, std::stop_token stop) const = 0;

    bool sleepFor(Nanos d, std::stop_token stop) const { return sleepUntil(now() + d, stop); }
};

// The real clocks of the machine.
class SystemClock final : public Clock {
public:
    MonoTime now() const override { return MonoClock::now(); }
    WallTime wallNow() const override { return WallClock::now(); }
    bool sleepUntil(MonoTime deadline, std::stop_token stop) const override;

    // A process-wide instance for production wiring.
    static const SystemClock& instance();
};

}  // namespace kor
