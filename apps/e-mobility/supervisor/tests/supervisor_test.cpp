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

// A car that reports its limits on a small single-phase site (house 1 A),
// its terminals unknown until it draws: one that draws on one terminal
// charges; one bridged on three, whose smallest step does not fit, overruns
// once and is then left at 0 A, its wallbox paused and released only when
// its probing is retried (every 30 s), not every second.
class SmallSite : public Site {
protected:
    void Run(uint64_t fuse, types::UsedPhases phases, uint64_t draws) {
        Start();
        ASSERT_FALSE(cfg->SetConfigOverloadProtection({1, {fuse, 0, 0}, false}));
        singlePhase = true;
        house = {0, 1000, 0, 0};
        Vehicle& a = Plug("a", 6000, 16000, phases);
        a.limits = {6000, 16000};
        a.plugged = false;
        Announce();
        a.plugged = true;
        const uint64_t limit = fuse * 9 / 10;
        std::vector<int> over;
        for (int t = 0; t < 120 && !HasFatalFailure(); ++t) {
            Second();
            if (grid.L1 > limit) over.push_back(t);
        }
        EXPECT_EQ(Car("a").amps, draws);
        EXPECT_LE(over.size(), 3u) << ::testing::PrintToString(over);
        if (!over.empty()) {
            EXPECT_LE(over.back() - over.front(), 2) << ::testing::PrintToString(over);
        }
        EXPECT_LE(driver.Overrides("a").size(), 10u);
    }
};

TEST_F(SmallSite, ASinglePhaseCarThatReportsItsLimitsCharges) { Run(20000, kL1Only, 16000); }

