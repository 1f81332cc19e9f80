#include "kor/emobility/distributioncontrolalgorithms/distribution.hpp"

#include <gtest/gtest.h>

#include "kor/emobility/testing/fakes.hpp"

namespace kor::emobility::distributioncontrolalgorithms {
namespace {

using testing::FakeEVSE;
using testing::kAllPhases;
using testing::kL1;
using types::MeterReading;
using types::Setpoints;
using types::UsedPhases;

constexpr UsedPhases kL2{.L2 = true};

class Distribution : public ::testing::Test {
protected:
    std::shared_ptr<FakeEVSE> Add(const std::string& id, uint64_t min, uint64_t max,
                                  UsedPhases phases = kAllPhases) {
        auto e = std::make_shared<FakeEVSE>(id);
        e->params = testing::Vehicle(min, max, phases);
        evses.push_back(e);
        return e;
    }
    SetpointMap Run(MeterReading limit, bool minimumOnly = false) {
        distributioncontrolalgorithms::Distribution d =
            handler.CalculateEVSetpoints(cfg, limit, evses, minimumOnly, constraints);
        oneTerminal = std::move(d.OneTerminal);
        return std::move(d.Setpoints);
    }
    static MeterReading Limit(uint64_t l1, uint64_t l2, uint64_t l3, uint64_t total = 0) {
        return {total, l1, l2, l3};
    }

