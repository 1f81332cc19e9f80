#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "kor/log/log.hpp"
#include "kor/rest/rest.hpp"

namespace kor::rest {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Path patterns: literal text and {name} variables, a variable matching one
// or more characters other than '/'.

struct Token {
    bool isVar = false;
    std::string text;  // literal text, or the variable's name
};

std::vector<Token> compilePattern(std::string_view path) {
    std::vector<Token> tokens;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const auto open = path.find('{', pos);
        const auto close = open == std::string_view::npos ? open : path.find('}', open);
        if (open == std::string_view::npos || close == std::string_view::npos) {
            tokens.push_back({false, std::string(path.substr(pos))});
            break;
        }
        if (open > pos) {
            tokens.push_back({false, std::string(path.substr(pos, open - pos))});
        }
        std::string_view name = path.substr(open + 1, close - open - 1);
        name = name.substr(0, name.find(':'));
        tokens.push_back({true, std::string(name)});
        pos = close + 1;
    }
    return tokens;
}

bool matchFrom(const std::vector<Token>& tokens, std::size_t i, std::string_view path,
               std::size_t pos, Request::Pairs& vars) {
    if (i == tokens.size()) {
        return pos == path.size();
    }
    const Token& t = tokens[i];
    if (!t.isVar) {
        if (path.substr(pos).substr(0, t.text.size()) != t.text) {
            return false;
        }
        return matchFrom(tokens, i + 1, path, pos + t.text.size(), vars);
    }
    const std::size_t segmentEnd = std::min(path.find('/', pos), path.size());
    for (std::size_t end = segmentEnd; end > pos; --end) {
        vars.emplace_back(t.text, path.substr(pos, end - pos));
        if (matchFrom(tokens, i + 1, path, end, vars)) {
            return true;
        }
        vars.pop_back();
    }
    return false;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        default:
            return "Status";
    }
}

bool validStatus(int status) { return status >= 100 && status <= 999; }

// Answers of these statuses carry no body; one sent anyway would be read as
// the start of the next answer.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// The HTTP library matches the path and a Range header with regular
// expressions whose matcher recurses once per character. Bounding both lines
// keeps that within a small part of a thread's stack (this API serves no
// ranges).
constexpr std::size_t kMaxRequestLine = 2048;
constexpr std::size_t kMaxRangeLine = 256;

// Follows the request head as it is read and says when the request line or
// a Range header line exceeds its bound.
class HeadBounds {
public:
    void reset() {
        phase_ = Phase::RequestLine;
        lineLength_ = 0;
        otherName_ = false;
    }

    // False when the bytes exceed a bound.
    bool feed(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n && phase_ != Phase::Body; ++i) {
            const char c = p[i];
            if (c == '\n') {
                if (phase_ == Phase::RequestLine) {
                    phase_ = Phase::Headers;
                } else if (lineLength_ <= 1) {
                    phase_ = Phase::Body;  // the empty line ends the head
                }
                lineLength_ = 0;
                otherName_ = false;
                continue;
            }
            if (phase_ == Phase::Headers && lineLength_ < kRange.size() &&
                std::tolower(static_cast<unsigned char>(c)) != kRange[lineLength_]) {
                otherName_ = true;
            }
            ++lineLength_;
            const std::size_t bound = phase_ == Phase::RequestLine ? kMaxRequestLine
                                      : otherName_                 ? SIZE_MAX
                                                                   : kMaxRangeLine;
            if (lineLength_ > bound) {
                return false;
            }
        }
        return true;
    }

private:
    enum class Phase { RequestLine, Headers, Body };
    static constexpr std::string_view kRange = "range:";
    Phase phase_ = Phase::Body;
    std::size_t lineLength_ = 0;
    bool otherName_ = false;  // the header line's name is not Range
};

// ---------------------------------------------------------------------------
// One client connection as the HTTP library reads and writes it. Every wait
// is bounded and also ends when the server stops; a request must arrive as a
// whole within the request time-out and the size bounds, so a client that
// never finishes its request cannot keep a worker.

class Connection final : public httplib::Stream {
public:
    // busyFd is readable while accepted connections wait for a worker.
    Connection(int fd, int stopFd, int busyFd, const Limits& limits)
        : fd_(fd), stopFd_(stopFd), busyFd_(busyFd), limits_(limits) {}

