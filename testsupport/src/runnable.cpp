#include "kor/testsupport/runnable.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "kor/testsupport/paths.hpp"

namespace kor::testsupport {

bool canRunBuiltProgram(const std::string& relativePath) {
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    std::lock_guard lock(mutex);
    if (auto it = known.find(relativePath); it != known.end()) {
        return it->second;
    }
    const std::string path = builtProgram(relativePath).string();
    // execv, unlike execvp, does not fall back to the shell for a file the
    // kernel cannot run. The option is unknown to every program: it only
    // has to start and end.
    const pid_t pid = ::fork();
    if (pid == 0) {
        char* const argv[] = {const_cast<char*>(path.c_str()),
                              const_cast<char*>("--kor-start-probe"), nullptr};
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    int status = 0;
    const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) != 127;
    known[relativePath] = ok;
    return ok;
}

}  // namespace kor::testsupport
