/*
 * Tests the REST server end to end over a unix socket in a temp dir: routing under a prefix,
 * writing returned answers, streaming writers, request limits, connection caps, shutdown and
 * framing errors. The RestServer fixture builds and starts the server from routes and Limits.
 * Tests then speak through the raw client from http_client.hpp, so headers, chunking and closes
 * are seen as sent. readAnswer reads one answer from a kept connection, Gate holds handlers until
 * released, and threadCount reads the process thread count.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "http_client.hpp"
#include "kor/rest/json.hpp"
#include "kor/rest/rest.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

using namespace std::chrono_literals;
using kor::rest::Request;
using kor::rest::Response;
using kor::rest::ResponseWriter;
using kor::rest::testing::rawRequest;
using kor::rest::testing::request;

namespace {

class RestServer : public ::testing::Test {
protected:
    // Call once per test before any request. ASSERT_TRUE in a void helper ends only this helper,
    // so a failed NewServer leaves server null for the caller.
    void start(const std::vector<kor::rest::Route>& routes, kor::rest::Limits limits = {}) {
        server = kor::rest::NewServer("/api/x", {sock, "unix", ""}, routes, limits);
        ASSERT_TRUE(server);
        server->Start();
    }

    // Members initialise in declaration order, so dir exists before sock is built from it.
    kor::testsupport::TempDir dir{"kor-rest"};
    std::string sock = (dir / "api.sock").string();
    std::unique_ptr<kor::rest::Server> server;
};

// Returns the uuid path variable as it reaches the handler, so tests can see whether it was
// decoded.
std::optional<Response> echoVar(const Request& r) {
    return Response{"text/plain", 200, std::string(r.Var("uuid"))};
}

// A fixed answer, used where the tests need a route that always succeeds quickly.
std::optional<Response> pong(const Request&) { return Response{"text/plain", 200, "pong"}; }

TEST_F(RestServer, RoutesOnTheEncodedPathWith404And405) {
    // Routes are relative, and NewServer serves them under "/api/x".
    start({
        {"GET", "/evse", "noauth",
         [](const Request&) -> std::optional<Response> {
             return Response{"text/plain", 200, "list"};
         }},
        {"GET", "/evse/{uuid}", "noauth", echoVar},
        {"DELETE", "/evse/{uuid}", "noauth", echoVar},
        {"GET", "/energy/{interval}/{start}/{end}", "noauth",
         [](const Request& r) -> std::optional<Response> {
             return Response{"text/plain", 200,
                             std::string(r.Var("interval")) + "|" + std::string(r.Var("start")) +
                                 "|" + std::string(r.Var("end"))};
         }},
    });
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    };
    // Variables keep their percent-encoding, and "a%2Fb" does not split the path. The query is cut
    // off before matching and signs in segments pass through. An extra segment or trailing slash
    // gives 404, a known path with an unregistered method 405, and an unknown path 404 for any
    // method.
    const Case cases[] = {
        {"GET", "/api/x/evse", 200, "list"},
        {"GET", "/api/x/evse/a%2Fb", 200, "a%2Fb"},
        {"GET", "/api/x/evse/a%2Fb?x=1&y=%2F", 200, "a%2Fb"},
        {"DELETE", "/api/x/evse/7", 200, "7"},
        {"GET", "/api/x/energy/1/-5/+7", 200, "1|-5|+7"},
        {"GET", "/api/x/evse/a/b", 404, ""},
        {"GET", "/api/x/evse/", 404, ""},
        {"GET", "/api/x/evse/1/", 404, ""},
        {"GET", "/api/y/evse/1", 404, ""},
        {"GET", "/evse/1", 404, ""},
        {"POST", "/api/x/evse/1", 405, ""},
        {"PUT", "/api/x/evse", 405, ""},
        {"HEAD", "/api/x/evse", 405, ""},
        {"OPTIONS", "/api/x/evse", 405, ""},
        {"PATCH", "/api/x/nothing", 404, ""},
    };
    for (const auto& c : cases) {
        // Each case uses a fresh connection with Connection: close, so no case can affect the
        // framing of the next.
        auto r = request(sock, c.method, c.target);
        ASSERT_TRUE(r) << c.method << " " << c.target;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    }
}

TEST_F(RestServer, WritesWhatHandlersReturn) {
    // Turns a prepared answer into a handler that captures it by value and returns it on each
    // call.
    const auto fixed = [](std::optional<Response> resp) {
        return [resp](const Request&) { return resp; };
    };
    start({
        {"GET", "/empty", "noauth", fixed(kor::rest::NewEmptyResponse())},
        {"GET", "/empty-with-body", "noauth", fixed(Response{"", 204, "dropped"})},
        {"GET", "/accepted", "noauth", fixed(kor::rest::NewEmptyResponseWithStatus(202))},
        {"GET", "/json", "noauth",
         fixed(kor::rest::NewJSONResponse(
             nlohmann::ordered_json::array({"<a>&b", 1, {{"z", true}, {"a", nullptr}}})))},
        {"GET", "/string", "noauth",
         fixed(kor::rest::NewJSONResponseWithStatus(400, "Invalid request format"))},
        {"GET", "/none", "noauth", fixed(std::nullopt)},
        {"GET", "/not-modified", "noauth", fixed(Response{"text/plain", 304, "dropped"})},
        {"GET", "/internal", "noauth", fixed(kor::rest::InternalError(kor::Error("boom")))},
        {"GET", "/nan", "noauth", fixed(kor::rest::NewJSONResponse(std::nan("")))},
        {"GET", "/throws", "noauth",
         [](const Request&) -> std::optional<Response> { throw std::runtime_error("bug"); }},
    });
    struct Case {
        const char* target;
        int status;
        std::optional<std::string> contentType;
        std::string body;
        std::optional<std::string> contentLength;  // none for 204 and 304
    };
    // 204 and 304 carry no body and no Content-Length even when the handler gave a body. nullopt
    // from a handler means an empty 200. InternalError, a NaN JSON value and a thrown exception
    // each become an empty 500.
    const Case cases[] = {
        {"/api/x/empty", 204, std::nullopt, "", std::nullopt},
        {"/api/x/empty-with-body", 204, std::nullopt, "", std::nullopt},
        {"/api/x/not-modified", 304, "text/plain", "", std::nullopt},
        {"/api/x/accepted", 202, std::nullopt, "", "0"},
        {"/api/x/json", 200, "application/json",
         R"(["\u003ca\u003e\u0026b",1,{"z":true,"a":null}])", "46"},
        {"/api/x/string", 400, "application/json", R"("Invalid request format")", "24"},
        {"/api/x/none", 200, std::nullopt, "", "0"},
        {"/api/x/internal", 500, std::nullopt, "", "0"},
        {"/api/x/nan", 500, std::nullopt, "", "0"},
        {"/api/x/throws", 500, std::nullopt, "", "0"},
    };
    for (const auto& c : cases) {
        auto r = request(sock, "GET", c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target;
        EXPECT_EQ(r->header("content-type"), c.contentType) << c.target;
        EXPECT_EQ(r->header("content-length"), c.contentLength) << c.target;
        // Counting the header as well catches a doubled Content-Length, which header(), returning
        // the first match only, would miss.
        EXPECT_EQ(r->headers.count("content-length"), c.contentLength ? 1u : 0u) << c.target;
        EXPECT_EQ(r->body, c.body) << c.target;
    }
    // Answers go out as the handler made them, also to clients that accept
    // compressed ones.
    auto r = request(sock, "GET", "/api/x/json", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(r);
    // No content-encoding header shows the body went out uncompressed although gzip, deflate and
    // br were offered.
    EXPECT_EQ(r->header("content-encoding"), std::nullopt);
    EXPECT_EQ(r->body, R"(["\u003ca\u003e\u0026b",1,{"z":true,"a":null}])");
}

TEST_F(RestServer, HandlersSeeQueryHeadersAndBody) {
    // The handler joins method, raw target, path variable, q query value, header and body with
    // "|", so one body shows what each accessor returned.
    start({{"PUT", "/echo/{id}", "noauth", [](const Request& r) -> std::optional<Response> {
                return Response{"text/plain", 200,
                                std::string(r.method) + "|" + std::string(r.target) + "|" +
                                    std::string(r.Var("id")) + "|" +
                                    std::string(r.Query("q").value_or("-")) + "|" +
                                    std::string(r.Header("x-probe").value_or("-")) + "|" +
                                    std::string(r.body)};
            }}});
    auto r =
        request(sock, "PUT", "/api/x/echo/a%20b?q=1%2B1&q=2", {{"X-Probe", "yes"}}, R"({"k":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Target and path variable stay encoded ("a%20b"). The query value is decoded ("1%2B1" becomes
    // "1+1") and only the first of the two q values comes back. The header is found under
    // "x-probe" although sent as "X-Probe".
    EXPECT_EQ(r->body, R"(PUT|/api/x/echo/a%20b?q=1%2B1&q=2|a%20b|1+1|yes|{"k":1})");
}

TEST_F(RestServer, WriterStreamsChunksAndFallsBackToAPlainAnswer) {
    // The Server is built by hand rather than through start so that routes with a ResponseWriter
    // can be added; they sit under "/api/d".
    server = std::make_unique<kor::rest::Server>("/api/d");
    const std::string big(10000, 'z');
    server->AddRouteWithWriter("GET", "/zip", [&](ResponseWriter& w, const Request&) {
        w.SetHeader("Content-Disposition", "attachment; filename=x.zip");
        w.SetHeader("Content-Type", "application/zip");
        // A value holding CR LF would form a second header line if written as is. The check for
        // set-cookie expects no such header in the answer.
        w.SetHeader("X-Injected", "a\r\nSet-Cookie: b");
        // 100 writes of 100 bytes give the 10000. A falsy result from Write means it went through;
        // after Abort it is truthy, as aborted-early shows.
        for (std::size_t i = 0; i < big.size(); i += 100) {
            EXPECT_FALSE(w.Write(std::string_view(big).substr(i, 100)));
        }
        // The status was sent with the first bytes; this one is too late.
        return std::optional<Response>(kor::rest::NewEmptyResponse());
    });
    // Nothing was written, so the returned answer goes out as a plain response with its own status
    // and type. The Content-Disposition set on the writer is kept with it.
    server->AddRouteWithWriter("GET", "/early-error", [](ResponseWriter& w, const Request&) {
        w.SetHeader("Content-Disposition", "attachment; filename=x.zip");
        w.SetHeader("Content-Type", "application/zip");
        return std::optional<Response>(
            kor::rest::NewJSONResponseWithStatus(500, "Generating csv file failed!x"));
    });
    // Once 5000 bytes have gone out with status 200, the returned error body is appended to the
    // stream and its 500 never reaches the client.
    server->AddRouteWithWriter("GET", "/late-error", [&](ResponseWriter& w, const Request&) {
        w.SetHeader("Content-Type", "application/zip");
        EXPECT_FALSE(w.Write(big.substr(0, 5000)));
        return std::optional<Response>(
            kor::rest::NewJSONResponseWithStatus(500, "Generating csv file failed!x"));
    });
    // The two bytes are still held back when Abort comes, so the client is expected to get only
    // the returned 500 answer.
    server->AddRouteWithWriter("GET", "/aborted-early", [&](ResponseWriter& w, const Request&) {
        w.SetHeader("Content-Type", "application/zip");
        EXPECT_FALSE(w.Write("PK"));
        w.Abort();
        EXPECT_TRUE(w.Write("more"));
        return std::optional<Response>(
            kor::rest::NewJSONResponseWithStatus(500, "Generating csv file failed!x"));
    });
    // The second write is only buffered. Abort then ends the connection, so neither that buffer,
    // the final chunk nor the returned answer is sent.
    server->AddRouteWithWriter("GET", "/aborted-late", [&](ResponseWriter& w, const Request&) {
        w.SetHeader("Content-Type", "application/zip");
        EXPECT_FALSE(w.Write(big.substr(0, 5000)));
        EXPECT_FALSE(w.Write("buffered, never sent"));
        w.Abort();
        return std::optional<Response>(
            kor::rest::NewJSONResponseWithStatus(500, "Generating csv file failed!x"));
    });
    server->AddRoute("GET", "/after", [](const Request&) -> std::optional<Response> {
        return Response{"text/plain", 200, "after"};
    });
    // With a hand-built Server, Listen and Start(listener) take the place of NewServer.
    auto listener = kor::rest::Listen("unix", sock, "");
    ASSERT_TRUE(listener) << listener.error().message();
    server->Start(std::move(listener.value()));

    auto r = request(sock, "GET", "/api/d/zip");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // parseResponse sets chunked when Transfer-Encoding is chunked, and body is then the decoded
    // chunk data.
    EXPECT_TRUE(r->chunked);
    EXPECT_EQ(r->header("content-type"), "application/zip");
    EXPECT_EQ(r->header("content-disposition"), "attachment; filename=x.zip");
    EXPECT_EQ(r->header("set-cookie"), std::nullopt);
    // Comparing with == inside EXPECT_TRUE keeps a 10000-byte mismatch out of the failure message;
    // only the size is printed.
    EXPECT_TRUE(r->body == big) << r->body.size();

    r = request(sock, "GET", "/api/d/early-error");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("content-disposition"), "attachment; filename=x.zip");
    EXPECT_EQ(r->body, R"("Generating csv file failed!x")");

    r = request(sock, "GET", "/api/d/late-error");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/zip");
    EXPECT_TRUE(r->body == big.substr(0, 5000) + R"("Generating csv file failed!x")")
        << r->body.size();

    // Aborted before anything went out: the returned answer alone.
    r = request(sock, "GET", "/api/d/aborted-early");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->body, R"("Generating csv file failed!x")");

    // Aborted mid-stream: the sent chunks, then the connection ends without the
    // last chunk, even on a connection that asked to be kept.
    {
        // A raw connection without Connection: close, which the server would keep; readAll still
        // ends because the abort closes it.
        const int fd = kor::rest::testing::connectUnix(sock);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            kor::rest::testing::sendAll(fd, "GET /api/d/aborted-late HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string raw = kor::rest::testing::readAll(fd);
        ::close(fd);
        // A complete chunked answer ends with the zero-size chunk "0\r\n\r\n", so its absence
        // shows the stream was cut.
        EXPECT_FALSE(raw.ends_with("0\r\n\r\n"));
        EXPECT_EQ(raw.find("never sent"), std::string::npos);
        EXPECT_EQ(raw.find("failed!x"), std::string::npos);
        // parseResponse stops decoding when no further chunk-size line is found, so the cut answer
        // still parses, with the 5000 sent bytes as body.
        auto cut = kor::rest::testing::parseResponse(raw);
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->status, 200);
        EXPECT_TRUE(cut->chunked);
        EXPECT_TRUE(cut->body == big.substr(0, 5000)) << cut->body.size();
    }

    // The connection stays usable after a streamed answer.
    const int fd = kor::rest::testing::connectUnix(sock);
    ASSERT_GE(fd, 0);
    // Two pipelined requests in one send. The second asks for close, so readAll returns once both
    // answers are out.
    ASSERT_TRUE(kor::rest::testing::sendAll(
        fd,
        "GET /api/d/zip HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/d/after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string raw = kor::rest::testing::readAll(fd);
    ::close(fd);
    // Searching from position 1 skips the first status line, so the next "HTTP/1.1 " marks the
    // start of the second answer; the first body is all 'z' and cannot contain it.
    const auto second = raw.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos);
    auto first = kor::rest::testing::parseResponse(raw.substr(0, second));
    auto next = kor::rest::testing::parseResponse(raw.substr(second));
    ASSERT_TRUE(first && next);
    EXPECT_TRUE(first->body == big) << first->body.size();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "after");
}

// Reads one answer from a kept connection (enough for short answers).
std::optional<kor::rest::testing::RawResponse> readAnswer(int fd) {
    // Bytes are kept across reads so that a head split over several recv calls is still found.
    std::string raw;
    char buf[4096];
    for (;;) {
        const auto headEnd = raw.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            auto r = kor::rest::testing::parseResponse(raw);
            const auto length = r ? r->header("content-length") : std::nullopt;
            // An answer is complete when its head is in and Content-Length body bytes follow; one
            // without Content-Length, such as 100 Continue, is complete at the end of its head.
            // With "\r\n\r\n" at 60 and length 4, raw needs at least 68 bytes.
            if (r && (!length || raw.size() - headEnd - 4 >= std::stoul(*length))) {
                return r;
            }
        }
        pollfd p{fd, POLLIN, 0};
        // Ten seconds with no data gives nullopt rather than a partial parse.
        if (::poll(&p, 1, 10000) <= 0) {
            return std::nullopt;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            // On close, whatever arrived is parsed as it is.
            return kor::rest::testing::parseResponse(raw);
        }
        raw.append(buf, static_cast<std::size_t>(n));
    }
}

TEST_F(RestServer, RequestBoundsEndSlowAndOversizedRequests) {
    kor::rest::Limits limits;
    // The head bound of 300 ms is shorter than the whole-request bound of 600 ms. The 16-byte body
    // limit makes 17 the first refused length.
    limits.headTimeout = 300ms;
    limits.requestTimeout = 600ms;
    limits.maxBodyBytes = 16;
    start({{"POST", "/data", "noauth",
            [](const Request& r) -> std::optional<Response> {
                return Response{"text/plain", 200, std::string(r.body)};
            }},
           {"GET", "/ping", "noauth", pong}},
          limits);

    // A client that trickles its head, each byte soon after the last, and
    // one whose body trickles: each gets 408 at its bound. One that sends
    // nothing is closed at the head bound.
    const int slowHead = kor::rest::testing::connectUnix(sock);
    const int slowBody = kor::rest::testing::connectUnix(sock);
    // The silent client sends nothing and should be closed at the head bound without an answer.
    const int silent = kor::rest::testing::connectUnix(sock);
    ASSERT_GE(slowHead, 0);
    ASSERT_GE(slowBody, 0);
    ASSERT_GE(silent, 0);
    // The head stops after the request line. The trickler adds one "X" every 50 ms, so the head
    // never ends and runs into the 300 ms bound.
    ASSERT_TRUE(kor::rest::testing::sendAll(slowHead, "GET /api/x/ping HTTP/1.1\r\n"));
    ASSERT_TRUE(kor::rest::testing::sendAll(
        slowBody, "POST /api/x/data HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n"));
    // One thread feeds both slow clients in step, and it ends once a send fails, as it does after
    // the server has closed them.
    std::jthread trickler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (::send(slowHead, "X", 1, MSG_NOSIGNAL) != 1 ||
                ::send(slowBody, "b", 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            std::this_thread::sleep_for(50ms);  // the body's 16 bytes take 800 ms
        }
    });
    // Each is read until close, so each must get 408 with Connection: close and then be closed.
    for (const int fd : {slowHead, slowBody}) {
        auto r = kor::rest::testing::parseResponse(kor::rest::testing::readAll(fd));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 408);
        EXPECT_EQ(r->header("connection"), "close");
    }
    // The silent client is checked after the other two, since it gets no answer, only a close.
    EXPECT_TRUE(kor::rest::testing::closedByPeer(silent));
    // Stopping and joining before the descriptors are closed keeps the thread from sending on a
    // closed or reused descriptor.
    trickler.request_stop();
    trickler.join();
    for (const int fd : {slowHead, slowBody, silent}) {
        ::close(fd);
    }

    // Sixteen bytes equal maxBodyBytes and pass; seventeen are one over and get 413.
    auto r = request(sock, "POST", "/api/x/data", {}, std::string(16, 'a'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = request(sock, "POST", "/api/x/data", {}, std::string(17, 'a'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);

    // A length beyond the bound is refused at once when the client waits for
    // leave to send; within it, the leave is given.
    const int fd = kor::rest::testing::connectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        kor::rest::testing::sendAll(fd,
                                    "POST /api/x/data HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                    "Expect: 100-continue\r\n\r\n"));
    // Within the bound the server answers 100 Continue, which has no Content-Length, so readAnswer
    // takes it as whole after its head; only then is the body sent.
    r = readAnswer(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 100);
    ASSERT_TRUE(kor::rest::testing::sendAll(fd, "hello"));
    r = readAnswer(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    ASSERT_TRUE(
        kor::rest::testing::sendAll(fd,
                                    "POST /api/x/data HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n"
                                    "Expect: 100-continue\r\n\r\n"));
    // Seventeen is over the 16-byte bound, so 413 comes back before any body is sent.
    r = readAnswer(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    ::close(fd);
}

TEST_F(RestServer, ConnectionsBeyondTheCapAreRefused) {
    kor::rest::Limits limits;
    limits.maxConnections = 4;
    start({{"GET", "/ping", "noauth", pong}}, limits);
    // Kept connections, each served once so that the server holds them.
    std::vector<int> kept;
    // No Connection: close and one answer read each, so the server holds all four open as kept
    // connections.
    for (int i = 0; i < 4; ++i) {
        kept.push_back(kor::rest::testing::connectUnix(sock));
        ASSERT_GE(kept.back(), 0);
        ASSERT_TRUE(kor::rest::testing::sendAll(kept.back(),
                                                "GET /api/x/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = readAnswer(kept.back());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "pong");
    }
    // A fifth connection is over the cap of 4 and expects 503, Connection: close and an empty
    // body.
    auto r = request(sock, "GET", "/api/x/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_EQ(r->body, "");

    // A kept connection still works; one that closes makes room.
    ASSERT_TRUE(
        kor::rest::testing::sendAll(kept[0], "GET /api/x/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    r = readAnswer(kept[0]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "pong");
    ::close(kept[0]);
    // The server learns of the close only after some delay, so waitFor retries until a new
    // connection is served with 200.
    EXPECT_TRUE(kor::testsupport::waitFor([&] {
        auto answer = request(sock, "GET", "/api/x/ping");
        return answer && answer->status == 200;
    }));
    // The remaining kept connections are closed only now, so the cap stays full until the checks
    // above are done.
    for (std::size_t i = 1; i < kept.size(); ++i) {
        ::close(kept[i]);
    }
}

// A request that follows its connection's previous answer at once must not
// find the previous request's thread still on its way back and be refused.
TEST_F(RestServer, BackToBackRequestsAtTheCapAreServed) {
    // A cap of 1 turns a slot still held by the previous request into a visible refusal. Allowing
    // 5000 requests per connection keeps 2000 from ending the connection on the request count.
    kor::rest::Limits limits;
    limits.maxConnections = 1;
    limits.keepAliveMaxRequests = 5000;
    start({{"GET", "/ping", "noauth", pong}}, limits);
    const int fd = kor::rest::testing::connectUnix(sock);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2000; ++i) {
        // Each request is sent as soon as the previous answer is read, as close together as the
        // client can make them.
        ASSERT_TRUE(kor::rest::testing::sendAll(fd, "GET /api/x/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = readAnswer(fd);
        ASSERT_TRUE(r) << "request " << i;
        ASSERT_EQ(r->status, 200) << "request " << i;
    }
    ::close(fd);
}

TEST_F(RestServer, RequestBytesHeldAtOnceAreBounded) {
    kor::rest::Limits limits;
    limits.maxBodyBytes = 1000;
    // The 1500-byte bound covers request bytes held across all connections: 900 held for the first
    // request plus 1000 for the second would make 1900.
    limits.maxBufferedBytes = 1500;
    start({{"POST", "/data", "noauth",
            [](const Request& r) -> std::optional<Response> {
                return Response{"text/plain", 200, std::to_string(r.body.size())};
            }}},
          limits);
    const std::string head = "POST /api/x/data HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n";
    // Most of one large request, then a second whole one: the second would
    // exceed the bound.
    const int first = kor::rest::testing::connectUnix(sock);
    ASSERT_GE(first, 0);
    // Nine hundred of the 1000 body bytes are sent and the connection stays open, so the server
    // keeps holding them.
    ASSERT_TRUE(kor::rest::testing::sendAll(first, head + "\r\n" + std::string(900, 'a')));
    auto r = rawRequest(sock, head + "Connection: close\r\n\r\n" + std::string(1000, 'b'));
    ASSERT_TRUE(r);
    // The second, whole request gets 503, since its 1000 bytes would take the total past 1500.
    EXPECT_EQ(r->status, 503);

    // The last 100 bytes complete the first body, and the handler answers with its size.
    ASSERT_TRUE(kor::rest::testing::sendAll(first, std::string(100, 'a')));
    r = readAnswer(first);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "1000");
    ::close(first);
    // Its bytes are let go once the server has taken the connection back.
    EXPECT_TRUE(kor::testsupport::waitFor([&] {
        // Retried until the server has let go of the closed connection's bytes and the same
        // 1000-byte request is served.
        r = rawRequest(sock, head + "Connection: close\r\n\r\n" + std::string(1000, 'b'));
        return r && r->body == "1000";
    }));
}

TEST_F(RestServer, ShutdownEndsIdleAndUnfinishedConnections) {
    kor::rest::Limits limits;
    // With every bound an hour long, only Shutdown can end the idle and half-sent connections
    // within the test.
    limits.headTimeout = 1h;
    limits.requestTimeout = 1h;
    limits.keepAliveTimeout = 1h;
    start({{"GET", "/ping", "noauth",
            [](const Request&) -> std::optional<Response> {
                return Response{"text/plain", 200, "pong"};
            }}},
          limits);
    const int idle = kor::rest::testing::connectUnix(sock);
    const int partial = kor::rest::testing::connectUnix(sock);
    ASSERT_GE(idle, 0);
    ASSERT_GE(partial, 0);
    // The partial client stops after the request line, leaving a request unfinished on the server.
    ASSERT_TRUE(kor::rest::testing::sendAll(partial, "GET /api/x/ping HTTP/1.1\r\n"));
    // A full request first shows the server was serving before Shutdown.
    auto r = request(sock, "GET", "/api/x/ping");
    ASSERT_TRUE(r);

    server->Shutdown();
    EXPECT_TRUE(kor::rest::testing::closedByPeer(idle));
    EXPECT_TRUE(kor::rest::testing::closedByPeer(partial));
    // After Shutdown nothing accepts on the path, so connectUnix returns -1.
    EXPECT_LT(kor::rest::testing::connectUnix(sock), 0);
    ::close(idle);
    ::close(partial);
}

// Handlers that wait until the test lets them go (also when the test ends
// early, so that a failing test does not hang).
class Gate {
public:
    // Opening on destruction frees any handler still waiting when a test ends early, so the
    // server's threads can finish.
    ~Gate() { open(); }
    // Counts itself before blocking, and the count is never lowered, so waiting() tells how many
    // calls have reached the gate in all.
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        // The predicate guards against spurious wakeups and lets calls made after open() pass at
        // once.
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // notify_all because every waiting handler must go on, not just one.
        cv_.notify_all();
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

// Threads of this process.
int threadCount() {
    // Reads the "Threads:" line of Linux's /proc/self/status; -1 if no such line is found.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            // substr(8) drops "Threads:", and stoi skips the whitespace before the number.
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

TEST_F(RestServer, SlowClientsAndSlowHandlersHoldOnlyTheirOwnRequests) {
    Gate gate;
    kor::rest::Limits limits;
    // A short idle-thread timeout lets the extra serving threads end soon after the work is done.
    limits.idleThreadTimeout = 200ms;
    // Counted before start, so the final check can allow for the server's own one thread.
    const int threadsBefore = threadCount();
    start({{"GET", "/ping", "noauth", pong},
           {"GET", "/slow", "noauth",
            [&](const Request&) -> std::optional<Response> {
                gate.pass();
                return Response{"text/plain", 200, "slow"};
            }}},
          limits);
    constexpr int kEach = 20;
    // Clients that connect and send nothing, and clients that stop in the
    // middle of their request head.
    std::vector<int> idle;
    std::vector<int> partial;
    // Twenty silent and twenty half-headed connections must not keep other requests from being
    // served.
    for (int i = 0; i < kEach; ++i) {
        idle.push_back(kor::rest::testing::connectUnix(sock));
        partial.push_back(kor::rest::testing::connectUnix(sock));
        ASSERT_GE(idle.back(), 0);
        ASSERT_GE(partial.back(), 0);
        ASSERT_TRUE(kor::rest::testing::sendAll(partial.back(),
                                                "GET /api/x/ping HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    }
    // Requests whose handler takes its time.
    std::atomic<int> slowAnswered{0};
    std::vector<std::jthread> slow;
    for (int i = 0; i < kEach; ++i) {
        // Each slow request runs on its own thread, since request blocks until its answer arrives.
        slow.emplace_back([&] {
            auto r = request(sock, "GET", "/api/x/slow");
            if (r && r->body == "slow") {
                ++slowAnswered;
            }
        });
    }
    // The gate is opened first so every handler can finish. Clearing the vector then joins the
    // jthreads, so slowAnswered is final once release returns.
    const auto release = [&] {
        gate.open();
        slow.clear();
    };
    // Waiting until all 20 handlers are at the gate proves 20 requests are held at once before the
    // ping is tried.
    ASSERT_TRUE(kor::testsupport::waitFor([&] { return gate.waiting() == kEach; }))
        << gate.waiting() << " slow handlers running";

    // The ping must be answered while 40 slow clients and 20 blocked handlers are held.
    auto r = request(sock, "GET", "/api/x/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "pong");
    EXPECT_EQ(slowAnswered, 0);

    release();
    EXPECT_EQ(slowAnswered, kEach);
    // The slow clients were kept and are served once they finish.
    for (int fd : partial) {
        // Sends the rest of the header value and the end of the head; Connection: close lets
        // readAll return once the answer is out.
        ASSERT_TRUE(kor::rest::testing::sendAll(fd, "1\r\nConnection: close\r\n\r\n"));
        auto answer = kor::rest::testing::parseResponse(kor::rest::testing::readAll(fd));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "pong");
        ::close(fd);
    }
    for (int fd : idle) {
        ::close(fd);
    }
    // The threads that served them end when there is no more work: the
    // server is back to its one thread.
    EXPECT_TRUE(kor::testsupport::waitFor([&] { return threadCount() == threadsBefore + 1; }))
        << threadCount() - threadsBefore << " threads";
}

TEST_F(RestServer, BodiesOfAnyTypeReachTheRouteUnparsed) {
    // The handler reports the query size and the raw body, so a form body parsed into the query
    // would show a count above 0.
    start({{"POST", "/echo", "noauth", [](const Request& r) -> std::optional<Response> {
                return Response{"text/plain", 200,
                                std::to_string(r.query.size()) + "|" + std::string(r.body)};
            }}});
    // "a=" plus 8191 bytes makes 8193, one past 8192.
    const std::string form = "a=" + std::string(8191, 'b');
    ASSERT_EQ(form.size(), 8193u);
    // A multipart body of about 900 KB with one long field name must reach the route as plain
    // bytes.
    const std::string multipart = "--xyz\r\nContent-Disposition: form-data; name=\"" +
                                  std::string(900000, 'a') + "\"\r\n\r\nv\r\n--xyz--\r\n";
    // One MiB is accepted below; the same with one extra byte is refused with 413.
    const std::string full(1024 * 1024, 'j');
    struct Case {
        const char* contentType;
        // Held by reference; the strings above outlive the cases array.
        const std::string& body;
    };
    const Case cases[] = {
        {"application/x-www-form-urlencoded", form},
        {"multipart/form-data; boundary=xyz", multipart},
        {"application/json", full},
        {"application/octet-stream", full},
    };
    for (const auto& c : cases) {
        auto r = request(sock, "POST", "/api/x/echo", {{"Content-Type", c.contentType}}, c.body);
        ASSERT_TRUE(r) << c.contentType;
        EXPECT_EQ(r->status, 200) << c.contentType;
        // Comparing with == keeps large bodies out of the failure message, which shows only the
        // first 40 bytes.
        EXPECT_TRUE(r->body == "0|" + c.body) << c.contentType << ": " << r->body.substr(0, 40);
    }
    auto r = request(sock, "POST", "/api/x/echo",
                     {{"Content-Type", "application/x-www-form-urlencoded"}}, full + "j");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
}

TEST_F(RestServer, MalformedFramingIsRefused) {
    start({{"GET", "/evse/{uuid}", "noauth", echoVar},
           {"POST", "/echo", "noauth", [](const Request& r) -> std::optional<Response> {
                return Response{"text/plain", 200, std::string(r.body)};
            }}});
    // Each case closes its connection, so rawRequest's readAll ends once the answer is out.
    const std::string tail = "Host: x\r\nConnection: close\r\n";
    struct Case {
        std::string what;
        std::string bytes;
        int status;
        std::string body;
    };
    // "GET /api/x/evse/" plus 8000 bytes plus " HTTP/1.1" is 8025 and fits within 8192; with 8200
    // it is 8225 and gets 414. Two different lengths, a non-numeric or signed length, and a length
    // together with chunked each get 400; a repeated equal length is accepted. The chunk extension
    // ";x=y" and the trailer "X-T: 1" stay out of the decoded body.
    const Case cases[] = {
        {"long target",
         "GET /api/x/evse/" + std::string(8000, 'a') + " HTTP/1.1\r\n" + tail + "\r\n", 200,
         std::string(8000, 'a')},
        {"request line beyond 8 KiB",
         "GET /api/x/evse/" + std::string(8200, 'a') + " HTTP/1.1\r\n" + tail + "\r\n", 414, ""},
        {"two lengths",
         "POST /api/x/echo HTTP/1.1\r\n" + tail +
             "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         400, ""},
        {"the same length twice",
         "POST /api/x/echo HTTP/1.1\r\n" + tail +
             "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         200, "hello"},
        {"length not a number",
         "POST /api/x/echo HTTP/1.1\r\n" + tail + "Content-Length: 5x\r\n\r\nhello", 400, ""},
        {"length with a sign",
         "POST /api/x/echo HTTP/1.1\r\n" + tail + "Content-Length: +5\r\n\r\nhello", 400, ""},
        {"length and chunked",
         "POST /api/x/echo HTTP/1.1\r\n" + tail +
             "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         400, ""},
        {"chunked",
         "POST /api/x/echo HTTP/1.1\r\n" + tail +
             "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n2\r\n, "
             "\r\n5\r\nworld\r\n0\r\nX-T: 1\r\n\r\n",
         200, "hello, world"},
    };
    for (const auto& c : cases) {
        auto r = rawRequest(sock, c.bytes);
        // A missing answer is recorded as a failure and the loop goes on, so one bad case does not
        // hide the rest.
        if (!r) {
            ADD_FAILURE() << c.what << ": no answer";
            continue;
        }
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(r->body, c.body) << c.what;
    }
}

}  // namespace
