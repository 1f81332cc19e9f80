/*
 * Launches a program by fork and exec with a merged environment, optional output files, a working
 * directory and one inherited descriptor, then tracks it until reaped. A program given by path
 * goes through programCommand, which may put an emulator in front of it. Once reaped, the exit
 * status is stored, so running, waitExit and stop can be called repeatedly and in any order. stop
 * sends SIGTERM and escalates to SIGKILL after a grace period. Where the kernel offers a pidfd,
 * waitExit sleeps on it instead of polling.
 */
#include "kor/testsupport/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/wait.hpp"

extern char** environ;

namespace kor::testsupport {

namespace {

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Yields -1 where pidfd_open is missing or fails, which sends awaitExit to its polling
    // fallback.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits until the pidfd is readable (the child exited) or the bound expires.
void awaitExit(int pidfd, pid_t pid, std::chrono::milliseconds bound) {
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        // Returns on exit and on timeout alike; the caller learns which by reaping afterwards.
        while (::poll(&p, 1, static_cast<int>(bound.count())) < 0 && errno == EINTR) {
        }
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        // WNOWAIT leaves the child waitable so the later reap still collects its status; any
        // nonzero result, an error included, ends the wait.
        if (::waitpid(pid, &st, WNOHANG | WNOWAIT | __WALL) != 0) {
            return;
        }
        ::usleep(1000);
    }
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
    if (options.argv.empty()) {
        throw std::invalid_argument("ChildProcess: empty argv");
    }
    // Only a path is checked for the emulator; a bare name is left to execvpe's PATH search.
    if (options.argv[0].find('/') != std::string::npos) {
        auto command = programCommand(options.argv[0]);
        options.argv.erase(options.argv.begin());
        options.argv.insert(options.argv.begin(), command.begin(), command.end());
    }
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed in a threaded process.
    std::vector<char*> argv;
    for (auto& a : options.argv) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    // Copies the parent's environment minus every name extraEnv sets, so each name appears once:
    // inherited A=1 with extraEnv {A: 2} gives only A=2.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos && options.extraEnv.count(kv.substr(0, eq)) != 0) {
            continue;
        }
        envStrings.push_back(std::move(kv));
    }
    for (const auto& [k, v] : options.extraEnv) {
        envStrings.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::string outPath = options.stdoutFile ? options.stdoutFile->string() : std::string();
    std::string errPath = options.stderrFile ? options.stderrFile->string() : std::string();
    std::string workDir = options.workDir ? options.workDir->string() : std::string();
    // Taken before fork so the child can tell whether it was reparented.
    const pid_t parent = ::getpid();
    const int passFd = options.passFd;

    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the child was already reparented and would
        // never get the death signal, so it quits.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Own process group, so a terminal's Ctrl-C reaches only the test.
        ::setpgid(0, 0);
        // A shell that starts the tests in the background ignores SIGINT and
        // SIGQUIT there, and an ignored signal stays ignored across exec: the
        // child gets them as from a terminal.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &dfl, nullptr);
        ::sigaction(SIGQUIT, &dfl, nullptr);
        // The signal mask survives fork and exec, so a blocked signal in the test would stay
        // blocked in the child.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!outPath.empty()) {
            // Appends, so a log file shared by restarts keeps earlier output; if open fails, the
            // inherited descriptor stays.
            int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::close(fd);
            }
        }
        if (!errPath.empty()) {
            int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 2);
                ::close(fd);
            }
        }
        if (passFd >= 0) {
            // Callers create this descriptor close-on-exec; clearing the flag only in this child
            // keeps it open across this one exec.
            int flags = ::fcntl(passFd, F_GETFD);
            ::fcntl(passFd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        // A failed chdir and a failed exec both end the child with 127, which canRunBuiltProgram
        // reads as not runnable.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
            ::_exit(127);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    pid_ = pid;
    pidfd_ = openPidfd(pid);
}

ChildProcess::~ChildProcess() {
    stop();
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

bool ChildProcess::reap(int options) {
    // A reaped pid can't be waited for again, so the stored status answers every later call.
    if (status_) {
        return true;
    }
    int st = 0;
    // options are waitpid flags: WNOHANG only polls, 0 blocks until exit.
    pid_t r = ::waitpid(pid_, &st, options);
    if (r == pid_) {
        status_ = st;
        return true;
    }
    return false;
}

bool ChildProcess::running() { return !reap(WNOHANG); }

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds bound) {
    if (reap(WNOHANG)) {
        return status_;
    }
    // The bound is stretched by the test time factor before waiting.
    awaitExit(pidfd_, pid_, scaled(bound));
    if (reap(WNOHANG)) {
        return status_;
    }
    return std::nullopt;
}

void ChildProcess::signal(int sig) {
    // No signal after reaping, since the pid may by then name another process.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, sig);
    }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
        return 0;
    }
    if (!reap(WNOHANG)) {
        ::kill(pid_, SIGTERM);
        if (!waitExit(grace)) {
            ::kill(pid_, SIGKILL);
            // Blocks, since SIGKILL can't be ignored.
            reap(0);
        }
    }
    // A status is stored by now unless the last blocking reap failed; 0 stands in then.
    return status_.value_or(0);
}

bool processExists(pid_t pid) {
    // EPERM means the process exists under another user; any other failure means it is gone.
    if (::kill(pid, 0) != 0) {
        return errno == EPERM;
    }
    // A zombie still answers kill(); look at its state.
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return false;
    }
    int p = 0;
    char comm[256];
    char state = '?';
    // A zombie ('Z') or dead ('X') state counts as gone; a line that doesn't parse counts as
    // alive.
    int n = std::fscanf(f, "%d %255s %c", &p, comm, &state);
    std::fclose(f);
    return !(n == 3 && (state == 'Z' || state == 'X'));
}

}  // namespace kor::testsupport
