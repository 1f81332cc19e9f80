#include <gtest/gtest.h>

#include <sstream>

#include "world.hpp"

// What the controller believes about a vehicle (its phases, its draw, its
// setpoint) must agree on every path that budgets current: checked on the
// true grid current of a simulated site at every sample, and on the offers.

namespace kor::emobility::cycle {
namespace {

using testing::kAllPhases;
using testing::kL1;
using types::MeterReading;

const Timing kSimultaneous{};
const Timing kRealSite{.valuesLate = 1, .meterHalfCycle = true, .ramp = 6000};

// The worst grid current on the phase over the samples from first on.
uint64_t WorstSince(const World& w, std::size_t first, int phase) {
    uint64_t worst = 0;
    for (std::size_t k = first; k < w.samples.size(); ++k) {
        worst = std::max(worst, types::Phase(w.samples[k], phase));
    }
    return worst;
}

// On a single-phase connection all three terminals of a wallbox are wired to
// L1: a car that draws on three of them costs three times its current there,
// one that draws on one of them once, whatever its phases were marked as.
TEST(SinglePhaseSite, EveryCarCostsWhatItDrawsOnL1FromItsFirstSetpointOn) {
    struct Case {
        const char* name;
        types::UsedPhases draws;  // the car's terminals
        bool probed;              // else its limits came over the bus (marked L1-L3)
        uint64_t max;
        uint64_t want;  // its settled offer: 26.8 A left on L1
    } cases[] = {
        {"three-phase car, limits from the bus", kAllPhases, false, 16000, 8933},
        {"three-phase car, probed", kAllPhases, true, 16000, 8933},
        {"single-phase car, limits from the bus", kL1, false, 32000, 26800},
        {"single-phase car, probed", kL1, true, 32000, 26800},
    };
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection = {1, {32000, 0, 0}, false};
    for (const Timing& timing : {kSimultaneous, kRealSite}) {
        for (const Case& c : cases) {
            World w(cfg);
            w.timing = timing;
            w.house = {0, 2000, 0, 0};
            Car& car = c.probed ? w.AddNew("car", 6000, c.max, c.draws)
                                : w.AddProbed("car", 6000, c.max, kAllPhases);
            car.phases = c.draws;
            w.Ticks(150);
            const std::string what = std::string(c.name) + (timing.ramp ? ", real site" : "");
            EXPECT_LE(WorstSince(w, 0, 1), 28800u) << what;
            EXPECT_NEAR(car.evse->Offered(), c.want, 600) << what;
            EXPECT_NEAR(w.gridCurrent.L1, 28800, 1800) << what;
        }
    }
}

// A car that takes up more phases while rises are held (another car was
// just cut) keeps the current it had on them: a hold never lowers what a
// vehicle gets, and only a measured overload cuts.
TEST(Hold, ACarThatTakesUpPhasesWhileRisesAreHeldKeepsItsCurrent) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.MainFuse = {32000, 32000, 32000};
    for (const Timing& timing : {kSimultaneous, kRealSite}) {
        World w(cfg);
        w.timing = timing;
        w.AddProbed("a", 6000, 16000);
        Car& b = w.AddProbed("b", 6000, 32000, kL1);
        w.house = {0, 2000, 2000, 2000};
        w.Ticks(30);
        ASSERT_GT(b.evse->Offered(), 12000u);
        w.house = {0, 10000, 2000, 2000};  // a and b are cut on L1
        w.Tick();
        b.phases = kAllPhases;  // from the next poll on, b draws on L1-L3
        std::vector<uint64_t> offers;
        for (int t = 0; t < 30; ++t) {
            w.Tick();
            offers.push_back(b.evse->Offered());
        }
        for (uint64_t o : offers) {
            EXPECT_GE(o, 6000u) << (timing.ramp ? "real site: " : "")
                                << ::testing::PrintToString(offers);
        }
        EXPECT_EQ(b.evse->params.PhasesUsed, kAllPhases);
    }
}

// A driver whose values stop while its wallbox still takes setpoints: the
// car keeps its setpoint, is cut only by what the meter shows over the limit,
// and is back at what the fuse leaves once values arrive. The other car's
// room stays on the safe side of the silent car's unknown draw.
TEST(SilentDriver, TheCarIsHeldAndCutOnlyForAMeasuredOverload) {
    struct Case {
        const char* name;
        std::vector<uint64_t> fuse;
        bool second;  // a second car whose values arrive
    } cases[] = {{"one car", {16000, 16000, 16000}, false},
                 {"beside a second car", {32000, 32000, 32000}, true}};
    for (const Timing& timing : {kSimultaneous, kRealSite}) {
        for (const Case& c : cases) {
            types::Configuration cfg = types::DefaultConfiguration();
            cfg.OverloadProtection.MainFuse = c.fuse;
            const uint64_t limit = c.fuse[0] * 9 / 10;
            World w(cfg);
            w.timing = timing;
            Car& a = w.AddProbed("a", 6000, 16000);
            Car* b = c.second ? &w.AddProbed("b", 6000, 16000) : nullptr;
            w.house = {0, 2000, 2000, 2000};
            w.Ticks(30);
            const std::string what = std::string(c.name) + (timing.ramp ? ", real site" : "");
            a.silent = true;
            ::testing::internal::CaptureStderr();
            const uint64_t held = a.evse->Offered();
            int switches = 0;  // between 0 and a current
            uint64_t before = held;
            auto follow = [&](int seconds, int grace) {
                for (int t = 0; t < seconds; ++t) {
                    const std::size_t first = w.samples.size();
                    w.Tick();
                    const uint64_t o = a.evse->Offered();
                    if ((o == 0) != (before == 0)) ++switches;
                    EXPECT_LE(o, before) << what << ", second " << t;
                    before = o;
                    if (b) {
                        EXPECT_GE(b->evse->Offered(), 6000u) << what << ", second " << t;
                    }
                    if (t < grace) continue;
                    EXPECT_LE(WorstSince(w, first, 1), limit) << what << ", second " << t;
                }
            };
            follow(30, 0);
            EXPECT_EQ(a.evse->Offered(), held) << what;
            w.house = {0, 6000, 2000, 2000};  // 4 A over with the cars as they are
            follow(30, timing.ramp ? 3 : 1);
            EXPECT_LE(switches, 1) << what;
            EXPECT_LT(a.evse->Offered(), held) << what;
            const std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find("EVSE a sent no values for 10 s"), std::string::npos) << log;
            EXPECT_EQ(log.find("EVSE a sent no values"), log.rfind("EVSE a sent no values"));

            a.silent = false;
            w.Ticks(30);
            const uint64_t left = limit - 6000;  // for the cars on L1
            EXPECT_NEAR(a.evse->Offered(), b ? left / 2 : left, 600) << what;
        }
    }
}

}  // namespace
}  // namespace kor::emobility::cycle
