#include "kor/emobility/evse/messages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "bus_client.hpp"
#include "kor/emobility/cycle/cycle.hpp"
#include "kor/emobility/testing/fakes.hpp"
#include "kor/emobility/testing/simdriver.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::emobility::evse {
namespace {

using namespace std::chrono_literals;
using testing::EvseValues;
using testing::SimDriver;
using testsupport::waitFor;
namespace st = ::kor::evse::evsehandler;

class Messages : public ::testing::Test {
protected:
    testsupport::MosquittoBroker broker;
    SimDriver driver{broker.host(), broker.port()};
    testsupport::FakeClock clock;
    NewChargingQueue queue{kNewChargingQueueCapacity};
    std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<mqtt::Client> client =
        mqtt::NewClient(broker.host(), broker.port(), "e-mobility");

    std::unique_ptr<Handler> Registry(std::chrono::milliseconds callTimeout = 2s) {
        return std::make_unique<Handler>(client.get(), queue, clock, BusClients(made, callTimeout));
    }
    std::vector<std::string> Queued() {
        std::vector<std::string> out;
        while (auto id = queue.TryPop()) out.push_back(*id);
        return out;
    }
};

TEST_F(Messages, DescriptionsCreateUpdateAndRemoveTheDriversEVSEs) {
    auto reg = Registry();
    SimDriver other(broker.host(), broker.port(), "test");
    ASSERT_FALSE(other.Announce({"c"}));
    ASSERT_FALSE(driver.Announce({"a", "b"}));
    ASSERT_TRUE(waitFor([&] { return reg->GetEVSEList().size() == 3; }));
    RecordPtr b = reg->EVSEs().GetEVSE("b");
    const types::Information info = b->GetEVSEInfo();
    EXPECT_EQ(info.ID, "b");
    EXPECT_EQ(info.Label, "Wallbox b");
    EXPECT_EQ(info.Topic, driver.ConfigTopic());
    EXPECT_EQ(info.Manufacturer, "abl");
    EXPECT_EQ(info.SlaveAddr, "1");
    EXPECT_EQ(info.ModbusInterface, "APP1");
    EXPECT_TRUE(b->HasClient());
    EXPECT_EQ(*made, 3);

    // Values reach the known EVSEs only.
    ASSERT_FALSE(driver.Publish(
        {{"b", EvseValues{.state = 12, .l1 = 500}}, {"z", EvseValues{.state = 12}}}));
    ASSERT_TRUE(waitFor([&] { return b->GetState() == st::StateConnected; }));
    EXPECT_EQ(b->GetCurrentMeasurement(), (types::MeterReading{500, 500, 0, 0}));
    EXPECT_EQ(b->GetPowerMeasurement(), (types::MeterReading{115000, 115000, 0, 0}));
    EXPECT_EQ(Queued(), std::vector<std::string>{"b"});
    EXPECT_FALSE(reg->EVSEs().GetEVSE("z"));
    reg->Paused().Add("b");

    // The same description again binds no new client; without b it removes b
    // (stopped, unpaused) and leaves the other driver's EVSE alone.
    ASSERT_FALSE(driver.Announce({"a", "b"}));
    ASSERT_FALSE(driver.Announce({"a"}));
    // (The paused mark goes last.)
    ASSERT_TRUE(waitFor([&] { return !reg->GetEvPausedState("b"); }));
    EXPECT_EQ(reg->GetEVSEList().size(), 2U);
    EXPECT_TRUE(reg->EVSEs().GetEVSE("c"));
    EXPECT_TRUE(reg->GetEVSEPrioList().empty());
    auto stops = driver.Setpoints("b");
    ASSERT_EQ(stops.size(), 2U);  // at the start of its charging process, and on leaving
    EXPECT_EQ(stops[1].l1 + stops[1].l2 + stops[1].l3, 0U);
    EXPECT_EQ(*made, 3);

    // Announced without D-Bus keys: known, but without a driver to call.
    ASSERT_FALSE(other.Announce({"c", "d"}, false));
    ASSERT_TRUE(waitFor([&] { return reg->EVSEs().GetEVSE("d") != nullptr; }));
    EXPECT_FALSE(reg->EVSEs().GetEVSE("d")->HasClient());
}

TEST_F(Messages, NewChargingProcesses) {
    Handler reg(nullptr, queue, clock, BusClients());
    MqttHandler h(*client, queue, reg.EVSEs(), reg.Prio(), reg.Paused());
    h.HandleGCRs(driver.ConfigTopic(), driver.Description({"a"}));
    RecordPtr a = reg.EVSEs().GetEVSE("a");
    ASSERT_TRUE(a);

    struct Step {
        const char* what;
        EvseValues values;
        bool queued;
        int stops;  // 0 mA setpoints sent
        bool listed;
        types::EvParameters params;
    };
    const types::EvParameters none{};
    const std::vector<Step> steps{
        {"no vehicle", {.state = 1}, false, 0, false, none},
        {"plugged in", {.state = 12}, true, 1, true, none},
        {"reported again", {.state = 12}, false, 0, true, none},
        {"charging", {.state = 10}, false, 0, true, none},
        {"stopped drawing", {.state = 12}, false, 0, true, none},
        {"gone, told 0 mA on leaving", {.state = 1}, false, 1, false, none},
        {"paused by the user", {.state = 14}, true, 1, true, none},
        {"14 to 12", {.state = 12}, false, 0, true, none},
        {"hardware maximum known", {.state = 10, .hwImax = 16000}, true, 1, true, none},
        {"hardware maximum unchanged", {.state = 10, .hwImax = 16000}, false, 0, true, none},
        {"hardware maximum 0 is unknown", {.state = 10, .hwImax = 0}, true, 1, true, none},
        {"vehicle limits",
         {.state = 10, .evImax = 16000, .evImin = 6000},
         true,
         1,
         true,
         {6000, 16000, kAll, true}},
        {"same limits",
         {.state = 10, .evImax = 16000, .evImin = 6000},
         false,
         0,
         true,
         {6000, 16000, kAll, true}},
        {"probed: a state change starts nothing",
         {.state = 12, .evImax = 16000, .evImin = 6000},
         false,
         0,
         true,
         {6000, 16000, kAll, true}},
        {"changed maximum",
         {.state = 10, .evImax = 20000, .evImin = 6000},
         true,
         1,
         true,
         {6000, 20000, kAll, true}},
        {"maximum alone",
         {.state = 10, .evImax = 13000},
         false,
         0,
         true,
         {6000, 13000, kAll, true}},
        {"wallbox error", {.state = 20}, false, 1, false, none},
        {"error again: no second stop", {.state = 20}, false, 0, false, none},
        {"default 0 means no maximum; 20 to 12 starts",
         {.state = 12, .evImaxDefault = 0, .evImax = 16000, .evImin = 6000},
         true,
         1,
         true,
         none},
        {"minimum above maximum is ignored",
         {.state = 12, .evImax = 5000, .evImin = 6000},
         false,
         0,
         true,
         {0, 5000, {}, false}},
        {"limits of 0 or less are absent",
         {.state = 12, .evImax = -1, .evImin = 0},
         false,
         0,
         true,
         {0, 5000, {}, false}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const std::size_t before = driver.Setpoints("a").size();
        h.HandleGDRs(SimDriver::Values({{"a", s.values}}));
        EXPECT_EQ(Queued(), s.queued ? std::vector<std::string>{"a"} : std::vector<std::string>{});
        const auto sent = driver.Setpoints("a");
        ASSERT_EQ(sent.size(), before + static_cast<std::size_t>(s.stops));
        for (std::size_t i = before; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].l1 + sent[i].l2 + sent[i].l3, 0U);
            EXPECT_TRUE(sent[i].e1 && sent[i].e2 && sent[i].e3);
        }
        EXPECT_EQ(reg.Prio().Contains("a"), s.listed);
        EXPECT_EQ(a->GetEvParameters(), s.params);
        EXPECT_EQ(a->GetState(), s.values.state);
    }
    EXPECT_EQ(a->GetHwImax(), std::nullopt);

