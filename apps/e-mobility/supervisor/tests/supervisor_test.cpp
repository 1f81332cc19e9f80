#include "kor/emobility/supervisor/supervisor.hpp"

#include "kor/dbus/connection.hpp"
#include "kor/emobility/testing/bus_environment.hpp"
#include "site.hpp"

namespace kor::emobility::supervisor {
namespace {

constexpr uint64_t kLimit = 14400;  // 90 % of the default 16 A main fuse

dbus::Target ConfigTarget() {
    return {"com.vela_group.vela_kor.e_mobility1", kObjectPath, kConfigInterface, {}};
}

class Scenario : public Site {};

TEST_F(Scenario, MainFuseHoldsAsTheHouseLoadRises) {
    Start();
    Plug("a");
    PlugAndProbe({"a"});
    const types::EvParameters p = evses->EVSEs().GetEVSE("a")->GetEvParameters();
    EXPECT_EQ(p.MinCurrentPerPhase, 6000u);
    EXPECT_EQ(p.PhasesUsed, kThreePhases);

    house = {0, 2000, 2000, 2000};
    Seconds(30);
    EXPECT_NEAR(Car("a").Offered(), 12400, 500);
    // GET "/state": what was sent last, and the vehicles' power.
    const State state = sup->GetState();
    const testing::DriverCall& sent = Car("a").setpoint;
    EXPECT_EQ(state.CurtailmentSetpoint, (types::MeterReading{0, sent.l1, sent.l2, sent.l3}));
    EXPECT_EQ(state.EvChargingPower.L1, Car("a").draw.L1 * 230);
    EXPECT_NE(sup->GetStateHTTP({}).Body->find(R"("CurtailmentSetpoint":{"total":0,"l1":)" +
                                               std::to_string(sent.l1)),
              std::string::npos);

    // From the cycle that first sees the load, the grid stays within the limit.
    for (uint64_t load : {5000u, 7000u, 9000u}) {
        house.L1 = load;
        Second();
        for (int i = 0; i < 20; ++i) {
            Second();
            ASSERT_LE(grid.L1, kLimit) << "house " << load << ", second " << i;
        }
        if (load == 7000) {
            EXPECT_NEAR(Car("a").Offered(), 7400, 500);
        }
    }
    // 5.4 A left: below the vehicle's minimum.
    EXPECT_EQ(Car("a").Offered(), 0u);
}

TEST_F(Scenario, PvSurplusRisingAndFalling) {
    Start();
    Plug("a");
    PlugAndProbe({"a"});
    // Other device services switch the mode over D-Bus.
    ASSERT_FALSE(dbus::Call<>(ConfigTarget(), "SetChargeMode", std::string("pv")).error());
    EXPECT_EQ(cfg->GetConfiguration().ChargeMode.Mode, "pv");
    auto bad = dbus::Call<>(ConfigTarget(), "SetChargeMode", std::string("turbo"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid charge mode");

    house = {0, 1000, 1000, 1000};
    pv = {0, 11000, 11000, 11000};
    ASSERT_TRUE(Until([&] { return Car("a").Offered() >= 9000; }, 120));
    Seconds(30);
    EXPECT_LE(Car("a").Offered(), 10500u);

    // A cloud: the last sufficient value is held for 300 s, then the vehicle
    // stops; with the sun back it charges.
    pv = {};
    Seconds(295);
    EXPECT_GT(Car("a").Offered(), 0u);
    ASSERT_TRUE(Until([&] { return Car("a").Offered() == 0; }, 15));
    pv = {0, 11000, 11000, 11000};
    ASSERT_TRUE(Until([&] { return Car("a").Offered() >= 6000; }, 700));
}

TEST_F(Scenario, ThreeVehiclesTheLastToJoinIsDroppedFirst) {
    Start();
    ASSERT_FALSE(cfg->SetConfigOverloadProtection({3, {25000, 25000, 25000}, false}));
    Plug("a", 6000, 7000);
    Plug("b", 6000, 7000);
    Plug("c", 6000, 7000);
    PlugAndProbe({"a", "b", "c"});
    Seconds(10);
    std::vector<std::string> order;
    for (const auto& e : evses->GetEVSEPrioList()) order.push_back(e->GetID());
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    // Each took 7 A of a larger offer: probed maximum 8 A.
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_EQ(evses->EVSEs().GetEVSE(id)->GetEvParameters().MaxCurrentPerPhase, 8000u);
        EXPECT_NEAR(Car(id).Offered(), 7500, 500) << id;
    }

    // 16.5 A per phase cannot give three vehicles their 6 A.
    house = {0, 6000, 6000, 6000};
    Seconds(10);
    EXPECT_EQ(Car("a").Offered(), 8000u);
    EXPECT_EQ(Car("b").Offered(), 8000u);
    EXPECT_EQ(Car("c").Offered(), 0u);

    // b leaves: c gets its share once its protective timeout is over.
    Car("b").plugged = false;
    ASSERT_TRUE(Until([&] { return Car("c").Offered() == 8000; }, 600));
    EXPECT_EQ(Car("a").Offered(), 8000u);
}

TEST_F(Scenario, ASecondVehicleIsProbedBesideOneAtTheLimit) {
    Start();
    Plug("a");
    Plug("b").plugged = false;
    PlugAndProbe({"a"});
    Seconds(30);
    ASSERT_NEAR(Car("a").Offered(), kLimit, 500);

    // While a gives up the step current for b, the filtered grid current
    // still holds a's former draw: b's probing must not fail on that lag.
    Car("b").plugged = true;
    ASSERT_TRUE(Until([&] { return Probed("b"); }, 200));
    EXPECT_EQ(evses->EVSEs().GetEVSE("b")->GetEvParameters().MinCurrentPerPhase, 6000u);
    ASSERT_TRUE(Until([&] { return Car("a").draw.L1 >= 6000 && Car("b").draw.L1 >= 6000; }, 60));
    for (int i = 0; i < 20; ++i) {
        Second();
        ASSERT_LE(grid.L1, kLimit) << i;
    }
    EXPECT_NEAR(Car("a").Offered(), kLimit / 2, 500);
    EXPECT_NEAR(Car("b").Offered(), kLimit / 2, 500);
}

TEST_F(Scenario, ASinglePhaseVehicleIsProbed) {
    Start();
    Plug("a", 8000, 10000, kL1Only);
    PlugAndProbe({"a"});
    const types::EvParameters p = evses->EVSEs().GetEVSE("a")->GetEvParameters();
    EXPECT_EQ(p.PhasesUsed, kL1Only);
    EXPECT_EQ(p.MinCurrentPerPhase, 8000u);
    EXPECT_EQ(p.MaxCurrentPerPhase, 11000u);  // what it took, a full ampere up
    EXPECT_TRUE(p.ProbingSuccessful);
    {
        std::lock_guard lock(linesMutex);
        ASSERT_FALSE(probingLines.empty());
        EXPECT_EQ(probingLines.front().rfind("probingSetpoints: ", 0), 0u);
    }
    // The probing override is lifted at the end.
    TakeCalls();
    EXPECT_FALSE(Car("a").override);
    Seconds(10);
    EXPECT_EQ(Car("a").setpoint.l1, 11000u);
    EXPECT_EQ(Car("a").draw.L1, 10000u);
}

TEST_F(Scenario, APausedWallboxStaysStoppedUntilResumed) {
    Start();
    Plug("a");
    PlugAndProbe({"a"});
    Seconds(10);
    ASSERT_GT(Car("a").Offered(), 0u);

    rest::Request pause;
    pause.vars = {{"ID", "a"}};
    pause.body = R"({"pause":true})";
    EXPECT_EQ(evses->SetEvChargingHTTP(pause).Status, 204);
    for (int i = 0; i < 30; ++i) {
        Second();
        ASSERT_EQ(Car("a").Offered(), 0u) << i;
        ASSERT_EQ(ReportedState(Car("a")), st::StatePaused);
    }
    for (const auto& call : driver.Setpoints("a")) {
        if (call.at > driver.Overrides("a").back().at) {
            EXPECT_EQ(call.l1 + call.l2 + call.l3, 0u);
        }
    }

    pause.body = R"({"pause":false})";
    EXPECT_EQ(evses->SetEvChargingHTTP(pause).Status, 204);
    ASSERT_TRUE(Until([&] { return Car("a").Offered() > 0; }, 300));
}

class Fault : public Site {};

TEST_F(Fault, AHungDriverDoesNotStopTheOthersSetpoints) {
    testing::SimDriver other(broker.host(), broker.port(), "test");
    Start();
    ASSERT_FALSE(cfg->SetConfigOverloadProtection({3, {25000, 25000, 25000}, false}));
    Plug("a", 6000, 7000);
    Plug("b", 6000, 7000, kThreePhases, &other);
    PlugAndProbe({"a", "b"});
    Seconds(10);
    ASSERT_EQ(Car("b").Offered(), 8000u);  // the probed maximum

    driver.Hang();
    house = {0, 9000, 9000, 9000};
    Second();  // sees the load; the call to a waits for its bound
    TakeCalls();
    EXPECT_EQ(Car("b").Offered(), 6750u);
    Seconds(3);
    driver.Release();
    Seconds(5);
    // a got nothing while its driver hung; the cycle told it again.
    TakeCalls();
    EXPECT_EQ(Car("a").Offered(), 6750u);
}

TEST_F(Fault, ADriverThatVanishesGetsItsSetpointWhenItReturns) {
    Start();
    Plug("a");
    PlugAndProbe({"a"});
    Seconds(10);
    ASSERT_NEAR(Car("a").Offered(), 14400, 500);

    driver.Vanish();
    house = {0, 3000, 3000, 3000};
    const std::size_t before = driver.Calls().size();
    Seconds(3);
    EXPECT_EQ(driver.Calls().size(), before);
    driver.Return();
    Seconds(3);
    EXPECT_GT(driver.Calls().size(), before);
    EXPECT_LE(Car("a").Offered(), 11400u);
    Seconds(30);
    EXPECT_NEAR(Car("a").Offered(), 11400, 500);
}

TEST_F(Fault, NoSetpointRisesWhileTheSmartMeterIsSilent) {
    Start();
    ASSERT_FALSE(cfg->SetConfigOverloadProtection({3, {25000, 25000, 25000}, false}));
    Plug("a");
    Plug("b");
    PlugAndProbe({"a", "b"});
    Seconds(10);
    const uint64_t shared = Car("a").Offered();
    ASSERT_NEAR(shared, 11250, 500);

    meterOn = false;
    Seconds(12);
    // b leaves: a would take its share, but the grid is not known.
    Car("b").plugged = false;
    Seconds(20);
    EXPECT_EQ(Car("a").Offered(), shared);
    // One notification for the silence.
    auto stale = [&] {
        int n = 0;
        for (const std::string& r : platform.records()) {
            if (r.find("e-mobility.notification.smartmeterstale") != std::string::npos) ++n;
        }
        return n;
    };
    EXPECT_TRUE(testsupport::waitFor([&] { return stale() == 1; }));

    meterOn = true;
    ASSERT_TRUE(Until([&] { return Car("a").Offered() > shared + 1000; }, 30));
    EXPECT_EQ(stale(), 1);
}

TEST_F(Fault, TheControllerFollowsAgainAfterABrokerRestart) {
    Start();
    Plug("a");
    PlugAndProbe({"a"});
    Seconds(10);
    ASSERT_NEAR(Car("a").Offered(), 14400, 500);

    broker.stop();
    broker.start();
    // Every client connects and subscribes again by itself.
    ASSERT_TRUE(testsupport::waitFor([&] { return !driver.Announce({"a"}); }, 20s));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            (void)meter.Publish(0, 0, 0, ++mark);
            return testsupport::waitFor(
                [&] { return sup->Grid().GetVoltage().L1 == 230000 + mark; }, 200ms);
        },
        20s));
    house = {0, 6000, 6000, 6000};
    ASSERT_TRUE(Until([&] { return Car("a").Offered() <= 8400; }, 30));
}

}  // namespace
}  // namespace kor::emobility::supervisor
