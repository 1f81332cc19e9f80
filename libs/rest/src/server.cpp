#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kor/log/log.hpp"
#include "kor/rest/rest.hpp"
#include "wire.hpp"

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
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 304:
            return "Not Modified";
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
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 417:
            return "Expectation Failed";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Status";
    }
}

bool validStatus(int status) { return status >= 100 && status <= 999; }

// Answers of these statuses carry no body and no length; a body sent anyway
// would be read as the start of the next answer.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// A thread with a stack of a chosen size (std::thread offers none), joined
// when destroyed. Workers get small stacks so that many of them fit the
// address space of a 32-bit device.

class SizedThread {
public:
    SizedThread() = default;
    ~SizedThread() { join(); }
    SizedThread(const SizedThread&) = delete;
    SizedThread& operator=(const SizedThread&) = delete;

    // False when the system refuses another thread.
    bool start(std::size_t stackBytes, std::function<void()> fn) {
        join();
#if defined(__SANITIZE_ADDRESS__)
        stackBytes *= 4;  // instrumented frames are several times larger
#endif
        pthread_attr_t attr;
        if (::pthread_attr_init(&attr) != 0) {
            return false;
        }
        ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(stackBytes, 64 * 1024));
        auto* arg = new std::function<void()>(std::move(fn));
        started_ = ::pthread_create(&thread_, &attr, &SizedThread::run, arg) == 0;
        ::pthread_attr_destroy(&attr);
        if (!started_) {
            delete arg;
        }
        return started_;
    }

    void join() {
        if (started_) {
            ::pthread_join(thread_, nullptr);
            started_ = false;
        }
    }

private:
    static void* run(void* arg) {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
    }

    pthread_t thread_{};
    bool started_ = false;
};

// ---------------------------------------------------------------------------
// The threads that serve complete requests, one request each at a time.
// A request never waits for another: with no thread free, another starts
// (as many as there are connections at most). A thread waits for the next
// request when done, so that a busy API does not start a thread per request,
// and ends after a while without work, so that a quiet one holds none.

template <class Job>
class Workers {
public:
    Workers(std::size_t maxThreads, std::size_t stackBytes, std::chrono::milliseconds idleLimit,
            std::function<void(Job&)> work)
        : maxThreads_(maxThreads),
          stackBytes_(stackBytes),
          idleLimit_(idleLimit),
          work_(std::move(work)) {}
    ~Workers() { stop(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // False when no thread is free and no other can start. The caller has
    // at most maxThreads jobs submitted and not yet done at any time.
    bool submit(Job& job) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        jobs_.push_back(&job);
        if (jobs_.size() <= idle_) {
            wake_.notify_one();
            return true;
        }
        if (live_.size() >= maxThreads_) {
            // The owner hands out no more jobs at once than there are
            // threads, so a thread that is not idle has already done its
            // job and is on its way back: it takes this one next.
            return true;
        }
        live_.emplace_front();
        const auto self = live_.begin();
        if (self->start(stackBytes_, [this, self] { loop(self); })) {
            return true;
        }
        live_.erase(self);
        if (idle_ > 0) {
            wake_.notify_one();
            return true;
        }
        jobs_.pop_back();
        return false;
    }

    // Waits for running jobs to end and for every thread. Idempotent.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        // Threads leave the lists alone once stopping: no lock needed.
        live_.clear();
        retired_.clear();
    }

private:
    using Threads = std::list<SizedThread>;

    void loop(Threads::iterator self) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!jobs_.empty()) {
                Job* job = jobs_.front();
                jobs_.pop_front();
                lock.unlock();
                work_(*job);
                lock.lock();
                continue;
            }
            if (stopping_) {
                return;
            }
            ++idle_;
            const bool woken =
                wake_.wait_for(lock, idleLimit_, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (!woken) {
                break;
            }
        }
        // Idle too long: this thread ends. A thread cannot join itself, so
        // it joins the one that ended before it and leaves itself for the
        // next one (or for stop).
        Threads earlier;
        earlier.splice(earlier.end(), retired_);
        retired_.splice(retired_.end(), live_, self);
        lock.unlock();
        earlier.clear();
    }

    const std::size_t maxThreads_;
    const std::size_t stackBytes_;
    const std::chrono::milliseconds idleLimit_;  // how long a thread waits for work
    const std::function<void(Job&)> work_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> jobs_;
    Threads live_;
    Threads retired_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// ---------------------------------------------------------------------------