    // A paused EVSE whose vehicle comes back stays out of the list.
    h.HandleGDRs(SimDriver::Values({{"a", {.state = 1}}}));
    reg.Paused().Add("a");
    h.HandleGDRs(SimDriver::Values({{"a", {.state = 14}}}));
    EXPECT_EQ(Queued(), std::vector<std::string>{"a"});
    EXPECT_FALSE(reg.Prio().Contains("a"));

    // Undecodable messages change nothing.
    const std::vector<uint8_t> junk{0xff, 0xff, 0xff};
    h.HandleGDRs(junk);
    h.HandleGCRs(driver.ConfigTopic(), junk);
    EXPECT_TRUE(reg.EVSEs().GetEVSE("a"));
}

// A vehicle that told its limits and whose probing failed (which clears
// its parameters) is not started afresh by its next values message: its
// retry waits for the scheduler, with the told limits back in place. New
// limits start it at once.
TEST_F(Messages, AFailedProbingOfAVehicleThatToldItsLimitsIsNotRestartedAtOnce) {
    Handler reg(nullptr, queue, clock, BusClients());
    MqttHandler h(*client, queue, reg.EVSEs(), reg.Prio(), reg.Paused());
    h.HandleGCRs(driver.ConfigTopic(), driver.Description({"a"}));
    RecordPtr a = reg.EVSEs().GetEVSE("a");
    ASSERT_TRUE(a);
    const EvseValues told{.state = 12, .evImax = 16000, .evImin = 6000};
    h.HandleGDRs(SimDriver::Values({{"a", told}}));
    EXPECT_EQ(Queued(), std::vector<std::string>{"a"});
    const types::EvParameters params{6000, 16000, {false, true, true, true}, true};
    for (int message = 0; message < 3; ++message) {
        a->SetEvParameters({});  // as a failed probing stores them
        h.HandleGDRs(SimDriver::Values({{"a", told}}));
        EXPECT_EQ(Queued(), std::vector<std::string>{}) << message;
        EXPECT_EQ(a->GetEvParameters(), params) << message;
    }
    h.HandleGDRs(SimDriver::Values({{"a", {.state = 12, .evImax = 20000, .evImin = 6000}}}));
    EXPECT_EQ(Queued(), std::vector<std::string>{"a"});
    // Gone and back: the same limits are news again.
    h.HandleGDRs(SimDriver::Values({{"a", {.state = 1}}}));
    h.HandleGDRs(SimDriver::Values({{"a", told}}));
    EXPECT_EQ(Queued(), std::vector<std::string>{"a"});
}