    // Waits for the first bytes of the next request; false at the time
    // limit, when the server stops, and when other connections wait for a
    // worker (an idle connection must not keep them out).
    bool awaitRequest() {
        if (rpos_ < rlen_) {  // pipelined: the request is here already
            pollfd stop{stopFd_, POLLIN, 0};
            return ::poll(&stop, 1, 0) == 0;
        }
        // A connection that goes quiet only for a moment between requests
        // keeps its worker; after the grace it gives way to waiting ones.
        const auto now = Clock::now();
        const auto until = now + limits_.keepAliveTimeout;
        const int ready = wait(POLLIN, std::min(until, now + limits_.idleGrace));
        if (ready != 0) {
            return ready > 0;
        }
        return wait(POLLIN, until, busyFd_) > 0;
    }

    void beginRequest() {
        deadline_ = Clock::now() + limits_.requestTimeout;
        budget_ = limits_.maxHeaderBytes + limits_.maxBodyBytes;
        head_.reset();
        discard_ = false;
    }
    void endRequest() { discard_ = false; }

    // Set when the connection must not serve another request.
    bool mustClose() const { return mustClose_; }
    void setMustClose() { mustClose_ = true; }

    // Writes that the library makes for a response the writer already sent
    // are dropped.
    void discardWrites() { discard_ = true; }

    bool writeAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = writeSome(data.data(), data.size());
            if (n <= 0) {
                mustClose_ = true;
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool is_readable() const override { return rpos_ < rlen_ || wait(POLLIN, readUntil()) > 0; }

    bool is_writable() const override {
        return wait(POLLOUT, Clock::now() + limits_.writeTimeout) > 0;
    }

    ssize_t read(char* ptr, std::size_t size) override {
        if (budget_ == 0) {
            mustClose_ = true;
            return -1;
        }
        size = std::min(size, budget_);
        if (rpos_ == rlen_) {
            const int ready = wait(POLLIN, readUntil());
            if (ready <= 0) {
                mustClose_ = true;
                return -1;
            }
            const ssize_t n = ::recv(fd_, buf_, sizeof(buf_), 0);
            if (n <= 0) {
                mustClose_ = true;
                return n < 0 ? -1 : 0;
            }
            rpos_ = 0;
            rlen_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, rlen_ - rpos_);
        if (!head_.feed(buf_ + rpos_, n)) {
            mustClose_ = true;
            return -1;
        }
        std::memcpy(ptr, buf_ + rpos_, n);
        rpos_ += n;
        budget_ -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        if (discard_) {
            return static_cast<ssize_t>(size);
        }
        return writeSome(ptr, size);
    }

    // Asked for every request; looked up once per connection.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        if (!remote_) {
            remote_.emplace();
            address(&::getpeername, remote_->first, remote_->second);
        }
        ip = remote_->first;
        port = remote_->second;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (!local_) {
            local_.emplace();
            address(&::getsockname, local_->first, local_->second);
        }
        ip = local_->first;
        port = local_->second;
    }
    socket_t socket() const override { return fd_; }

private:
    Clock::time_point readUntil() const {
        return std::min(Clock::now() + limits_.readTimeout, deadline_);
    }

    ssize_t writeSome(const char* ptr, std::size_t size) {
        for (;;) {
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                return n;
            }
            if (errno == EINTR) {
                continue;
            }
            if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
                wait(POLLOUT, Clock::now() + limits_.writeTimeout) <= 0) {
                mustClose_ = true;
                return -1;
            }
        }
    }

    // 1 when the socket is ready, 0 at the time limit, -1 when the server
    // stops, alsoStopFd is readable, or the wait fails.
    int wait(short events, Clock::time_point until, int alsoStopFd = -1) const {
        pollfd fds[3] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}, {alsoStopFd, POLLIN, 0}};
        const nfds_t n = alsoStopFd >= 0 ? 3 : 2;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                return 0;
            }
            const int rc = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left, 60000)));
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            if (rc < 0 || fds[1].revents != 0 || fds[2].revents != 0) {
                return -1;
            }
            if (rc > 0) {
                return 1;
            }
        }
    }

    using NameFn = int (*)(int, sockaddr*, socklen_t*);
    void address(NameFn fn, std::string& ip, int& port) const {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        ip.clear();
        port = 0;
        if (fn(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            return;
        }
        char host[NI_MAXHOST];
        char serv[NI_MAXSERV];
        if ((ss.ss_family == AF_INET || ss.ss_family == AF_INET6) &&
            ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), serv,
                          sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(serv);
        }
    }

    int fd_;
    int stopFd_;
    int busyFd_;
    const Limits& limits_;
    Clock::time_point deadline_{};
    std::size_t budget_ = 0;
    HeadBounds head_;
    char buf_[4096];
    std::size_t rpos_ = 0;
    std::size_t rlen_ = 0;
    bool discard_ = false;
    bool mustClose_ = false;
    mutable std::optional<std::pair<std::string, int>> remote_;
    mutable std::optional<std::pair<std::string, int>> local_;
};

