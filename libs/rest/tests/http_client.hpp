#pragma once

// A deliberately plain HTTP client for the tests: it sends the request bytes
// exactly as given and parses the answer itself, so that tests see what went
// over the wire (headers present or absent, chunking, exact body bytes).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace kor::rest::testing {

struct RawResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool chunked = false;

    std::optional<std::string> header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        if (it == headers.end()) {
            return std::nullopt;
        }
        return it->second;
    }
};

inline int connectUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes (bounded by 10 s without data).
inline std::string readAll(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// True when the peer closes the connection within 10 s (whatever it sent
// before).
inline bool closedByPeer(int fd) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return true;
        }
    }
}

inline std::optional<RawResponse> parseResponse(const std::string& raw) {
    const auto headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) {
        return std::nullopt;
    }
    RawResponse r;
    r.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < headEnd) {
        const auto eol = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, eol - pos);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace(name, value);
        pos = eol + 2;
    }
    std::string body = raw.substr(headEnd + 4);
    if (r.header("transfer-encoding") == "chunked") {
        r.chunked = true;
        std::string decoded;
        std::size_t p = 0;
        for (;;) {
            const auto eol = body.find("\r\n", p);
            if (eol == std::string::npos) {
                break;
            }
            const std::size_t size = std::stoul(body.substr(p, eol - p), nullptr, 16);
            if (size == 0) {
                break;
            }
            decoded += body.substr(eol + 2, size);
            p = eol + 2 + size + 2;
        }
        body = decoded;
    }
    r.body = body;
    return r;
}

// Sends the bytes exactly as given on a fresh connection and parses what comes
// back until the server closes.
inline std::optional<RawResponse> rawRequest(const std::string& socketPath,
                                             const std::string& bytes) {
    const int fd = connectUnix(socketPath);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<RawResponse> result;
    if (sendAll(fd, bytes)) {
        result = parseResponse(readAll(fd));
    }
    ::close(fd);
    return result;
}

// One request on a fresh connection that the server is asked to close.
inline std::optional<RawResponse> request(const std::string& socketPath, const std::string& method,
                                          const std::string& target,
                                          const std::map<std::string, std::string>& headers = {},
                                          const std::string& body = "") {
    const int fd = connectUnix(socketPath);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
    }
    if (!body.empty()) {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "Connection: close\r\n\r\n" + body;
    std::optional<RawResponse> result;
    if (sendAll(fd, req)) {
        result = parseResponse(readAll(fd));
    }
    ::close(fd);
    return result;
}

}  // namespace kor::rest::testing
