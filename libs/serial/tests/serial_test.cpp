/*
 * Tests the JSON form of BindState and the device-settings client against a PlatformStandin
 * process on one private bus, which records every call it receives as a line of JSON. Each test
 * gets a new PlatformStandin with APP2 bound to another application, so that interface is
 * unavailable to the client's application. The tests check the arguments of each call, how errors,
 * time-outs and replies of another shape come back, that calls are not retried, and that a client
 * outlives the service and fails to be created without a bus.
 */
#include "kor/serial/serial.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "kor/config/json.hpp"
#include "kor/dbus/connection.hpp"
#include "kor/testsupport/death_test.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"

namespace kor::serial {
namespace {

using nlohmann::json;
using testsupport::PlatformStandin;

TEST(BindState, JsonForm) {
    using Map = std::map<std::string, BindState>;
    // Each value in the map is encoded through EncodeJSON, and the names come out in the map's key
    // order.
    EXPECT_EQ(*config::Marshal(Map{{"APP1", BindState::Bound},
                                   {"APP2", BindState::Unbound},
                                   {"APP3", BindState::Unavailable}}),
              R"({"APP1":"bound","APP2":"unbound","APP3":"unavailable"})");
    // A state the service should not report makes the whole answer fail.
    auto bad = config::Marshal(Map{{"APP1", BindState::Bound}, {"APP2", BindState{3}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid bind state");

    BindState s = BindState::Unbound;
    ASSERT_FALSE(config::Unmarshal(R"("bound")", s));
    EXPECT_EQ(s, BindState::Bound);
    ASSERT_FALSE(config::Unmarshal(R"("unavailable")", s));
    EXPECT_EQ(s, BindState::Unavailable);
    // Decoding is case-sensitive and does not trim, null is rejected, and a failed decode leaves
    // the old state in place.
    for (const char* text : {R"("Bound")", R"("")", R"("unbound ")", "null"}) {
        s = BindState::Bound;
        Error err = config::Unmarshal(text, s);
        ASSERT_TRUE(err) << text;
        EXPECT_EQ(err.message(), "invalid bind state") << text;
        EXPECT_EQ(s, BindState::Bound) << text;
    }
    // Not a string: the decoder's own error.
    for (const char* text : {"1", "true", "[]"}) {
        Error err = config::Unmarshal(text, s);
        ASSERT_TRUE(err) << text;
        EXPECT_NE(err.message(), "invalid bind state") << text;
    }
}

// One private bus for the binary: the process's shared connection keeps the
// first bus it reached.
class DeviceSettings : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bus = new testsupport::PrivateBus(); }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
    }

    void SetUp() override {
        // Empty settings, and APP2 bound by "other-app", which makes APP2 unavailable to
        // "evse-abl".
        standin = std::make_unique<PlatformStandin>(
            PlatformStandin::Options{"{}", {"--bind", "APP2=other-app"}});
        auto c = NewClient("evse-abl");
        ASSERT_TRUE(c) << c.error().message();
        client = std::move(*c);
    }

    // The calls the service received: method and arguments.
    std::vector<std::pair<std::string, json>> calls() const {
        std::vector<std::pair<std::string, json>> out;
        for (const auto& line : standin->records()) {
            // Only records of the device_settings1 service are kept, as method name and argument
            // array.
            auto j = json::parse(line);
            if (j["service"] == "device_settings1") out.emplace_back(j["method"], j["args"]);
        }
        return out;
    }

    static inline testsupport::PrivateBus* bus = nullptr;
    std::unique_ptr<PlatformStandin> standin;
    std::unique_ptr<Client> client;
};

TEST_F(DeviceSettings, CallsCarryTheApplicationAndTheirArguments) {
    auto list = client->ListInterfaces();
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(*list, (std::map<std::string, BindState>{{"APP1", BindState::Unbound},
                                                       {"APP2", BindState::Unavailable}}));

    // The driver's binding: null settings, flag false.
    ASSERT_FALSE(client->BindInterface("APP1", nullptr, false));
    EXPECT_EQ(client->ListInterfaces()->at("APP1"), BindState::Bound);
    ASSERT_FALSE(client->SetOperState("APP1", 5));
    // Settings bound as null come back as the text "null".
    EXPECT_EQ(client->GetInterfaceRaw("APP1").value(), "null");

    // Settings of any shape travel as JSON text and come back decoded.
    const auto settings = config::Json::parse(R"({"baud":38400,"parity":"E"})");
    ASSERT_FALSE(client->BindInterface("APP1", settings, true));
    config::Json got;
    ASSERT_FALSE(client->GetInterface("APP1", got));
    EXPECT_EQ(got, settings);

    ASSERT_FALSE(client->Reset("APP1"));
    ASSERT_FALSE(client->UnbindInterface("APP1"));
    EXPECT_EQ(client->ListInterfaces()->at("APP1"), BindState::Unbound);

    const std::vector<std::pair<std::string, json>> expected = {
        {"ListInterfaces", {"evse-abl"}},
        {"BindInterface", {"evse-abl", "APP1", "null", false}},
        {"ListInterfaces", {"evse-abl"}},
        {"SetOperState", {"evse-abl", "APP1", 5}},
        {"GetInterface", {"evse-abl", "APP1"}},
        {"BindInterface", {"evse-abl", "APP1", R"({"baud":38400,"parity":"E"})", true}},
        {"GetInterface", {"evse-abl", "APP1"}},
        {"Reset", {"evse-abl", "APP1"}},
        {"UnbindInterface", {"evse-abl", "APP1"}},
        {"ListInterfaces", {"evse-abl"}},
    };
    // Every call carries "evse-abl" first, in the order the client made them, with no extra or
    // repeated calls.
    EXPECT_EQ(calls(), expected);
}

TEST_F(DeviceSettings, ErrorsOfTheServiceAreReturnedOnceAndNotRetried) {
    // An error reply of the service.
    EXPECT_EQ(client->BindInterface("APP2", nullptr, false).message(),
              "interface APP2 is not available");
    standin->setBehaviour("SetOperState", "fail", "light broken");
    EXPECT_EQ(client->SetOperState("APP1", 4).message(), "light broken");
    // Settings that have no JSON form: no call at all.
    EXPECT_TRUE(client->BindInterface("APP1", config::Json(std::nan("")), false));
    EXPECT_EQ(calls().size(), 2U);

    // A service that does not answer: the call ends with the D-Bus bound.
    dbus::SetDefaultCallTimeout(std::chrono::milliseconds(300));
    standin->setBehaviour("SetOperState", "stall");
    Error stalled = client->SetOperState("APP1", 2);
    dbus::SetDefaultCallTimeout(std::chrono::milliseconds(0));
    // The PlatformStandin is released before any assertion can return from the test.
    standin->release();
    ASSERT_TRUE(stalled);
    EXPECT_NE(stalled.message().find("timed out"), std::string::npos) << stalled.message();
    // The stalled call reached the service once, so it was not retried after the time-out.
    EXPECT_EQ(calls().size(), 3U);
}

TEST_F(DeviceSettings, RepliesOfAnotherShapeFail) {
    // The old PlatformStandin is removed before a new one with wrong-shaped replies starts; the
    // client made in SetUp is kept.
    standin.reset();
    standin = std::make_unique<PlatformStandin>(PlatformStandin::Options{
        "{}", {"--behave", "ListInterfaces=wrong-shape", "--behave", "GetInterface=wrong-shape"}});
    auto list = client->ListInterfaces();
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message().find("signature"), std::string::npos)
        << list.error().message();
    EXPECT_FALSE(client->GetInterfaceRaw("APP1"));
}

TEST_F(DeviceSettings, WithoutTheServiceEveryCallFailsOnce) {
    standin.reset();
    auto c = NewClient("evse-abl");  // creating a client calls nothing
    ASSERT_TRUE(c) << c.error().message();
    Error err = (*c)->SetOperState("APP1", 2);
    ASSERT_TRUE(err);
    // The failure names the service it could not reach.
    EXPECT_NE(err.message().find(kDeviceSettingsName), std::string::npos) << err.message();
    EXPECT_TRUE((*c)->BindInterface("APP1", nullptr, false));
    EXPECT_TRUE((*c)->UnbindInterface("APP1"));
    EXPECT_FALSE((*c)->ListInterfaces());

    // Back on the bus: the same client works again.
    standin = std::make_unique<PlatformStandin>();
    EXPECT_FALSE((*c)->SetOperState("APP1", 2));
    // Only the new PlatformStandin's records are read, so the one call counted is the SetOperState
    // made after it started.
    EXPECT_EQ(calls().size(), 1U);
}

TEST(DeviceSettingsBus, NoBusNoClient) {
    // The child points the system bus at a path that does not exist and exits with 0 only when
    // NewClient fails, printing the error that must match.
    testsupport::useFreshDeathTestProcess();
    // In a fresh process, so that no connection exists yet.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kor-bus", 1);
            auto c = NewClient("evse-abl");
            std::fprintf(stderr, "%s\n", c ? "client" : c.error().message().c_str());
            std::exit(c ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "cannot connect to the system bus");
}

}  // namespace
}  // namespace kor::serial