// The connection and request being served on this thread, for writers.
struct Current {
    Connection* conn = nullptr;
    bool closeAfter = false;
    bool multipart = false;  // a form-data body, refused unread
};
thread_local Current tCurrent;

// ---------------------------------------------------------------------------
// The writer of streamed answers: sends the status line and headers itself at
// the first flush, then the body in chunks; the library's own answer for that
// request is dropped afterwards.

class ConnWriter final : public ResponseWriter {
public:
    static constexpr std::size_t kFlushAt = 4096;

    explicit ConnWriter(const httplib::Request& req) : req_(req) {}

    void SetHeader(std::string_view name, std::string_view value) override {
        // A line break would end the header and let the value write others.
        if (committed_ || started_ || name.find_first_of("\r\n:") != std::string_view::npos ||
            value.find_first_of("\r\n") != std::string_view::npos) {
            return;
        }
        headers_.erase(std::string(name));
        headers_.emplace(std::string(name), std::string(value));
    }

    void WriteHeader(int status) override {
        if (!committed_ && !started_ && status_ == 0 && validStatus(status)) {
            status_ = status;
        }
    }

    kor::Error Write(std::string_view data) override {
        if (failed_) {
            return writeError();
        }
        // As soon as a handler writes, status and headers are fixed.
        started_ = true;
        pending_.append(data);
        if (pending_.size() >= kFlushAt) {
            return Flush();
        }
        return kor::Error::none();
    }

    kor::Error Flush() override {
        if (failed_) {
            return writeError();
        }
        if (!committed_ && !commit()) {
            return writeError();
        }
        if (!pending_.empty()) {
            const bool ok = sendBody(pending_);
            pending_.clear();
            if (!ok) {
                return writeError();
            }
        }
        return kor::Error::none();
    }

    bool Committed() const override { return committed_; }

    // Completes the answer after the handler returned.
    void finish(std::optional<Response> resp, httplib::Response& res) {
        if (committed_) {
            if (!pending_.empty() && !failed_) {
                sendBody(pending_);
            }
            if (resp && resp->Body && !failed_) {
                sendBody(*resp->Body);
            }
            if (!failed_ && chunked_) {
                conn().writeAll("0\r\n\r\n");
            }
            conn().discardWrites();
            if (failed_ || !chunked_) {
                conn().setMustClose();
            }
            return;
        }
        for (auto& [name, value] : headers_) {
            res.set_header(name.c_str(), value);
        }
        int status = status_ != 0 ? status_ : 200;
        if (resp && !started_) {
            if (!resp->ContentType.empty()) {
                res.headers.erase("Content-Type");
                res.set_header("Content-Type", resp->ContentType);
            }
            if (status_ == 0) {
                status = resp->Status;
            }
        }
        res.status = validStatus(status) ? status : 500;
        if (bodyAllowed(res.status)) {
            res.body = std::move(pending_);
            if (resp && resp->Body) {
                res.body += *resp->Body;
            }
        }
    }

private:
    static kor::Error writeError() { return kor::Error("http: connection to the client failed"); }

    Connection& conn() { return *tCurrent.conn; }

    bool commit() {
        committed_ = true;
        started_ = true;
        const bool http10 = req_.version == "HTTP/1.0";
        chunked_ = !http10;
        const bool close =
            http10 || tCurrent.closeAfter || req_.get_header_value("Connection") == "close";
        const int status = status_ != 0 ? status_ : 200;
        std::string head =
            "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
        for (const auto& [name, value] : headers_) {
            head += name + ": " + value + "\r\n";
        }
        if (chunked_) {
            head += "Transfer-Encoding: chunked\r\n";
        }
        if (close) {
            head += "Connection: close\r\n";
            conn().setMustClose();
        }
        head += "\r\n";
        if (!conn().writeAll(head)) {
            failed_ = true;
        }
        return !failed_;
    }

