// The energy routes over the UNIX socket, with the web-login stand-in
// checking the tokens.

#include "kor/datalogger/energy_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "http_client.hpp"
#include "kor/datalogger/database.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace {

namespace agg = kor::datalogger::aggregator;
namespace database = kor::datalogger::database;
using kor::rest::testing::request;
using kor::testsupport::TempDir;

// A function-local static, so the directory is made on first use and stays for the whole test
// program.
TempDir& root() {
    static TempDir dir("kor-dl-rest");
    return dir;
}
// Runs during static initialization, before any test body, so every database the tests open lives
// under the temporary root; the 1 overwrites an inherited KOR_DEVICE_ROOT.
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

// Three bearer tokens: one with only the user role, one with only admin, one with both; the routes
// demand user, so the admin-only token gets 401.
constexpr const char* kTokens = R"({"tok-user": {"user": "anna", "roles": ["user"]},)"
                                R"( "tok-admin": {"user": "ben", "roles": ["admin"]},)"
                                R"( "tok-both": {"user": "cleo", "roles": ["admin", "user"]}})";

TEST(EnergyRoutes, ServedPerSourceForTheUserRole) {
    ASSERT_TRUE(kRootSet);
    if (!kor::testsupport::canRunBuiltProgram("standins/platform/kor-platform-standin")) {
        GTEST_SKIP() << "built programs cannot be started here";
    }
    kor::testsupport::PrivateBus bus;
    kor::testsupport::PlatformStandin standin(
        kor::testsupport::PlatformStandin::Options{kTokens, {}});
    kor::testsupport::MosquittoBroker broker;
    auto client = kor::mqtt::NewClient(broker.host(), broker.port(), "datalogger");
    ASSERT_TRUE(client);

    // Every source gets its own database and handler, and CurHandler is set before EnergyRoutes
    // runs because the routes copy that pointer; handlers owns them.
    auto sources = agg::SourceTable();
    std::vector<std::unique_ptr<agg::Handler>> handlers;
    for (auto& desc : sources) {
        auto db = database::NewDBHandler(desc.Source, desc.DBVersion);
        ASSERT_TRUE(db) << db.error().message();
        handlers.push_back(agg::NewHandler(*client, std::move(*db), desc.Source, false));
        desc.CurHandler = handlers.back().get();
    }
    {
        // One min15 row at time 900 for the smart meter, written in its own block so this database
        // handle is gone before the server starts.
        auto db = database::NewDBHandler("smart-meter", 1).value();
        agg::Energy e;
        e.EnergyMap["meter"].DataMap[0x0100010800FF] = 42;
        const auto sets = agg::encodeSetToBytes(e, {});
        // Write returns an error, which is empty on success.
        ASSERT_FALSE(db->Write("min15", 900, "u", sets.energy, sets.live));
    }

    const auto routes = kor::datalogger::restapi::EnergyRoutes(sources);
    // One route per source, in the order of SourceTable.
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes[0].Pattern, "/energy/smart-meter/{interval}/{start}/{end}");
    EXPECT_EQ(routes[2].Pattern, "/energy/groups/{interval}/{start}/{end}");

    TempDir dir("kor-dl-sock");
    const std::string sock = (dir / "api.sock").string();
    {
        // Decoded matching: the %2B2 case below needs the escaped interval decoded before it is
        // parsed.
        kor::rest::Server server(kor::datalogger::restapi::kBaseURL,
                                 kor::rest::PathMatching::Decoded);
        for (const auto& r : routes) server.AddAuthRoute(r.Method, r.Pattern, r.Role, r.Handler);
        auto listener = kor::rest::Listen("unix", sock, "");
        ASSERT_TRUE(listener);
        server.Start(std::move(listener.value()));

        struct Case {
            std::string path;
            std::optional<std::string> token;
            int status;
            std::string body;
        };
        // The row written above, since 900 lies in 0 to 1000; the hex key 0x0100010800FF comes
        // back as the decimal 1099528929535.
        const std::string row = R"([{"timestamp":900,"energy":{"meter":{"1099528929535":42}}}])";
        // A source with no row gives an empty array; interval 4 and a non-numeric end give 400; an
        // unknown source has no route, so 404.
        const Case cases[] = {
            {"/energy/smart-meter/2/0/1000", "tok-user", 200, row},
            {"/energy/smart-meter/%2B2/0/1000", "tok-both", 200, row},
            {"/energy/sensors/2/0/1000", "tok-user", 200, "[]"},
            {"/energy/smart-meter/2/0/1000", "tok-admin", 401, ""},
            {"/energy/smart-meter/2/0/1000", std::nullopt, 401, ""},
            {"/energy/smart-meter/2/0/1000", "tok-unknown", 401, ""},
            {"/energy/smart-meter/4/0/1000", "tok-user", 400, "\"Invalid request format\""},
            {"/energy/smart-meter/2/0/10a", "tok-user", 400, "\"Invalid request format\""},
            {"/energy/other/2/0/1000", "tok-user", 404, ""},
        };
        // Error-level logging, plus each request's stderr captured and dropped, keeps the rejected
        // requests from filling the output.
        kor::log::InitLogger("error", true);
        for (const auto& c : cases) {
            std::map<std::string, std::string> headers;
            if (c.token) headers["Authorization"] = "Bearer " + *c.token;
            ::testing::internal::CaptureStderr();
            auto r = request(sock, "GET", std::string("/api/datalogger") + c.path, headers);
            ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(r) << c.path;
            EXPECT_EQ(r->status, c.status) << c.path << " " << c.token.value_or("-");
            if (c.status != 404) {
                EXPECT_EQ(r->body, c.body) << c.path;
            }
            if (c.status == 200) {
                EXPECT_EQ(r->header("content-type"), "application/json");
            }
        }
        // Requests finish before the handlers go away.
        server.Shutdown();
    }
    // Only after the server's block has closed: until then the routes still hold raw handler
    // pointers.
    handlers.clear();
    // Closed last, once no handler built on it remains.
    client->Close();
}

}  // namespace
