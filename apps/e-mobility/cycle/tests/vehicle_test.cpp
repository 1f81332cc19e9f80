#include <gtest/gtest.h>

#include <memory>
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

// Small single-phase sites: a car whose terminals are not known yet is
// offered what three of them would cost where that fits, else what one
// costs, so that the common single-phase car charges wherever one terminal
// leaves room for its minimum.
TEST(SinglePhaseSite, ASinglePhaseCarChargesOnSmallSites) {
    struct Site {
        uint64_t fuse, house;
        uint64_t want;  // its settled offer: its 16 A or what the fuse leaves
    } sites[] = {
        {16000, 1000, 13400}, {20000, 1000, 16000}, {25000, 5000, 16000}, {32000, 12000, 16000}};
    for (const Timing& timing : {kSimultaneous, kRealSite}) {
        for (const Site& site : sites) {
            for (const bool probed : {true, false}) {
                types::Configuration cfg = types::DefaultConfiguration();
                cfg.OverloadProtection = {1, {site.fuse, 0, 0}, false};
                const uint64_t limit = site.fuse * 9 / 10;
                World w(cfg);
                w.timing = timing;
                w.house = {0, site.house, 0, 0};
                // Limits from the bus mark all three phases.
                Car& car = probed ? w.AddNew("car", 6000, 16000, kL1)
                                  : w.AddProbed("car", 6000, 16000, kAllPhases);
                car.phases = kL1;
                w.Ticks(600);
                std::ostringstream what;
                what << site.fuse << " A fuse, house " << site.house
                     << (probed ? ", probed" : ", limits from the bus")
                     << (timing.ramp ? ", real site" : "");
                EXPECT_LE(WorstSince(w, 0, 1), limit) << what.str();
                EXPECT_NEAR(car.draw, site.want, 600) << what.str();
                EXPECT_GE(car.evse->Offered() + 600, site.want) << what.str();
                const auto stops = std::count_if(w.lines.begin(), w.lines.end(),
                                                 [](auto& l) { return l.rfind("Error:", 0) == 0; });
                EXPECT_EQ(stops, 0) << what.str() << ": probing stopped";
            }
        }
    }
}

// A three-phase car bridged on a 16 A single-phase site: its smallest step
// costs 18 A on L1, which the fuse cannot give. Offered one terminal's
// worth while its terminals are unknown, it overruns once, is cut in the
// first cycle that sees it, and is never offered a current again that its
// three terminals cannot take within the limit.
TEST(SinglePhaseSite, ABridgedCarThatCannotFitOverrunsOnceAtMost) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection = {1, {16000, 0, 0}, false};
    const uint64_t limit = 14400;
    for (const Timing& timing : {kSimultaneous, kRealSite}) {
        for (const bool probed : {true, false}) {
            World w(cfg);
            w.timing = timing;
            w.house = {0, 1000, 0, 0};
            Car& car = probed ? w.AddNew("car", 6000, 16000, kAllPhases)
                              : w.AddProbed("car", 6000, 16000, kAllPhases);
            const std::string what = std::string(probed ? "probed" : "limits from the bus") +
                                     (timing.ramp ? ", real site" : "");
            std::vector<uint64_t> offers;
            std::vector<int> overAt;  // seconds with a sample over the limit
            for (int t = 0; t < 600; ++t) {
                const std::size_t first = w.samples.size();
                w.Tick();
                if (WorstSince(w, first, 1) > limit) overAt.push_back(t);
                if (offers.empty() || offers.back() != car.evse->Offered()) {
                    offers.push_back(car.evse->Offered());
                }
            }
            ASSERT_FALSE(overAt.empty()) << what << ": the car never drew";
            EXPECT_LE(overAt.back() - overAt.front(), 4)
                << what << ": over the limit in seconds " << ::testing::PrintToString(overAt);
            // Offered a current once, then 0 for good: no on and off.
            EXPECT_LE(offers.size(), 3u) << what << ": " << ::testing::PrintToString(offers);
            EXPECT_EQ(car.evse->Offered(), 0u) << what;
            EXPECT_EQ(car.draw, 0u) << what;
        }
    }
}

// The same car whose driver sends no values while it draws: what it drew on
// is never measured, but the meter's overload while it was taken to draw on
// one terminal rules that out for as long as it stays; it is not offered one
// terminal's worth again when its values return.
TEST(SinglePhaseSite, AnOverloadRulesOutOneTerminalWhereTheValuesCannotShowIt) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection = {1, {16000, 0, 0}, false};
    World w(cfg);
    w.house = {0, 1000, 0, 0};
    Car& car = w.AddNew("car", 6000, 16000, kAllPhases);
    car.silent = true;
    std::vector<int> overAt;
    std::vector<uint64_t> offers;
    for (int t = 0; t < 300; ++t) {
        if (t == 40) car.silent = false;
        const std::size_t first = w.samples.size();
        w.Tick();
        if (WorstSince(w, first, 1) > 14400) overAt.push_back(t);
        if (offers.empty() || offers.back() != car.evse->Offered()) {
            offers.push_back(car.evse->Offered());
        }
    }
    ASSERT_FALSE(overAt.empty()) << "the car never drew";
    EXPECT_LE(overAt.back() - overAt.front(), 2) << ::testing::PrintToString(overAt);
    EXPECT_LE(offers.size(), 3u) << ::testing::PrintToString(offers);
    EXPECT_TRUE(car.evse->GetTerminals().OneRuledOut);
    EXPECT_EQ(car.draw, 0u);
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
        // Its share of L1 beside a settles at 9.4 A; while the readings
        // catch up with its new phases it stays near it, never cut towards
        // its minimum or 0.
        for (uint64_t o : offers) {
            EXPECT_GE(o, 8000u) << (timing.ramp ? "real site: " : "")
                                << ::testing::PrintToString(offers);
        }
        EXPECT_NEAR(offers.back(), 9400, 300) << ::testing::PrintToString(offers);
        EXPECT_EQ(b.evse->params.PhasesUsed, kAllPhases);
    }
}