    types::Configuration cfg = types::DefaultConfiguration();
    types::EVSEList evses;
    Handler handler;
    std::map<std::string, bool, std::less<>> oneTerminal;  // of the last Run
    Constraints constraints;
};

TEST_F(Distribution, EqualShares) {
    Add("a", 6000, 16000);
    Add("b", 6000, 16000);
    auto out = Run(Limit(16000, 16000, 16000));
    EXPECT_EQ(out.at("a"), (Setpoints{{0, 8000, 8000, 8000}, kAllPhases}));
    EXPECT_EQ(out.at("b"), (Setpoints{{0, 8000, 8000, 8000}, kAllPhases}));
    // A share above a vehicle's maximum is capped at it.
    out = Run(Limit(40000, 40000, 40000));
    EXPECT_EQ(out.at("a").Currents, (MeterReading{0, 16000, 16000, 16000}));
}

TEST_F(Distribution, TheLowestPriorityIsDroppedFirst) {
    Add("a", 6000, 16000);
    Add("b", 6000, 16000);
    auto out = Run(Limit(10000, 10000, 10000));
    EXPECT_EQ(out.at("a"), (Setpoints{{0, 10000, 10000, 10000}, kAllPhases}));
    EXPECT_EQ(out.at("b"), (Setpoints{{}, kAllPhases}));
}

// Vehicles are looked at from the lowest priority up; one is dropped only
// while a phase it uses is below its threshold.
TEST_F(Distribution, DropOrder) {
    struct Case {
        const char* what;
        UsedPhases a, b, c;
        MeterReading limit;
        MeterReading wantA, wantB, wantC;
    } cases[] = {
        {"c shares the short phase and goes first",
         kAllPhases,
         kL2,
         kL1,
         Limit(10000, 16000, 16000),
         {0, 10000, 8000, 16000},
         {0, 0, 8000, 0},
         {}},
        {"c does not use the short phase and stays; b goes",
         kAllPhases,
         kL1,
         kL2,
         Limit(10000, 16000, 16000),
         {0, 10000, 8000, 16000},
         {},
         {0, 0, 8000, 0}},
        {"three-phase vehicles: the last one goes",
         kAllPhases,
         kAllPhases,
         kAllPhases,
         Limit(30000, 14000, 30000),
         {0, 15000, 7000, 15000},
         {0, 15000, 7000, 15000},
         {}},
        {"every phase short: all go",
         kAllPhases,
         kAllPhases,
         kAllPhases,
         Limit(5000, 5000, 5000),
         {},
         {},
         {}},
    };
    for (const Case& c : cases) {
        evses.clear();
        Add("a", 6000, 16000, c.a);
        Add("b", 6000, 16000, c.b);
        Add("c", 6000, 16000, c.c);
        auto out = Run(c.limit);
        EXPECT_EQ(out.at("a").Currents, c.wantA) << c.what;
        EXPECT_EQ(out.at("b").Currents, c.wantB) << c.what;
        EXPECT_EQ(out.at("c").Currents, c.wantC) << c.what;
        EXPECT_EQ(out.at("c").UsedPhases, c.c) << c.what;
    }
}

// Phases without vehicles have share 0 and count as below; a single-phase
// vehicle must still charge, and the walk stops before the first entry.
TEST_F(Distribution, SinglePhaseVehicleIsNotDroppedForPhasesItDoesNotUse) {
    Add("a", 6000, 16000, kL1);
    auto out = Run(Limit(16000, 0, 0));
    EXPECT_EQ(out.at("a"), (Setpoints{{0, 16000, 0, 0}, kL1}));
}

TEST_F(Distribution, ThresholdsCountEveryChargingVehicle) {
    Add("a", 6000, 16000, kL1);
    Add("b", 8000, 16000, kL1);
    auto out = Run(Limit(7000, 0, 0));
    EXPECT_EQ(out.at("a").Currents.L1, 0u);  // 7000 is below b's 8000, which counts still
    EXPECT_EQ(out.at("b").Currents.L1, 0u);
    out = Run(Limit(8000, 0, 0));
    EXPECT_EQ(out.at("a").Currents.L1, 8000u);
    EXPECT_EQ(out.at("b").Currents.L1, 0u);
    // But not b with a cap (its driver fell silent): told 0 mA it leaves the
    // distribution, and would no longer bind a in the next cycle.
    constraints.Caps["b"] = 16000;
    out = Run(Limit(7000, 0, 0));
    EXPECT_EQ(out.at("a").Currents.L1, 7000u);
    EXPECT_EQ(out.at("b").Currents.L1, 0u);
}

// A vehicle dropped for the threshold of a capped one that leaves after it
// is looked at again without it: the room the capped one leaves is its.
TEST_F(Distribution, OneDroppedBeforeACappedVehicleLeavesIsLookedAtAgain) {
    Add("a", 6000, 16000, kL1);
    Add("b", 8000, 16000, kL1);
    Add("c", 6000, 16000, kL1);
    constraints.Caps["b"] = 9000;
    const auto out = Run(Limit(12000, 0, 0));
    EXPECT_EQ(out.at("a").Currents.L1, 6000u);
    EXPECT_EQ(out.at("b").Currents.L1, 0u);
    EXPECT_EQ(out.at("c").Currents.L1, 6000u);
    EXPECT_EQ(KeepsWhomItCan(cfg, Limit(12000, 0, 0), evses, constraints).L1, 12000u);
}

TEST_F(Distribution, PVCapsEachShareByTheTotal) {
    cfg.ChargeMode.Mode = "pv";
    Add("a", 6000, 16000, kL1);
    EXPECT_EQ(Run(Limit(16000, 0, 0, 9000)).at("a").Currents.L1, 9000u);
    cfg.ChargeMode.Mode = "grid";
    EXPECT_EQ(Run(Limit(16000, 0, 0, 9000)).at("a").Currents.L1, 16000u);
}

TEST_F(Distribution, WhoGetsAnEntry) {
    auto charging = Add("charging", 6000, 16000);
    charging->state = evse::evsehandler::StateCharging;
    auto paused = Add("paused", 6000, 16000);
    paused->state = evse::evsehandler::StatePaused;
    auto probedOverride = Add("probed", 6000, 16000);
    probedOverride->state = evse::evsehandler::StateProbing;
    auto probing = Add("probing", 6000, 16000);
    probing->state = evse::evsehandler::StateProbing;
    probing->probingState = types::ProbingStateIMax;
    auto unprobed = Add("unprobed", 6000, 16000);
    unprobed->params.ProbingSuccessful = false;

    auto out = Run(Limit(60000, 60000, 60000));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out.at("charging").Currents.L1, 16000u);
    EXPECT_EQ(out.at("probed").Currents.L1, 16000u);
    EXPECT_EQ(out.at("unprobed"), (Setpoints{{}, kAllPhases}));
    EXPECT_FALSE(out.count("paused"));
    EXPECT_FALSE(out.count("probing"));
}

TEST_F(Distribution, MinimumOnlyGivesEveryEVSEItsMinimum) {
    Add("a", 6000, 16000, {.L1 = true, .L2 = true});
    auto paused = Add("b", 8000, 16000, kL1);
    paused->state = evse::evsehandler::StatePaused;
    auto out = Run(Limit(0, 0, 0), true);
    EXPECT_EQ(out.at("a"), (Setpoints{{0, 6000, 6000, 0}, {.L1 = true, .L2 = true}}));
    EXPECT_EQ(out.at("b"), (Setpoints{{0, 8000, 0, 0}, kL1}));
}

// On a single-phase connection every terminal of a wallbox runs through L1:
// a vehicle takes a share of L1 for each terminal it was seen drawing on, and
// every phase its setpoint enables carries that share (the wallbox takes the
// smallest enabled one). One not yet seen drawing counts as three terminals
// where that drops nobody, else as one, offered no more than its minimum
// until it shows how many it uses; the others share what it leaves.
TEST_F(Distribution, SinglePhaseConnectionSharesL1PerTerminalDrawnOn) {
    cfg.OverloadProtection = {1, {32000, 0, 0}, false};
    auto a = Add("a", 6000, 16000, kL1);         // probed: marked on L1 only
    auto b = Add("b", 6000, 16000, kAllPhases);  // limits from the bus: marked on L1-L3
    a->Measure({0, 6000, 6000, 6000}, {});       // three terminals
    b->Measure({0, 6000, 0, 0}, {});             // one
    auto out = Run(Limit(28000, 0, 0));
    EXPECT_EQ(out.at("a"), (Setpoints{{0, 7000, 7000, 7000}, kAllPhases}));
    EXPECT_EQ(out.at("b"), (Setpoints{{0, 7000, 7000, 7000}, kAllPhases}));

    out = Run(Limit(18000, 0, 0));  // room for one: three shares of 6 A
    EXPECT_EQ(out.at("a").Currents, (MeterReading{0, 6000, 6000, 6000}));
    EXPECT_EQ(out.at("b").Currents, MeterReading{});

    cfg.ChargeMode.Mode = "pv";  // the total divides over the four shares
    out = Run(Limit(28000, 0, 0, 24000));
    EXPECT_EQ(out.at("a").Currents.L1, 6000u);
    EXPECT_EQ(out.at("b").Currents.L1, 6000u);

    cfg.ChargeMode.Mode = "grid";
    auto c = std::make_shared<FakeEVSE>("c");
    c->params = testing::Vehicle(6000, 32000, kL1);
    evses.push_back(c);
    struct Case {
        uint64_t limit;
        bool one;          // c taken to draw on one terminal
        uint64_t a, b, c;  // their offers
    } cases[] = {
        {42000, false, 6000, 6000, 6000},  // seven shares of 6 A
        {40000, true, 8500, 8500, 6000},   // c at its minimum, four shares of the rest
        {30000, true, 6000, 6000, 6000},
        {29999, true, 7499, 7499, 0},  // c, the lowest priority, dropped after all
    };
    for (const Case& k : cases) {
        out = Run(Limit(k.limit, 0, 0));
        EXPECT_EQ(oneTerminal, (std::map<std::string, bool, std::less<>>{{"c", k.one}})) << k.limit;
        EXPECT_EQ(out.at("a").Currents.L1, k.a) << k.limit;
        EXPECT_EQ(out.at("b").Currents.L1, k.b) << k.limit;
        EXPECT_EQ(out.at("c"), (Setpoints{{0, k.c, 0, 0}, kL1})) << k.limit;
    }
}

// A vehicle with a cap (its driver fell silent: never more than it has)
// takes its share up to the cap, phase by phase; the others share what it
// leaves.
TEST_F(Distribution, WhatACappedVehicleLeavesTheOthersShare) {
    Add("a", 6000, 16000);
    Add("b", 6000, 16000);
    constraints.Caps["a"] = 7000;
    auto out = Run(Limit(24000, 24000, 12000));
    EXPECT_EQ(out.at("a").Currents, (MeterReading{0, 7000, 7000, 6000}));
    EXPECT_EQ(out.at("b").Currents, (MeterReading{0, 16000, 16000, 6000}));
    // Its share below the cap, it is cut as the others are.
    out = Run(Limit(13000, 13000, 13000));
    EXPECT_EQ(out.at("a").Currents, (MeterReading{0, 6500, 6500, 6500}));
    EXPECT_EQ(out.at("b").Currents, (MeterReading{0, 6500, 6500, 6500}));
    // In minimum-current mode no more than the cap either.
    constraints.Caps["a"] = 5000;
    out = Run(Limit(0, 0, 0), true);
    EXPECT_EQ(out.at("a").Currents, (MeterReading{0, 5000, 5000, 5000}));
}

// The least limit that keeps charging every vehicle a given limit lets
// charge: each needs the largest threshold, not its own minimum.
TEST_F(Distribution, WhatKeepsWhomALimitLetsCharge) {
    cfg.OverloadProtection.MainFuse = {26223, 26223, 26223};
    Add("a", 8400, 16000, kL1);
    Add("b", 6600, 16000, kL1);
    Add("c", 6000, 16000, kL2);
    struct Case {
        uint64_t l1;
        uint64_t keepL1;  // what keeps those that l1 lets charge
    } cases[] = {{19700, 16800}, {16800, 16800}, {16799, 8400}, {8399, 0}};
    for (const Case& k : cases) {
        const MeterReading keep = KeepsWhomItCan(cfg, Limit(k.l1, 23600, 23600), evses);
        EXPECT_EQ(keep.L1, k.keepL1) << k.l1;
        EXPECT_EQ(keep.L2, 6000u) << k.l1;
        // Given that much, the distribution drops none of them.
        const auto out = Run(Limit(std::max<uint64_t>(keep.L1, 1), 23600, 23600));
        const bool both = k.keepL1 == 16800;
        EXPECT_EQ(out.at("b").Currents.L1 > 0, both) << k.l1;
    }
}

// A vehicle of unknown terminals that waits for its turn at one terminal is
// budgeted for three, and recorded so.
TEST_F(Distribution, AVehicleWaitingForItsTurnAtOneTerminalIsBudgetedForThree) {
    cfg.OverloadProtection = {1, {32000, 0, 0}, false};
    Add("a", 6000, 16000, kAllPhases);
    Add("b", 6000, 16000, kAllPhases);
    auto out = Run(Limit(28000, 0, 0));  // a at three where nobody is dropped
    EXPECT_EQ(oneTerminal, (std::map<std::string, bool, std::less<>>{{"a", false}, {"b", true}}));
    constraints.ThreeTerminals.insert("b");
    out = Run(Limit(28000, 0, 0));
    EXPECT_EQ(oneTerminal, (std::map<std::string, bool, std::less<>>{{"a", true}, {"b", false}}));
    EXPECT_EQ(out.at("a").Currents.L1, 6000u);  // one terminal: its minimum until it shows
    EXPECT_EQ(out.at("b").Currents.L1, 7333u);  // three shares of what a leaves
}

TEST(DistributionShares, PhaseWithoutVehiclesKeepsItsShare) {
    MeterReading share{0, 1, 2, 3};
    GenerateCurrentPerPhase(share, {0, 9000, 9000, 9000}, {3, 0, 2}, kAllPhases, "grid");
    EXPECT_EQ(share, (MeterReading{0, 3000, 2, 4500}));
    GenerateCurrentPerPhase(share, {0, 9000, 9000, 9000}, {0, 0, 0}, kAllPhases, "hybrid");
    EXPECT_EQ(share, MeterReading{});  // no vehicle phases: cap 0
}

}  // namespace
}  // namespace kor::emobility::distributioncontrolalgorithms