    bool sendBody(std::string_view data) {
        if (data.empty()) {
            return true;
        }
        bool ok = true;
        if (chunked_) {
            char size[24];
            const int n = std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
            std::string chunk;
            chunk.reserve(static_cast<std::size_t>(n) + data.size() + 2);
            chunk.append(size, static_cast<std::size_t>(n)).append(data).append("\r\n");
            ok = conn().writeAll(chunk);
        } else {
            ok = conn().writeAll(data);
        }
        if (!ok) {
            failed_ = true;
        }
        return ok;
    }

    const httplib::Request& req_;
    httplib::Headers headers_;
    std::string pending_;
    int status_ = 0;
    bool started_ = false;
    bool committed_ = false;
    bool chunked_ = true;
    bool failed_ = false;
};

// The HTTP library's server with its request processing opened up: we accept
// connections and run them on our own bounded workers and streams.
class HttpCore final : public httplib::Server {
public:
    using httplib::Server::process_request;
    void markListening(int fd) { svr_sock_ = fd; }
};

// Accepted connections waiting for a worker, at most `capacity`. While any
// wait, busyFd() is readable.
class WorkQueue {
public:
    explicit WorkQueue(std::size_t capacity)
        : capacity_(std::max<std::size_t>(capacity, 1)),
          busyFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WorkQueue() { ::close(busyFd_); }
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    int busyFd() const { return busyFd_; }

    // Waits for room; false when closed.
    bool push(int fd) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return closed_ || fds_.size() < capacity_; });
        if (closed_) {
            return false;
        }
        fds_.push_back(fd);
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(busyFd_, &one, sizeof(one));
        notEmpty_.notify_one();
        return true;
    }

    // Waits for a connection; -1 once closed and drained.
    int pop() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return closed_ || !fds_.empty(); });
        if (fds_.empty()) {
            return -1;
        }
        const int fd = fds_.front();
        fds_.pop_front();
        if (fds_.empty()) {
            uint64_t count = 0;
            [[maybe_unused]] const auto n = ::read(busyFd_, &count, sizeof(count));
        }
        notFull_.notify_one();
        return fd;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<int> fds_;
    bool closed_ = false;
    int busyFd_;
};

