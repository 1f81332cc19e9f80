/*
 * Tests the logger's level thresholds, console output on standard error, syslog datagrams and
 * fallback, and the exits of Fatal and Panic. StderrCapture points file descriptor 2 at a
 * temporary file while it lives, and FakeSyslogd binds a Unix datagram socket at the path given to
 * SetSyslogPath, so each test reads exactly what the logger emitted.
 */
#include "kor/log/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "kor/testsupport/death_test.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace {

namespace klog = kor::log;
using kor::testsupport::TempDir;
using ::testing::MatchesRegex;

// Captures what is written to file descriptor 2 while it lives.
class StderrCapture {
public:
    StderrCapture() : file_(dir_ / "stderr") {
        // Flush first so text buffered before the capture is not written into the file; the
        // duplicate keeps the real stderr for restore().
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        // Restores first so nothing written after this call reaches the file being read.
        restore();
        return kor::testsupport::readFile(file_);
    }

private:
    void restore() {
        // A saved_ of -1 marks stderr as restored, so the destructor does nothing after text().
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    // Declared before file_ so it is built first; the constructor derives file_ from it.
    TempDir dir_;
    std::filesystem::path file_;
    int saved_ = -1;
};

// A datagram socket standing in for the syslog daemon.
class FakeSyslogd {
public:
    explicit FakeSyslogd(const std::filesystem::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most sizeof sun_path - 1 bytes, so the zeroed address keeps its terminator;
        // the unlink removes a leftover socket file that would make bind fail.
        path_.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
        ::unlink(path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        timeval tv{10, 0};  // bound on every receive
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FakeSyslogd() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string receive() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
    }
    bool empty() {
        char c;
        // True only when no datagram is queued; a queued one is read and dropped.
        return ::recv(fd_, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// The tag is the first command-line word as given (ctest gives a full path).
std::string linePattern(int pri, const std::string& msg) {
    std::string tag;
    for (const char* p = program_invocation_name; *p != '\0'; ++p) {
        // Escapes regex metacharacters of the program name, so "./a.out" becomes \./a\.out.
        if (std::string_view(".[]{}()*+?^$|\\").find(*p) != std::string_view::npos) {
            tag.push_back('\\');
        }
        tag.push_back(*p);
    }
    return "<" + std::to_string(pri) +
           ">[A-Z][a-z][a-z] [ 123][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] " + tag + "\\[" +
           std::to_string(::getpid()) + "\\]: " + msg;
}

TEST(Log, LevelNames) {
    // Only the capitalised and all-lower spellings of four names are recognised (Debug 7, Info 6,
    // Warning 4, Error 3); any other name, including "DEBUG", "Warn" and the empty string, gives
    // 2.
    const std::pair<const char*, int> cases[] = {
        {"Debug", 7},   {"debug", 7},    {"Info", 6},  {"info", 6},  {"Warning", 4},
        {"warning", 4}, {"Error", 3},    {"error", 3}, {"DEBUG", 2}, {"", 2},
        {"verbose", 2}, {"critical", 2}, {"fatal", 2}, {"panic", 2}, {"Warn", 2},
    };
    for (const auto& [name, want] : cases) {
        klog::InitLogger(name, true);
        EXPECT_EQ(klog::Threshold(), want) << name;
    }
}

TEST(Log, ConsoleWritesPlainLinesAtOrBelowThreshold) {
    StderrCapture cap;
    // A message is written when its priority number is at most the threshold: with Warning (4),
    // Info and Debug are dropped and Errorf (3) is kept; with verbose (2) only Critical passes.
    // Console lines space every operand.
    klog::InitLogger("Warning", true);
    klog::Info("not written");
    klog::Warning("warn", 1, 2, "x", "y");
    klog::Errorf("value %d", 5);
    klog::Debugf("not %s", "written");
    klog::InitLogger("verbose", true);
    klog::Error("not written");
    klog::Critical("crit", 3.5);
    klog::InitLogger("debug", true);
    klog::Debugf("%s=%v", "k", 1);
    klog::Infof("%q", "q");
    EXPECT_EQ(cap.text(), "warn 1 2 x y\nvalue 5\ncrit 3.5\nk=1\n\"q\"\n");
}

TEST(Log, DisabledLevelBuildsNoText) {
    struct Counting {
        int* calls;
        std::string String() const {
            ++*calls;
            return "c";
        }
    };
    // Counting holds a pointer so every copy made by the logger bumps one counter; zero calls
    // after Info and Debugf shows disabled levels never format their arguments.
    int calls = 0;
    klog::InitLogger("error", true);
    StderrCapture cap;
    klog::Info(Counting{&calls});
    klog::Debugf("%v", Counting{&calls});
    EXPECT_EQ(calls, 0);
    klog::Error(Counting{&calls});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cap.text(), "c\n");
}

TEST(LogDeathTest, WarningBeforeInit) {
    kor::testsupport::useFreshDeathTestProcess();  // never initialised
    // std::_Exit skips stdio flushing, so the warning must already be on stderr; before
    // InitLogger, Warning is written and Info is not.
    EXPECT_EXIT(
        {
            klog::Info("info");
            klog::Warning("warning", 1);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^warning 1\n$");
}

TEST(LogDeathTest, FatalWritesAndExitsWithOne) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            klog::InitLogger("anything", true);
            klog::Fatal("fatal", 7);
        },
        ::testing::ExitedWithCode(1), "^fatal 7\n$");
}

TEST(LogDeathTest, PanicWritesAndAborts) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // The stderr line spaces every operand, while the panic message after it has no space between
    // "broken" and 42.
    EXPECT_DEATH(
        {
            klog::InitLogger("error", true);
            klog::Panic("broken", 42);
        },
        "^broken 42\npanic: broken42\n");
}

TEST(Log, SyslogDatagrams) {
    TempDir dir;
    FakeSyslogd daemon(dir / "log");
    klog::SetSyslogPath((dir / "log").string());
    // false selects the syslog path set above; each datagram carries the level's number as
    // priority and Sprint spacing ("a1 2bc3"), and stderr stays empty.
    klog::InitLogger("info", false);
    StderrCapture cap;

    klog::Info("a", 1, 2, "b", "c", 3);
    EXPECT_THAT(daemon.receive(), MatchesRegex(linePattern(6, "a1 2bc3")));
    klog::Errorf("x=%d", 5);
    EXPECT_THAT(daemon.receive(), MatchesRegex(linePattern(3, "x=5")));
    klog::Warning("w");
    EXPECT_THAT(daemon.receive(), MatchesRegex(linePattern(4, "w")));
    klog::Critical("c");
    EXPECT_THAT(daemon.receive(), MatchesRegex(linePattern(2, "c")));
    klog::Debug("not sent");
    // Debug (7) is above the info threshold (6), so no datagram is sent.
    EXPECT_TRUE(daemon.empty());
    EXPECT_EQ(cap.text(), "");
}

TEST(Log, SyslogReconnectsOnceThenFallsBackToStderr) {
    TempDir dir;
    const auto path = dir / "log";
    klog::SetSyslogPath(path.string());
    StderrCapture cap;
    {
        auto daemon = std::make_unique<FakeSyslogd>(path);
        klog::InitLogger("debug", false);
        klog::Debug("first");
        EXPECT_THAT(daemon->receive(), MatchesRegex(linePattern(7, "first")));
        // The daemon restarts: the next message goes over a new connection.
        daemon.reset();
        daemon = std::make_unique<FakeSyslogd>(path);
        klog::Debug("second");
        EXPECT_THAT(daemon->receive(), MatchesRegex(linePattern(7, "second")));
    }
    // The daemon is gone: standard error takes the message.
    klog::Info("third", 3);
    klog::Infof("fourth %d", 4);
    // With no socket at the path, both messages go to stderr with console spacing.
    EXPECT_EQ(cap.text(), "third 3\nfourth 4\n");
}

TEST(Log, UnreachableSyslogAtInitUsesStderrWithoutNotice) {
    TempDir dir;
    klog::SetSyslogPath((dir / "missing").string());
    StderrCapture cap;
    // The missing socket at init sends messages to stderr with no extra line announcing the
    // fallback.
    klog::InitLogger("info", false);
    klog::Info("x", 1);
    EXPECT_EQ(cap.text(), "x 1\n");
}

}  // namespace