// Currents as a broken or hostile driver may state them (2^64 - 1 is a
// wrapped -1) are cut at intake like the vehicle limits, so that no sum
// over phases and EVSEs of the control cycle can wrap.
TEST_F(Messages, HugeCurrentsAreCutAtIntake) {
    Handler reg(nullptr, queue, clock, BusClients());
    MqttHandler h(*client, queue, reg.EVSEs(), reg.Prio(), reg.Paused());
    h.HandleGCRs(driver.ConfigTopic(), driver.Description({"a", "b"}));
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    h.HandleGDRs(SimDriver::Values(
        {{"a", {.state = 10, .l1 = kMax, .l2 = uint64_t{1} << 63, .l3 = 6000}},
         {"b",
          {.state = 10, .l1 = kMax, .l2 = kMax, .l3 = kMax, .evImax = 16000, .evImin = 6000}}}));
    EXPECT_EQ(reg.EVSEs().GetEVSE("a")->GetCurrentMeasurement(),
              (types::MeterReading{10'000'000, 10'000'000, 10'000'000, 6000}));
    reg.EVSEs().GetEVSE("b")->SetProbingState(types::ProbingStateDone);

    // A control cycle over them, on either kind of site, stays within
    // defined arithmetic (the sanitizers watch) and within the fuse: the
    // vehicles state more than the grid carries, so the limit is the fuse's
    // (14399 mA a phase). The probed vehicle b takes it on a three-phase
    // connection; on a single-phase one its three terminals would need
    // 18 A of L1, so it gets nothing, and a (not probed) nothing anyway.
    struct Case {
        uint8_t gridType;
        uint64_t b;
    } cases[] = {{3, 14399}, {1, 0}};
    for (const Case& k : cases) {
        const uint8_t gridType = k.gridType;
        types::Configuration cfg = types::DefaultConfiguration();
        cfg.OverloadProtection.GridType = gridType;
        testing::FakeGrid grid;
        grid.SetNet(10'000'000, 10'000'000, 10'000'000);
        grid.recordAt = clock.now();
        cycle::ControlCycle c(reg, grid, clock, cfg, [](std::string_view) {});
        c.DetermineAndSendSetpoints(cfg);
        ASSERT_TRUE(c.LastReport().Controlled);
        EXPECT_EQ(c.LastReport().Limit.L1, 14399u) << int(gridType);
        const auto& sent = c.LastCurtailmentSetpoints();
        EXPECT_EQ(sent.at("a").Currents, (types::MeterReading{})) << int(gridType);
        EXPECT_EQ(sent.at("b").Currents, (types::MeterReading{0, k.b, k.b, k.b})) << int(gridType);
    }
}