bool transientAcceptError(int err) {
    switch (err) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------

struct Server::Impl {
    struct Entry {
        RegisteredRoute info;
        std::vector<Token> tokens;
        bool isProtected = false;
        auth::Role role;
        rest::Handler handler;
        WriterHandler writerHandler;
    };

    std::string baseURL;
    PathMatching matching;
    Limits limits;
    std::deque<Entry> routes;  // stable addresses for the returned references
    HttpCore http;
    Listener listener;
    int stopFd = -1;

    std::mutex mutex;
    std::condition_variable served;
    bool stopped = false;
    bool serving = false;
    std::jthread thread;

    Impl(std::string base, PathMatching m, Limits l)
        : baseURL(std::move(base)), matching(m), limits(l) {
        stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        http.set_payload_max_length(limits.maxBodyBytes);
        http.set_keep_alive_max_count(std::max<std::size_t>(limits.keepAliveMaxRequests, 1));
        http.set_keep_alive_timeout(std::max<time_t>(
            1, static_cast<time_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveTimeout)
                       .count())));
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            dispatch(req, res);
        };
        http.Get(".*", handler);
        http.Post(".*", handler);
        http.Put(".*", handler);
        http.Patch(".*", handler);
        http.Delete(".*", handler);
        http.Options(".*", handler);
    }

    ~Impl() {
        if (stopFd >= 0) {
            ::close(stopFd);
        }
    }

    const RegisteredRoute& add(std::string method, std::string_view pattern, bool isProtected,
                               auth::Role role, rest::Handler handler,
                               WriterHandler writerHandler) {
        Entry e;
        e.info.method = std::move(method);
        e.info.path = baseURL + std::string(pattern);
        e.tokens = compilePattern(e.info.path);
        e.isProtected = isProtected;
        e.role = std::move(role);
        e.handler = std::move(handler);
        e.writerHandler = std::move(writerHandler);
        routes.push_back(std::move(e));
        return routes.back().info;
    }

    void dispatch(const httplib::Request& hreq, httplib::Response& res) {
        if (tCurrent.multipart) {
            res.status = 415;
            return;
        }
        Request req;
        req.method = hreq.method;
        req.target = hreq.target;
        if (matching == PathMatching::Encoded) {
            req.path = std::string_view(hreq.target).substr(0, hreq.target.find('?'));
        } else {
            req.path = hreq.path;
        }

        const Entry* found = nullptr;
        bool otherMethod = false;
        for (const Entry& e : routes) {
            req.vars.clear();
            if (!matchFrom(e.tokens, 0, req.path, 0, req.vars)) {
                continue;
            }
            if (e.info.method == hreq.method) {
                found = &e;
                break;
            }
            otherMethod = true;
        }
        if (found == nullptr) {
            req.vars.clear();
            res.status = otherMethod ? 405 : 404;
            return;
        }

        // The reason of a refusal is neither logged nor sent.
        if (found->isProtected && CheckAuth(found->role, hreq.get_header_value("Authorization"))) {
            res.status = 401;
            return;
        }

        for (const auto& [key, value] : hreq.params) {
            req.query.emplace_back(key, value);
        }
        req.headers.reserve(hreq.headers.size());
        for (const auto& [name, value] : hreq.headers) {
            req.headers.emplace_back(name, value);
        }
        req.body = hreq.body;

        try {
            if (found->writerHandler) {
                ConnWriter writer(hreq);
                auto resp = found->writerHandler(writer, req);
                writer.finish(std::move(resp), res);
                return;
            }
            if (found->handler) {
                writeResponse(found->handler(req), res);
            }
        } catch (const std::exception& e) {
            writeResponse(InternalError(kor::Error(std::string("handler failed: ") + e.what())),
                          res);
        } catch (...) {
            writeResponse(InternalError(kor::Error("handler failed")), res);
        }
    }

    static void writeResponse(std::optional<Response> resp, httplib::Response& res) {
        if (!resp) {
            return;
        }
        if (!resp->ContentType.empty()) {
            res.set_header("Content-Type", resp->ContentType);
        }
        if (resp->Status != 200) {
            if (validStatus(resp->Status)) {
                res.status = resp->Status;
            } else {
                log::Error("invalid HTTP status ", resp->Status);
                res.status = 500;
            }
        }
        if (resp->Body && bodyAllowed(res.status == -1 ? 200 : res.status)) {
            res.body = std::move(*resp->Body);
        }
    }

    // Serves one connection until it closes, fails or the server stops.
    void serveConnection(int fd, bool tcp, int busyFd) {
        try {
            if (tcp) {
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            }
            Connection conn(fd, stopFd, busyFd, limits);
            const auto setup = [](httplib::Request& req) {
                // Range requests are not part of this API, and answers are
                // not compressed: they are small, and compressing costs the
                // device more than sending.
                req.ranges.clear();
                req.headers.erase("Accept-Encoding");
                // A request without length and chunking has no body; the
                // library would otherwise read one until the client closes.
                if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
                    req.set_header("Content-Length", "0");
                }
                // The library's form-data parser matches part headers with a
                // recursive regular expression: a long one exhausts the stack.
                // No route takes form data; such a request gets 415.
                if (req.get_header_value("Content-Type").rfind("multipart/form-data", 0) == 0) {
                    req.headers.erase("Content-Type");
                    tCurrent.multipart = true;
                }
            };
            std::size_t left = std::max<std::size_t>(limits.keepAliveMaxRequests, 1);
            while (left > 0 && conn.awaitRequest()) {
                conn.beginRequest();
                const bool last = left == 1;
                bool closed = false;
                tCurrent = Current{&conn, last};
                const bool ok = http.process_request(conn, last, closed, setup);
                tCurrent = Current{};
                conn.endRequest();
                if (!ok || closed || conn.mustClose()) {
                    break;
                }
                --left;
            }
        } catch (...) {
            tCurrent = Current{};
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    // Accepts connections until Shutdown; an error other than a passing one
    // ends serving with that error.
    kor::Error acceptLoop(int listenFd, bool tcp) {
        WorkQueue queue(limits.pendingConnections);
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < std::max<std::size_t>(limits.workers, 1); ++i) {
            workers.emplace_back([this, &queue, tcp] {
                for (int fd; (fd = queue.pop()) >= 0;) {
                    serveConnection(fd, tcp, queue.busyFd());
                }
            });
        }

        kor::Error result;
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) {
                    continue;
                }
                result = kor::Error(std::string("poll: ") + std::strerror(errno));
                break;
            }
            if (fds[1].revents != 0) {
                break;
            }
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (!transientAcceptError(err)) {
                    result = kor::Error(std::string("accept: ") + std::strerror(err));
                    break;
                }
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                    // Out of descriptors or memory: let running requests end first.
                    pollfd stop{stopFd, POLLIN, 0};
                    ::poll(&stop, 1, 100);
                }
                continue;
            }
            if (!queue.push(fd)) {
                ::close(fd);
            }
        }
        queue.close();
        workers.clear();  // joins; queued connections are served or dropped at once
        return result;
    }

    void serve(Listener l) {
        {
            std::lock_guard lock(mutex);
            if (stopped || serving) {
                return;
            }
            serving = true;
        }
        if (l.fd() < 0) {
            l = std::move(listener);
        }
        kor::Error err;
        if (l.fd() < 0) {
            err = kor::Error("no listener");
        } else {
            http.markListening(l.fd());
            err = acceptLoop(l.fd(), l.protocol() == "tcp");
        }
        l = Listener();  // closed before Shutdown returns
        {
            // Notified under the lock: the waiter may destroy the server at once.
            std::lock_guard lock(mutex);
            serving = false;
            served.notify_all();
        }
        if (err) {
            log::Panic(err.message());
        }
    }

    void shutdown() {
        std::unique_lock lock(mutex);
        stopped = true;
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(stopFd, &one, sizeof(one));
        served.wait(lock, [&] { return !serving; });
    }
};

