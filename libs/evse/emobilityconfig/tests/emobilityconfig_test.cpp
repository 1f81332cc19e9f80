#include "kor/evse/emobilityconfig/emobilityconfig.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::evse::emobilityconfig {
namespace {

using testsupport::StderrCapture;
using testsupport::waitFor;
using types::ChargeMode;
using types::OverloadProtection;

constexpr auto kBound = std::chrono::seconds(10);

// Keeps every value it is given, in order.
template <class T>
class Recorder final : public Receiver<T> {
public:
    void Deliver(const T& v) override {
        std::lock_guard lock(mutex_);
        values_.push_back(v);
        if (unregistered_) ++lateCalls_;
    }
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    bool waitCount(size_t n) const {
        return waitFor([&] { return values().size() >= n; });
    }
    void markUnregistered() {
        std::lock_guard lock(mutex_);
        unregistered_ = true;
    }
    int lateCalls() const {
        std::lock_guard lock(mutex_);
        return lateCalls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
    bool unregistered_ = false;
    int lateCalls_ = 0;
};

// A receiver that breaks the rule and keeps the fan-out thread until opened,
// to fill the input queue.
template <class T>
class Gate final : public Receiver<T> {
public:
    void Deliver(const T& v) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
        values_.push_back(v);
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return entered_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<T> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
    std::vector<T> values_;
};

// Take, bounded in real time.
template <class T>
std::optional<T> takeWithin(Mailbox<T>& m) {
    std::stop_source stop;
    std::jthread timer([&](std::stop_token t) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_for(lock, t, kBound, [] { return false; });
        if (!t.stop_requested()) stop.request_stop();
    });
    return m.Take(stop.get_token());
}

// Distinct, self-consistent settings numbered i.
OverloadProtection makeOp(int i) {
    const auto fuse = static_cast<uint64_t>(i) * 1000;
    return OverloadProtection{
        .GridType = static_cast<uint8_t>(i % 2 == 0 ? 3 : 1),
        .MainFuse = std::vector<uint64_t>(static_cast<size_t>(i % 5 + 1), fuse),
        .DeactivateFrontendCfg = i % 2 == 0};
}
ChargeMode makeChargeMode(int i) {
    return ChargeMode{.Mode = "hybrid", .MinPVPowerQuota = static_cast<uint8_t>(i)};
}

class SettingsListener : public ::testing::Test {
protected:
    static void SetUpTestSuite() { log::InitLogger("debug", true); }

    void SetUp() override {
        client = mqtt::NewClient(broker.host(), broker.port(), "kor-app-evse-abl");
        publisher = mqtt::NewClient(broker.host(), broker.port(), "e-mobility");
        ASSERT_NE(client, nullptr);
        ASSERT_NE(publisher, nullptr);
    }
    void TearDown() override {
        handler.reset();
        if (client) client->Close();
        if (publisher) publisher->Close();
    }

    void start() { handler = NewEmobilityConfigHandler(*client); }

    void publish(const std::string& topic, const std::string& text, bool retain = false) {
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        ASSERT_FALSE(publisher->PublishRaw(topic, 1, retain, bytes));
    }
    void publish(const OverloadProtection& v) { publish(kOverloadProtectionTopic, Marshal(v)); }
    void publish(const ChargeMode& v) { publish(kChargeModeTopic, Marshal(v)); }

