/*
 * Checks the load arithmetic against worked numbers: a setpoint's allowance per site type and per
 * state of vehicle knowledge, the reserve that adds named currents, the mapping of measured
 * currents onto grid phases, the largest current within a budget, and the sums of vehicle minima
 * and maxima. The sums use FakeEVSE records whose Measure call runs PhaseUsageTiming::Update, so
 * the expected totals rest on its 1000 mA threshold.
 */
#include "kor/emobility/types/load.hpp"

#include <gtest/gtest.h>

#include "kor/emobility/testing/fakes.hpp"

namespace kor::emobility::types {
namespace {

using testing::kAllPhases;
using testing::kL1;

const OverloadProtection kThreePhase{3, {16000, 16000, 16000}, false};
const OverloadProtection kSinglePhase{1, {32000, 0, 0}, false};
constexpr UsedPhases kL2{.L2 = true};

TEST(Load, WhatAVehicleMayDrawOnEachGridPhase) {
    // Each Vehicle pairs EvParameters (min, max, marked phases, probed) with the terminals known.
    // The second field of Known is the one-terminal assumption.
    const Vehicle threePhase{{6000, 16000, kAllPhases, true}, kAllPhases};
    const Vehicle onL2{{6000, 32000, kL2, true}, kL2};
    const Vehicle busLimitsOnL2{{6000, 32000, kAllPhases, true}, kL2};  // marked L1-L3, draws on L2
    const Vehicle notDrawnYet{{6000, 16000, kAllPhases, true}, {}};
    const Vehicle oneAssumed{{6000, 16000, kAllPhases, true}, {{}, true}};
    const Vehicle drawnOnThree{{6000, 16000, kAllPhases, true}, {kAllPhases, true}};
    const Vehicle unknown{};
    struct Case {
        const char* what;
        Setpoints s;
        Vehicle vehicle;
        const OverloadProtection& site;
        std::optional<MeterReading> want;
    } cases[] = {
        {"smallest enabled current",
         {{0, 9000, 8000, 10000}, kAllPhases},
         threePhase,
         kThreePhase,
         MeterReading{24000, 8000, 8000, 8000}},
        {"not above the vehicle's maximum",
         {{0, 20000, 20000, 20000}, kAllPhases},
         threePhase,
         kThreePhase,
         MeterReading{48000, 16000, 16000, 16000}},
        {"only the vehicle's phases",
         {{0, 9000, 9000, 9000}, kAllPhases},
         onL2,
         kThreePhase,
         MeterReading{9000, 0, 9000, 0}},
        {"all phases while they are unknown",
         {{0, 9000, 0, 0}, kL1},
         unknown,
         kThreePhase,
         MeterReading{27000, 9000, 9000, 9000}},
        {"no phase enabled: unchanged",
         {{0, 9000, 9000, 9000}, {}},
         threePhase,
         kThreePhase,
         std::nullopt},
        {"single-phase site: three terminals on L1",
         {{0, 9000, 0, 0}, kL1},
         threePhase,
         kSinglePhase,
         MeterReading{27000, 27000, 0, 0}},
        {"single-phase site: the terminal it draws on",
         {{0, 9000, 9000, 9000}, kAllPhases},
         onL2,
         kSinglePhase,
         MeterReading{9000, 9000, 0, 0}},
        {"single-phase site: measured, not marked",
         {{0, 9000, 9000, 9000}, kAllPhases},
         busLimitsOnL2,
         kSinglePhase,
         MeterReading{9000, 9000, 0, 0}},
        {"single-phase site: three terminals until it draws",
         {{0, 9000, 9000, 9000}, kAllPhases},
         notDrawnYet,
         kSinglePhase,
         MeterReading{27000, 27000, 0, 0}},
        {"single-phase site: one terminal where three did not fit",
         {{0, 9000, 9000, 9000}, kAllPhases},
         oneAssumed,
         kSinglePhase,
         MeterReading{9000, 9000, 0, 0}},
        {"single-phase site: what it drew outweighs the assumption",
         {{0, 9000, 9000, 9000}, kAllPhases},
         drawnOnThree,
         kSinglePhase,
         MeterReading{27000, 27000, 0, 0}},
        {"three-phase site: the assumption says nothing",
         {{0, 9000, 9000, 9000}, kAllPhases},
         oneAssumed,
         kThreePhase,
         MeterReading{27000, 9000, 9000, 9000}},
    };
    // Worked example: notDrawnYet on the single-phase site has no drawn phase and no assumption,
    // so three terminals land on L1 at 9000 each, 27000. busLimitsOnL2 is marked on all phases but
    // drew only on L2, and there the drawn phase wins: 9000 on L1.
    for (const Case& c : cases) {
        EXPECT_EQ(Allowance(c.s, c.vehicle, c.site), c.want) << c.what;
    }
    // What a budget of setpoints covers: the currents they name as well.
    EXPECT_EQ(Reserved({{0, 9000, 12000, 12000}, kAllPhases}, threePhase, kThreePhase),
              (MeterReading{33000, 9000, 12000, 12000}));
    // Here no phase is enabled, so the allowance is zero, yet the counted L1 still reserves the
    // named 9000.
    EXPECT_EQ(Reserved({{0, 9000, 9000, 9000}, {}}, threePhase, kSinglePhase),
              (MeterReading{9000, 9000, 0, 0}));
    EXPECT_EQ(Reserved({{0, 6000, 6000, 6000}, kAllPhases}, notDrawnYet, kSinglePhase),
              (MeterReading{18000, 18000, 0, 0}));
}

TEST(Load, MeasuredCurrentsAndBudgetsOnTheGrid) {
    EXPECT_EQ(OnGrid({0, 6000, 6000, 5000}, kThreePhase), (MeterReading{17000, 6000, 6000, 5000}));
    // On a single-phase site the three terminal currents all go onto L1.
    EXPECT_EQ(OnGrid({0, 6000, 6000, 5000}, kSinglePhase), (MeterReading{17000, 17000, 0, 0}));
    EXPECT_EQ(LargestWithin({0, 26800, 0, 0}, Weights{3, 0, 0}), 8933u);
    EXPECT_EQ(LargestWithin({0, 9000, 4000, 20000}, Weights{1, 1, 1}), 4000u);
    // With no weighted phase there is no bound.
    EXPECT_EQ(LargestWithin({0, 9000, 4000, 20000}, Weights{}), UINT64_MAX);

    auto a = std::make_shared<testing::FakeEVSE>("a");  // three-phase, bridged on L1
    auto b = std::make_shared<testing::FakeEVSE>("b");  // single-phase, limits from the bus
    auto c = std::make_shared<testing::FakeEVSE>("c");  // nothing known
    a->params = testing::Vehicle(6000, 16000, kL1);
    // Every phase carries 6000 mA, above 1000 mA, so a is marked and drawn on L1 to L3 although
    // its parameters named L1 only.
    a->Measure({0, 6000, 6000, 6000}, {});
    b->params = testing::Vehicle(8000, 20000, kAllPhases);
    // Only L1 draws. L2 and L3 stay marked but are not dropped, because no setpoint was sent, so 0
    // mA is below b's 8000 mA minimum.
    b->Measure({0, 8000, 0, 0}, {});
    const EVSEList list{a, b, c};
    // a counts three terminals at 6000 (18000), b one at 8000, and c has no minimum: 26000 on L1,
    // with the reading's Total left at 0.
    EXPECT_EQ(SumIMin(list, kSinglePhase),
              (std::pair<uint64_t, MeterReading>{26000, MeterReading{0, 26000, 0, 0}}));
    // 3 × 16000 for a, 20000 for b and 0 for c, all on L1.
    EXPECT_EQ(SumIMax(list, kSinglePhase), (MeterReading{68000, 68000, 0, 0}));
    // On a three-phase site the marks count, as the distribution counts them
    // (a's draw marked L2 and L3 besides L1).
    EXPECT_EQ(SumIMin(list, kThreePhase),
              (std::pair<uint64_t, MeterReading>{42000, MeterReading{0, 14000, 14000, 14000}}));
}

}  // namespace
}  // namespace kor::emobility::types