Server::Server(std::string baseURL, PathMatching matching, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(baseURL), matching, limits)) {}

Server::~Server() {
    Shutdown();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

const RegisteredRoute& Server::AddRoute(std::string method, std::string_view pattern,
                                        rest::Handler handler) {
    return impl_->add(std::move(method), pattern, false, {}, std::move(handler), nullptr);
}

const RegisteredRoute& Server::AddRouteWithWriter(std::string method, std::string_view pattern,
                                                  WriterHandler handler) {
    return impl_->add(std::move(method), pattern, false, {}, nullptr, std::move(handler));
}

const RegisteredRoute& Server::AddAuthRoute(std::string method, std::string_view pattern,
                                            auth::Role role, rest::Handler handler) {
    return impl_->add(std::move(method), pattern, true, std::move(role), std::move(handler),
                      nullptr);
}

const RegisteredRoute& Server::AddAuthRouteWithWriter(std::string method, std::string_view pattern,
                                                      auth::Role role, WriterHandler handler) {
    return impl_->add(std::move(method), pattern, true, std::move(role), nullptr,
                      std::move(handler));
}

const RegisteredRoute& Server::AddHandler(std::string method, std::string_view pattern,
                                          std::string role, rest::Handler handler) {
    return AddAuthRoute(std::move(method), pattern, auth::Role(std::move(role)),
                        std::move(handler));
}

const RegisteredRoute& Server::AddHandlerWithWriter(std::string method, std::string_view pattern,
                                                    std::string role, WriterHandler handler) {
    return AddAuthRouteWithWriter(std::move(method), pattern, auth::Role(std::move(role)),
                                  std::move(handler));
}

void Server::Serve() { impl_->serve(Listener()); }

void Server::Serve(Listener listener) { impl_->serve(std::move(listener)); }

void Server::Start() { Start(Listener()); }

void Server::Start(Listener listener) {
    impl_->thread =
        std::jthread([this, l = std::move(listener)]() mutable { impl_->serve(std::move(l)); });
}

void Server::Shutdown() { impl_->shutdown(); }

const std::string& Server::BaseURL() const { return impl_->baseURL; }

const Listener& Server::listener() const { return impl_->listener; }

void Server::SetListener(Listener listener) { impl_->listener = std::move(listener); }

std::unique_ptr<Server> NewServer(std::string baseURL, const ListenSettings& listen,
                                  const std::vector<Route>& routes, Limits limits) {
    auto server = std::make_unique<Server>(baseURL, PathMatching::Encoded, limits);
    for (const Route& r : routes) {
        if (r.Role.isName("noauth")) {
            server->AddRoute(r.Method, r.Pattern, r.Handler);
        } else {
            server->AddAuthRoute(r.Method, r.Pattern, r.Role, r.Handler);
        }
    }
    log::Info("Listening on: " + listen.Protocol + ":" + listen.Address + " with URI: " + baseURL);
    auto listener = Listen(listen.Protocol, listen.Address, listen.Group);
    if (!listener) {
        log::Error(listener.error().message());
        return nullptr;
    }
    server->SetListener(std::move(listener.value()));
    return server;
}

}  // namespace kor::rest
