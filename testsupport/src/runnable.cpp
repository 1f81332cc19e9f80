#include "kor/testsupport/runnable.hpp"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/process.hpp"

namespace kor::testsupport {

namespace {

// The ELF machine of a program file (EM_ARM, EM_X86_64, ...), if it is one.
std::optional<int> elfMachine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    unsigned char h[EI_NIDENT + 4] = {};
    const bool read = ::read(fd, h, sizeof h) == static_cast<ssize_t>(sizeof h);
    ::close(fd);
    if (!read || h[EI_MAG0] != ELFMAG0 || h[EI_MAG1] != ELFMAG1 || h[EI_MAG2] != ELFMAG2 ||
        h[EI_MAG3] != ELFMAG3) {
        return std::nullopt;
    }
    // e_machine follows e_type; both in the file's byte order.
    const unsigned char* m = h + EI_NIDENT + 2;
    return h[EI_DATA] == ELFDATA2MSB ? (m[0] << 8) | m[1] : m[0] | (m[1] << 8);
}

// Whether the kernel starts this program file for us: the child reports a
// failed exec through a pipe that a successful one closes. A started program
// is killed at once (and ends by itself on the unknown option).
bool kernelExecutes(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return true;
    }
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--kor-start-probe"),
                          nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(path.c_str(), argv);
        const int err = errno;
        (void)!::write(fds[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(fds[1]);
    int err = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return n != static_cast<ssize_t>(sizeof err) || err != ENOEXEC;
}

// qemu-arm by its full path (for execv, which does not search PATH).
std::string emulator() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/qemu-arm";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "qemu-arm";
}

}  // namespace

std::vector<std::string> programCommand(const std::string& path) {
    if (elfMachine(path) != EM_ARM) {
        return {path};
    }
    // Asked once, of the first ARM program: the answer holds for all.
    static std::mutex mutex;
    static std::optional<bool> emulated;
    std::lock_guard lock(mutex);
    if (!emulated) {
        emulated = !kernelExecutes(path);
    }
    if (*emulated) {
        static const std::string qemu = emulator();
        return {qemu, path};
    }
    return {path};
}

bool canRunBuiltProgram(const std::string& relativePath) {
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    std::lock_guard lock(mutex);
    if (auto it = known.find(relativePath); it != known.end()) {
        return it->second;
    }
    // The option is unknown to every program: it only has to start and end.
    // A failed exec (no such file, no emulator) ends the child with 127.
    ChildProcess::Options o;
    o.argv = {builtProgram(relativePath).string(), "--kor-start-probe"};
    o.stdoutFile = "/dev/null";
    o.stderrFile = "/dev/null";
    ChildProcess probe(std::move(o));
    const auto status = probe.waitExit(std::chrono::seconds(20));
    const bool ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) != 127;
    known[relativePath] = ok;
    return ok;
}

}  // namespace kor::testsupport
