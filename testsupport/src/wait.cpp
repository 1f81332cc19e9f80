/*
 * Multiplies every timeout by KOR_TEST_TIME_FACTOR, read once, so slow machines can stretch waits.
 * waitFor polls a condition with growing pauses until it holds or the scaled bound runs out.
 */
#include "kor/testsupport/wait.hpp"

#include <cstdlib>
#include <thread>

namespace kor::testsupport {

int timeFactor() {
    static const int factor = [] {
        const char* v = std::getenv("KOR_TEST_TIME_FACTOR");
        const int f = v != nullptr ? std::atoi(v) : 1;
        // Unset, non-numeric, zero or negative values all give 1; "3" triples every bound.
        return f >= 1 ? f : 1;
    }();
    return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds bound) { return bound * timeFactor(); }

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(bound);
    auto pause = std::chrono::microseconds(200);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last check at the deadline counts a condition that became true during the final
            // sleep.
            return condition();
        }
        std::this_thread::sleep_for(pause);
        // Pauses double from 200 µs (400, 800, ... 12800 µs) up to a cap of 20 ms.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace kor::testsupport
