/*
 * Unit tests for the overload-protection functions and Handler: per-phase available current, the
 * bound that current keeps under random inputs, the two limits built from configured fuses, grid
 * types and short fuse lists, charge-mode setpoints and over-limit phases. The Fuses helper builds
 * each configuration, and every expectation rests on the limit being 90 % of each fuse.
 */
#include "kor/emobility/overloadprotection/overloadprotection.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kor::emobility::overloadprotection {
namespace {

using types::MeasurementValues;
using types::MeterReading;

// Starts from the default configuration and changes only the grid type and main fuse list, so
// other settings stay at their defaults.
types::Configuration Fuses(std::vector<uint64_t> fuses, uint8_t gridType = 3) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.GridType = gridType;
    cfg.OverloadProtection.MainFuse = std::move(fuses);
    return cfg;
}

TEST(OverloadProtection, AvailableCurrentPerPhase) {
    constexpr uint64_t F = 14400;  // 90 % of 16 A
    struct Case {
        const char* what;
        uint64_t f, r, v, e, want;
    } cases[] = {
        {"raw limit", F, 10000, 10000, 6000, 10400},
        {"controlled limit", F, 10000, 9000, 6000, 11400},
        {"filter lags a rise: capped below the limit", F, 10000, 5000, 6000, 14399},
        {"exactly the limit", F, 10000, 6000, 6000, F},
        {"over the limit", F, 16000, 16000, 6000, 4400},
        {"over the limit, vehicles cannot give up enough", F, 16000, 16000, 1000, 0},
        {"vehicles partly fed by own production", F, 5000, 5000, 7000, 14399},
        // The filter lags behind a fall: F - V + E is negative and does not
        // wrap to the top.
        {"filter lags a fall", F, 10000, 22000, 6000, 0},
        {"F - V + E exactly 0", F, 10000, 20400, 6000, 0},
        // A phase without fuse (grid type 1): nothing, also while filtered
        // current remains on it or the vehicles draw more than the grid.
        {"no fuse", 0, 0, 0, 0, 0},
        {"no fuse, filter still falling", 0, 0, 500, 0, 0},
        {"no fuse, own production", 0, 0, 0, 500, 0},
        {"largest fuse", 9'000'000, 0, 0, 0, 9'000'000},
    };
    // Every expected value equals F - V + E, floored at 0, with a result above F given as F - 1.
    // For example, 14400 - 5000 + 7000 = 16400 comes out as 14399, while exactly F stays F.
    for (const Case& c : cases) {
        EXPECT_EQ(AvailableCurrentPerPhase(c.f, c.r, c.v, c.e), c.want) << c.what;
    }
}

// Whatever the currents, the offer never exceeds 90 % of the fuse.
TEST(OverloadProtection, NeverAboveTheLimit) {
    // A fixed seed makes every run draw the same 100000 cases, so any failure can be reproduced.
    std::mt19937_64 rng(20261213);
    std::uniform_int_distribution<uint64_t> current(0, 40000), fuse(0, 40000);
    for (int i = 0; i < 100000; ++i) {
        // Scales the random fuse by 9/10 to match the limit the function is given.
        const uint64_t f = fuse(rng) * 9 / 10;
        const uint64_t got = AvailableCurrentPerPhase(f, current(rng), current(rng), current(rng));
        ASSERT_LE(got, f);
    }
}

