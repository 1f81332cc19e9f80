// The smart-meter voltage listener on a real broker.
#include "kor/evseabl/evse/smartmeter.hpp"

#include <gtest/gtest.h>

#include "kor/gdr/gdr.hpp"
#include "kor/gdr/smartmeter.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/network.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/wait.hpp"

using namespace kor::evseabl::evse;
namespace sm = kor::gdr::smartmeter;
using kor::testsupport::StderrCapture;
using kor::testsupport::waitFor;
using Voltages = std::array<std::uint64_t, 3>;

namespace {

// One record stored under key with id key, so the listener finds it only when key is the
// smart-meter entry key.
kor::gdr::GDRs message(const std::string& key, const kor::gdr::ValuesMap& values) {
    kor::gdr::GDRs m;
    auto rec = std::make_unique<kor::gdr::GDR>();
    rec->id = key;
    rec->values = values;
    m.gdrs[key] = std::move(rec);
    return m;
}

class SmartMeterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kor::log::InitLogger("error", true); }
    // Each test gets a fresh listener on its own broker; the publisher is a separate client, so
    // messages travel through the broker.
    void SetUp() override {
        NewSmartMeterInstance(broker.host(), broker.port());
        publisher = kor::mqtt::NewClient(broker.host(), broker.port(), "smart-meter-service");
        ASSERT_TRUE(publisher);
        ASSERT_TRUE(SmartMeterInstance());
    }
    void TearDown() override {
        DeleteSmartMeterInstance();
        publisher->Close();
    }
    void publish(const std::vector<std::uint8_t>& payload) {
        ASSERT_TRUE(
            publisher->PublishRaw(std::string(sm::ValuesTopic), 1, false, payload).isNone());
    }
    static Voltages voltages() { return SmartMeterInstance()->getVoltages(); }

    kor::testsupport::MosquittoBroker broker;
    std::unique_ptr<kor::mqtt::Client> publisher;
};

TEST_F(SmartMeterTest, KeepsTheLatestVoltagesOfTheSmartMeterRecord) {
    // Zero before any message; the current value in the record below is not stored.
    EXPECT_EQ(voltages(), (Voltages{0, 0, 0}));
    publish(message("smart-meter", {{sm::VoltageL1, 230100},
                                    {sm::VoltageL2, 229800},
                                    {sm::VoltageL3, 231000},
                                    {sm::CurrentL1, 5000}})
                .Encode());
    ASSERT_TRUE(waitFor([] { return voltages() == Voltages{230100, 229800, 231000}; }));

    // A missing phase reads 0; the others are taken together.
    publish(message("smart-meter", {{sm::VoltageL1, 230500}, {sm::VoltageL2, 230400}}).Encode());
    ASSERT_TRUE(waitFor([] { return voltages() == Voltages{230500, 230400, 0}; }));
}

TEST_F(SmartMeterTest, OtherRecordsAndUndecodablePayloadsAreLoggedAndIgnored) {
    publish(message("smart-meter", {{sm::VoltageL1, 1}, {sm::VoltageL2, 2}, {sm::VoltageL3, 3}})
                .Encode());
    ASSERT_TRUE(waitFor([] { return voltages() == Voltages{1, 2, 3}; }));

    StderrCapture log;
    publish(message("sensors", {{sm::VoltageL1, 230000}}).Encode());
    ASSERT_TRUE(log.waitPrefix("smart-meter gdrs not found"));
    publish({0xFF, 0xFF, 0xFF});
    // Waits for a second line in the capture, the decode error of the three 0xFF bytes, after the
    // missing-record line.
    ASSERT_TRUE(waitFor([&] { return log.text().find('\n') != log.text().rfind('\n'); }));
    // Neither message changed the stored voltages.
    EXPECT_EQ(voltages(), (Voltages{1, 2, 3}));

    // Out-of-range values are stored as received; the power estimate copes.
    publish(message("smart-meter", {{sm::VoltageL1, ~0ULL}}).Encode());
    ASSERT_TRUE(waitFor([] { return voltages() == Voltages{~0ULL, 0, 0}; }));
}

// A free port and a 300 ms connect time-out make the connection fail quickly; the meter still
// exists with zero voltages, and Delete makes SmartMeterInstance return null.
TEST(SmartMeterInstanceTest, UnreachableBrokerLeavesVoltagesAtZeroAndDeleteForgetsIt) {
    kor::log::InitLogger("error", true);
    StderrCapture log;
    kor::mqtt::Options fast;
    fast.connectTimeout = std::chrono::milliseconds(300);
    NewSmartMeterInstance("127.0.0.1", kor::testsupport::freeTcpPort(), fast);
    ASSERT_TRUE(SmartMeterInstance());
    EXPECT_EQ(SmartMeterInstance()->getVoltages(), (Voltages{0, 0, 0}));
    EXPECT_NE(log.text().find("Unable to connect to MQTT broker"), std::string::npos);
    DeleteSmartMeterInstance();
    EXPECT_FALSE(SmartMeterInstance());
}

}  // namespace