// One client connection. The front thread owns it while it waits for and
// reads a request; from a complete request until its answer went out, a
// worker owns it.

struct Conn {
    enum class Phase {
        Idle,    // between requests of a kept connection
        Head,    // reading a request head
        Body,    // reading a request body
        Busy,    // a request thread serves the request
        Linger,  // answered with a refusal; reading what the client still sends
    };

    int fd = -1;
    Phase phase = Phase::Head;
    Clock::time_point deadline;
    Clock::time_point started;  // the current request's first byte
    std::string in;             // received bytes not yet consumed
    std::size_t held = 0;       // bytes of in and body counted in the front's total
    std::size_t scanned = 0;    // head scan position in `in`
    std::size_t headEnd = 0;
    uint64_t bodyLength = 0;  // Content-Length
    bool chunked = false;
    wire::ChunkedDecoder decoder;
    std::string body;  // a chunked request's decoded body
    std::size_t served = 0;
    // Set by the request thread: the connection may serve another request.
    bool keep = false;
};

// Sends what fits now, without waiting (refusals and interim answers).
void sendNow(int fd, std::string_view data) {
    [[maybe_unused]] const auto n =
        ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// ---------------------------------------------------------------------------
// What a request thread knows about the answer it is writing.

class Exchange {
public:
    Exchange(int fd, int stopFd, std::chrono::milliseconds writeTimeout)
        : fd_(fd), stopFd_(stopFd), writeTimeout_(writeTimeout) {}

    bool http10 = false;
    bool headMethod = false;
    // The connection ends after this answer.
    bool close = false;
    // The client could not be written to.
    bool failed = false;

    // Writes a and then b; every wait for the client is bounded and ends when
    // the server stops.
    bool write(std::string_view a, std::string_view b = {}) {
        while (!failed && (!a.empty() || !b.empty())) {
            iovec iov[2] = {{const_cast<char*>(a.data()), a.size()},
                            {const_cast<char*>(b.data()), b.size()}};
            msghdr msg{};
            msg.msg_iov = a.empty() ? iov + 1 : iov;
            msg.msg_iovlen = a.empty() ? 1 : 2;
            const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                auto done = static_cast<std::size_t>(n);
                const std::size_t fromA = std::min(done, a.size());
                a.remove_prefix(fromA);
                b.remove_prefix(done - fromA);
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !awaitWritable()) {
                failed = true;
            }
        }
        return !failed;
    }

    // One whole answer with its length.
    bool answer(int status, const HeaderList& headers, std::string_view body) {
        std::string head =
            "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
        for (const auto& [name, value] : headers) {
            head += name + ": " + value + "\r\n";
        }
        const bool withBody = bodyAllowed(status);
        if (withBody) {
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        if (close) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        return write(head, withBody && !headMethod ? body : std::string_view());
    }

private:
    bool awaitWritable() {
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
        const auto until = Clock::now() + writeTimeout_;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            const int rc = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60000)));
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            if (rc < 0 || fds[1].revents != 0) {
                return false;
            }
            if (rc > 0) {
                return true;
            }
        }
    }

    int fd_;
    int stopFd_;
    std::chrono::milliseconds writeTimeout_;
};

// ---------------------------------------------------------------------------
// The writer of streamed answers: sends the status line and headers itself at
// the first flush, then the body in chunks (HTTP/1.0: until the connection
// closes).

class ConnWriter final : public ResponseWriter {
public:
    static constexpr std::size_t kFlushAt = 4096;

    explicit ConnWriter(Exchange& x) : x_(x) {}

    void SetHeader(std::string_view name, std::string_view value) override {
        // A line break would end the header and let the value write others;
        // the framing headers are the server's own.
        if (committed_ || started_ || name.empty() ||
            name.find_first_of("\r\n: \t") != std::string_view::npos ||
            value.find_first_of("\r\n") != std::string_view::npos ||
            equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding") ||
            equalsNoCase(name, "Connection")) {
            return;
        }
        removeHeader(name);
        headers_.emplace_back(std::string(name), std::string(value));
    }

