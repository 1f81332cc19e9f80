#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_client.hpp"
#include "kor/log/log.hpp"
#include "kor/rest/rest.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

using kor::rest::Request;
using kor::rest::Response;
using kor::rest::testing::request;
using kor::testsupport::PlatformStandin;
using kor::testsupport::PrivateBus;

namespace {

// tok-user carries only the role user, and tok-admin only the role admin.
constexpr const char* kTokens = R"({"tok-user": {"user": "anna", "roles": ["user"]},)"
                                R"( "tok-admin": {"user": "ben", "roles": ["admin"]}})";

// Every route shares this handler, so the status alone shows whether the auth check passed.
std::optional<Response> ok(const Request&) { return Response{"text/plain", 200, "ok"}; }

// The routes cover no auth, single role names, a Role listing two names that accepts either, and
// an empty Role, which the cases show refuses even tok-admin.
std::vector<kor::rest::Route> routes() {
    return {
        {"GET", "/open", "noauth", ok},
        {"GET", "/user", "user", ok},
        {"GET", "/admin", "admin", ok},
        {"GET", "/either", kor::auth::Role({"admin", "user"}), ok},
        {"GET", "/nobody", kor::auth::Role(), ok},
    };
}

class AuthRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kor::testsupport::canRunBuiltProgram("standins/platform/kor-platform-standin")) {
            GTEST_SKIP() << "built programs cannot be started here";
        }
    }

    // Each test gets its own directory, so its socket path never collides with another test's.
    kor::testsupport::TempDir dir{"kor-rest-auth"};
    std::string sock = (dir / "api.sock").string();
};

