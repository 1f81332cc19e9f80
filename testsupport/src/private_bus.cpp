/*
 * Starts a dbus-daemon on a socket in its own temporary directory, with a generated configuration
 * that listens there, applies the given default policy and includes copies of the given policy
 * files. The constructor blocks until the daemon prints its address on an inherited pipe, then may
 * export that address as DBUS_SYSTEM_BUS_ADDRESS. The destructor stops the daemon first and then
 * puts the variable back to its earlier value, or unsets it if it had none.
 */
#include "kor/testsupport/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "kor/testsupport/pipe.hpp"

namespace kor::testsupport {

namespace {

constexpr const char* kEnv = "DBUS_SYSTEM_BUS_ADDRESS";

}  // namespace

PrivateBus::PrivateBus() : PrivateBus(Options{}) {}

PrivateBus::PrivateBus(Options options) : options_(std::move(options)) {
    // The socket lives inside this bus's own directory, so two buses never share a path.
    socket_ = dir_ / "system_bus_socket";
    auto policyDir = dir_ / "system.d";
    std::filesystem::create_directories(policyDir);
    // The daemon drops privileges of nobody, but an unprivileged test user
    // must be able to reach the socket in our directory.
    ::chmod(dir_.path().c_str(), 0755);
    // A policy file with the same name as an earlier one replaces it in system.d.
    for (const auto& f : options_.policyFiles) {
        std::filesystem::copy_file(f, policyDir / f.filename(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::string conf =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <listen>unix:path=" +
        socket_.string() +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">" +
        options_.defaultPolicy +
        "</policy>\n"
        "  <includedir>" +
        policyDir.string() +
        "</includedir>\n"
        "</busconfig>\n";
    auto confPath = dir_.write("bus.conf", conf);

    int fds[2];
    // Both ends are close-on-exec, so only the write end that ChildProcess explicitly passes
    // reaches the daemon, under the same number that --print-address names.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    ChildProcess::Options o;
    o.argv = {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + confPath.string(),
              "--print-address=" + std::to_string(fds[1])};
    o.passFd = fds[1];
    o.stderrFile = dir_ / "dbus-daemon.log";
    try {
        process_ = std::make_unique<ChildProcess>(std::move(o));
        ::close(fds[1]);
        // Our copy of the write end is closed just before, so if the daemon exits without writing,
        // the pipe reaches end of file rather than staying open through us.
        auto line = readUntil(fds[0], "\n", std::chrono::seconds(10));
        if (!line) {
            throw std::runtime_error("dbus-daemon did not report its address: " +
                                     readFile(dir_ / "dbus-daemon.log"));
        }
        // Keeps only the text before the newline the daemon ends its address with.
        address_ = line->substr(0, line->find('\n'));
    } catch (...) {
        ::close(fds[0]);
        throw;
    }
    ::close(fds[0]);
    ::chmod(socket_.c_str(), 0666);

    if (options_.exportAsSystemBus) {
        // Remembers whether the variable existed at all, so the destructor can tell an unset
        // variable from an empty one.
        if (const char* old = std::getenv(kEnv)) {
            hadOldAddress_ = true;
            oldAddress_ = old;
        }
        ::setenv(kEnv, address_.c_str(), 1);
    }
}

PrivateBus::~PrivateBus() {
    // The daemon is stopped before the environment is restored.
    stop();
    if (options_.exportAsSystemBus) {
        if (hadOldAddress_) {
            ::setenv(kEnv, oldAddress_.c_str(), 1);
        } else {
            ::unsetenv(kEnv);
        }
    }
}

void PrivateBus::stop() {
    if (process_) {
        process_->stop();
    }
}

}  // namespace kor::testsupport
