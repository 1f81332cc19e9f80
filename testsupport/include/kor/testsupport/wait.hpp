#pragma once

#include <chrono>
#include <functional>

namespace kor::testsupport {

// How much slower than on the host the tests run here: KOR_TEST_TIME_FACTOR
// from the environment (set by CTest from the build's setting of that name;
// the armhf build's tests run under qemu-arm), 1 when unset.
int timeFactor();
// A bound on real time for a wait on another program or thread, multiplied by
// that factor. Every bounded wait of the test support is scaled with it.
std::chrono::milliseconds scaled(std::chrono::milliseconds bound);

// Polls a condition that another thread or process makes true, until it holds
// or the bound (scaled) expires. Returns the last value of the condition. For
// states that have no event to wait on (a file appearing, a peer's side
// effect).
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace kor::testsupport
