// The meter on a fake clock, publishing to a real broker.
#include "kor/metersim/meter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>

#include "kor/ablsim/status.hpp"
#include "kor/ablsim/wallbox.hpp"
#include "kor/gdr/smartmeter.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::metersim {
namespace {

using namespace std::chrono_literals;
namespace sm = gdr::smartmeter;

constexpr std::uint64_t kImportTotalCounter = gdr::OBISCode{1, 0, 1, 8, 0, 255}.Encode();

mqtt::Options fastOptions() {
    mqtt::Options o;
    o.ackTimeout = 2s;
    o.closeTimeout = 2s;
    return o;
}

// Every message on one topic filter, in order of arrival.
class Inbox {
public:
    Inbox(const testsupport::MosquittoBroker& broker, const std::string& filter)
        : client_(mqtt::NewClient(broker.host(), broker.port(), "inbox-" + filter, fastOptions())) {
        if (client_) {
            auto sub = client_->Subscribe(
                filter, [this](std::string_view, std::span<const std::uint8_t> payload) {
                    std::lock_guard lock(mu_);
                    messages_.emplace_back(payload.begin(), payload.end());
                    cv_.notify_all();
                });
            if (sub) {
                sub_ = std::move(*sub);
            }
        }
    }

    bool ok() const { return sub_ != nullptr; }

    // Message number i (from 0), once it has arrived.
    std::optional<std::vector<std::uint8_t>> at(std::size_t i) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 10s, [&] { return messages_.size() > i; })) {
            return std::nullopt;
        }
        return messages_[i];
    }

    std::size_t count() {
        std::lock_guard lock(mu_);
        return messages_.size();
    }

private:
    // Declared before the client: members go in reverse order, and the
    // subscription and the client must be gone (no callback running or to
    // come) before what the callback writes to.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<std::uint8_t>> messages_;
    std::unique_ptr<mqtt::Client> client_;
    std::unique_ptr<mqtt::Subscription> sub_;
};

class MeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client_);
        ASSERT_TRUE(values_.ok());
    }

    static MeterConfig config() {
        MeterConfig c;
        c.period = 1s;
        return c;
    }

    void start(MeterConfig c) {
        meter_ = std::make_unique<Meter>(clock_, *client_, std::move(c));
        ASSERT_FALSE(meter_->start());
        ASSERT_TRUE(clock_.awaitSleepers(1));
    }

    // One period of device time; returns once the meter has measured.
    void period() {
        clock_.advance(1s);
        ASSERT_TRUE(clock_.awaitSleepers(1));
    }

    // The "smart-meter" record of message i.
    gdr::GDR record(std::size_t i) {
        auto bytes = values_.at(i);
        EXPECT_TRUE(bytes) << "no message " << i;
        gdr::GDRs msg;
        if (!bytes || msg.Decode(*bytes) || msg.gdrs.count("smart-meter") == 0) {
            ADD_FAILURE() << "message " << i << " holds no record";
            return {};
        }
        return *msg.gdrs.at("smart-meter");
    }

    static Phases currents(const gdr::GDR& r) {
        Phases out{};
        for (std::size_t i = 0; i < 3; ++i) {
            auto it = r.values.find(sm::Currents[i]);
            out[i] = it == r.values.end() ? -1 : static_cast<std::int64_t>(it->second);
        }
        return out;
    }

    testsupport::MosquittoBroker broker_;
    testsupport::FakeClock clock_;
    std::unique_ptr<mqtt::Client> client_ =
        mqtt::NewClient(broker_.host(), broker_.port(), "kor-meter-sim", fastOptions());
    Inbox values_{broker_, std::string(sm::ValuesTopic)};
    std::unique_ptr<Meter> meter_;
};