    void WriteHeader(int status) override {
        if (!committed_ && !started_ && status_ == 0 && validStatus(status)) {
            status_ = status;
        }
    }

    kor::Error Write(std::string_view data) override {
        if (x_.failed || aborted_) {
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
        if (x_.failed || aborted_ || (!committed_ && !commit())) {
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

    void Abort() override {
        aborted_ = true;
        pending_.clear();
        if (!committed_) {
            started_ = false;  // the returned response goes out as it is
        }
    }

    // Completes the answer after the handler returned.
    void finish(std::optional<Response> resp) {
        if (committed_ && aborted_) {
            x_.close = true;  // without the last chunk: the client sees the cut
            return;
        }
        if (committed_) {
            if (!pending_.empty()) {
                sendBody(pending_);
            }
            if (resp && resp->Body) {
                sendBody(*resp->Body);
            }
            if (chunked_) {
                x_.write("0\r\n\r\n");
            }
            return;
        }
        int status = status_ != 0 ? status_ : 200;
        if (resp && !started_) {
            if (!resp->ContentType.empty()) {
                removeHeader("Content-Type");
                headers_.emplace_back("Content-Type", resp->ContentType);
            }
            if (status_ == 0) {
                status = resp->Status;
            }
        }
        if (!validStatus(status)) {
            log::Error("invalid HTTP status ", status);
            status = 500;
        }
        if (resp && resp->Body) {
            pending_ += *resp->Body;
        }
        x_.answer(status, headers_, pending_);
    }

private:
    static kor::Error writeError() { return kor::Error("http: connection to the client failed"); }

    void removeHeader(std::string_view name) {
        std::erase_if(headers_, [&](const auto& h) { return equalsNoCase(h.first, name); });
    }

    bool commit() {
        committed_ = true;
        started_ = true;
        const int status = status_ != 0 ? status_ : 200;
        discard_ = !bodyAllowed(status) || x_.headMethod;
        chunked_ = !x_.http10 && !discard_;
        if (x_.http10 && !discard_) {
            x_.close = true;  // the body ends where the connection does
        }
        std::string head =
            "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
        for (const auto& [name, value] : headers_) {
            head += name + ": " + value + "\r\n";
        }
        if (chunked_) {
            head += "Transfer-Encoding: chunked\r\n";
        }
        if (x_.close) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        return x_.write(head);
    }

    bool sendBody(std::string_view data) {
        if (data.empty() || discard_) {
            return !x_.failed;
        }
        if (!chunked_) {
            return x_.write(data);
        }
        char size[24];
        const int n = std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
        return x_.write(std::string_view(size, static_cast<std::size_t>(n)), data) &&
               x_.write("\r\n");
    }

    Exchange& x_;
    HeaderList headers_;
    std::string pending_;
    int status_ = 0;
    bool started_ = false;
    bool committed_ = false;
    bool aborted_ = false;
    bool chunked_ = true;
    bool discard_ = false;
};

bool transientAcceptError(int err) {
    switch (err) {
        case EINTR:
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

// A refused client may still be sending its request; closing at once would
// reset the connection and could take the refusal with it. It gets this long
// to finish, at most this many at once.
constexpr std::chrono::milliseconds kLinger{2000};
constexpr std::size_t kMaxLingering = 32;

// ---------------------------------------------------------------------------
// The front: one thread that accepts connections and reads every request
// until it is complete, so that idle and slow clients cost a descriptor and
// their bytes, not a thread. A complete request goes to a worker.

class Front {
public:
    // serve answers the complete request a connection holds (on the
    // request's thread); true when the connection may serve another one.
    Front(int listenFd, int stopFd, const Limits& limits, std::function<bool(Conn&)> serve)
        : limits_(limits),
          listenFd_(listenFd),
          stopFd_(stopFd),
          wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          workers_(limits.maxConnections, limits.threadStackBytes, limits.idleThreadTimeout,
                   [this, serve = std::move(serve)](Conn& c) {
                       try {
                           c.keep = serve(c);
                       } catch (...) {
                           c.keep = false;
                       }
                       finished(c);
                   }) {}

    ~Front() {
        // Requests still running finish first (their writes end with the
        // stop); then every connection closes.
        workers_.stop();
        for (auto& c : conns_) {
            if (c->fd >= 0) {
                ::close(c->fd);
            }
        }
        ::close(wakeFd_);
    }

    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;

    kor::Error run() {
        if (wakeFd_ < 0) {
            return kor::Error(std::string("eventfd: ") + std::strerror(errno));
        }
        const int flags = ::fcntl(listenFd_, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
            ::fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK);
        }
        std::vector<pollfd> fds;
        for (;;) {
            const auto now = Clock::now();
            auto next = Clock::time_point::max();
            const bool accepting = now >= acceptPausedUntil_;
            if (!accepting) {
                next = acceptPausedUntil_;
            }
            fds.clear();
            fds.push_back({stopFd_, POLLIN, 0});
            fds.push_back({wakeFd_, POLLIN, 0});
            fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
            for (const auto& c : conns_) {
                const bool polled = c->phase != Conn::Phase::Busy;
                fds.push_back({polled ? c->fd : -1, POLLIN, 0});
                if (polled) {
                    next = std::min(next, c->deadline);
                }
            }
            int timeout = -1;
            if (next != Clock::time_point::max()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
                timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
            }
            const int rc = ::poll(fds.data(), fds.size(), timeout);
            if (rc < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return kor::Error(std::string("poll: ") + std::strerror(errno));
            }
            if (fds[0].revents != 0) {
                return kor::Error::none();
            }
            // Connections first, while their slots still match the poll set.
            const std::size_t polledConns = fds.size() - 3;
            for (std::size_t i = 0; i < polledConns; ++i) {
                if (fds[i + 3].revents != 0) {
                    onReadable(*conns_[i]);
                }
            }
            if (fds[1].revents != 0) {
                collectFinished();
            }
            std::erase_if(conns_, [](const auto& c) { return c->fd < 0; });
            if (fds[2].revents != 0) {
                if (auto err = acceptAll()) {
                    return err;
                }
            }
            expire(Clock::now());
            std::erase_if(conns_, [](const auto& c) { return c->fd < 0; });
        }
    }

private:
    // Called by a worker when it is done with the connection.
    void finished(Conn& c) {
        {
            std::lock_guard lock(doneMutex_);
            done_.push_back(&c);
        }
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof(one));
    }

    using Phase = Conn::Phase;

    std::size_t active() const { return conns_.size() - lingering_; }

    kor::Error acceptAll() {
        for (int i = 0; i < 64; ++i) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    return kor::Error::none();
                }
                if (!transientAcceptError(err)) {
                    return kor::Error(std::string("accept: ") + std::strerror(err));
                }
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                    // Out of descriptors or memory: let running requests end first.
                    acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
                    return kor::Error::none();
                }
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));  // fails on UNIX: fine
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->started = Clock::now();
            c->deadline = c->started + limits_.headTimeout;
            const bool full = active() >= limits_.maxConnections;
            conns_.push_back(std::move(c));
            if (full) {
                refuse(*conns_.back(), 503);
            }
        }
        return kor::Error::none();
    }

    void onReadable(Conn& c) {
        char buf[16 * 1024];
        const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            close(c);
            return;
        }
        if (c.phase == Phase::Linger) {
            return;  // dropped
        }
        if (buffered_ + static_cast<std::size_t>(n) > limits_.maxBufferedBytes) {
            refuse(c, 503);
            return;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        account(c);
        advance(c);
    }

    // Moves the connection's request on as far as its bytes allow.
    void advance(Conn& c) {
        if (c.phase == Phase::Idle || (c.phase == Phase::Head && c.scanned == 0)) {
            // Empty lines before a request are allowed and ignored.
            const auto first = c.in.find_first_not_of("\r\n");
            c.in.erase(0, first == std::string::npos ? c.in.size() : first);
            account(c);
            if (c.in.empty()) {
                return;
            }
            if (c.phase == Phase::Idle) {
                c.phase = Phase::Head;
                c.started = Clock::now();
                c.deadline = c.started + limits_.headTimeout;
            }
        }
        if (c.phase == Phase::Head) {
            const auto scan = wire::scanHead(c.in, c.scanned, limits_.maxRequestLineBytes,
                                             limits_.maxHeaderBytes);
            if (scan.status != 0) {
                refuse(c, scan.status);
                return;
            }
            if (scan.end == 0) {
                return;
            }
            wire::Head head;
            if (const int status =
                    wire::parseHead(std::string_view(c.in).substr(0, scan.end), head)) {
                refuse(c, status);
                return;
            }
            if (!head.chunked && head.contentLength > limits_.maxBodyBytes) {
                refuse(c, 413);
                return;
            }
            c.headEnd = scan.end;
            c.chunked = head.chunked;
            c.bodyLength = head.contentLength;
            c.phase = Phase::Body;
            c.deadline = c.started + limits_.requestTimeout;
            if (head.expectContinue && (c.chunked || c.bodyLength > 0) &&
                c.in.size() == c.headEnd) {
                sendNow(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
            }
        }
        if (c.phase != Phase::Body) {
            return;
        }
        if (c.chunked) {
            std::size_t consumed = 0;
            const auto state = c.decoder.feed(std::string_view(c.in).substr(c.headEnd), consumed,
                                              c.body, limits_.maxBodyBytes);
            c.in.erase(c.headEnd, consumed);
            account(c);
            if (state == wire::ChunkedDecoder::State::Bad) {
                refuse(c, 400);
                return;
            }
            if (state == wire::ChunkedDecoder::State::TooLarge) {
                refuse(c, 413);
                return;
            }
            if (state == wire::ChunkedDecoder::State::More) {
                return;
            }
        } else if (c.in.size() - c.headEnd < c.bodyLength) {
            return;
        }
        startRequest(c);
    }

    void startRequest(Conn& c) {
        c.phase = Phase::Busy;
        c.keep = false;
        if (!workers_.submit(c)) {
            refuse(c, 503);
        }
    }

    void collectFinished() {
        uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof(count));
        std::vector<Conn*> done;
        {
            std::lock_guard lock(doneMutex_);
            done.swap(done_);
        }
        for (Conn* c : done) {
            ++c->served;
            if (!c->keep) {
                close(*c);
                continue;
            }
            // The request's bytes go; what follows them is the next request.
            c->in.erase(0, c->headEnd + static_cast<std::size_t>(c->bodyLength));
            if (c->in.empty()) {
                std::string().swap(c->in);  // an idle connection keeps no buffer
            }
            std::string().swap(c->body);
            c->decoder = wire::ChunkedDecoder();
            c->scanned = 0;
            c->headEnd = 0;
            c->bodyLength = 0;
            c->chunked = false;
            c->phase = Phase::Idle;
            c->deadline = Clock::now() + limits_.keepAliveTimeout;
            account(*c);
            advance(*c);
        }
    }

    void expire(Clock::time_point now) {
        for (auto& c : conns_) {
            if (c->fd < 0 || c->phase == Phase::Busy || c->deadline > now) {
                continue;
            }
            if ((c->phase == Phase::Head && !c->in.empty()) || c->phase == Phase::Body) {
                refuse(*c, 408);
            } else {
                close(*c);
            }
        }
    }

    // Answers with the status, closes the sending side and reads what the
    // client still sends for a while (or closes at once when too many do).
    void refuse(Conn& c, int status) {
        sendNow(c.fd, "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        std::string().swap(c.in);
        std::string().swap(c.body);
        account(c);
        if (c.phase == Phase::Linger) {
            return;
        }
        if (lingering_ >= kMaxLingering) {
            close(c);
            return;
        }
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Phase::Linger;
        c.deadline = Clock::now() + kLinger;
        ++lingering_;
    }

    void close(Conn& c) {
        if (c.fd < 0) {
            return;
        }
        ::close(c.fd);
        c.fd = -1;
        if (c.phase == Phase::Linger) {
            --lingering_;
        }
        c.in.clear();
        c.body.clear();
        account(c);
    }

    // Keeps the total of buffered request bytes.
    void account(Conn& c) {
        const std::size_t held = c.in.size() + c.body.size();
        buffered_ = buffered_ - c.held + held;
        c.held = held;
    }

    const Limits& limits_;
    int listenFd_;
    int stopFd_;
    int wakeFd_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::size_t lingering_ = 0;
    std::size_t buffered_ = 0;
    Clock::time_point acceptPausedUntil_{};
    std::mutex doneMutex_;
    std::vector<Conn*> done_;
    Workers<Conn> workers_;  // last: its threads use the members above
};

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
    Listener listener;
    int stopFd = -1;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable served;
    bool stopped = false;
    bool serving = false;
    std::jthread thread;

    Impl(std::string base, PathMatching m, Limits l)
        : baseURL(std::move(base)), matching(m), limits(l) {
        stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        limits.maxConnections = std::max<std::size_t>(limits.maxConnections, 1);
        limits.keepAliveMaxRequests = std::max<std::size_t>(limits.keepAliveMaxRequests, 1);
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

    // Serves the complete request held by the connection, on its own thread.
    // True when the connection may serve another one.
    bool serveRequest(Conn& c) {
        const std::string_view bytes = c.in;
        wire::Head head;
        if (wire::parseHead(bytes.substr(0, c.headEnd), head) != 0) {
            return false;  // checked by the front already
        }
        Exchange x(c.fd, stopFd, limits.writeTimeout);
        x.http10 = head.http10;
        x.headMethod = head.method == "HEAD";
        x.close = head.close || c.served + 1 >= limits.keepAliveMaxRequests || stopping;
        const std::string_view body =
            c.chunked ? std::string_view(c.body)
                      : bytes.substr(c.headEnd, static_cast<std::size_t>(c.bodyLength));
        dispatch(head, body, x);
        return !x.close && !x.failed;
    }

    void dispatch(const wire::Head& head, std::string_view body, Exchange& x) {
        Request req;
        req.method = head.method;
        req.target = head.target;
        const auto queryStart = head.target.find('?');
        const std::string_view rawPath = head.target.substr(0, queryStart);
        std::string decodedPath;
        if (matching == PathMatching::Encoded) {
            req.path = rawPath;
        } else {
            decodedPath = wire::percentDecode(rawPath, false);
            req.path = decodedPath;
        }

        const Entry* found = nullptr;
        bool otherMethod = false;
        for (const Entry& e : routes) {
            req.vars.clear();
            if (!matchFrom(e.tokens, 0, req.path, 0, req.vars)) {
                continue;
            }
            if (e.info.method == head.method) {
                found = &e;
                break;
            }
            otherMethod = true;
        }
        if (found == nullptr) {
            x.answer(otherMethod ? 405 : 404, {}, {});
            return;
        }

        // The reason of a refusal is neither logged nor sent.
        if (found->isProtected) {
            std::string_view authorization;
            for (const auto& [name, value] : head.headers) {
                if (equalsNoCase(name, "Authorization")) {
                    authorization = value;
                    break;
                }
            }
            if (CheckAuth(found->role, authorization)) {
                x.answer(401, {}, {});
                return;
            }
        }

        std::vector<std::pair<std::string, std::string>> query;
        if (queryStart != std::string_view::npos) {
            query = wire::parseQuery(head.target.substr(queryStart + 1));
        }
        req.query.reserve(query.size());
        for (const auto& [key, value] : query) {
            req.query.emplace_back(key, value);
        }
        req.headers.assign(head.headers.begin(), head.headers.end());
        req.body = body;

        try {
            if (found->writerHandler) {
                ConnWriter writer(x);
                auto resp = found->writerHandler(writer, req);
                writer.finish(std::move(resp));
                return;
            }
            if (found->handler) {
                writeResponse(found->handler(req), x);
                return;
            }
            x.answer(200, {}, {});
        } catch (const std::exception& e) {
            writeResponse(InternalError(kor::Error(std::string("handler failed: ") + e.what())), x);
        } catch (...) {
            writeResponse(InternalError(kor::Error("handler failed")), x);
        }
    }

    static void writeResponse(std::optional<Response> resp, Exchange& x) {
        // No response: the server's default answer.
        if (!resp) {
            x.answer(200, {}, {});
            return;
        }
        HeaderList headers;
        if (!resp->ContentType.empty()) {
            headers.emplace_back("Content-Type", resp->ContentType);
        }
        int status = resp->Status;
        if (!validStatus(status)) {
            log::Error("invalid HTTP status ", status);
            status = 500;
        }
        x.answer(status, headers, resp->Body ? std::string_view(*resp->Body) : std::string_view());
    }

    kor::Error frontLoop(int listenFd) {
        Front front(listenFd, stopFd, limits, [this](Conn& c) { return serveRequest(c); });
        return front.run();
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
            err = frontLoop(l.fd());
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
        stopping = true;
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
