// Preloaded into a program that a test starts (see wall_clock.hpp): the
// program's wall clock (CLOCK_REALTIME) reads the real one plus an offset in
// nanoseconds, read anew at each reading from the file named by
// KOR_TEST_WALL_CLOCK_OFFSET, so that the test can set a running program's
// clock. No file, or no number in it: no offset. The monotonic clocks are
// left alone. Only the C library is used: it runs inside any program.

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

constexpr int64_t kNanos = 1'000'000'000;

int64_t offsetNanos() {
    const char* path = std::getenv("KOR_TEST_WALL_CLOCK_OFFSET");
    if (path == nullptr) return 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    return std::strtoll(text, nullptr, 10);
}

// The C library's (or a sanitizer's in front of it).
ClockGettime next() {
    static std::atomic<ClockGettime> found{nullptr};
    ClockGettime f = found.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
        found.store(f, std::memory_order_release);
    }
    return f;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
    const ClockGettime real = next();
    if (real == nullptr) return -1;
    const int result = real(id, ts);
    if (result != 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE)) return result;
    const int64_t t = int64_t{ts->tv_sec} * kNanos + ts->tv_nsec + offsetNanos();
    int64_t seconds = t / kNanos;
    int64_t nanos = t % kNanos;
    if (nanos < 0) {
        nanos += kNanos;
        --seconds;
    }
    ts->tv_sec = static_cast<time_t>(seconds);
    ts->tv_nsec = static_cast<long>(nanos);
    return result;
}