TEST_F(AuthRoutes, BearerTokenAndRoleDecide) {
    PrivateBus bus;
    PlatformStandin standin(PlatformStandin::Options{kTokens, {}});
    auto server = kor::rest::NewServer("/api/x", {sock, "unix", ""}, routes());
    ASSERT_TRUE(server);
    server->Start();

    struct Case {
        const char* path;
        std::optional<std::string> authorization;
        int status;
        int webLoginCalls;
    };
    // A lowercase scheme, a double space, an extra word, Basic, or a non-ASCII byte gives 401 with
    // no call. An unknown but well-formed token costs one call before its 401.
    const Case cases[] = {
        {"/open", std::nullopt, 200, 0},
        {"/user", std::nullopt, 401, 0},
        {"/user", "", 401, 0},
        {"/user", "Bearer", 401, 0},
        {"/user", "bearer tok-user", 401, 0},
        {"/user", "Bearer  tok-user", 401, 0},
        {"/user", "Bearer tok-user x", 401, 0},
        {"/user", "Basic tok-user", 401, 0},
        {"/user", "Bearer unknown", 401, 1},
        {"/user", "Bearer tok\xff", 401, 0},
        {"/user", "Bearer ", 401, 0},  // trailing white space is not part of a header
        {"/user", "Bearer tok-user", 200, 1},
        {"/admin", "Bearer tok-user", 401, 1},
        {"/either", "Bearer tok-user", 200, 1},
        {"/admin", "Bearer tok-admin", 200, 1},
        {"/user", "Bearer tok-admin", 401, 1},
        {"/either", "Bearer tok-admin", 200, 1},
        {"/nobody", "Bearer tok-admin", 401, 1},
    };

    // Refusals are not logged, and neither is the token.
    kor::log::InitLogger("debug", true);
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        // Counting records before each request makes the difference below belong to that request
        // alone.
        const auto before = standin.records().size();
        std::map<std::string, std::string> headers;
        if (c.authorization) {
            headers["Authorization"] = *c.authorization;
        }
        auto r = request(sock, "GET", std::string("/api/x") + c.path, headers);
        ASSERT_TRUE(r);
        const auto what = std::string(c.path) + " " + c.authorization.value_or("(none)");
        EXPECT_EQ(r->status, c.status) << what;
        // A refusal carries neither a body nor a content type.
        if (c.status == 401) {
            EXPECT_EQ(r->body, "") << what;
            EXPECT_EQ(r->header("content-type"), std::nullopt) << what;
        }
        EXPECT_EQ(standin.records().size() - before, static_cast<std::size_t>(c.webLoginCalls))
            << what;
    }
    // Even at debug level, stderr must contain no "401", no token prefix and no "Bearer".
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.find("401"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("tok-"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Bearer"), std::string::npos) << logged;

    // The reasons, as CheckAuth gives them to its caller.
    EXPECT_EQ(kor::rest::CheckAuth("user", "Bearer  tok-user").message(),
              "Invalid authorization token");
    // The message tells a malformed header apart from a token whose role does not match.
    EXPECT_EQ(kor::rest::CheckAuth("admin", "Bearer tok-user").message(),
              "Insufficient permissions");
    // When the token's role is in the list, the result converts to false, meaning no error.
    EXPECT_FALSE(kor::rest::CheckAuth({"admin", "user"}, "Bearer tok-user"));
}

TEST_F(AuthRoutes, AnAbsentOrMisbehavingWebLoginRefuses) {
    PrivateBus bus;
    auto server = kor::rest::NewServer("/api/x", {sock, "unix", ""}, routes());
    ASSERT_TRUE(server);
    server->Start();
    const std::map<std::string, std::string> headers{{"Authorization", "Bearer tok-user"}};

    auto r = request(sock, "GET", "/api/x/user", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);

    PlatformStandin standin(
        PlatformStandin::Options{kTokens, {"--behave", "ValidateAuthToken=wrong-shape"}});
    // A reply of the wrong shape is refused in the same way, with an empty body.
    r = request(sock, "GET", "/api/x/user", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "");
}

TEST_F(AuthRoutes, AStalledWebLoginHoldsOnlyTheRequestsThatWaitForIt) {
    PrivateBus bus;
    PlatformStandin standin(PlatformStandin::Options{kTokens, {}});
    auto server = kor::rest::NewServer("/api/x", {sock, "unix", ""}, routes());
    ASSERT_TRUE(server);
    server->Start();
    standin.setBehaviour("ValidateAuthToken", "stall");
    const auto before = standin.records().size();

    constexpr int kWaiting = 12;
    std::atomic<int> answered{0};
    std::vector<std::jthread> waiting;
    // Each thread sends one protected request, which is held while validation stalls.
    for (int i = 0; i < kWaiting; ++i) {
        waiting.emplace_back([&] {
            if (request(sock, "GET", "/api/x/user", {{"Authorization", "Bearer tok-user"}})) {
                ++answered;
            }
        });
    }
    // The stand-in serves four calls at once; the others wait in its queue.
    ASSERT_TRUE(kor::testsupport::waitFor([&] { return standin.records().size() >= before + 4; }));

    // An unprotected request is served while the others wait, and none of the waiting ones has
    // been answered yet.
    auto r = request(sock, "GET", "/api/x/open");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(answered, 0);

    // Released calls fail (401), queued ones then pass.
    standin.release();
    // Clearing the vector joins each jthread, so every waiting request has returned before the
    // count is checked.
    waiting.clear();
    EXPECT_EQ(answered, kWaiting);
}

// The data logger's entry points: protected by role name, matched on the
// decoded path.
TEST_F(AuthRoutes, DecodedRouterWithRoleNames) {
    PrivateBus bus;
    PlatformStandin standin(PlatformStandin::Options{kTokens, {}});
    // With Decoded matching, "smart%2Dmeter" matches the literal segment "smart-meter", and the
    // variable "a%20b" reaches the handler as "a b".
    kor::rest::Server server("/api/datalogger", kor::rest::PathMatching::Decoded);
    server.AddHandler("GET", "/energy/smart-meter/{interval}", "user",
                      [](const Request& r) -> std::optional<Response> {
                          return Response{"text/plain", 200, std::string(r.Var("interval"))};
                      });
    auto listener = kor::rest::Listen("unix", sock, "");
    ASSERT_TRUE(listener);
    server.Start(std::move(listener.value()));

    const std::map<std::string, std::string> user{{"Authorization", "Bearer tok-user"}};
    auto r = request(sock, "GET", "/api/datalogger/energy/smart%2Dmeter/a%20b", user);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "a b");
    // tok-admin lacks the role user, so this route refuses it.
    r = request(sock, "GET", "/api/datalogger/energy/smart-meter/1",
                {{"Authorization", "Bearer tok-admin"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
}

}  // namespace