TEST(OverloadProtection, BothLimitsFromTheConfiguredFuses) {
    Handler op;
    MeasurementValues mv{{20000, 10000, 5000, 5000}, {7777, 9000, 4000, 16000}};
    MeterReading ev{12000, 6000, 3000, 3000};
    auto limits = op.DetermineOverloadProtection(Fuses({16000, 16000, 16000}), mv, ev, nullptr);
    // Uses the second reading set. L1: 14400 - 9000 + 6000 = 11400; L3: 14400 - 16000 + 3000 =
    // 1400. The first entry, 7777, carries through to both limits.
    EXPECT_EQ(limits.Controlled.Currents, (MeterReading{7777, 11400, 13400, 1400}));
    // Uses the first reading set. L1: 14400 - 10000 + 6000 = 10400; L2 and L3: 14400 - 5000 + 3000
    // = 12400.
    EXPECT_EQ(limits.Raw.Currents, (MeterReading{7777, 10400, 12400, 12400}));
    const types::UsedPhases l123{false, true, true, true};
    EXPECT_EQ(limits.Controlled.UsedPhases, l123);
    EXPECT_EQ(limits.Raw.UsedPhases, l123);
    EXPECT_EQ(op.LastValue(), limits.Raw.Currents);

    auto big = op.DetermineOverloadProtection(Fuses({10'000'000, 10'000'000, 10'000'000}), {}, {},
                                              nullptr);
    // A fuse of 10,000,000 gives 9,000,000 with nothing drawn, so even large values still take
    // exactly 90 %.
    EXPECT_EQ(big.Raw.Currents, (MeterReading{0, 9'000'000, 9'000'000, 9'000'000}));
}

TEST(OverloadProtection, SinglePhaseGridLimitsOnlyL1) {
    Handler op;
    // Filtered current still falling on L2: must not turn into a huge limit.
    MeasurementValues mv{{0, 5000, 0, 0}, {0, 5000, 300, 0}};
    // The 32000 fuse allows 28800, minus 5000 filtered on L1, which gives 23800. L2 has 300
    // filtered but no fuse, so it stays at 0.
    auto limits = op.DetermineOverloadProtection(Fuses({32000, 0, 0}, 1), mv, {}, nullptr);
    for (const auto& p : {limits.Controlled, limits.Raw}) {
        EXPECT_EQ(p.Currents, (MeterReading{0, 23800, 0, 0}));
        EXPECT_EQ(p.UsedPhases, (types::UsedPhases{.L1 = true}));
    }
}

TEST(OverloadProtection, ShortFuseListGivesNothingOnMissingPhases) {
    Handler op;
    // With only one fuse listed, L2 and L3 get 0 and only L1 is marked as used.
    auto limits = op.DetermineOverloadProtection(Fuses({16000}), {}, {}, nullptr);
    EXPECT_EQ(limits.Controlled.Currents, (MeterReading{0, 14400, 0, 0}));
    EXPECT_EQ(limits.Controlled.UsedPhases, (types::UsedPhases{.L1 = true}));
}

TEST(OverloadProtection, ChargeModeSetpointsReplaceTheComputation) {
    Handler op;
    const types::Setpoints lock{{}, {true, true, true, true}};
    MeasurementValues mv{{0, 30000, 30000, 30000}, {0, 30000, 30000, 30000}};
    auto limits = op.DetermineOverloadProtection(Fuses({16000, 16000, 16000}), mv, {}, &lock);
    // Zero setpoints pass through unchanged, but the first flag is cleared even though the lock
    // set it.
    const types::Setpoints want{{}, {false, true, true, true}};
    EXPECT_EQ(limits.Controlled, want);
    EXPECT_EQ(limits.Raw, want);

    // A configuration error: zero setpoints, no flag.
    const types::Setpoints none{};
    limits = op.DetermineOverloadProtection(Fuses({16000, 16000, 16000}), {}, {}, &none);
    EXPECT_EQ(limits.Controlled, types::Setpoints{});
}

TEST(OverloadProtection, PhasesOverLimit) {
    // The limit is 14400 on each phase, so 14400 counts as within it and 14401 is over; only the
    // entry for L2 gets flagged.
    auto cfg = Fuses({16000, 16000, 16000});
    EXPECT_EQ(PhasesOverLimit(cfg.OverloadProtection, {0, 14400, 14401, 0}),
              (types::UsedPhases{.L2 = true}));
}

}  // namespace
}  // namespace kor::emobility::overloadprotection