TEST_F(SmallSite, ABridgedCarThatReportsItsLimitsOverrunsOnceThenWaits) {
    Run(16000, kThreePhases, 0);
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
        ASSERT_EQ(ReportedState(Car("a"), Car("a").draw), st::StatePaused);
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

// The whole controller under the timing of a real site: the driver's
// values a second or two late, the meter a second late, vehicles that ramp.
// One car on a 16 A fuse through steps of the house load: after the cycle
// that first sees a step and the car's ramp, the true grid current stays
// within the limit on every sample; the offer turns at most once per step
// and never drops below the car's minimum (the house always leaves room).
struct TimingCase {
    const char* name;
    SiteTiming timing;
};

class UnderRealTiming : public Site, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(UnderRealTiming, TheMainFuseHoldsThroughHouseLoadSteps) {
    timing = GetParam().timing;
    Start();
    Plug("a");
    PlugAndProbe({"a"});
    const types::MeterReading steps[] = {
        {0, 2000, 2000, 2000}, {0, 7000, 5000, 3000}, {0, 2000, 2000, 2000}, {0, 5000, 5000, 5000}};
    const int rampSeconds = timing.ramp == 0 ? 0 : static_cast<int>(kLimit / timing.ramp) + 1;
    const int grace = timing.meterLate + 1 + rampSeconds;
    for (std::size_t k = 0; k < std::size(steps); ++k) {
        house = steps[k];
        std::vector<uint64_t> offers;
        for (int t = 0; t < 25 && !HasFatalFailure(); ++t) {
            Second();
            if (k == 0) continue;
            const uint64_t o = Car("a").Offered();
            if (offers.empty() || offers.back() != o) offers.push_back(o);
            EXPECT_GE(o, 6000u) << "step " << k << ", second " << t;
            if (t < grace) continue;
            for (int x = 1; x <= 3; ++x) {
                EXPECT_LE(types::Phase(samples.back(), x), kLimit)
                    << "step " << k << ", second " << t << ", L" << x;
            }
        }
        int turns = 0;
        for (std::size_t i = 2; i < offers.size(); ++i) {
            if ((offers[i] > offers[i - 1]) != (offers[i - 1] > offers[i - 2])) ++turns;
        }
        EXPECT_LE(turns, 1) << "step " << k << ": " << ::testing::PrintToString(offers);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Site, UnderRealTiming,
    ::testing::Values(TimingCase{"ValuesOneSecondLate", {.valuesLate = 1}},
                      TimingCase{"ValuesTwoSecondsLate", {.valuesLate = 2}},
                      TimingCase{"MeterOneSecondLate", {.meterLate = 1}},
                      TimingCase{"CarsRampAt6APerSecond", {.ramp = 6000}},
                      TimingCase{"ValuesLateAndRampingCars", {.valuesLate = 1, .ramp = 6000}}),
    [](const ::testing::TestParamInfo<TimingCase>& i) { return std::string(i.param.name); });

// A wallbox without current measurement reports its setpoint on the phases it
// is installed on: a three-phase car there is learnt on all three and cut for
// an overload on L2 as for one on L1.
TEST_F(Scenario, AThreePhaseCarOnAWallboxWithoutMeasurementIsCutForAnOverloadOnL2) {
    timing.ramp = 6000;
    Start();
    Plug("a").reportsSetpoint = true;
    PlugAndProbe({"a"});
    EXPECT_EQ(evses->EVSEs().GetEVSE("a")->GetEvParameters().PhasesUsed, kThreePhases);
    house = {0, 2000, 2000, 2000};
    Seconds(30);
    ASSERT_NEAR(Car("a").Offered(), 12400, 500);
    house = {0, 2000, 7000, 2000};
    for (int t = 0; t < 30; ++t) {
        Second();
        if (t >= 4) {
            ASSERT_LE(samples.back().L2, kLimit) << t;
        }
    }
    EXPECT_NEAR(Car("a").Offered(), 7400, 500);
}

class Fault : public Site {};

// Several EVSEs behind one driver that hangs: each cycle makes one call to
// it, which runs into its bound; the other driver's EVSE gets its setpoint
// in the same cycle, within about the bound of that one call.
TEST_F(Fault, SeveralEVSEsOnAHungDriverCostTheCycleOneCall) {
    testing::SimDriver other(broker.host(), broker.port(), "test");
    Start();
    ASSERT_FALSE(cfg->SetConfigOverloadProtection({3, {32000, 32000, 32000}, false}));
    Plug("a1");
    Plug("a2");
    Plug("b", 6000, 16000, kThreePhases, &other);
    PlugAndProbe({"a1", "a2", "b"});
    Seconds(15);
    ASSERT_NEAR(Car("b").Offered(), 9600, 500);

    driver.Hang();
    const std::size_t before = driver.Calls().size();
    const std::size_t otherBefore = other.Calls().size();
    house = {0, 9000, 9000, 9000};  // 19.8 A left: 6.6 A each
    const auto start = std::chrono::steady_clock::now();
    Second();
    ASSERT_TRUE(other.WaitFor([&](const auto& calls) { return calls.size() > otherBefore; }));
    const auto delay = other.Calls().back().at - start;
    EXPECT_LT(delay, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    TakeCalls();
    EXPECT_NEAR(Car("b").Offered(), 6600, 100);
    Seconds(3);
    // One call to the hung driver in each of the four cycles.
    EXPECT_EQ(driver.Calls().size() - before, 4u);
    // Released, its EVSEs are cut too and the grid comes within the limit.
    driver.Release();
    ASSERT_TRUE(Until(
        [&] {
            TakeCalls();
            return Car("a1").Offered() <= 6600 && Car("a2").Offered() <= 6600 && grid.L1 <= 28800 &&
                   grid.L2 <= 28800 && grid.L3 <= 28800;
        },
        30));
}

// A driver that leaves the bus (its calls fail at once) while the house load
// rises: nothing reaches it, and once it is back the cut it missed goes out
// and the ramping vehicle settles where the fuse leaves it.
TEST_F(Fault, ADriverThatVanishesGetsItsSetpointWhenItReturns) {
    timing = {.valuesLate = 1, .ramp = 6000};
    Start();
    Plug("a");
    PlugAndProbe({"a"});
    Seconds(10);
    ASSERT_NEAR(Car("a").Offered(), kLimit, 500);

    driver.Vanish();
    house = {0, 3000, 3000, 3000};
    const std::size_t before = driver.Calls().size();
    Seconds(3);
    EXPECT_EQ(driver.Calls().size(), before);
    driver.Return();
    Seconds(3);
    EXPECT_GT(driver.Calls().size(), before);
    EXPECT_LE(Car("a").Offered(), kLimit - 3000);
    Seconds(30);
    EXPECT_NEAR(Car("a").Offered(), kLimit - 3000, 500);
    for (int x = 1; x <= 3; ++x) EXPECT_LE(types::Phase(samples.back(), x), kLimit);
}

// The house load rises so far that the vehicle last in the list is dropped
// and the first gets the whole limit: the drop goes out first and the rise
// once it has been answered, although the rise is for the first EVSE of the
// list and the drop goes to a slow driver.
TEST_F(Fault, ADecreaseToASlowDriverGoesOutBeforeTheRiseItMakesRoomFor) {
    testing::SimDriver other(broker.host(), broker.port(), "test");
    Start();
    ASSERT_FALSE(cfg->SetConfigOverloadProtection({3, {25000, 25000, 25000}, false}));
    Plug("a", 6000, 16000, kThreePhases, &other);
    Plug("b");
    PlugAndProbe({"a", "b"});
    house = {0, 8500, 8500, 8500};  // 14 A left: 7 A each
    Seconds(20);
    // Within the sending hysteresis of their shares.
    ASSERT_NEAR(Car("a").Offered(), 7000, 500);
    ASSERT_NEAR(Car("b").Offered(), 7000, 500);

    driver.Delay(800ms);
    house = {0, 11500, 11500, 11500};  // 11 A left: not enough for two
    ASSERT_TRUE(Until(
        [&] {
            TakeCalls();
            return Car("b").Offered() == 0 && Car("a").Offered() > 10000;
        },
        20));
    const auto down = driver.Setpoints("b");
    const auto up = other.Setpoints("a");
    ASSERT_FALSE(down.empty());
    ASSERT_FALSE(up.empty());
    EXPECT_GE(up.back().at - down.back().at, 800ms);
}

}  // namespace
}  // namespace kor::emobility::supervisor
