// Proves the harness: a broker and a private bus start, carry one message and
// one name, and leave no process behind.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/private_bus.hpp"

using namespace kor::testsupport;

namespace {

// Shared by the test thread and mosquitto's network thread, guarded by m; cv signals the
// subscription acknowledgement and the message's arrival.
struct Received {
    std::mutex m;
    std::condition_variable cv;
    bool subscribed = false;
    std::string payload;
};

void roundTripOneMessage(const MosquittoBroker& broker) {
    mosquitto_lib_init();
    Received rx;
    // Clean session, with rx handed to both callbacks as their user data.
    mosquitto* m = mosquitto_new("harness-smoke", true, &rx);
    ASSERT_NE(m, nullptr);
    // Captureless lambdas convert to the plain function pointers the C library takes.
    mosquitto_subscribe_callback_set(m, [](mosquitto*, void* ud, int, int, const int*) {
        auto* r = static_cast<Received*>(ud);
        std::lock_guard l(r->m);
        r->subscribed = true;
        r->cv.notify_all();
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void* ud, const mosquitto_message* msg) {
        auto* r = static_cast<Received*>(ud);
        std::lock_guard l(r->m);
        r->payload.assign(static_cast<const char*>(msg->payload),
                          static_cast<size_t>(msg->payloadlen));
        r->cv.notify_all();
    });
    ASSERT_EQ(mosquitto_connect(m, broker.host().c_str(), broker.port(), 10), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_loop_start(m), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_subscribe(m, nullptr, "smoke/#", 2), MOSQ_ERR_SUCCESS);
    {
        std::unique_lock l(rx.m);
        // Publishing only after the acknowledgement ensures the broker already routes smoke/# to
        // this client, so the message can't be missed.
        ASSERT_TRUE(rx.cv.wait_for(l, std::chrono::seconds(10), [&] { return rx.subscribed; }));
    }
    // Five-byte payload at QoS 1, not retained.
    ASSERT_EQ(mosquitto_publish(m, nullptr, "smoke/a", 5, "hello", 1, false), MOSQ_ERR_SUCCESS);
    {
        std::unique_lock l(rx.m);
        ASSERT_TRUE(
            rx.cv.wait_for(l, std::chrono::seconds(10), [&] { return !rx.payload.empty(); }));
        EXPECT_EQ(rx.payload, "hello");
    }
    mosquitto_disconnect(m);
    // true forces the network thread to stop even though it isn't waiting to.
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
}

void ownAndReleaseName() {
    // Set by PrivateBus when it exports its address, so sd_bus_open_system reaches the private
    // bus.
    const char* addr = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_NE(addr, nullptr);
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_system(&bus), 0);
    EXPECT_GE(sd_bus_request_name(bus, "com.example.smoke1", 0), 0);

    sd_bus* other = nullptr;
    ASSERT_GE(sd_bus_open_system(&other), 0);
    // The name is ours: a second connection cannot take it.
    EXPECT_EQ(sd_bus_request_name(other, "com.example.smoke1", 0), -EEXIST);
    EXPECT_GE(sd_bus_release_name(bus, "com.example.smoke1"), 0);
    // Once released, the other connection can take the name.
    EXPECT_GE(sd_bus_request_name(other, "com.example.smoke1", 0), 0);
    sd_bus_flush_close_unref(other);
    sd_bus_flush_close_unref(bus);
}

}  // namespace

TEST(Harness, BrokerAndBusCarryTrafficAndLeaveNothingBehind) {
    pid_t brokerPid = -1;
    pid_t busPid = -1;
    {
        MosquittoBroker broker;
        PrivateBus bus;
        brokerPid = broker.pid();
        busPid = bus.pid();
        ASSERT_TRUE(processExists(brokerPid));
        ASSERT_TRUE(processExists(busPid));
        roundTripOneMessage(broker);
        ownAndReleaseName();
    }
    EXPECT_FALSE(processExists(brokerPid));
    EXPECT_FALSE(processExists(busPid));
    // Holds only if the variable was unset before the test, since the destructor restores an
    // earlier value.
    EXPECT_EQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
}

TEST(Harness, BrokerRestartsOnItsPort) {
    MosquittoBroker broker;
    const auto port = broker.port();
    broker.stop();
    EXPECT_FALSE(broker.running());
    broker.start();
    // The broker comes back on the port it had before stop.
    EXPECT_EQ(broker.port(), port);
    roundTripOneMessage(broker);
}
