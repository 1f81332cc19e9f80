/*
 * Runs a Python server script as a child, handing it a temporary directory and the write end of a
 * pipe. It then waits for one line of the form "ready <port> [words...]" and keeps the port and
 * any further words. The script's stderr goes to server.log, which log returns. available checks
 * once per process whether /usr/bin/python3 runs at all. SilentListener binds a loopback TCP
 * socket on a kernel-chosen port and only listens.
 */
#include "kor/testsupport/script_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "kor/testsupport/pipe.hpp"

namespace kor::testsupport {

ScriptServer::ScriptServer(const std::filesystem::path& script,
                           const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ChildProcess::Options o;
    o.argv = {"/usr/bin/python3",
              "-W",
              "ignore",
              script.string(),
              "--dir",
              dir_.path().string(),
              "--ready-fd",
              std::to_string(fds[1])};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.passFd = fds[1];
    o.stderrFile = dir_ / "server.log";
    // On a failed launch both pipe ends are still ours and are closed before rethrowing.
    try {
        process_ = std::make_unique<ChildProcess>(std::move(o));
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    // With our write end closed, a script that dies early ends the read instead of holding it for
    // the full 20 seconds.
    const auto line = readUntil(fds[0], "\n", std::chrono::seconds(20));
    ::close(fds[0]);
    std::istringstream words(line.value_or(""));
    std::string ready;
    unsigned port = 0;
    // "ready 8080 a b" gives port 8080 and extras a and b; no line, port 0 or port 70000 throws
    // with the server log attached.
    if (!(words >> ready >> port) || ready != "ready" || port == 0 || port > 65535) {
        throw std::runtime_error(script.filename().string() + " did not become ready: " + log());
    }
    port_ = static_cast<uint16_t>(port);
    for (std::string w; words >> w;) extra_.push_back(w);
}

bool ScriptServer::available() {
    // Computed once and cached, false included; python3 -c "" exits 0 when the interpreter works.
    static const bool ok = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            char* const argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                                  const_cast<char*>(""), nullptr};
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return ok;
}

ScriptServer::~ScriptServer() {
    if (process_) process_->stop();
}

std::string ScriptServer::log() const { return readFile(dir_ / "server.log"); }

SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the zeroed struct, so the kernel picks one, and getsockname reads it
    // back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot open a listening socket");
    }
    port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace kor::testsupport