    testsupport::MosquittoBroker broker;
    std::unique_ptr<mqtt::Client> client;
    std::unique_ptr<mqtt::Client> publisher;
    std::unique_ptr<Handler> handler;
};

TEST_F(SettingsListener, RetainedSettingsAreKeptAndNewOnesHandedToReceivers) {
    start();
    EXPECT_EQ(handler->GetChargeModeConfig(), ChargeMode{});
    EXPECT_EQ(handler->GetOverloadProtectionConfig(), OverloadProtection{});
    handler.reset();

    publish(kOverloadProtectionTopic,
            R"({"grid_type":1,"main_fuse":[16000,0,0],"deactivate_frontend_cfg":false})", true);
    publish(kChargeModeTopic, R"({"mode":"pv","minpvpowerquota":100})", true);
    start();
    const OverloadProtection retained{.GridType = 1, .MainFuse = {16000, 0, 0}};
    ASSERT_TRUE(waitFor([&] { return handler->GetOverloadProtectionConfig() == retained; }));
    ASSERT_TRUE(waitFor([&] {
        return handler->GetChargeModeConfig() == ChargeMode{.Mode = "pv", .MinPVPowerQuota = 100};
    }));

    // Every registered receiver gets the next value; one registered twice
    // gets it once. (The retained value may still be on its way to them.)
    auto op1 = std::make_shared<OverloadProtectionMailbox>();
    auto op2 = std::make_shared<Recorder<OverloadProtection>>();
    auto cm = std::make_shared<ChargeModeMailbox>();
    handler->RegisterOverloadProtection(op1);
    handler->RegisterOverloadProtection(op2);
    handler->RegisterOverloadProtection(op2);
    handler->RegisterChargeMode(cm);
    publish(makeOp(4));
    publish(makeChargeMode(7));
    std::optional<OverloadProtection> op;
    while ((op = takeWithin(*op1)) && *op == retained) {
    }
    EXPECT_EQ(op, makeOp(4));
    std::optional<ChargeMode> mode;
    while ((mode = takeWithin(*cm)) && mode->Mode == "pv") {
    }
    EXPECT_EQ(mode, makeChargeMode(7));
    ASSERT_TRUE(waitFor([&] {
        const auto v = op2->values();
        return !v.empty() && v.back() == makeOp(4);
    }));
    const auto got = op2->values();
    EXPECT_EQ(std::count(got.begin(), got.end(), makeOp(4)), 1);
    EXPECT_EQ(handler->GetOverloadProtectionConfig(), makeOp(4));

    // Once the handler is gone its callbacks do not run: a further message
    // on the same client reaches only another subscriber.
    handler.reset();
    std::atomic<int> seen = 0;
    auto probe = client->Subscribe(kOverloadProtectionTopic,
                                   [&](std::string_view, std::span<const uint8_t>) { ++seen; });
    ASSERT_TRUE(probe);
    const int before = seen;
    publish(makeOp(5));
    ASSERT_TRUE(waitFor([&] { return seen > before; }));
    EXPECT_FALSE(op1->TryTake());
}

TEST_F(SettingsListener, UndecodablePayloadsAreLoggedAndChangeNothing) {
    StderrCapture log;
    start();
    auto cm = std::make_shared<Recorder<ChargeMode>>();
    auto op = std::make_shared<Recorder<OverloadProtection>>();
    handler->RegisterChargeMode(cm);
    handler->RegisterOverloadProtection(op);

    publish(makeChargeMode(40));
    publish(makeOp(2));
    ASSERT_TRUE(cm->waitCount(1));
    ASSERT_TRUE(op->waitCount(1));

    const std::vector<std::string> badChargeModes = {
        R"({"mode":"hybrid","mincharginpowerquota":300})",  // beyond 8 bits
        R"({"mode":"pv","minpvpowerquota":-1})",           R"({"mode":7})", "", "not json",
    };
    const std::vector<std::string> badOps = {
        R"({"grid_type":256,"main_fuse":[16000,16000,16000]})",
        R"({"grid_type":-1})",
        R"({"grid_type":3,"main_fuse":[16000.5]})",
        R"({"grid_type":3,"main_fuse":[16000,16000,16000])",  // cut short
        "",
    };
    for (const auto& t : badChargeModes) publish(kChargeModeTopic, t);
    for (const auto& t : badOps) publish(kOverloadProtectionTopic, t);
    ASSERT_TRUE(log.waitPrefix("Unmarshal of e-mobility charge mode config failed: ",
                               badChargeModes.size()));
    ASSERT_TRUE(log.waitPrefix("Unmarshal of e-mobility overload protection config failed: ",
                               badOps.size()));
    EXPECT_EQ(handler->GetChargeModeConfig(), makeChargeMode(40));
    EXPECT_EQ(handler->GetOverloadProtectionConfig(), makeOp(2));

    publish(makeChargeMode(41));
    publish(makeOp(3));
    ASSERT_TRUE(cm->waitCount(2));
    ASSERT_TRUE(op->waitCount(2));
    EXPECT_EQ(cm->values(), (std::vector{makeChargeMode(40), makeChargeMode(41)}));
    EXPECT_EQ(op->values(), (std::vector{makeOp(2), makeOp(3)}));
}

// Twelve values while a receiver takes none: the others get every value, the
// idle one finds the latest, and the input queue never fills.
TEST_F(SettingsListener, AReceiverThatTakesNothingHoldsUpNobody) {
    StderrCapture log;
    start();
    auto idle = std::make_shared<OverloadProtectionMailbox>();
    auto busy = std::make_shared<Recorder<OverloadProtection>>();
    handler->RegisterOverloadProtection(idle);  // first: the fan-out meets it first
    handler->RegisterOverloadProtection(busy);
    for (int i = 1; i <= 12; ++i) {
        publish(makeOp(i));
        ASSERT_TRUE(busy->waitCount(static_cast<size_t>(i))) << i;
    }
    EXPECT_EQ(busy->values().back(), makeOp(12));
    EXPECT_EQ(idle->TryTake(), makeOp(12));
    EXPECT_FALSE(idle->TryTake());
    EXPECT_EQ(handler->GetOverloadProtectionConfig(), makeOp(12));
    EXPECT_EQ(log.countPrefix("Unable to transmit"), 0U);
}

// The bound of the input queue, hit by a receiver that keeps the fan-out
// thread: one value held, ten queued, the next dropped with the warning but
// still kept as the last value; room again once the receiver lets go.
template <class T>
void checkQueueBound(SettingsListener& t, Handler& handler, T (*make)(int),
                     void (Handler::*reg)(std::shared_ptr<Receiver<T>>), T (Handler::*last)() const,
                     const std::string& warning, const std::function<void(const T&)>& publish) {
    StderrCapture log;
    auto gate = std::make_shared<Gate<T>>();
    (handler.*reg)(gate);
    publish(make(1));
    ASSERT_TRUE(gate->waitEntered());
    for (int i = 2; i <= 12; ++i) publish(make(i));
    ASSERT_TRUE(log.waitPrefix(warning));
    EXPECT_EQ(log.countLine(warning), 1U);
    EXPECT_EQ((handler.*last)(), make(12));

    gate->open();
    ASSERT_TRUE(waitFor([&] { return gate->values().size() >= 11; }));
    publish(make(13));
    ASSERT_TRUE(waitFor([&] { return gate->values().size() >= 12; }));
    std::vector<T> expected;
    for (int i = 1; i <= 11; ++i) expected.push_back(make(i));
    expected.push_back(make(13));
    EXPECT_EQ(gate->values(), expected);
    EXPECT_EQ(log.countLine(warning), 1U);
    (void)t;
}

TEST_F(SettingsListener, AFullInputQueueDropsTheValueWithAWarning) {
    start();
    checkQueueBound<OverloadProtection>(
        *this, *handler, makeOp, &Handler::RegisterOverloadProtection,
        &Handler::GetOverloadProtectionConfig,
        "Unable to transmit new overload protection config to subscribers",
        [&](const OverloadProtection& v) { publish(v); });
    checkQueueBound<ChargeMode>(*this, *handler, makeChargeMode, &Handler::RegisterChargeMode,
                                &Handler::GetChargeModeConfig,
                                "Unable to transmit new charge mode config to subscribers",
                                [&](const ChargeMode& v) { publish(v); });
}

// A wallbox closes while holding its record lock and unregisters; meanwhile
// its listener thread, which took one value, waits for that lock, and the
// next value is being handed over. Nothing may wait for anything else.
TEST_F(SettingsListener, UnregisterWhileAValueIsHandedOverDoesNotDeadlock) {
    start();
    auto box = std::make_shared<OverloadProtectionMailbox>();
    auto after = std::make_shared<Recorder<OverloadProtection>>();
    handler->RegisterOverloadProtection(box);
    handler->RegisterOverloadProtection(after);

    // The wallbox's record lock, held by Close, as a flag that the test's
    // thread clears: the listener waits for it (bounded) and never takes
    // what another thread holds. (ThreadSanitizer cannot follow a
    // std::timed_mutex taken with try_lock_for.)
    std::mutex recordMutex;
    std::condition_variable recordFree;
    bool closing = true;  // Close begins
    auto endClose = [&] {
        std::lock_guard lock(recordMutex);
        closing = false;
        recordFree.notify_all();
    };
    std::atomic<int> applied = 0;
    std::atomic<bool> tookFirst = false;
    std::jthread listener([&](std::stop_token stop) {
        while (auto v = box->Take(stop)) {
            tookFirst = true;
            std::unique_lock lock(recordMutex);
            if (!recordFree.wait_for(lock, std::chrono::seconds(30), [&] { return !closing; })) {
                return;
            }
            ++applied;
        }
    });
    // Close ends on every way out of the test, before the listener is joined.
    struct CloseEnds {
        std::function<void()> end;
        ~CloseEnds() { end(); }
    } closeEnds{endClose};

    publish(makeOp(1));
    ASSERT_TRUE(waitFor([&] { return tookFirst.load(); }));
    publish(makeOp(2));
    ASSERT_TRUE(after->waitCount(2));  // handed on past the waiting listener

    std::atomic<bool> unregistered = false;
    std::jthread unregister([&] {
        handler->UnregisterOverloadProtection(box);
        unregistered = true;
    });
    const bool done = waitFor([&] { return unregistered.load(); });
    listener.request_stop();
    endClose();  // also frees a deadlocked test
    ASSERT_TRUE(done) << "UnregisterOverloadProtection waited for the listener";
    listener.join();
    EXPECT_EQ(applied, 1);
}

// Receivers come and go while values stream in: once Unregister returned, a
// receiver is never called again.
TEST_F(SettingsListener, AnUnregisteredReceiverIsNeverCalledAgain) {
    start();
    std::atomic<bool> streaming = true;
    std::jthread stream([&] {
        for (int i = 0; streaming; ++i) publish(makeOp(i % 50));
    });
    for (int round = 0; round < 100; ++round) {
        auto r = std::make_shared<Recorder<OverloadProtection>>();
        handler->RegisterOverloadProtection(r);
        if (round % 10 == 0) {
            ASSERT_TRUE(r->waitCount(1));
        }
        handler->UnregisterOverloadProtection(r);
        r->markUnregistered();
        std::this_thread::yield();
        EXPECT_EQ(r->lateCalls(), 0) << round;
    }
    streaming = false;
}

// The last values are replaced on the network thread while wallboxes read
// them on others: every read is one whole value that was published.
TEST_F(SettingsListener, LastValuesReadWhileTheyChangeAreWhole) {
    start();
    std::atomic<int> torn = 0;
    std::atomic<long> reads = 0;
    std::vector<std::jthread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const OverloadProtection v = handler->GetOverloadProtectionConfig();
                ++reads;
                if (v == OverloadProtection{}) continue;
                const int i = static_cast<int>(v.MainFuse.empty() ? -1 : v.MainFuse[0] / 1000);
                if (i < 0 || v != makeOp(i)) ++torn;
            }
        });
    }
    for (int i = 1; i <= 300; ++i) publish(makeOp(i));
    // The last value is kept even when the fan-out's queue was full.
    EXPECT_TRUE(waitFor([&] { return handler->GetOverloadProtectionConfig() == makeOp(300); }));
    readers.clear();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
}

TEST_F(SettingsListener, FailedSubscriptionsAreLoggedAndTheHandlerStillServes) {
    StderrCapture log;
    client->Close();  // every operation fails from now on
    start();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(log.countLine(std::string("Unable to subscribe to MQTT topic: ") + kChargeModeTopic),
              1U);
    EXPECT_EQ(log.countLine(std::string("Unable to subscribe to MQTT topic: ") +
                            kOverloadProtectionTopic),
              1U);
    EXPECT_EQ(handler->GetOverloadProtectionConfig(), OverloadProtection{});
    auto box = std::make_shared<OverloadProtectionMailbox>();
    handler->RegisterOverloadProtection(box);
    handler->UnregisterOverloadProtection(box);
}

}  // namespace
}  // namespace kor::evse::emobilityconfig
