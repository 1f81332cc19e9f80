/*
 * Tests the Severity JSON mapping, and what the health-check client sends and returns when it
 * talks to a PlatformStandin on a private system bus. The bus lives for the whole suite, while
 * each test gets a fresh PlatformStandin and client. The standin records each call it receives as
 * one JSON line with "method" and "args"; the tests parse those lines to check the arguments, and
 * can tell the standin to misbehave per method.
 */
#include "kor/notification/notification.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::notification {
namespace {

using nlohmann::json;
using testsupport::PlatformStandin;

TEST(Severity, JsonForm) {
    const std::pair<Severity, const char*> encode[] = {
        {Severity::Info, R"("info")"},
        {Severity::Warning, R"("warning")"},
        {Severity::Error, R"("error")"},
        {static_cast<Severity>(7), R"("")"},
    };
    for (const auto& [s, text] : encode) {
        EXPECT_EQ(json(s).dump(), text);
        EXPECT_EQ(nlohmann::ordered_json(s).dump(), text);
    }
    const std::pair<const char*, Severity> decode[] = {
        {R"("error")", Severity::Error}, {R"("warning")", Severity::Warning},
        {R"("info")", Severity::Info},   {R"("critical")", Severity::Info},
        {R"("")", Severity::Info},       {R"("Error")", Severity::Info},
    };
    for (const auto& [text, s] : decode) {
        EXPECT_EQ(json::parse(text).get<Severity>(), s) << text;
    }
    // A JSON number is rejected even when it equals Error's enumerator value.
    EXPECT_THROW((void)json::parse("2").get<Severity>(), json::type_error);
}

// The process's shared connection reaches the first bus it sees: one bus for
// every test of this binary.
class HealthCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bus = new testsupport::PrivateBus(); }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
    }

    void SetUp() override {
        // The standin is started before the client, although NewClient itself needs only the bus.
        standin = std::make_unique<PlatformStandin>();
        auto c = NewClient("e-mobility");
        ASSERT_TRUE(c) << c.error().message();
        client = std::move(*c);
    }

    static inline testsupport::PrivateBus* bus = nullptr;
    std::unique_ptr<PlatformStandin> standin;
    std::unique_ptr<Client> client;
};

TEST_F(HealthCheck, SendPassesSeverityByteAndCurrentTime) {
    // These seconds bracket the Send call. The sent timestamp must fall between them, which allows
    // for the call crossing a second boundary.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_FALSE(
        client->Send(Severity::Warning, "e-mobility.notification.writeconfigfailed", "disk full"));
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    ASSERT_FALSE(client->SendServiceLog("one", "two"));

    auto lines = standin->records();
    ASSERT_EQ(lines.size(), 2U);
    auto send = json::parse(lines[0]);
    EXPECT_EQ(send["method"], "Send");
    const auto& args = send["args"];
    ASSERT_EQ(args.size(), 5U);
    EXPECT_EQ(args[0], "e-mobility");
    // Warning's enumerator value, sent as a byte.
    EXPECT_EQ(args[1], 1);
    EXPECT_EQ(args[2], "e-mobility.notification.writeconfigfailed");
    EXPECT_EQ(args[3], "disk full");
    EXPECT_GE(args[4].get<std::int64_t>(), before);
    EXPECT_LE(args[4].get<std::int64_t>(), after);
    EXPECT_EQ(json::parse(lines[1])["args"], json::array({"one", "two"}));

    // Texts that are not UTF-8 still arrive, with the bad bytes replaced.
    ASSERT_FALSE(client->Send(Severity::Error, "k", "open /data/f\xfc.db: failed"));
    // The lone byte 0xFC is not a UTF-8 lead byte, so it becomes exactly one U+FFFD.
    EXPECT_EQ(json::parse(standin->records().at(2))["args"][3], "open /data/f\uFFFD.db: failed");

    auto perf = client->GetPerformance();
    ASSERT_TRUE(perf) << perf.error().message();
    // The order shows that the reply tuple is copied into the array position by position.
    EXPECT_EQ(*perf, (std::array<std::uint64_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(HealthCheck, FailuresOfTheServiceAreReturned) {
    // A reply that carries a value counts as an error although the service
    // took the notification.
    standin.reset();
    standin = std::make_unique<PlatformStandin>(PlatformStandin::Options{
        "{}", {"--behave", "Send=wrong-shape", "--behave", "GetPerformance=wrong-shape"}});
    // A set Error converts to true. Send fails here, yet the single record shows that the call
    // reached the service.
    EXPECT_TRUE(client->Send(Severity::Error, "k", "d"));
    EXPECT_EQ(standin->records().size(), 1U);
    EXPECT_FALSE(client->GetPerformance());

    standin->setBehaviour("Send", "fail", "store full");
    auto err = client->Send(Severity::Error, "k", "d");
    ASSERT_TRUE(err);
    // The service's own error text reaches the caller unchanged.
    EXPECT_EQ(err.message(), "store full");

    // Without the service every call fails; creating the client did not.
    standin.reset();
    EXPECT_TRUE(client->Send(Severity::Error, "k", "d"));
    EXPECT_TRUE(client->SendServiceLog("a", "b"));
}

TEST_F(HealthCheck, OutlivesARestartOfTheBus) {
    ASSERT_FALSE(client->Send(Severity::Error, "k", "before"));
    standin.reset();
    delete bus;
    // Replacing the static pointer lets TearDownTestSuite delete the new bus.
    bus = new testsupport::PrivateBus();
    standin = std::make_unique<PlatformStandin>();
    // The first call may still meet the old connection; the next ones reach
    // the new bus.
    ASSERT_TRUE(testsupport::waitFor([&] { return !client->Send(Severity::Error, "k", "after"); }));
    // The last record belongs to the successful retry, which carries "after".
    EXPECT_EQ(json::parse(standin->records().back())["args"][3], "after");
}

}  // namespace
}  // namespace kor::notification
