#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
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
using kor::rest::testing::request;

namespace {

class RestServer : public ::testing::Test {
protected:
    void start(const std::vector<kor::rest::Route>& routes, kor::rest::Limits limits = {}) {
        server = kor::rest::NewServer("/api/x", {sock, "unix", ""}, routes, limits);
        ASSERT_TRUE(server);
        server->Start();
    }

    kor::testsupport::TempDir dir{"kor-rest"};
    std::string sock = (dir / "api.sock").string();
    std::unique_ptr<kor::rest::Server> server;
};

std::optional<Response> echoVar(const Request& r) {
    return Response{"text/plain", 200, std::string(r.Var("uuid"))};
}

TEST_F(RestServer, RoutesOnTheEncodedPathWith404And405) {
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
        auto r = request(sock, c.method, c.target);
        ASSERT_TRUE(r) << c.method << " " << c.target;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    }
    // A long target is served; a request line beyond the bound ends the
    // connection unanswered.
    auto r = request(sock, "GET", "/api/x/evse/" + std::string(2000, 'a'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(request(sock, "GET", "/api/x/evse/" + std::string(8150, 'a')));
}

TEST_F(RestServer, WritesWhatHandlersReturn) {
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
    };
    const Case cases[] = {
        {"/api/x/empty", 204, std::nullopt, ""},
        {"/api/x/empty-with-body", 204, std::nullopt, ""},
        {"/api/x/accepted", 202, std::nullopt, ""},
        {"/api/x/json", 200, "application/json",
         R"(["\u003ca\u003e\u0026b",1,{"z":true,"a":null}])"},
        {"/api/x/string", 400, "application/json", R"("Invalid request format")"},
        {"/api/x/none", 200, std::nullopt, ""},
        {"/api/x/internal", 500, std::nullopt, ""},
        {"/api/x/nan", 500, std::nullopt, ""},
        {"/api/x/throws", 500, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = request(sock, "GET", c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target;
        EXPECT_EQ(r->header("content-type"), c.contentType) << c.target;
        EXPECT_EQ(r->body, c.body) << c.target;
    }
    // Answers go out as the handler made them, also to clients that accept
    // compressed ones.
    auto r = request(sock, "GET", "/api/x/json", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("content-encoding"), std::nullopt);
    EXPECT_EQ(r->body, R"(["\u003ca\u003e\u0026b",1,{"z":true,"a":null}])");
}

TEST_F(RestServer, HandlersSeeQueryHeadersAndBody) {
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
    EXPECT_EQ(r->body, R"(PUT|/api/x/echo/a%20b?q=1%2B1&q=2|a%20b|1+1|yes|{"k":1})");

    // Form data is refused unparsed (a long part header would exhaust the
    // stack of the parser).
    r = request(sock, "PUT", "/api/x/echo/1",
                {{"Content-Type", "multipart/form-data; boundary=xyz"}},
                "--xyz\r\nContent-Disposition: form-data; name=\"" + std::string(900000, 'a') +
                    "\"\r\n\r\nv\r\n--xyz--\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415);
}

TEST_F(RestServer, WriterStreamsChunksAndFallsBackToAPlainAnswer) {
    server = std::make_unique<kor::rest::Server>("/api/d");
    const std::string big(10000, 'z');
    server->AddRouteWithWriter("GET", "/zip", [&](ResponseWriter& w, const Request&) {
        w.SetHeader("Content-Disposition", "attachment; filename=x.zip");
        w.SetHeader("Content-Type", "application/zip");
        w.SetHeader("X-Injected", "a\r\nSet-Cookie: b");
        for (std::size_t i = 0; i < big.size(); i += 100) {
            EXPECT_FALSE(w.Write(std::string_view(big).substr(i, 100)));
        }
        // The status was sent with the first bytes; this one is too late.
        return std::optional<Response>(kor::rest::NewEmptyResponse());
    });
    server->AddRouteWithWriter("GET", "/early-error", [](ResponseWriter& w, const Request&) {
        w.SetHeader("Content-Disposition", "attachment; filename=x.zip");
        w.SetHeader("Content-Type", "application/zip");
        return std::optional<Response>(
            kor::rest::NewJSONResponseWithStatus(500, "Generating csv file failed!x"));
    });
    server->AddRouteWithWriter("GET", "/late-error", [&](ResponseWriter& w, const Request&) {
        w.SetHeader("Content-Type", "application/zip");
        EXPECT_FALSE(w.Write(big.substr(0, 5000)));
        return std::optional<Response>(
            kor::rest::NewJSONResponseWithStatus(500, "Generating csv file failed!x"));
    });
    server->AddRoute("GET", "/after", [](const Request&) -> std::optional<Response> {
        return Response{"text/plain", 200, "after"};
    });
    auto listener = kor::rest::Listen("unix", sock, "");
    ASSERT_TRUE(listener) << listener.error().message();
    server->Start(std::move(listener.value()));

    auto r = request(sock, "GET", "/api/d/zip");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->chunked);
    EXPECT_EQ(r->header("content-type"), "application/zip");
    EXPECT_EQ(r->header("content-disposition"), "attachment; filename=x.zip");
    EXPECT_EQ(r->header("set-cookie"), std::nullopt);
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

    // The connection stays usable after a streamed answer.
    const int fd = kor::rest::testing::connectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kor::rest::testing::sendAll(
        fd,
        "GET /api/d/zip HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/d/after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string raw = kor::rest::testing::readAll(fd);
    ::close(fd);
    const auto second = raw.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos);
    auto first = kor::rest::testing::parseResponse(raw.substr(0, second));
    auto next = kor::rest::testing::parseResponse(raw.substr(second));
    ASSERT_TRUE(first && next);
    EXPECT_TRUE(first->body == big) << first->body.size();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "after");
}

TEST_F(RestServer, RequestBoundsDropSlowAndOversizedClients) {
    kor::rest::Limits limits;
    limits.workers = 1;
    limits.readTimeout = 200ms;
    limits.requestTimeout = 500ms;
    limits.maxBodyBytes = 16;
    start({{"POST", "/data", "noauth",
            [](const Request& r) -> std::optional<Response> {
                return Response{"text/plain", 200, std::string(r.body)};
            }},
           {"GET", "/ping", "noauth",
            [](const Request&) -> std::optional<Response> {
                return Response{"text/plain", 200, "pong"};
            }}},
          limits);

    // A client that trickles its headers for ever, each byte well within the
    // read time-out. It holds the only worker until the request time-out.
    const int slow = kor::rest::testing::connectUnix(sock);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(kor::rest::testing::sendAll(slow, "GET /api/x/ping HTTP/1.1\r\n"));
    std::atomic<bool> dropped{false};
    std::jthread trickler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (::send(slow, "X", 1, MSG_NOSIGNAL) != 1) {
                dropped = true;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    auto r = request(sock, "GET", "/api/x/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "pong");
    EXPECT_TRUE(kor::testsupport::waitFor([&] { return dropped.load(); }));
    trickler.request_stop();
    trickler.join();
    ::close(slow);

    r = request(sock, "POST", "/api/x/data", {}, std::string(16, 'a'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = request(sock, "POST", "/api/x/data", {}, std::string(17, 'a'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);

    // Long headers pass, except a Range header (no ranges are served here).
    r = request(sock, "GET", "/api/x/ping",
                {{"Authorization", "Bearer " + std::string(4000, 't')}, {"Range", "bytes=0-1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "pong");
    std::string ranges = "bytes=0-0";
    while (ranges.size() < 8000) {
        ranges += ",0-0";
    }
    r = request(sock, "GET", "/api/x/ping", {{"range", ranges}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

TEST_F(RestServer, IdleConnectionsGiveWayToWaitingOnes) {
    kor::rest::Limits limits;
    limits.workers = 1;
    limits.keepAliveTimeout = 1h;
    limits.idleGrace = 100ms;
    start({{"GET", "/ping", "noauth",
            [](const Request&) -> std::optional<Response> {
                return Response{"text/plain", 200, "pong"};
            }}},
          limits);
    // A keep-alive client that stays connected after its answer.
    const int idle = kor::rest::testing::connectUnix(sock);
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(kor::rest::testing::sendAll(idle, "GET /api/x/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[512];
    ASSERT_GT(::recv(idle, buf, sizeof(buf), 0), 0);

    auto r = request(sock, "GET", "/api/x/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "pong");
    EXPECT_TRUE(kor::rest::testing::closedByPeer(idle));
    ::close(idle);
}

TEST_F(RestServer, ShutdownEndsIdleAndUnfinishedConnections) {
    kor::rest::Limits limits;
    limits.readTimeout = 1h;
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
    ASSERT_TRUE(kor::rest::testing::sendAll(partial, "GET /api/x/ping HTTP/1.1\r\n"));
    auto r = request(sock, "GET", "/api/x/ping");
    ASSERT_TRUE(r);

    server->Shutdown();
    EXPECT_TRUE(kor::rest::testing::closedByPeer(idle));
    EXPECT_TRUE(kor::rest::testing::closedByPeer(partial));
    EXPECT_LT(kor::rest::testing::connectUnix(sock), 0);
    ::close(idle);
    ::close(partial);
}

}  // namespace
