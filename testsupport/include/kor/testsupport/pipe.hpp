#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kor::testsupport {

// Reads from a descriptor (a child's report pipe) until the text read so far
// contains the marker. Returns that text, or nothing when the writer closed
// the pipe or the bound (scaled, see wait.hpp) passed first.
std::optional<std::string> readUntil(int fd, std::string_view marker,
                                     std::chrono::milliseconds bound);

}  // namespace kor::testsupport
