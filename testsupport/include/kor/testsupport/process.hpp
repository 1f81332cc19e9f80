#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kor::testsupport {

// A child process owned by a test. It is ended by its own pid (SIGTERM, then
// SIGKILL after a bound) when stopped or destroyed, and the kernel kills it
// if the test process dies first (PR_SET_PDEATHSIG), so nothing is left
// running after a test, even one that crashes. A program given by its path
// starts through programCommand (qemu-arm for an ARM program the kernel
// cannot run), and pid() is then that of the emulator, which passes signals
// on to the program.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;                // argv[0] without '/' is looked up in PATH
        std::map<std::string, std::string> extraEnv;  // added to the test's environment
        std::optional<std::filesystem::path> stdoutFile;  // default: inherit
        std::optional<std::filesystem::path> stderrFile;  // default: inherit
        // A descriptor kept open in the child under the same number (for
        // example the write end of a pipe that the child reports on).
        int passFd = -1;
        std::optional<std::filesystem::path> workDir;
    };

    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the child to exit by itself; returns its wait status, or
    // nothing when it still runs after the bound (scaled, see wait.hpp).
    std::optional<int> waitExit(std::chrono::milliseconds bound);
    // Sends a signal to the child (if it still runs).
    void signal(int sig);
    // Ends the child: SIGTERM, then SIGKILL after the grace period (scaled).
    // Returns its wait status. Idempotent.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    bool reap(int options);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

// True while a process with this pid exists (and is not a zombie of ours).
bool processExists(pid_t pid);

}  // namespace kor::testsupport
