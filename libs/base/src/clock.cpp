#include "kor/base/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace kor {

bool SystemClock::sleepUntil(MonoTime deadline, std::stop_token stop) const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies cv: the wait ends at the deadline or on the stop request.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

const SystemClock& SystemClock::instance() {
    static const SystemClock clock;
    return clock;
}

}  // namespace kor