// A driver whose values stop while its wallbox still takes setpoints: the
// car keeps its setpoint, is cut only by what the meter shows over the limit,
// and is back at what the fuse leaves once values arrive. The other car
// never falls below its minimum meanwhile.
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

// A silent driver's car beside a car whose values arrive (3 x 32 A, both
// 6-16 A): the two share as the distribution shares, but the silent car is
// never raised: the heard one takes what it leaves of its share, and gives
// up what it has above its share first.
TEST(SilentDriver, TheSilentCarSharesButIsNeverRaised) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.MainFuse = {32000, 32000, 32000};
    const uint64_t limit = 28800;
    for (const Timing& timing : {kSimultaneous, kRealSite}) {
        const std::string site = timing.ramp ? "real site" : "simultaneous";
        // Runs the world, checking every second once grace seconds have
        // passed: the grid within the limit, a never above what it had and
        // never cut to 0, b never below its minimum while plugged in.
        auto run = [&](World& w, Car& a, Car* b, int seconds, int grace, const char* step) {
            uint64_t before = a.evse->Offered();
            for (int t = 0; t < seconds; ++t) {
                const std::size_t first = w.samples.size();
                w.Tick();
                const std::string what = site + ", " + step + ", second " + std::to_string(t);
                EXPECT_LE(a.evse->Offered(), before) << what;
                EXPECT_GE(a.evse->Offered(), 6000u) << what;
                before = a.evse->Offered();
                if (b && b->plugged) {
                    EXPECT_GE(b->evse->Offered(), 6000u) << what;
                }
                if (t >= grace) {
                    EXPECT_LE(WorstSince(w, first, 1), limit) << what;
                }
            }
        };
        const int grace = timing.ramp ? 3 : 1;
        // Both cars charging beside the house load on L1, then a falls silent.
        auto silentBesideB = [&](uint64_t houseL1, uint64_t each) {
            auto w = std::make_unique<World>(cfg);
            w->timing = timing;
            Car& a = w->AddProbed("a", 6000, 16000);
            Car& b = w->AddProbed("b", 6000, 16000);
            w->house = {0, houseL1, 2000, 2000};
            w->Ticks(40);
            EXPECT_NEAR(a.evse->Offered(), each, 300) << site;
            EXPECT_NEAR(b.evse->Offered(), each, 300) << site;
            a.silent = true;
            run(*w, a, &b, 12, 0, "a falls silent");
            return w;
        };
        {
            auto w = silentBesideB(10000, 9400);
            Car &a = w->cars[0], &b = w->cars[1];
            w->house = {0, 2000, 2000, 2000};
            run(*w, a, &b, 30, 0, "the house falls");
            EXPECT_NEAR(a.evse->Offered(), 9400, 300) << site;
            EXPECT_NEAR(b.evse->Offered(), 16000, 300) << site << ": b takes the room";
            w->house = {0, 5400, 2000, 2000};  // 2 A over with the cars as they are
            run(*w, a, &b, 30, grace, "2 A over");
            // Shares of 11.7 A: a keeps its 9.4 A, b gives up the excess.
            EXPECT_NEAR(a.evse->Offered(), 9400, 300) << site;
            EXPECT_NEAR(b.evse->Offered(), 14000, 600) << site << ": b gives up the excess";
        }
        {
            auto w = silentBesideB(2000, 13400);
            Car &a = w->cars[0], &b = w->cars[1];
            b.plugged = false;
            run(*w, a, &b, 10, 0, "b leaves");
            w->house = {0, 16400, 2000, 2000};  // 1 A over
            run(*w, a, &b, 30, grace, "1 A over");
            EXPECT_NEAR(a.evse->Offered(), 12400, 600) << site;
        }
        {
            auto w = silentBesideB(10000, 9400);
            Car &a = w->cars[0], &b = w->cars[1];
            Car& c = w->AddProbed("c", 6000, 16000);
            run(*w, a, &b, 20, grace, "c joins");
            c.plugged = false;
            run(*w, a, &b, 20, grace, "c leaves");
            // a was cut to its share beside c and stays there; b takes the rest.
            EXPECT_NEAR(a.evse->Offered() + b.evse->Offered(), 18800, 600) << site;
        }
    }
}

}  // namespace
}  // namespace kor::emobility::cycle