TEST_F(MeterTest, PublishesARecordEachPeriodAndKeepsItsDescriptionRetained) {
    MeterConfig c = config();
    c.scenario.house.constantMa = {10000, 6000, 3000};
    c.scenario.pv.constantMa = {16000, 0, 3000};
    const WallTime t0 = clock_.wallNow();
    start(c);

    const gdr::GDR first = record(0);
    EXPECT_EQ(currents(first), (Phases{6000, 6000, 0}));
    // L1 feeds in, L2 draws, L3 is balanced: only L1 shows power fed in.
    EXPECT_EQ(first.values.at(sm::ExportPowerL1), 1'380'000u);
    EXPECT_EQ(first.values.at(sm::ExportPowerL2), 0u);
    EXPECT_EQ(first.values.at(sm::ExportPowerL3), 0u);
    EXPECT_EQ(first.values.at(sm::VoltageL2), 230'000u);
    ASSERT_TRUE(first.timestamp);
    EXPECT_EQ(gdr::TimestampToTime(*first.timestamp), t0);

    period();
    const gdr::GDR second = record(1);
    EXPECT_EQ(gdr::TimestampToTime(*second.timestamp), t0 + 1s);
    // The phases net out to nothing: no energy is counted in total.
    EXPECT_EQ(second.values.at(kImportTotalCounter), 0u);
    EXPECT_EQ(meter_->measured(), 2u);
    EXPECT_EQ(meter_->published(), 2u);

    // A reader that comes later still finds the description.
    Inbox config{broker_, std::string(sm::ConfigTopic)};
    auto bytes = config.at(0);
    ASSERT_TRUE(bytes);
    gdr::GCRs description;
    ASSERT_FALSE(description.Decode(*bytes));
    EXPECT_EQ(description.config_uuid, kDefaultConfigUuid);
    ASSERT_EQ(description.gcrs.count("smart-meter"), 1u);
    EXPECT_EQ(description.gcrs.at("smart-meter")->codes, recordCodes());
}

TEST_F(MeterTest, ScenarioTimeRunsAtItsSpeedAndCommandsOverrideTheProfile) {
    MeterConfig c = config();
    c.scenario.speed = 60;
    c.scenario.house.constantMa = {5000, 5000, 5000};
    c.scenario.house.steps = {{1min, {20000, 20000, 20000}}};
    start(c);
    EXPECT_EQ(currents(record(0)), (Phases{5000, 5000, 5000}));
    period();  // a minute of scenario time
    EXPECT_EQ(currents(record(1)), (Phases{20000, 20000, 20000}));

    EXPECT_EQ(meter_->command("house 2,3,4"), "ok");
    period();
    EXPECT_EQ(currents(record(2)), (Phases{2000, 3000, 4000}));
    EXPECT_EQ(meter_->command("pv 10"), "ok");
    EXPECT_EQ(meter_->command("voltage 240"), "ok");
    period();
    const gdr::GDR feeding = record(3);
    EXPECT_EQ(currents(feeding), (Phases{8000, 7000, 6000}));
    EXPECT_EQ(feeding.values.at(sm::ExportPowerL3), 1'440'000u);
    EXPECT_EQ(feeding.values.at(sm::VoltageL1), 240'000u);
    EXPECT_EQ(meter_->command("show"),
              "ok grid -8.000,-7.000,-6.000 house 2.000,3.000,4.000 pv 10.000,10.000,10.000 "
              "wallboxes 0.000,0.000,0.000 A, voltage 240.000,240.000,240.000 V, fault none");

    EXPECT_EQ(meter_->command("house profile"), "ok");
    EXPECT_EQ(meter_->command("pv profile"), "ok");
    period();
    EXPECT_EQ(currents(record(4)), (Phases{20000, 20000, 20000}));

    for (const char* bad : {"house", "house 1,2", "pv -1", "pv 1 2", "voltage 2000", "fault boom",
                            "fault silent 0", "fault silent x", "fault silent 2 3", "jump"}) {
        EXPECT_TRUE(meter_->command(bad).starts_with("error")) << bad;
    }
    EXPECT_EQ(meter_->command(""), "ok");
}

TEST_F(MeterTest, FaultsSilenceGarbleOrDropTheRecordWhileTheMeterKeepsMeasuring) {
    MeterConfig c = config();
    c.scenario.house.constantMa = {10000, 0, 0};  // 2.3 kW
    const WallTime t0 = clock_.wallNow();
    start(c);
    record(0);

    EXPECT_EQ(meter_->command("fault silent 2"), "ok");
    period();
    period();
    EXPECT_EQ(meter_->measured(), 3u);
    EXPECT_EQ(meter_->published(), 1u);
    period();
    // The next message is the one after the silence, with the energy of it.
    const gdr::GDR after = record(1);
    EXPECT_EQ(gdr::TimestampToTime(*after.timestamp), t0 + 3s);
    EXPECT_EQ(after.values.at(kImportTotalCounter), 1916u);  // 2.3 kW for 3 s

    EXPECT_EQ(meter_->command("fault garbage 1"), "ok");
    period();
    period();
    auto garbage = values_.at(2);
    ASSERT_TRUE(garbage);
    gdr::GDRs msg;
    EXPECT_EQ(msg.Decode(*garbage).message(), "unexpected EOF");
    record(3);

    EXPECT_EQ(meter_->command("fault no-record"), "ok");
    period();
    period();
    for (std::size_t i : {4u, 5u}) {
        auto bytes = values_.at(i);
        ASSERT_TRUE(bytes);
        ASSERT_FALSE(msg.Decode(*bytes));
        EXPECT_TRUE(msg.gdrs.empty());
        EXPECT_EQ(msg.config_uuid, kDefaultConfigUuid);
    }
    EXPECT_EQ(meter_->command("fault none"), "ok");
    period();
    EXPECT_EQ(currents(record(6)), (Phases{10000, 0, 0}));
}

// "delay MS" moves the schedule once: the next record leaves that much later,
// the ones after it a period apart again (how a test sets when the meter
// measures against the wallbox driver's polls).
TEST_F(MeterTest, DelayMovesTheScheduleOnce) {
    start(config());
    EXPECT_EQ(meter_->command("delay 300"), "ok");
    period();
    EXPECT_EQ(meter_->measured(), 2u);  // the record under way keeps its time
    period();
    EXPECT_EQ(meter_->measured(), 2u);
    clock_.advance(300ms);
    ASSERT_TRUE(clock_.awaitSleepers(1));
    EXPECT_EQ(meter_->measured(), 3u);
    period();
    EXPECT_EQ(meter_->measured(), 4u);
    for (const char* bad : {"delay", "delay -1", "delay x", "delay 60001", "delay 1 2"}) {
        EXPECT_TRUE(meter_->command(bad).starts_with("error")) << bad;
    }
}

TEST_F(MeterTest, AddsWhatTheSimulatedWallboxesDrawOnTheirGridPhases) {
    testsupport::TempDir dir;
    auto app1 = std::make_unique<ablsim::StatusFile>(dir / "app1.json");
    ASSERT_FALSE(app1->update({{1, ablsim::kStateC2, 266, {15960, 15960, 15960}},
                               {2, 0xC3, 266, {16000, 0, 0}}}));  // single phase, on L2
    ablsim::StatusFile app3(dir / "app3.json");
    ASSERT_FALSE(app3.update({{3, ablsim::kStateC2, 100, {6000, 0, 0}}}));  // on L3
    MeterConfig c = config();
    c.scenario.house.constantMa = {1000, 1000, 1000};
    c.wallboxStatus = {dir / "app1.json", dir / "app2.json", dir / "app3.json"};
    start(c);
    EXPECT_EQ(currents(record(0)), (Phases{16960, 32960, 22960}));
    EXPECT_EQ(meter_->lastReading().wallboxMa, (Phases{15960, 31960, 21960}));

    // A lower duty on wallbox 1 shows at the next period.
    ASSERT_FALSE(app1->update(
        {{1, ablsim::kStateC2, 133, {7980, 7980, 7980}}, {2, 0xC3, 266, {16000, 0, 0}}}));
    period();
    EXPECT_EQ(currents(record(1)), (Phases{8980, 24980, 14980}));

    // A file that does not parse, or is too large to be one, keeps what was
    // drawn last; a named pipe in a file's place does not stop the meter; a
    // file that is gone (its simulator ended) adds nothing.
    dir.write("app3.json", "{\"wallboxes\": [");
    dir.write("app1.json", std::string(65 * 1024, ' '));
    ASSERT_EQ(::mkfifo((dir / "app2.json").c_str(), 0600), 0);
    period();
    EXPECT_EQ(currents(record(2)), (Phases{8980, 24980, 14980}));
    std::filesystem::remove(dir / "app2.json");
    app1.reset();
    period();
    EXPECT_EQ(currents(record(3)), (Phases{1000, 1000, 7000}));

    // A new one counts.
    ablsim::StatusFile app2(dir / "app2.json");
    ASSERT_FALSE(app2.update({{4, ablsim::kStateC2, 266, {1000, 2000, 3000}}}));
    period();
    EXPECT_EQ(currents(record(4)), (Phases{2000, 3000, 10000}));
}

TEST_F(MeterTest, DescribesItselfAgainWhenTheBrokerIsBack) {
    start(config());
    record(0);
    broker_.stop();
    // Measuring goes on while nothing can be published.
    ASSERT_TRUE(testsupport::waitFor([&] {
        const auto before = meter_->published();
        period();
        return meter_->published() == before;
    }));
    broker_.start();
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const auto before = meter_->published();
            period();
            return meter_->published() > before;
        },
        20s));
    // The restarted broker had lost the retained description.
    Inbox config{broker_, std::string(sm::ConfigTopic)};
    auto bytes = config.at(0);
    ASSERT_TRUE(bytes);
    gdr::GCRs description;
    ASSERT_FALSE(description.Decode(*bytes));
    EXPECT_EQ(description.gcrs.count("smart-meter"), 1u);
}

}  // namespace
}  // namespace kor::metersim
