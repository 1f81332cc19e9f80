/*
 * Checks end to end that a gdr::GDRs message published by one MQTT client reaches a second client
 * through a local Mosquitto broker, as bytes that decode back to an equal message. The
 * subscriber's callback runs outside the test body, so the received bytes are handed over under a
 * mutex and a condition variable.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "kor/gdr/gdr.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"

namespace kor::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(MqttGdr, PublishedBusMessageArrivesAsItsEncoding) {
    testsupport::MosquittoBroker broker;
    auto pub = NewClient(broker.host(), broker.port(), "pub");
    auto sub = NewClient(broker.host(), broker.port(), "sub");
    ASSERT_TRUE(pub && sub);

    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> got;
    // The single-level wildcard "+" lets this filter match the published topic's "abl" level.
    auto s = sub->Subscribe("gdr/local/values/+/evse",
                            [&](std::string_view, std::span<const uint8_t> payload) {
                                std::lock_guard lock(mu);
                                got.assign(payload.begin(), payload.end());
                                cv.notify_all();
                            });
    ASSERT_TRUE(s.ok()) << s.error().message();

    gdr::GDRs msg;
    msg.config_uuid = "c0ffee";
    auto rec = std::make_unique<gdr::GDR>();
    rec->id = "evse-1";
    rec->status = gdr::Status::STATUS_OK;
    rec->values[0x0100'1F07'00FF] = 16000;  // 1-0:31.7.0*255, L1 current in mA
    msg.gdrs["evse-1"] = std::move(rec);
    ASSERT_FALSE(pub->Publish("gdr/local/values/abl/evse", 0, false, msg));

    std::unique_lock lock(mu);
    // The wait lasts at most ten seconds. The predicate also covers a callback that ran before the
    // wait began.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !got.empty(); }));
    gdr::GDRs decoded;
    // Decode returns an error value, which is false on success, so ASSERT_FALSE checks that the
    // payload decoded.
    ASSERT_FALSE(decoded.Decode(got));
    EXPECT_EQ(decoded, msg);
}

}  // namespace
}  // namespace kor::mqtt
