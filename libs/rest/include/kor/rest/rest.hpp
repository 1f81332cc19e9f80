#pragma once

// The REST server of every program: a table of routes under one base path,
// served over HTTP/1.1 on a UNIX socket or TCP, each route open or protected
// by a role that the caller proves with a bearer token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kor/auth/auth.hpp"
#include "kor/base/error.hpp"

namespace kor::rest {

// What a handler answers. The library writes the status only when it is not
// 200 and a Content-Type header only when ContentType is not empty.
struct Response {
    std::string ContentType;
    int Status = 200;
    std::optional<std::string> Body;
};

// One request as a handler sees it. The views stay valid while the handler
// runs.
struct Request {
    using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

    std::string_view method;
    // The request target exactly as received: path and query, still encoded.
    std::string_view target;
    // The path the route matched: encoded (decoded for routers made with
    // PathMatching::Decoded).
    std::string_view path;
    // Path variables in the form the path was matched in ("a%2Fb" stays so).
    Pairs vars;
    // Query parameters, decoded, in request order.
    Pairs query;
    // Request headers in request order.
    Pairs headers;
    std::string_view body;

    // The path variable `name`; empty when the route has none of that name.
    std::string_view Var(std::string_view name) const;
    // The first query parameter `key`.
    std::optional<std::string_view> Query(std::string_view key) const;
    // The first header `name` (compared without regard to case).
    std::optional<std::string_view> Header(std::string_view name) const;
};

// The connection's writer, for handlers that stream a body of unknown length.
// Headers and status may be set until the first bytes go out; written bytes
// are buffered and go out in chunks. When the handler returns before anything
// went out, its response is sent as for any route (buffered bytes first).
// Once bytes went out, the status stays as sent and a returned body follows
// what was written.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // Sets a header, replacing one of the same name; ignored once committed.
    virtual void SetHeader(std::string_view name, std::string_view value) = 0;
    // Sets the status; the first call counts, none after the commit.
    virtual void WriteHeader(int status) = 0;
    // Appends body bytes. An error when the client cannot be written to.
    virtual kor::Error Write(std::string_view data) = 0;
    // Sends what is buffered now (committing the status and headers).
    virtual kor::Error Flush() = 0;
    // True once the status line and headers went out.
    virtual bool Committed() const = 0;
    // Ends the answer as failed and drops what is buffered. Once bytes went
    // out, the connection is closed without the end of the body (a chunked
    // answer lacks its last chunk), so the client sees a cut-off transfer,
    // never a complete one. Before that, the handler's returned response is
    // sent alone, as for any route. Later writes fail.
    virtual void Abort() = 0;
};

using Handler = std::function<std::optional<Response>(const Request&)>;
using WriterHandler = std::function<std::optional<Response>(ResponseWriter&, const Request&)>;

// One entry of a program's route table. A Role of the name "noauth" makes the
// route open.
struct Route {
    std::string Method;
    std::string Pattern;
    auth::Role Role;
    ::kor::rest::Handler Handler;
};

// Where NewServer listens: a socket path for "unix", host and port (such as
// ":5060") for "tcp"; Group names the system group of a UNIX socket (empty
// for none).
struct ListenSettings {
    std::string Address;
    std::string Protocol;
    std::string Group;
};

// Bounds that keep slow or hostile clients from holding the server. Waiting
// and slow connections cost a descriptor and the bytes they sent, no thread:
// one thread reads every request until it is complete; then it runs on a
// thread that serves no other request meanwhile.
struct Limits {
    // Connections open at once; one more is answered 503 and closed.
    std::size_t maxConnections = 128;
    // Longest time from a connection's start, or from a request's first byte,
    // until the request head has arrived.
    std::chrono::milliseconds headTimeout{10000};
    // Longest time from a request's first byte until the whole request
    // (line, headers, body) has arrived.
    std::chrono::milliseconds requestTimeout{30000};
    // Longest wait for the client to take the next bytes of an answer.
    std::chrono::milliseconds writeTimeout{10000};
    // Longest wait for the next request on an open connection.
    std::chrono::milliseconds keepAliveTimeout{5000};
    // Requests served on one connection before it is closed.
    std::size_t keepAliveMaxRequests = 100;
    // Largest request body (413 beyond), request line (414 beyond) and
    // request head (431 beyond).
    std::size_t maxBodyBytes = 1024 * 1024;
    std::size_t maxRequestLineBytes = 8 * 1024;
    std::size_t maxHeaderBytes = 64 * 1024;
    // Request bytes that all connections together may hold; a request that
    // would exceed it is answered 503.
    std::size_t maxBufferedBytes = 8 * 1024 * 1024;
    // Stack of each thread that serves requests (handlers run on it).
    std::size_t threadStackBytes = 512 * 1024;
    // How long such a thread waits for the next request before it ends.
    std::chrono::milliseconds idleThreadTimeout{10000};
};

