#include "kor/emobility/chargemodes/chargemodes.hpp"

#include <gtest/gtest.h>

#include "kor/emobility/algorithms/algorithms.hpp"
#include "kor/emobility/testing/fakes.hpp"
#include "kor/testsupport/fake_clock.hpp"

namespace kor::emobility {
namespace {

using namespace std::chrono_literals;
using algorithms::CloudAdaption;
using algorithms::HybridCharging;
using algorithms::PVCharging;
using testing::FakeGrid;
using types::MeterReading;

// Filtered totals that stay put: raw and filtered equal on L1.
void SetSteady(FakeGrid& grid, uint64_t cons, uint64_t prod) {
    grid.rawCons = grid.ctlCons = MeterReading{cons, cons, 0, 0};
    grid.rawProd = grid.ctlProd = MeterReading{prod, prod, 0, 0};
}

types::Configuration Mode(const std::string& mode, uint8_t minCharging = 0, uint8_t minPV = 0) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.ChargeMode.Mode = mode;
    cfg.ChargeMode.MinChargingPowerQuota = minCharging;
    cfg.ChargeMode.MinPVPowerQuota = minPV;
    return cfg;
}

TEST(PVMode, SurplusAndDeficit) {
    struct Case {
        uint64_t prod, cons, evControl, lastITotal, want;
    } cases[] = {
        {5000, 0, 2000, 0, 7000},      // surplus on top of what the vehicles draw
        {0, 3000, 10000, 6000, 6000},  // deficit: never above the previous result
        {0, 3000, 10000, 9000, 7000},
        {0, 3000, 2000, 9000, 0},  // deficit larger than the vehicles' current
        {4000, 4000, 3000, 0, 3000},
    };
    testsupport::FakeClock clock;
    for (const Case& c : cases) {
        FakeGrid grid;
        PVCharging pv(grid, clock, true);
        SetSteady(grid, 0, c.lastITotal);
        ASSERT_EQ(pv.DetermineChargingImax(0, 0), c.lastITotal);
        SetSteady(grid, c.cons, c.prod);
        EXPECT_EQ(pv.DetermineChargingImax(c.evControl, 0), c.want)
            << c.prod << " " << c.cons << " " << c.evControl << " " << c.lastITotal;
    }
}

TEST(HybridMode, QuotasShareAndMinimum) {
    struct Case {
        uint8_t minPV, minCharging;
        uint64_t iPV, sumIMin, evMax, want;
    } cases[] = {
        // Quotas 0: the vehicles' minimum below it, else PV capped at their maximum.
        {0, 0, 3000, 6000, 32000, 6000},
        {0, 0, 20000, 6000, 32000, 20000},
        {0, 0, 40000, 6000, 32000, 32000},
        // A guaranteed 16 A of which all must be PV.
        {100, 50, 15999, 6000, 32000, 0},
        {100, 50, 20000, 6000, 32000, 20000},
        {100, 50, 40000, 6000, 32000, 32000},
        // Half of the guaranteed 16 A from PV: the rest comes from the grid.
        {50, 50, 8000, 6000, 32000, 16000},
        {50, 50, 7999, 6000, 32000, 0},
        // 16001 * 50 / 100 truncates to 8000.
        {0, 50, 5000, 0, 16001, 8000},
    };
    testsupport::FakeClock clock;
    for (const Case& c : cases) {
        FakeGrid grid;
        HybridCharging hybrid(grid, clock);
        EXPECT_EQ(hybrid.DetermineChargingImax(c.iPV, c.sumIMin, c.evMax, c.minPV, c.minCharging),
                  c.want)
            << int(c.minPV) << "/" << int(c.minCharging) << " iPV " << c.iPV;
    }
}

TEST(CloudAdaption, HoldsASufficientValueFor300s) {
    testsupport::FakeClock clock;
    CloudAdaption cloud(clock);
    auto eval = [&](uint64_t v) {
        cloud.Eval(v, 6000);
        return v;
    };
    EXPECT_EQ(eval(8000), 8000u);
    EXPECT_EQ(eval(2000), 8000u);  // the surplus dropped: held
    EXPECT_TRUE(cloud.Active());
    clock.advance(300s);
    EXPECT_EQ(eval(2000), 8000u);
    clock.advance(1s);
    EXPECT_EQ(eval(2000), 2000u);  // 301 s: the drop passes
    EXPECT_FALSE(cloud.Active());
    EXPECT_EQ(eval(2000), 2000u);
    EXPECT_FALSE(cloud.Active());

    // Enough to charge again ends a hold at once.
    EXPECT_EQ(eval(8000), 8000u);
    EXPECT_EQ(eval(2000), 8000u);
    EXPECT_EQ(eval(7000), 7000u);
    EXPECT_FALSE(cloud.Active());
    EXPECT_EQ(eval(2000), 7000u);

    cloud.Reset();
    EXPECT_FALSE(cloud.Active());
    EXPECT_EQ(cloud.Previous(), 0u);
    EXPECT_EQ(eval(2000), 2000u);
}

// Every read of the grid connection is one filter step; each mode reads a
// fixed number per cycle, which fixes its filter speed.
TEST(ChargeModes, FilterStepsPerCycle) {
    struct Case {
        const char* mode;
        int cons, prod;
        uint64_t returnedL1;  // raw 10000 on L1 from 0: steps 1660, 3044, 4198
    } cases[] = {
        {"grid", 1, 0, 1660},
        {"lock", 0, 0, 0},
        {"pv", 2, 1, 1660},
        {"hybrid", 3, 1, 4198},
    };
    testsupport::FakeClock clock;
    for (const Case& c : cases) {
        FakeGrid grid;
        grid.rawCons = {10000, 10000, 0, 0};
        chargemodes::Handler handler(grid, clock);
        auto result = handler.DetermineChargeModeCurrents(Mode(c.mode), 0, 0, 0);
        EXPECT_EQ(grid.consCalls, c.cons) << c.mode;
        EXPECT_EQ(grid.prodCalls, c.prod) << c.mode;
        EXPECT_EQ(result.Values.ControledValues.L1, c.returnedL1) << c.mode;
        EXPECT_EQ(result.Setpoints.has_value(), std::string(c.mode) == "lock") << c.mode;
    }
}

TEST(ChargeModes, LockFixesZeroOnEveryPhase) {
    testsupport::FakeClock clock;
    FakeGrid grid;
    chargemodes::Handler handler(grid, clock);
    auto result = handler.DetermineChargeModeCurrents(Mode("lock"), 5000, 6000, 16000);
    ASSERT_TRUE(result.Setpoints);
    EXPECT_EQ(*result.Setpoints, (types::Setpoints{{}, {true, true, true, true}}));
}

TEST(ChargeModes, SwitchingRestartsTheProductionFilterOnlyOnAChange) {
    testsupport::FakeClock clock;
    FakeGrid grid;
    grid.rawProd = {9000, 3000, 3000, 3000};
    chargemodes::Handler handler(grid, clock);
    handler.DetermineChargeModeCurrents(Mode("grid"), 0, 0, 0);
    EXPECT_EQ(grid.prodResets, 0);
    handler.DetermineChargeModeCurrents(Mode("pv"), 0, 0, 0);
    EXPECT_EQ(grid.prodResets, 1);
    EXPECT_EQ(handler.Active()->GetType(), "pv");
    handler.DetermineChargeModeCurrents(Mode("pv"), 0, 0, 0);
    EXPECT_EQ(grid.prodResets, 1);
    handler.DetermineChargeModeCurrents(Mode("hybrid"), 0, 0, 0);
    EXPECT_EQ(grid.prodResets, 2);
}

// A mode none of the four (a hand-edited file) grants nothing and keeps the
// active mode unused.
TEST(ChargeModes, UnknownModeGivesZeroValuesAndZeroSetpoints) {
    testsupport::FakeClock clock;
    FakeGrid grid;
    grid.rawCons = {10000, 10000, 0, 0};
    chargemodes::Handler handler(grid, clock);
    handler.DetermineChargeModeCurrents(Mode("pv"), 0, 0, 0);
    const int consBefore = grid.consCalls;
    auto result = handler.DetermineChargeModeCurrents(Mode("eco"), 0, 0, 0);
    EXPECT_EQ(result.Values, types::MeasurementValues{});
    ASSERT_TRUE(result.Setpoints);
    EXPECT_EQ(*result.Setpoints, types::Setpoints{});
    EXPECT_EQ(grid.consCalls, consBefore);
    EXPECT_EQ(handler.Active()->GetType(), "pv");
}

TEST(ChargeModes, ResetClearsTheCloudAdaptionButKeepsTheLastResult) {
    testsupport::FakeClock clock;
    FakeGrid grid;
    PVCharging pv(grid, clock, true);
    SetSteady(grid, 0, 8000);
    EXPECT_EQ(pv.DetermineChargingImax(0, 6000), 8000u);
    SetSteady(grid, 0, 2000);
    EXPECT_EQ(pv.DetermineChargingImax(0, 6000), 8000u);
    EXPECT_TRUE(pv.Cloud()->Active());
    pv.Reset();
    EXPECT_FALSE(pv.Cloud()->Active());
    // Deficit with nothing drawn: capped by the kept last result (8000).
    SetSteady(grid, 1000, 0);
    EXPECT_EQ(pv.DetermineChargingImax(9000, 0), 8000u);
}

}  // namespace
}  // namespace kor::emobility
