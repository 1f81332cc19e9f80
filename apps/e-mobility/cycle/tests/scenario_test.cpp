#include <gtest/gtest.h>

#include "world.hpp"

namespace kor::emobility::cycle {
namespace {

using testing::kAllPhases;
using testing::kL1;
using types::MeterReading;
using types::Setpoints;

// One vehicle on a 16 A fuse (limit 14400 mA) while the house load rises in
// small and large steps: only the cycle that first sees a new load may find
// the grid above the limit; it is back within the next second, also for
// steps smaller than the 500 mA threshold. Once the vehicle had to stop, a
// filter still falling from the old load does not start it again.
TEST(Scenario, OneVehicleOnA16AFuseAsTheHouseLoadRises) {
    World w;
    auto& car = w.AddProbed("car", 6000, 16000);
    const uint64_t limit = 14400;
    w.Ticks(5);
    EXPECT_GE(car.evse->Offered(), 14399u);  // all the fuse allows

    const uint64_t steps[] = {300, 300, 2000, 400, 3000, 200, 2200, 300, 1500, 100};
    for (uint64_t step : steps) {
        w.house.L1 += step;
        w.house.L2 += step / 2;
        for (int t = 0; t < 30; ++t) {
            w.Tick();
            for (int x = 1; x <= 3; ++x) {
                if (t > 0) {
                    ASSERT_LE(types::Phase(w.gridCurrent, x), limit)
                        << "house L1 " << w.house.L1 << ", second " << t << ", L" << x;
                }
            }
        }
    }
    EXPECT_EQ(w.house.L1, 10300u);
    EXPECT_EQ(car.evse->Offered(), 0u);  // 4100 mA left on L1: below the minimum
    EXPECT_EQ(w.gridCurrent.L1, 10300u);
}

TEST(Scenario, PVSurplusRisingAndFallingWithTheCloudHold) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.ChargeMode.Mode = "pv";
    World w(cfg);
    auto& car = w.AddProbed("car", 6000, 16000, kL1);
    w.house = {0, 500, 500, 500};

    // Not enough surplus for the minimum: nothing.
    w.pv = {0, 5000, 0, 0};
    w.Ticks(60);
    EXPECT_EQ(car.evse->Offered(), 0u);

    // Rising: the vehicle starts and follows the surplus.
    w.pv = {0, 9000, 0, 0};
    w.Ticks(120);
    const uint64_t at9 = car.evse->Offered();
    EXPECT_GE(at9, 6000u);
    w.pv = {0, 14000, 0, 0};
    w.Ticks(120);
    EXPECT_GT(car.evse->Offered(), at9 + 3000);

    // A cloud: the surplus vanishes; charging is held for 300 s, then stops.
    w.pv = {};
    int charging = 0;
    while (car.evse->Offered() >= 6000 && charging < 1000) {
        w.Tick();
        ++charging;
    }
    EXPECT_GT(charging, 300);
    EXPECT_LT(charging, 330);
    w.Ticks(60);
    EXPECT_EQ(car.evse->Offered(), 0u);

    // The sun returns.
    w.pv = {0, 14000, 0, 0};
    w.Ticks(120);
    EXPECT_GE(car.evse->Offered(), 6000u);
}

TEST(Scenario, AShortCloudDoesNotStopCharging) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.ChargeMode.Mode = "pv";
    World w(cfg);
    auto& car = w.AddProbed("car", 6000, 16000, kL1);
    w.pv = {0, 12000, 0, 0};
    w.Ticks(120);
    ASSERT_GE(car.evse->Offered(), 6000u);
    w.pv = {};
    for (int t = 0; t < 200; ++t) {
        w.Tick();
        ASSERT_GE(car.evse->Offered(), 6000u) << t;
    }
    w.pv = {0, 12000, 0, 0};
    for (int t = 0; t < 400; ++t) {
        w.Tick();
        ASSERT_GE(car.evse->Offered(), 6000u) << t;
    }
}

// Three vehicles on a 32 A fuse (limit 28800 mA per phase) share it; as the
// house takes more, the lowest priority stops first, then the next.
TEST(Scenario, ThreeVehiclesLowestPriorityDroppedFirst) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.MainFuse = {32000, 32000, 32000};
    World w(cfg);
    auto& a = w.AddProbed("a", 6000, 16000);
    auto& b = w.AddProbed("b", 6000, 16000);
    auto& c = w.AddProbed("c", 6000, 16000);
    auto offers = [&] {
        return std::vector<uint64_t>{a.evse->Offered(), b.evse->Offered(), c.evse->Offered()};
    };
    // Each phase's limit, within the 500 mA by which small rises are held back.
    auto shares = [&](uint64_t each) {
        for (uint64_t o : offers()) {
            EXPECT_LE(o, each);
            EXPECT_GE(o + 500, each);
        }
    };
    w.Ticks(30);
    shares(9600);

    w.house = {0, 6000, 6000, 6000};
    w.Ticks(30);
    shares(7600);
    EXPECT_EQ(a.evse->Offered(), c.evse->Offered());

    w.house = {0, 12000, 12000, 12000};  // 5600 each would be too little
    w.Ticks(30);
    EXPECT_EQ(c.evse->Offered(), 0u);
    EXPECT_EQ(a.evse->Offered(), b.evse->Offered());
    EXPECT_GE(a.evse->Offered(), 8400u - 500);

    w.house = {0, 20000, 12000, 12000};  // one left on L1
    w.Ticks(30);
    EXPECT_GE(a.evse->Offered(), 8800u - 500);
    EXPECT_EQ(b.evse->Offered(), 0u);
    EXPECT_EQ(c.evse->Offered(), 0u);
    EXPECT_LE(w.gridCurrent.L1, 28800u);

    w.house = {};
    w.Ticks(120);
    shares(9600);
}

