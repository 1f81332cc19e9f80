#pragma once

// The process-wide logger. Levels are syslog severities (critical 2, error 3,
// warning 4, info 6, debug 7); a message is written when its level is at or
// below the threshold, which is 4 until InitLogger runs. Output goes to the
// local syslog daemon, or, in console mode and whenever the daemon cannot be
// reached, to standard error as one plain line per message.
//
// A message whose level is above the threshold costs one load and compare:
// its text is never built.

#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include "kor/log/format.hpp"

namespace kor::log {

inline constexpr int kLevelCritical = 2;
inline constexpr int kLevelError = 3;
inline constexpr int kLevelWarning = 4;
inline constexpr int kLevelInfo = 6;
inline constexpr int kLevelDebug = 7;

// Sets the threshold from a level name ("Debug"/"debug" 7, "Info"/"info" 6,
// "Warning"/"warning" 4, "Error"/"error" 3, anything else 2) and chooses the
// output: standard error when console is set, else the syslog daemon (standard
// error, without notice, when it cannot be reached). Call once at start,
// before other threads run.
void InitLogger(std::string_view levelName, bool console);

// The socket of the local syslog daemon, "/dev/log" unless set; takes effect
// at the next InitLogger. For tests.
void SetSyslogPath(std::string path);

// The current threshold.
int Threshold();

namespace detail {

extern std::atomic<int> gThreshold;

inline bool enabled(int level) { return level <= gThreshold.load(std::memory_order_relaxed); }

void emitPrint(int level, const Arg* args, std::size_t n);
void emitFormat(int level, std::string_view format, const Arg* args, std::size_t n);
[[noreturn]] void exitFatal();
[[noreturn]] void abortPanic(const Arg* args, std::size_t n);

template <class... A>
inline void print(int level, const A&... a) {
    if (enabled(level)) {
        const std::array<Arg, sizeof...(A)> arr{makeArg(a)...};
        emitPrint(level, arr.data(), arr.size());
    }
}

template <class... A>
inline void printFormatted(int level, std::string_view format, const A&... a) {
    if (enabled(level)) {
        const std::array<Arg, sizeof...(A)> arr{makeArg(a)...};
        emitFormat(level, format, arr.data(), arr.size());
    }
}

}  // namespace detail

template <class... A>
inline void Critical(const A&... a) {
    detail::print(kLevelCritical, a...);
}
template <class... A>
inline void Error(const A&... a) {
    detail::print(kLevelError, a...);
}
template <class... A>
inline void Errorf(std::string_view format, const A&... a) {
    detail::printFormatted(kLevelError, format, a...);
}
template <class... A>
inline void Warning(const A&... a) {
    detail::print(kLevelWarning, a...);
}
template <class... A>
inline void Info(const A&... a) {
    detail::print(kLevelInfo, a...);
}
template <class... A>
inline void Infof(std::string_view format, const A&... a) {
    detail::printFormatted(kLevelInfo, format, a...);
}
template <class... A>
inline void Debug(const A&... a) {
    detail::print(kLevelDebug, a...);
}
template <class... A>
inline void Debugf(std::string_view format, const A&... a) {
    detail::printFormatted(kLevelDebug, format, a...);
}

// Writes the values at the critical level, then ends the process with exit
// status 1 (standard streams flushed, no destructors run: other threads may
// still hold locks).
template <class... A>
[[noreturn]] void Fatal(const A&... a) {
    detail::print(kLevelCritical, a...);
    detail::exitFatal();
}

// Writes the values at the critical level, then aborts with their text as the
// abort message.
template <class... A>
[[noreturn]] void Panic(const A&... a) {
    const std::array<detail::Arg, sizeof...(A)> arr{detail::makeArg(a)...};
    detail::emitPrint(kLevelCritical, arr.data(), arr.size());
    detail::abortPanic(arr.data(), arr.size());
}

}  // namespace kor::log