// An open listening socket.
class Listener {
public:
    Listener() = default;
    Listener(int fd, std::string protocol, std::string address);
    ~Listener();
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return fd_; }
    const std::string& protocol() const { return protocol_; }
    const std::string& address() const { return address_; }
    // The bound TCP port (useful after listening on port 0); 0 for UNIX.
    uint16_t port() const;

private:
    int fd_ = -1;
    std::string protocol_;
    std::string address_;
};

// Listens on "unix" (a socket file left at the address is replaced; with a
// group the file gets that group and mode 0664) or "tcp".
Result<Listener> Listen(std::string_view protocol, std::string_view address,
                        std::string_view group);

// How a router matches request paths against its patterns.
enum class PathMatching {
    // The raw request path: a variable may hold "a%2Fb".
    Encoded,
    // The decoded path (the data logger's router).
    Decoded,
};

// A registered route, as the router keeps it.
struct RegisteredRoute {
    std::string method;
    std::string path;  // base path + pattern
};

class Server {
public:
    explicit Server(std::string baseURL, PathMatching matching = PathMatching::Encoded,
                    Limits limits = {});
    // Stops serving and waits until Serve has returned.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Open routes.
    const RegisteredRoute& AddRoute(std::string method, std::string_view pattern,
                                    ::kor::rest::Handler handler);
    const RegisteredRoute& AddRouteWithWriter(std::string method, std::string_view pattern,
                                              WriterHandler handler);
    // Routes whose caller must hold `role` (checked with CheckAuth); 401
    // without body otherwise.
    const RegisteredRoute& AddAuthRoute(std::string method, std::string_view pattern,
                                        auth::Role role, ::kor::rest::Handler handler);
    const RegisteredRoute& AddAuthRouteWithWriter(std::string method, std::string_view pattern,
                                                  auth::Role role, WriterHandler handler);
    // The same protected registration by role name (the data logger's entry
    // points).
    const RegisteredRoute& AddHandler(std::string method, std::string_view pattern,
                                      std::string role, ::kor::rest::Handler handler);
    const RegisteredRoute& AddHandlerWithWriter(std::string method, std::string_view pattern,
                                                std::string role, WriterHandler handler);

    // Serves HTTP/1.1 on the listener until Shutdown. If serving fails
    // otherwise, the error is logged at critical level and the process aborts.
    // Routes must all be registered before. A program that serves on a thread
    // of its own calls Shutdown before it joins that thread.
    void Serve();
    void Serve(Listener listener);
    // Serve on a thread that the server owns (ended by Shutdown or the
    // destructor).
    void Start();
    void Start(Listener listener);
    // Stops accepting, ends open connections (running handlers finish) and
    // makes Serve return. Idempotent; the server cannot serve again. Not from
    // a handler: it waits for the handlers.
    void Shutdown();

    const std::string& BaseURL() const;
    // The listener kept for Serve (empty once serving began).
    const Listener& listener() const;
    void SetListener(Listener listener);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes the router for baseURL with the routes (role "noauth": open, any
// other role: protected), logs where it listens and opens the listener.
// Nothing on failure (the error is logged).
std::unique_ptr<Server> NewServer(std::string baseURL, const ListenSettings& listen,
                                  const std::vector<Route>& routes, Limits limits = {});

// Checks an Authorization header: exactly "Bearer" and a token, separated by
// one space, the token valid for a user who has the role.
kor::Error CheckAuth(const auth::Role& role, std::string_view authorization);

// 204, no content type, no body.
Response NewEmptyResponse();
// That status, no content type, no body.
Response NewEmptyResponseWithStatus(int status);
// Logs the error text at error level; 500 without content type and body.
Response InternalError(const kor::Error& err);

}  // namespace kor::rest
