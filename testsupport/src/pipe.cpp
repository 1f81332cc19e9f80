/*
 * Collects a child's report from a pipe, polling with the remaining time until the marker shows
 * up, the pipe ends or the scaled bound expires.
 */
#include "kor/testsupport/pipe.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "kor/testsupport/wait.hpp"

namespace kor::testsupport {

std::optional<std::string> readUntil(int fd, std::string_view marker,
                                     std::chrono::milliseconds bound) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + scaled(bound);
    // The whole collected text is searched, so a marker split across two reads is still found.
    while (got.find(marker) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) {
            continue;  // interrupted, or the bound passed: checked above
        }
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes means the writer closed the pipe; other read errors also end the wait with
        // nothing.
        if (n <= 0) {
            return std::nullopt;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    // The text may include bytes read after the marker.
    return got;
}

}  // namespace kor::testsupport
