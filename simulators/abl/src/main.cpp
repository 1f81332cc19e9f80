// kor-abl-sim: simulated ABL wallboxes on a pseudo-terminal.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "kor/ablsim/options.hpp"
#include "kor/ablsim/status.hpp"

using namespace kor::ablsim;

namespace {

// Escapes CR and LF as \r and \n, and other control bytes and bytes 0x7F and above as \xHH in
// uppercase. Printable ASCII passes through, so ":0103\r\n" becomes ":0103\\r\\n".
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is skipped, so only the real arguments are parsed.
    auto parsed = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed) {
        // Exit status 2 marks a usage error; the help text follows the message.
        std::cerr << "kor-abl-sim: " << parsed.error().message() << "\n\n" << usage();
        return 2;
    }
    if (parsed->help) {
        std::cout << usage();
        return 0;
    }
    const SimOptions& options = *parsed;

    // Signals arrive on a descriptor so the main loop ends cleanly.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // The signals must be blocked before signalfd so they queue on the descriptor instead of
    // taking their default action and ending the process.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);

    // The status file follows every exchange and command that may change
    // what a wallbox draws; it is rewritten only when that status changed.
    // It outlives the line, whose thread updates it.
    std::optional<StatusFile> status;
    if (options.status) {
        status.emplace(*options.status);
    }
    Line line(options.line);
    if (line.error()) {
        std::cerr << "kor-abl-sim: " << line.error().message() << "\n";
        return 1;
    }
    for (const auto& w : options.wallboxes) {
        line.addWallbox(w);
    }
    // With no status file this reports success. Only the first call's result stops the program;
    // later failures are printed to stderr while the simulator keeps running.
    auto updateStatus = [&status, &line]() -> bool {
        if (!status) {
            return true;
        }
        auto err = status->update(lineStatus(line));
        if (err) {
            std::cerr << "kor-abl-sim: " << err.message() << "\n";
        }
        return !err;
    };
    if (!updateStatus()) {
        return 1;
    }
    if (options.verbose || status) {
        // The callback copies updateStatus, whose references point at status and line in main, so
        // both must stay alive while the line can call it.
        line.onExchange([updateStatus, verbose = options.verbose](const Exchange& ex) {
            if (verbose) {
                std::fprintf(stderr, "slave %u fault %s: %s -> %s\n", unsigned{ex.slaveId},
                             faultName(ex.fault), printable(ex.request).c_str(),
                             ex.answer.empty() ? "(none)" : printable(ex.answer).c_str());
            }
            updateStatus();
        });
    }
    if (options.link) {
        if (auto err = line.link(*options.link)) {
            std::cerr << "kor-abl-sim: " << err.message() << "\n";
            return 1;
        }
    }
    // std::endl flushes, so a process reading standard output sees "ready" as soon as the device
    // (and any link) exists.
    std::cout << "ready " << line.devicePath() << std::endl;

    // While a vehicle ramps, what it draws changes without any exchange: the
    // status file is looked at this often (and rewritten only on a change).
    constexpr int kRampStatusPeriodMs = 100;
    bool stdinOpen = true;
    std::string pending;
    for (;;) {
        // poll ignores an entry with fd -1, so once standard input has closed, only signals and
        // timeouts wake the loop.
        pollfd fds[2] = {{sigfd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        // A 100 ms timeout is used only when a status file exists; otherwise poll waits with no
        // limit.
        const int ready = ::poll(fds, 2, status ? kRampStatusPeriodMs : -1);
        if (ready == 0) {
            updateStatus();
            continue;
        }
        // Errors such as an interrupted poll just retry.
        if (ready < 0) {
            continue;
        }
        // Any event on the signal descriptor ends the loop without reading the signal. The link is
        // removed below, and the status file is removed when status is destroyed.
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents != 0) {
            char buf[512];
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            // End of file or a read error stops polling standard input, but the simulator keeps
            // serving until a signal.
            if (n <= 0) {
                stdinOpen = false;
                continue;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            // Only complete lines run, and a partial line waits in pending. For example, "show
            // 1\nsho" runs "show 1" and keeps "sho".
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                const std::string command = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::cout << applyCommand(line, command) << std::endl;
                updateStatus();
            }
        }
    }
    if (options.link) {
        std::error_code ec;
        // Removal errors are ignored at exit.
        std::filesystem::remove(*options.link, ec);
    }
    return 0;
}
