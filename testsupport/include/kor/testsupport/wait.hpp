#pragma once

#include <chrono>
#include <functional>

namespace kor::testsupport {

// Polls a condition that another thread or process makes true, until it holds
// or the bound expires. Returns the last value of the condition. For states
// that have no event to wait on (a file appearing, a peer's side effect).
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace kor::testsupport
