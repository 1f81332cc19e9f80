/*
 * Opens the listening sockets that the REST server accepts on: Listen picks the UNIX or TCP path
 * by protocol name, and each path returns a Listener that owns the descriptor and closes it when
 * destroyed or when a move replaces it. A UNIX listener replaces a leftover socket file, binds and
 * listens, then optionally takes a group and mode 0664. A TCP address is split into host and port
 * and resolved, and each resolved address is tried until one binds and listens. Sockets are
 * nonblocking and close-on-exec, and errors read "listen PROTOCOL ADDRESS: OP: text".
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kor/rest/rest.hpp"

namespace kor::rest {
namespace {

// Connections the kernel queues for each listener before they are accepted.
constexpr int kBacklog = 64;

// "address already in use", as errno texts read inside a longer message.
std::string errnoText(int err) {
    // Only a text that starts with a capital followed by a lower-case letter is lowered, so
    // "Address already in use" becomes "address already in use" while a text opening with two
    // capitals keeps its case.
    std::string text = std::strerror(err);
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

kor::Error listenError(std::string_view protocol, std::string_view address, std::string_view op,
                       int err) {
    return kor::Error("listen " + std::string(protocol) + " " + std::string(address) + ": " +
                      std::string(op) + ": " + errnoText(err));
}

Result<Listener> listenUnix(std::string_view address) {
    const std::string path(address);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path exactly as long as sun_path
    // is refused, and so is an empty path; both report EINVAL as a bind error.
    if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
        return listenError("unix", address, "bind", EINVAL);
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

    // A socket left from an earlier run is replaced; any other file at the
    // address stays, and binding then fails.
    struct stat st {};
    // lstat does not follow links, so a symlink that points at a socket is not removed.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());
    }

    // On any failed step below, returning the error destroys this Listener, which closes the
    // descriptor.
    Listener listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), "unix",
                      path);
    if (listener.fd() < 0) {
        return listenError("unix", address, "socket", errno);
    }
    if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        return listenError("unix", address, "bind", errno);
    }
    if (::listen(listener.fd(), kBacklog) != 0) {
        return listenError("unix", address, "listen", errno);
    }
    return listener;
}

kor::Error applyGroup(const std::string& path, std::string_view group) {
    const std::string name(group);
    std::vector<char> buf(4096);
    struct group* found = nullptr;
    struct group gr {};
    int rc = 0;
    // getgrnam_r answers ERANGE while the buffer is too small; the buffer doubles from 4096 up to
    // 1 MiB (4096, 8192, …, 1048576), and an ERANGE at that size ends the loop and is reported
    // below.
    while ((rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (rc != 0) {
        return kor::Error("group: lookup groupname " + name + ": " + errnoText(rc));
    }
    // A zero result with no entry means the group does not exist.
    if (found == nullptr) {
        return kor::Error("group: unknown group " + name);
    }
    // An owner of -1 leaves the file's owner as it is and changes only the group.
    if (::chown(path.c_str(), static_cast<uid_t>(-1), gr.gr_gid) != 0) {
        return kor::Error("chown " + path + ": " + errnoText(errno));
    }
    if (::chmod(path.c_str(), 0664) != 0) {
        return kor::Error("chmod " + path + ": " + errnoText(errno));
    }
    return kor::Error::none();
}

Result<Listener> listenTcp(std::string_view address) {
    std::string host;
    std::string port;
    const std::string addr(address);
    // A bracketed host such as "[::1]:8080" gives host "::1" and port "8080"; "[::1]" alone has
    // nothing after the bracket and is refused.
    if (!addr.empty() && addr[0] == '[') {
        const auto close = addr.find(']');
        if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
            return kor::Error("listen tcp " + addr + ": address " + addr +
                              ": missing port in address");
        }
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
    } else {
        // The split is at the last colon, so ":5060" gives an empty host and port "5060", while an
        // unbracketed "::1:80" leaves host "::1" and is refused as having too many colons.
        const auto colon = addr.rfind(':');
        if (colon == std::string::npos) {
            return kor::Error("listen tcp " + addr + ": address " + addr +
                              ": missing port in address");
        }
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            return kor::Error("listen tcp " + addr + ": address " + addr +
                              ": too many colons in address");
        }
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    // Where the IPv6 lookup fails, res is reset so that the IPv4 lookup below runs with the
    // changed family.
    if (host.empty()) {
        // All interfaces, IPv6 and IPv4 alike where the system has IPv6.
        hints.ai_family = AF_INET6;
        if (::getaddrinfo(nullptr, port.c_str(), &hints, &res) != 0) {
            hints.ai_family = AF_INET;
            res = nullptr;
        }
    }
    if (res == nullptr) {
        const int rc =
            ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
        if (rc != 0) {
            return kor::Error("listen tcp " + addr + ": lookup " + addr + ": " +
                              ::gai_strerror(rc));
        }
    }

    // Starting with an error keeps an empty result list from returning success; each failed
    // candidate replaces it, so the error returned is that of the last address tried.
    kor::Error last = listenError("tcp", address, "listen", EADDRNOTAVAIL);
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        Listener listener(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                   ai->ai_protocol),
                          "tcp", addr);
        if (listener.fd() < 0) {
            last = listenError("tcp", address, "socket", errno);
            continue;
        }
        const int on = 1;
        const int off = 0;
        ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        // Clearing IPV6_V6ONLY on the wildcard IPv6 socket lets it accept IPv4 clients as well.
        if (ai->ai_family == AF_INET6 && host.empty()) {
            ::setsockopt(listener.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        }
        if (::bind(listener.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
            last = listenError("tcp", address, "bind", errno);
            continue;
        }
        if (::listen(listener.fd(), kBacklog) != 0) {
            last = listenError("tcp", address, "listen", errno);
            continue;
        }
        ::freeaddrinfo(res);
        return listener;
    }
    ::freeaddrinfo(res);
    return last;
}

}  // namespace

Listener::Listener(int fd, std::string protocol, std::string address)
    : fd_(fd), protocol_(std::move(protocol)), address_(std::move(address)) {}

Listener::~Listener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      protocol_(std::move(other.protocol_)),
      address_(std::move(other.address_)) {}

// The own descriptor is closed before the other's is taken; the self-check keeps a self-move from
// closing the descriptor it would keep.
Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        protocol_ = std::move(other.protocol_);
        address_ = std::move(other.address_);
    }
    return *this;
}

// Both a closed listener and a UNIX socket give 0.
uint16_t Listener::port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return 0;
    }
    if (ss.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    }
    if (ss.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    }
    return 0;
}

Result<Listener> Listen(std::string_view protocol, std::string_view address,
                        std::string_view group) {
    if (protocol == "unix") {
        auto listener = listenUnix(address);
        if (!listener) {
            return listener;
        }
        // The group is applied after bind, once the socket file exists.
        if (!group.empty()) {
            if (auto err = applyGroup(listener->address(), group)) {
                // Nobody will serve this socket: close it and leave no file.
                ::unlink(listener->address().c_str());
                return err;
            }
        }
        return listener;
    }
    if (protocol == "tcp") {
        return listenTcp(address);
    }
    return kor::Error("listen " + std::string(protocol) + " " + std::string(address) +
                      ": unknown network " + std::string(protocol));
}

}  // namespace kor::rest