TEST_F(Messages, TheNetworkThreadNeverWaitsForTheHandler) {
    auto reg = Registry(30s);
    ASSERT_FALSE(driver.Announce({"a"}));
    ASSERT_TRUE(waitFor([&] { return reg->EVSEs().GetEVSE("a") != nullptr; }));

    // The handler's thread hangs in the 0 mA call of a new charging process.
    driver.Hang();
    ASSERT_FALSE(driver.Publish("a", EvseValues{.state = 12}));
    ASSERT_TRUE(driver.WaitFor([](const auto& calls) { return !calls.empty(); }));
    for (const char* last : {"b", "c", "d"}) ASSERT_FALSE(driver.Announce({"a", last}));

    std::atomic<bool> seen{false};
    auto probe = client->Subscribe("probe", [&](auto, auto) { seen = true; });
    ASSERT_TRUE(probe);
    auto other = mqtt::NewClient(broker.host(), broker.port(), "other");
    ASSERT_FALSE(other->PublishRaw("probe", 1, false, std::vector<uint8_t>{1}));
    EXPECT_TRUE(waitFor([&] { return seen.load(); }));

    // Only the latest description counts.
    driver.Release();
    ASSERT_TRUE(waitFor([&] { return reg->EVSEs().GetEVSE("d") != nullptr; }));
    EXPECT_EQ(reg->GetEVSEList().size(), 2U);
    (*probe)->Unsubscribe();
    other->Close();
}

TEST_F(Messages, ShutdownEndsAHandlerThatWaitsOnTheFullQueue) {
    auto reg = Registry();
    ASSERT_FALSE(driver.Announce({"a"}));
    ASSERT_TRUE(waitFor([&] { return reg->EVSEs().GetEVSE("a") != nullptr; }));
    for (std::size_t i = 0; i < kNewChargingQueueCapacity; ++i) {
        ASSERT_TRUE(queue.Push("x", {}));
    }
    ASSERT_FALSE(driver.Publish("a", EvseValues{.state = 12}));
    ASSERT_TRUE(waitFor([&] { return reg->Prio().Contains("a"); }));
    reg.reset();
    EXPECT_EQ(queue.Size(), kNewChargingQueueCapacity);
}

}  // namespace
}  // namespace kor::emobility::evse
