#include "kor/testsupport/platform_standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/pipe.hpp"

namespace kor::testsupport {

namespace {}  // namespace

PlatformStandin::PlatformStandin() : PlatformStandin(Options{}) {}

PlatformStandin::PlatformStandin(Options options) {
    // A PrivateBus must already have exported its address; the address is kept for the busctl
    // control calls.
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        throw std::runtime_error("PlatformStandin needs DBUS_SYSTEM_BUS_ADDRESS (a PrivateBus)");
    }
    busAddress_ = address;
    tokens_ = dir_.write("tokens.json", options.tokensJson);
    record_ = dir_ / "calls.jsonl";
    int fds[2];
    // Both ends are close-on-exec so other children do not inherit them; passFd keeps only the
    // write end open in this child, under the number given as --ready-fd.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    ChildProcess::Options o;
    o.argv = {builtProgram("standins/platform/kor-platform-standin").string(),
              "--tokens",
              tokens_.string(),
              "--record",
              record_.string(),
              "--ready-fd",
              std::to_string(fds[1])};
    o.argv.insert(o.argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    o.passFd = fds[1];
    o.stderrFile = dir_ / "standin.log";
    bool ready = false;
    try {
        process_ = std::make_unique<ChildProcess>(std::move(o));
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    ready = readUntil(fds[0], "ready\n", std::chrono::seconds(10)).has_value();
    ::close(fds[0]);
    if (!ready) {
        throw std::runtime_error("kor-platform-standin did not become ready: " +
                                 readFile(dir_ / "standin.log"));
    }
}

PlatformStandin::~PlatformStandin() {
    if (process_) {
        process_->stop();
    }
}

void PlatformStandin::setTokens(const std::string& tokensJson) const {
    dir_.write("tokens.json.new", tokensJson);
    std::filesystem::rename(dir_ / "tokens.json.new", tokens_);
}

void PlatformStandin::control(const std::vector<std::string>& call) const {
    ChildProcess::Options o;
    o.argv = {"busctl",     "--address=" + busAddress_, "call", kControlName,
              kControlPath, kControlInterface};
    o.argv.insert(o.argv.end(), call.begin(), call.end());
    o.stdoutFile = dir_ / "control.log";
    o.stderrFile = dir_ / "control.log";
    ChildProcess busctl(std::move(o));
    // On a timeout busctl is still running and is ended by its destructor when this function
    // leaves.
    auto status = busctl.waitExit(std::chrono::seconds(10));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        throw std::runtime_error("stand-in control call failed: " + readFile(dir_ / "control.log"));
    }
}

void PlatformStandin::setBehaviour(const std::string& method, const std::string& mode,
                                   const std::string& text) const {
    // "sss" is the D-Bus signature of the three string arguments that follow.
    control({"SetBehaviour", "sss", method, mode, text});
}

void PlatformStandin::release() const { control({"Release"}); }

std::vector<std::string> PlatformStandin::records() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    // One JSON record per line; blank lines are skipped.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace kor::testsupport
