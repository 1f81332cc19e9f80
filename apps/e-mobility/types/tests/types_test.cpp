/*
 * Checks the e-mobility value helpers with case tables: the PT1 step toward a target, lookup of an
 * EVSE by id, the minimum-current sum over vehicles, the JSON and text forms, and the clamping of
 * vehicle limits read from the bus. A fixture then feeds PhaseUsageTiming meter readings at chosen
 * times to show when a phase that stopped drawing leaves a vehicle's used phases, and which
 * setpoints are sent then.
 */
#include "kor/emobility/types/types.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kor/config/json.hpp"
#include "kor/emobility/testing/fakes.hpp"
#include "kor/emobility/types/interfaces.hpp"
#include "kor/emobility/types/load.hpp"
#include "kor/emobility/types/vehicle.hpp"

namespace kor::emobility::types {
namespace {

using namespace std::chrono_literals;
using testing::FakeEVSE;
using testing::kAllPhases;
using testing::kL1;

// Each step adds (target - previous) x factor / 1000 with the fraction cut off, so factor 1000
// lands on the target and smaller ones only approach it. Worked: 1110 toward 10000 with 111 adds
// 8890 x 111 / 1000 = 986.79, cut to 986, giving 2096.
TEST(PT1, StepsTruncateAndNeverOvershoot) {
    struct Case {
        uint64_t previous, target, factor, want;
    } cases[] = {
        {0, 1000, 166, 166},
        {1000, 0, 166, 834},
        {5, 10, 166, 5},  // 5 * 166 / 1000 truncates to 0: the filter stays 5 mA short
        {10, 5, 166, 10},
        {0, 10000, 111, 1110},
        {1110, 10000, 111, 2096},
        {1000, 1005, 111, 1000},
        {7, 7, 166, 7},
        {0, 10000, 1000, 10000},
        // Products that would wrap in 64 bits still give the exact quotient.
        {0, std::numeric_limits<uint64_t>::max(), 166, 3062159516235785568ULL},
        {std::numeric_limits<uint64_t>::max(), 0, 1000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GeneratePT1(c.previous, c.target, c.factor), c.want)
            << c.previous << " -> " << c.target << " x" << c.factor;
    }
}

// A miss gives index 0, also on an empty list; ids compare case-sensitively, and of two equal ids
// the first index, 1, is returned.
TEST(Types, IsInSliceFindsTheFirstOfEqualIds) {
    EVSEList list;
    EXPECT_EQ(IsInSlice(list, "a"), std::make_pair(false, std::size_t{0}));
    list = {std::make_shared<FakeEVSE>("a"), std::make_shared<FakeEVSE>("b"),
            std::make_shared<FakeEVSE>("b")};
    EXPECT_EQ(IsInSlice(list, "b"), std::make_pair(true, std::size_t{1}));
    EXPECT_EQ(IsInSlice(list, "B"), std::make_pair(false, std::size_t{0}));
}

// A vehicle's minimum counts once per phase it uses: 3 x 6000 for a plus 8000 for b gives 26000,
// and L1 carries 6000 + 8000 = 14000, while Total stays 0.
TEST(Types, SumIMinCountsEveryUsedPhase) {
    auto a = std::make_shared<FakeEVSE>("a");
    auto b = std::make_shared<FakeEVSE>("b");
    auto c = std::make_shared<FakeEVSE>("c");
    a->params = testing::Vehicle(6000, 16000, kAllPhases);
    b->params = testing::Vehicle(8000, 16000, kL1);
    c->params = {};  // nothing known: counts 0
    auto [sum, phases] = SumIMin({a, b, c}, OverloadProtection{3, {}, false});
    EXPECT_EQ(sum, 26000u);
    EXPECT_EQ(phases, (MeterReading{0, 14000, 6000, 6000}));
}

// The plain text lists bare values in declaration order; the Fields and RefFields texts name each
// field, the latter with a leading &. Every default is pinned key by key.
TEST(Types, JsonAndTextForms) {
    EvParameters p{6000, 16000, {false, true, false, false}, true};
    EXPECT_EQ(*config::Marshal(p),
              R"({"min_current":6000,"max_current":16000,)"
              R"("phases_used":{"total":false,"l1":true,"l2":false,"l3":false},)"
              R"("probing_successful":true})");
    EXPECT_EQ(EvParametersText(p), "{6000 16000 {false true false false} true}");

    Setpoints s{{0, 6000, 6000, 6000}, {false, true, true, true}};
    EXPECT_EQ(SetpointsText(s), "{{0 6000 6000 6000} {false true true true}}");
    EXPECT_EQ(ReadingFieldsText({0, 6000, 0, 0}), "{Total:0 L1:6000 L2:0 L3:0}");
    EXPECT_EQ(SetpointsRefFieldsText(s),
              "&{Currents:{Total:0 L1:6000 L2:6000 L3:6000} "
              "UsedPhases:{Total:false L1:true L2:true L3:true}}");

    EXPECT_EQ(*config::Marshal(DefaultConfiguration()),
              R"({"charge_mode":{"mode":"grid","mincharginpowerquota":0,"minpvpowerquota":0,)"
              R"("lastminchargingpowerquota":0,"lastminpvpowerquota":0},)"
              R"("evse_limit":{"limit":5},)"
              R"("overload_protection":{"grid_type":3,"main_fuse":[16000,16000,16000],)"
              R"("deactivate_frontend_cfg":false},"probing_parameters":{"min_step_index":0}})");
}

// Bus values are signed mA: zero or below counts as absent, anything above 10,000,000 is cut to
// it, and a minimum above the maximum is dropped. A present default replaces imax, even 0. In the
// last case imin is first cut to 10,000,000, then dropped for exceeding 16000.
TEST(VehicleLimits, ZeroOrNegativeCountsAsAbsentHugeIsCutAndMinimumAboveMaximumIsDropped) {
    constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
    struct Case {
        std::optional<int64_t> imaxDefault, imax, imin;
        VehicleLimits want;
    } cases[] = {
        {std::nullopt, 16000, 6000, {6000, 16000}},
        {0, 16000, 6000, {6000, std::nullopt}},  // the default decides alone
        {20000, 16000, std::nullopt, {std::nullopt, 20000}},
        {std::nullopt, 0, 0, {}},
        {std::nullopt, -1, -6000, {}},  // would be 2^64 - 1 mA bit for bit
        {std::nullopt, std::nullopt, 6000, {6000, std::nullopt}},
        {std::nullopt, 6000, 10000, {std::nullopt, 6000}},
        {std::nullopt, 6000, 6000, {6000, 6000}},
        // Cut to the largest fuse, so that no sum over vehicles wraps.
        {std::nullopt, 10'000'000, 6000, {6000, 10'000'000}},
        {std::nullopt, 10'000'001, 6000, {6000, 10'000'000}},
        {kInt64Max, 16000, 6000, {6000, 10'000'000}},
        {std::nullopt, kInt64Max, kInt64Max, {10'000'000, 10'000'000}},
        {std::nullopt, 16000, kInt64Max, {std::nullopt, 16000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VehicleLimitsFromBus(c.imaxDefault, c.imax, c.imin), c.want);
    }
    // The same rules for a single value: absent, 0 or negative give no limit, and a huge one is
    // cut.
    EXPECT_EQ(HwImaxFromBus(std::nullopt), std::nullopt);
    EXPECT_EQ(HwImaxFromBus(0), std::nullopt);
    EXPECT_EQ(HwImaxFromBus(-32000), std::nullopt);
    EXPECT_EQ(HwImaxFromBus(32000), std::optional<uint64_t>(32000));
    EXPECT_EQ(HwImaxFromBus(kInt64Max), std::optional<uint64_t>(10'000'000));
}

// A vehicle on all three phases whose last setpoints are 6000 mA on L1 to L3.
class PhaseUsage : public ::testing::Test {
protected:
    PhaseUsageTiming timing;
    EvParameters params = testing::Vehicle(6000, 16000, kAllPhases);
    Setpoints last{{0, 6000, 6000, 6000}, kAllPhases};
    Time t0 = Time(1000h);
};

// Only a reading strictly above 1000 mA marks a phase: L1 at exactly 1000 stays unmarked.
TEST_F(PhaseUsage, MarksPhasesThatDrawMoreThan1000) {
    EvParameters p{};
    timing.Update(p, {0, 1000, 1500, 0}, last, t0);
    EXPECT_EQ(p.PhasesUsed, (UsedPhases{.L2 = true}));
}

// Only the phase the vehicle left is cleared; the others stay in use.
TEST_F(PhaseUsage, ADroppedPhaseIsClearedAfter180s) {
    const MeterReading onL1{0, 6000, 500, 500};
    // Timing starts at the first reading with L2 and L3 low; at 180 s nothing changes, at 181 s
    // the drop applies, so the delay must be exceeded.
    EXPECT_TRUE(timing.Update(params, onL1, last, t0).Detected);
    EXPECT_FALSE(timing.Update(params, onL1, last, t0 + 180s).Changed);
    auto out = timing.Update(params, onL1, last, t0 + 181s);
    EXPECT_TRUE(out.Changed);
    EXPECT_EQ(params.PhasesUsed, kL1);
    // Mask holds the phases taken away.
    EXPECT_EQ(out.Mask, (UsedPhases{.L2 = true, .L3 = true}));
    // The vehicle keeps its current on L1: 0 mA there would stop it.
    EXPECT_EQ(out.Send, (Setpoints{{0, 6000, 0, 0}, kL1}));
    EXPECT_FALSE(timing.Active());
}

TEST_F(PhaseUsage, DrawingAgainStopsTheTiming) {
    // The recovery at 100 s ends the timing, so the dip at 200 s starts a new one rather than
    // counting from t0.
    timing.Update(params, {0, 6000, 500, 6000}, last, t0);
    timing.Update(params, {0, 6000, 6000, 6000}, last, t0 + 100s);
    EXPECT_FALSE(timing.Active());
    EXPECT_FALSE(timing.Update(params, {0, 6000, 500, 6000}, last, t0 + 200s).Changed);
}

TEST_F(PhaseUsage, BelowTheMinimumSetpointNothingDrops) {
    // With every setpoint at 0, below the 6000 mA minimum, low readings start no timing.
    Setpoints paused{{}, kAllPhases};
    EXPECT_FALSE(timing.Update(params, {}, paused, t0).Detected);
    EXPECT_FALSE(timing.Active());
}

// A vehicle that stops drawing on every phase keeps its phases: without any
// it would never be given current again.
TEST_F(PhaseUsage, AVehicleNeverEndsWithoutPhases) {
    timing.Update(params, {}, last, t0);
    auto out = timing.Update(params, {}, last, t0 + 181s);
    EXPECT_FALSE(out.Changed);
    EXPECT_EQ(params.PhasesUsed, kAllPhases);
}

}  // namespace
}  // namespace kor::emobility::types
