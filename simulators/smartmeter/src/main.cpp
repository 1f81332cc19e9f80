// kor-meter-sim: the simulated smart meter at the grid connection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "kor/log/log.hpp"
#include "kor/metersim/meter.hpp"
#include "kor/metersim/options.hpp"
#include "kor/mqtt/client.hpp"

using namespace kor::metersim;

namespace {

// Bound on the unfinished tail that a LineReader keeps; past it, the tail is thrown away as an
// overlong line.
constexpr std::size_t kMaxLine = 4096;

// Splits what arrived into lines and answers each; a line longer than the
// bound is answered as an error and dropped up to its end.
class LineReader {
public:
    // Holds a reference, so the meter must outlive the reader; main uses one reader per input, so
    // partial lines from standard input and the pipe never mix.
    explicit LineReader(Meter& meter) : meter_(meter) {}

    // Appends the chunk and answers each complete line in order. Text after the last newline waits
    // in pending_, so a command split across reads is answered once it is whole: "sho" and then
    // "w\n" give a single "show".
    void feed(const char* data, std::size_t n) {
        pending_.append(data, n);
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            // The first newline after an overflow ends the overlong line; its rest is skipped
            // without an answer, since the error was already printed.
            if (dropping_) {
                dropping_ = false;
                continue;
            }
            // Strips a carriage return, so lines ending in CRLF parse the same.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // endl flushes, so a reader on a pipe sees each answer at once.
            std::cout << meter_.command(line) << std::endl;
        }
        // Checked after all complete lines are taken, so pending_ holds only the unterminated tail
        // here.
        if (pending_.size() > kMaxLine) {
            pending_.clear();
            // One error per overlong line, even when it spans many reads; dropping_ stays set
            // until its newline arrives.
            if (!dropping_) {
                std::cout << "error: line too long" << std::endl;
            }
            dropping_ = true;
        }
    }

private:
    Meter& meter_;
    std::string pending_;
    bool dropping_ = false;
};

// Local time since midnight in milliseconds: 14:30:05 gives (870 * 60 + 5) * 1000 = 52,205,000.
Millis localTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return Millis(((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL);
}

// A named pipe that any number of writers can open and close; held open for
// writing by this process too, so that it never reports end of file.
int openControl(const std::filesystem::path& path) {
    // lstat does not follow a symbolic link, so a link at the path counts as no named pipe and is
    // refused; an existing named pipe is removed and made anew.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISFIFO(st.st_mode)) {
            std::cerr << "kor-meter-sim: " << path << " exists and is no named pipe\n";
            return -1;
        }
        ::unlink(path.c_str());
    }
    // Errors from creating the directories are ignored; a missing directory then shows up as the
    // mkfifo failure below.
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    // Mode 0600 limits the pipe to the owning user.
    if (::mkfifo(path.c_str(), 0600) != 0) {
        std::cerr << "kor-meter-sim: mkfifo " << path << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    // Opening for reading and writing keeps a writer open, so poll does not report end of file
    // each time an outside writer closes; O_NONBLOCK keeps open and read from blocking.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // The new pipe is removed and -1 is returned, which main treats as fatal.
    if (fd < 0) {
        std::cerr << "kor-meter-sim: open " << path << ": " << std::strerror(errno) << "\n";
        ::unlink(path.c_str());
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
    // Exit status 2 for a bad command line, 1 for a failure at run time.
    if (!parsed) {
        std::cerr << "kor-meter-sim: " << parsed.error().message() << "\n\n" << usage();
        return 2;
    }
    if (parsed->help) {
        std::cout << usage();
        return 0;
    }
    ProgramOptions options = std::move(*parsed);
    if (!options.dayStartGiven) {
        options.meter.scenario.dayStart = localTimeOfDay();
    }
    kor::log::InitLogger(options.verbose ? "debug" : "info", true);

    // Signals arrive on a descriptor so the main loop ends cleanly.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // Blocked before the MQTT client and the meter thread are created, since threads started later
    // inherit this mask; the signals then reach only the signalfd instead of ending the process.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);

    kor::mqtt::Options mqttOptions;
    mqttOptions.ackTimeout = std::chrono::seconds(2);
    mqttOptions.closeTimeout = std::chrono::seconds(2);
    auto client =
        kor::mqtt::NewClient(options.brokerHost, options.brokerPort, "kor-meter-sim", mqttOptions);
    if (!client) {
        std::cerr << "kor-meter-sim: cannot reach the MQTT broker " << options.brokerHost << ":"
                  << options.brokerPort << "\n";
        return 1;
    }

    // Without --control the descriptor stays -1, and poll ignores a negative descriptor, so the
    // third slot does nothing.
    int control = -1;
    if (options.control) {
        control = openControl(*options.control);
        if (control < 0) {
            return 1;
        }
    }

    int status = 0;
    {
        // The meter lives in this block, so its destructor stops and joins the tick thread before
        // the pipe is closed and the client is closed.
        Meter meter(kor::SystemClock::instance(), *client, options.meter);
        if (auto err = meter.start()) {
            std::cerr << "kor-meter-sim: " << err.message() << "\n";
            status = 1;
        } else {
            // Printed only after the description is published, as the usage text promises.
            std::cout << "ready" << std::endl;
            LineReader fromStdin(meter);
            LineReader fromControl(meter);
            bool stdinOpen = true;
            for (;;) {
                // Rebuilt each pass: after end of file on standard input its slot becomes -1, so
                // the loop keeps serving the pipe and the signals.
                pollfd fds[3] = {{sigfd, POLLIN, 0},
                                 {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0},
                                 {control, POLLIN, 0}};
                // A failed poll, as on EINTR, is simply retried.
                if (::poll(fds, 3, -1) < 0) {
                    continue;
                }
                // Any event on the signal descriptor ends the loop; the signal itself is never
                // read.
                if (fds[0].revents != 0) {
                    break;
                }
                char buf[512];
                if (fds[1].revents != 0) {
                    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                    // End of file or an error stops polling standard input, but the meter keeps
                    // running until a signal arrives.
                    if (n <= 0) {
                        stdinOpen = false;
                    } else {
                        fromStdin.feed(buf, static_cast<std::size_t>(n));
                    }
                }
                if (fds[2].revents != 0) {
                    const ssize_t n = ::read(control, buf, sizeof buf);
                    if (n > 0) {
                        fromControl.feed(buf, static_cast<std::size_t>(n));
                    }
                }
            }
        }
    }
    // The pipe is removed at exit so that the next start creates it anew.
    if (control >= 0) {
        ::close(control);
        ::unlink(options.control->c_str());
    }
    client->Close();
    return status;
}
