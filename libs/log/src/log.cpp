/*
 * Runs the logger behind the header: the threshold, and one shared Syslog holding a Unix socket to
 * the daemon under a mutex. InitLogger sets the threshold and, unless in console mode, connects,
 * trying a datagram socket first and then a stream socket. Each message is rendered and sent to
 * the daemon with one reconnect on failure, and otherwise written to standard error. The daemon
 * gets the print-style join of the values and standard error the println-style join. A failed send
 * leaves the socket closed, so the next message tries to connect again.
 */
#include "kor/log/log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kor::log {

namespace detail {
std::atomic<int> gThreshold{kLevelWarning};
}  // namespace detail

namespace {

// The connection to the syslog daemon. glibc's syslog() is not used: it
// cannot send facility 0 (kernel) and never tells that the daemon is gone.
struct Syslog {
    // Guards path, fd and stream.
    std::mutex mu;
    std::string path = "/dev/log";
    // False in console mode or when the daemon was unreachable at start; set
    // only by InitLogger, read without the lock.
    std::atomic<bool> enabled{false};
    int fd = -1;
    // Whether fd is a stream socket, on which messages need a newline to be told apart.
    bool stream = false;

    void closeLocked() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    bool connectLocked() {
        closeLocked();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must leave room for the terminating NUL, which the zeroed addr supplies.
        if (path.size() >= sizeof addr.sun_path) return false;
        path.copy(addr.sun_path, path.size());
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            const int s = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
            // Failing to create a socket ends the attempt at once, without trying the other type.
            if (s < 0) return false;
            if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                fd = s;
                stream = type == SOCK_STREAM;
                return true;
            }
            ::close(s);
        }
        return false;
    }

    bool sendLocked(const std::string& datagram) {
        if (fd < 0 && !connectLocked()) return false;
        if (!stream) {
            ssize_t n;
            do {
                n = ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            // A short send counts as failure.
            return n == static_cast<ssize_t>(datagram.size());
        }
        // A stream daemon reads one message per line.
        std::string line = datagram + '\n';
        std::size_t off = 0;
        while (off < line.size()) {
            const ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
};

Syslog& syslogState() {
    static Syslog s;
    return s;
}

// The severity for a level: values below 2 become 2, values above 7 become 7, and 5 becomes 6.
// With facility 0 it is the whole PRI number.
int severity(int level) {
    if (level <= 2) return 2;
    if (level >= 7) return 7;
    if (level == 5) return 6;
    return level;
}

// Writes with ::write rather than stdio, so the line leaves at once. On an error other than EINTR,
// the rest of the line is dropped.
void writeStderr(std::string line) {
    line.push_back('\n');
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG", the local daemon's format. The tag is
// the program's first command-line word as it was given.
std::string datagram(int level, std::string_view msg) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char head[64];
    // The day is padded with a space to two places, as in the local format. The % 12 keeps the
    // month index in range.
    const int n =
        std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", severity(level),
                      kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out;
    out.reserve(static_cast<std::size_t>(n) + msg.size() + 40);
    out.append(head, static_cast<std::size_t>(n));
    out.append(program_invocation_name);
    out.push_back('[');
    out.append(std::to_string(::getpid()));
    out.append("]: ");
    out.append(msg);
    return out;
}

// Sends to the daemon, retrying once on a new connection; false when the
// daemon cannot be reached or logging goes to the console.
bool sendSyslog(int level, std::string_view msg) {
    Syslog& s = syslogState();
    if (!s.enabled.load(std::memory_order_relaxed)) return false;
    // The datagram, with its clock read, is built before the lock is taken.
    const std::string d = datagram(level, msg);
    std::lock_guard lock(s.mu);
    if (s.sendLocked(d)) return true;
    // The socket may lead to a daemon that has gone, so the message is retried once on a new
    // connection.
    if (s.connectLocked() && s.sendLocked(d)) return true;
    // Leaving fd closed makes the next sendLocked connect afresh.
    s.closeLocked();
    return false;
}

bool syslogEnabled() { return syslogState().enabled.load(std::memory_order_relaxed); }

}  // namespace

void SetSyslogPath(std::string path) {
    Syslog& s = syslogState();
    std::lock_guard lock(s.mu);
    s.path = std::move(path);
}

void InitLogger(std::string_view levelName, bool console) {
    int threshold = kLevelCritical;
    if (levelName == "Debug" || levelName == "debug") {
        threshold = kLevelDebug;
    } else if (levelName == "Info" || levelName == "info") {
        threshold = kLevelInfo;
    } else if (levelName == "Warning" || levelName == "warning") {
        threshold = kLevelWarning;
    } else if (levelName == "Error" || levelName == "error") {
        threshold = kLevelError;
    }
    // The threshold is stored before the connection attempt and does not depend on it.
    detail::gThreshold.store(threshold, std::memory_order_relaxed);

    Syslog& s = syslogState();
    std::lock_guard lock(s.mu);
    // Closing first lets a repeated InitLogger pick up a path set by SetSyslogPath.
    s.closeLocked();
    // In console mode connectLocked is never called, so no socket is opened.
    s.enabled.store(!console && s.connectLocked(), std::memory_order_relaxed);
}

int Threshold() { return detail::gThreshold.load(std::memory_order_relaxed); }

namespace detail {

// The print-style text goes to the daemon. Only when that fails is the text rebuilt println-style
// for standard error.
void emitPrint(int level, const Arg* args, std::size_t n) {
    std::string text;
    if (syslogEnabled()) {
        vprint(text, args, n);
        if (sendSyslog(level, text)) return;
        text.clear();
    }
    vprintln(text, args, n);
    writeStderr(std::move(text));
}

// A formatted message uses the same text for both outputs.
void emitFormat(int level, std::string_view format, const Arg* args, std::size_t n) {
    std::string text;
    vformat(text, format, args, n);
    if (sendSyslog(level, text)) return;
    writeStderr(std::move(text));
}

// fflush(nullptr) flushes every stdio output stream before _exit skips the rest of shutdown.
void exitFatal() {
    std::fflush(nullptr);
    ::_exit(1);
}

// The text, prefixed "panic: ", goes only to standard error whatever the output mode; abort then
// raises SIGABRT.
void abortPanic(const Arg* args, std::size_t n) {
    std::string text = "panic: ";
    vprint(text, args, n);
    writeStderr(std::move(text));
    std::abort();
}

}  // namespace detail

}  // namespace kor::log