// A single-phase vehicle on a single-phase connection, probed cycle by cycle:
// the step current goes out after the 5 s settling delay, the vehicle draws,
// maximum-current probing offers the limit on L1 after its own delay and
// watches the current settle; the vehicle then charges with what it learnt.
TEST(Scenario, SinglePhaseProbingStepByStep) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection = {1, {32000, 0, 0}, false};
    World w(cfg);
    auto& car = w.AddNew("car", 6000, 16000, kL1);
    car.evse->hwImax = 32000;
    const std::string stepLine = "probingSetpoints:  {{0 6000 6000 6000} {false true true true}}";

    std::vector<types::ProbingState> states;
    auto tick = [&] {
        w.Tick();
        states.push_back(w.cycle.LastReport().Probing.State);
    };
    tick();
    EXPECT_EQ(car.evse->overrides.at(0), std::make_pair(true, evse::evsehandler::StateProbing));
    EXPECT_EQ(w.lines.back(), stepLine);
    EXPECT_TRUE(car.evse->sent.empty());  // settling: nothing yet
    for (int i = 0; i < 4; ++i) tick();
    EXPECT_TRUE(car.evse->sent.empty());
    tick();  // 5 s: the step goes out
    ASSERT_EQ(car.evse->sent.size(), 1u);
    EXPECT_EQ(car.evse->sent[0], (Setpoints{{0, 6000, 6000, 6000}, {false, true, true, true}}));
    tick();  // the vehicle draws on L1: its minimum is found
    EXPECT_EQ(states.back(), types::ProbingStateIMax);
    tick();  // maximum probing settles first: zero setpoints
    EXPECT_EQ(car.evse->sent.back(), Setpoints{});
    // The offer: what the limit leaves on L1, on L1 alone.
    EXPECT_EQ(w.lines.back(), "probingSetpoints:  {{0 28799 0 0} {false true false false}}");
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(car.evse->sent.back().UsedPhases, kL1);
    EXPECT_GE(car.evse->sent.back().Currents.L1, 16000u);

    while (states.back() == types::ProbingStateIMax && states.size() < 100) tick();
    EXPECT_EQ(states.back(), types::ProbingStateDone);
    EXPECT_EQ(car.evse->params, (types::EvParameters{6000, 17000, kL1, true}));
    EXPECT_EQ(car.evse->overrides.back(), std::make_pair(false, 0));
    EXPECT_TRUE(w.cycle.NewEVs().empty());
    EXPECT_EQ(w.lines.size(), states.size());

    // Afterwards it is distributed like any probed vehicle, within its maximum.
    w.Ticks(3);
    EXPECT_EQ(car.evse->sent.back(), (Setpoints{{0, 17000, 0, 0}, kL1}));
    EXPECT_EQ(w.cycle.LastReport().Probing.State, types::ProbingStateIdle);
}

// While a second vehicle is probed for its maximum, the vehicles already
// probed are held at their minimum.
TEST(Scenario, OthersAtTheirMinimumDuringMaximumProbing) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.MainFuse = {32000, 32000, 32000};
    World w(cfg);
    auto& a = w.AddProbed("a", 6000, 16000);
    w.Ticks(10);
    EXPECT_EQ(a.evse->Offered(), 16000u);
    w.AddNew("b", 6000, 16000);
    bool sawMinimum = false;
    for (int t = 0; t < 120; ++t) {
        w.Tick();
        if (w.cycle.LastReport().Probing.State == types::ProbingStateIMax) {
            EXPECT_TRUE(w.cycle.LastReport().MinimumOnly);
            sawMinimum = sawMinimum || a.evse->Offered() == 6000;
        }
    }
    EXPECT_TRUE(sawMinimum);
    EXPECT_TRUE(w.cars[1].evse->params.ProbingSuccessful);
}

// The user pauses a vehicle while it is probed: it is neither probed on nor
// put back into the priority list; after the resume it is probed to the end.
TEST(Scenario, PauseDuringProbing) {
    World w;
    auto& car = w.AddNew("car", 6000, 16000);
    w.Ticks(3);
    ASSERT_EQ(car.evse->probingState, types::ProbingStateIMin);

    w.reg.Pause("car");
    const size_t sent = car.evse->sent.size();
    const size_t probingLines = w.lines.size();
    for (int t = 0; t < 120; ++t) {
        w.Tick();
        ASSERT_FALSE(w.reg.InPrio("car")) << t;
        ASSERT_EQ(car.evse->sent.size(), sent) << t;
        ASSERT_EQ(car.evse->state, evse::evsehandler::StatePaused);
    }
    EXPECT_EQ(w.lines.size(), probingLines);  // not stepped
    EXPECT_EQ(w.cycle.NewEVs().size(), 1u);

    w.reg.Resume("car");
    for (int t = 0; t < 200 && !car.evse->params.ProbingSuccessful; ++t) w.Tick();
    EXPECT_TRUE(car.evse->params.ProbingSuccessful);
    EXPECT_TRUE(w.reg.InPrio("car"));
    EXPECT_TRUE(w.cycle.NewEVs().empty());
}

}  // namespace
}  // namespace kor::emobility::cycle
