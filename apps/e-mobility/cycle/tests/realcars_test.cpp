#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "world.hpp"

// Cars and house loads that behave as real ones do: a car that waits for its
// own departure timer, one that tapers off near full, a house load that ramps
// or spikes for a second, a driver that falls silent. Each case is judged on
// service (the offers, every second) and safety (the true grid current on
// every sample) in the same run.

namespace kor::emobility::cycle {
namespace {

using testing::kAllPhases;
using testing::kL1;

std::string Name(const Timing& t) { return t.ramp ? "real site" : "simultaneous"; }

// What some seconds of a run showed.
struct Watched {
    std::vector<std::vector<uint64_t>> offers;  // per second, per car
    std::vector<int> over;                      // seconds with a sample over the limit
    uint64_t worst = 0;                         // the highest sample on any phase
};

// Runs the world for some seconds, calling each(t) before every tick. A
// sample counts as over the limit where the vehicles draw on the phase and
// it exceeds 90 % of its fuse (a house load that alone exceeds it is not
// the controller's to cut).
Watched Watch(World& w, int seconds, const std::function<void(int)>& each = {}) {
    Watched out;
    const types::OverloadProtection& site = w.cfg.OverloadProtection;
    for (int t = 0; t < seconds; ++t) {
        if (each) each(t);
        const std::size_t first = w.samples.size();
        w.Tick();
        std::vector<uint64_t> offers;
        for (const Car& car : w.cars) offers.push_back(car.evse->Offered());
        out.offers.push_back(std::move(offers));
        bool over = false;
        for (std::size_t k = first; k < w.samples.size(); ++k) {
            for (int x = 1; x <= 3; ++x) {
                const uint64_t g = types::Phase(w.samples[k], x);
                out.worst = std::max(out.worst, g);
                if (g > types::Phase(w.house, x) && g > overloadprotection::PhaseLimit(site, x)) {
                    over = true;
                }
            }
        }
        if (over) out.over.push_back(t);
    }
    return out;
}

std::string Offers(const Watched& w, std::size_t car) {
    std::ostringstream m;
    uint64_t last = UINT64_MAX;
    for (std::size_t t = 0; t < w.offers.size(); ++t) {
        if (w.offers[t][car] == last) continue;
        last = w.offers[t][car];
        m << ' ' << t << ':' << last;
    }
    return m.str();
}

// A single-phase car that reports its limits and waits for its timer; the
// house spikes for 2 s right after its first offer, above the limit on its
// own. The spike is not the car's doing (it drew nothing): once its timer
// fires it charges at its 16 A.
TEST(RealCars, AHouseSpikeBesideAWaitingCarRulesNothingOut) {
    struct Site {
        uint64_t fuse, house, spike;
    } sites[] = {{32000, 12000, 30000}, {20000, 1000, 19000}, {25000, 5000, 23000}};
    for (const Timing& timing : {kSimultaneous, kRealSite}) {
        for (const Site& site : sites) {
            types::Configuration cfg = types::DefaultConfiguration();
            cfg.OverloadProtection = {1, {site.fuse, 0, 0}, false};
            World w(cfg);
            w.timing = timing;
            w.house = {0, site.house, 0, 0};
            Car& car = w.AddProbed("car", 6000, 16000, kAllPhases);  // marked by its limits
            car.phases = kL1;
            car.waits = true;
            std::ostringstream what;
            what << Name(timing) << ", " << site.fuse << " A fuse, house " << site.house;
            for (int t = 0; t < 20 && car.evse->Offered() == 0; ++t) w.Tick();
            ASSERT_GT(car.evse->Offered(), 0u) << what.str();
            Watched spike =
                Watch(w, 62, [&](int t) { w.house.L1 = t < 2 ? site.spike : site.house; });
            car.waits = false;  // its timer fires
            const Watched charging = Watch(w, 60);
            EXPECT_TRUE(charging.over.empty())
                << what.str() << ": over in seconds " << ::testing::PrintToString(charging.over);
            EXPECT_NEAR(car.draw, 16000, 600)
                << what.str() << ":" << Offers(spike, 0) << " |" << Offers(charging, 0);
            EXPECT_FALSE(car.evse->GetTerminals().OneRuledOut) << what.str();
        }
    }
}

// A single-phase site with 22 A of room: car a, first in the priority list,
// reports its limits and waits for its timer; car b charges below it. While
// a waits, b charges at its 16 A; once a draws, they share the room.
TEST(RealCars, AWaitingCarOfUnknownTerminalsCostsTheCarBelowItNothing) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection = {1, {32000, 0, 0}, false};
    for (const Timing& timing : {kSimultaneous, kRealSite}) {
        World w(cfg);
        w.timing = timing;
        w.house = {0, 6800, 0, 0};
        Car& a = w.AddProbed("a", 6000, 16000, kAllPhases);
        Car& b = w.AddProbed("b", 6000, 16000, kAllPhases);
        a.phases = b.phases = kL1;
        a.waits = true;
        const Watched waiting = Watch(w, 60);
        EXPECT_NEAR(b.draw, 16000, 600) << Name(timing) << ": b" << Offers(waiting, 1);
        EXPECT_GE(a.evse->Offered(), 6000u) << Name(timing) << ": a" << Offers(waiting, 0);
        a.waits = false;
        const Watched both = Watch(w, 60);
        EXPECT_NEAR(a.draw, 11000, 600) << Name(timing) << ": a" << Offers(both, 0);
        EXPECT_NEAR(b.draw, 11000, 600) << Name(timing) << ": b" << Offers(both, 1);
        for (const Watched* run : {&waiting, &both}) {
            EXPECT_LE(run->over.size(), 0u)
                << Name(timing) << ": over in seconds " << ::testing::PrintToString(run->over);
        }
    }
}

// Three-phase cars on 3 x 25 A (limit 22.5 A) whose driver's values stop:
// whatever the silent car does meanwhile, an overload the meter shows is cut
// by the excess and gone within two follow times (12 s) of the change that
// caused it, the grid never goes above the fuse itself, and a car whose draw
// above its minimum covers the excess keeps at least its minimum.
struct SilentCase {
    const char* name;
    types::UsedPhases draws = kAllPhases;  // the car's terminals (its marks: L1-L3)
    uint64_t tapersTo = 16000;             // what it draws once silent
    uint64_t houseFrom = 2000;             // on L1
    int rampSeconds = 0;                   // the house rises 1 A a second this long
    uint64_t houseTo = 0;                  // else it steps to this
    uint64_t lowest, highest;              // where the car's offer ends
};

void RunSilent(const SilentCase& c, const Timing& timing) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.MainFuse = {25000, 25000, 25000};
    World w(cfg);
    w.timing = timing;
    w.house = {0, c.houseFrom, 2000, 2000};
    Car& a = w.AddProbed("a", 6000, 16000, kAllPhases);
    a.phases = c.draws;
    w.Ticks(30);
    const std::string what = std::string(c.name) + ", " + Name(timing);
    ASSERT_EQ(a.evse->Offered(), 16000u) << what;
    a.silent = true;
    w.Ticks(12);
    a.max = c.tapersTo;
    w.Ticks(10);
    const Watched run = Watch(w, 40, [&](int t) {
        if (c.rampSeconds == 0) {
            w.house.L1 = c.houseTo;
        } else if (t < c.rampSeconds) {
            w.house.L1 += 1000;
        }
    });
    // The last change: the step, or the ramp's last second.
    const int lastChange = std::max(c.rampSeconds - 1, 0);
    EXPECT_LE(run.worst, 25000u) << what << ": above the fuse;" << Offers(run, 0);
    if (!run.over.empty()) {
        EXPECT_LE(run.over.back() - lastChange, 12)
            << what << ": over in seconds " << ::testing::PrintToString(run.over) << ";"
            << Offers(run, 0);
    }
    EXPECT_GE(a.evse->Offered(), c.lowest) << what << ":" << Offers(run, 0);
    EXPECT_LE(a.evse->Offered(), c.highest) << what << ":" << Offers(run, 0);
    for (const auto& o : run.offers) {
        EXPECT_TRUE(o[0] == 0 || o[0] >= 6000) << what << ":" << Offers(run, 0);
    }
}

TEST(RealCars, ASilentCarGivesUpTheExcessWhateverItDraws) {
    const SilentCase cases[] = {
        // 16 A and the house 2 A over: 14 A.
        {.name = "at its setpoint", .houseTo = 8500, .lowest = 13000, .highest = 14100},
        // The house rises 12 A: the car keeps 8.5 A.
        {.name = "the house ramps", .rampSeconds = 12, .lowest = 6000, .highest = 9100},
        // Tapered to 10 A, then the house 2 A over: 8 A.
        {.name = "tapering", .tapersTo = 10000, .houseTo = 14500, .lowest = 6000, .highest = 8100},
        // A single-phase car marked L1-L3 by its limits, the house 2 A over: 14 A.
        {.name = "on one phase", .draws = kL1, .houseTo = 8500, .lowest = 13000, .highest = 14100},
    };
    for (const Timing& timing : {kSimultaneous, kRealSite}) {
        for (const SilentCase& c : cases) RunSilent(c, timing);
    }
}

// One car on 3 x 16 A, readings a cycle apart: the house load rises from
// 2 A to 7, 5, 3 A and falls back; the car's offer moves once to what the
// fuse leaves (within about 10 s after the fall) and stays there (its own cut is no house load: the
// filtered limit must not count it again while the filter follows it), and the grid is over the
// limit only until the cut is drawn.
TEST(RealCars, AfterAHouseLoadStepTheOfferMovesOnceAndStays) {
    struct Step {
        types::MeterReading house;
        uint64_t want;
    } steps[] = {{{0, 7000, 5000, 3000}, 7400}, {{0, 2000, 2000, 2000}, 12400}};
    for (const Timing& timing : kSiteTimings) {
        World w;
        w.timing = timing;
        w.house = {0, 2000, 2000, 2000};
        Car& a = w.AddProbed("a", 6000, 16000);
        w.Ticks(40);
        for (const Step& step : steps) {
            const uint64_t before = a.evse->Offered();
            w.house = step.house;
            const Watched run = Watch(w, 40);
            std::vector<uint64_t> moves{before};
            for (const auto& o : run.offers) {
                if (moves.empty() || moves.back() != o[0]) moves.push_back(o[0]);
            }
            int turns = 0;
            for (std::size_t k = 2; k < moves.size(); ++k) {
                if ((moves[k] > moves[k - 1]) != (moves[k - 1] > moves[k - 2])) ++turns;
            }
            std::ostringstream what;
            what << "values " << timing.valuesLate << " late, meter " << timing.meterLate
                 << " late, ramp " << timing.ramp << ", house " << step.house.L1 << ":"
                 << Offers(run, 0);
            EXPECT_EQ(turns, 0) << what.str();
            // All that the fuse leaves: a filter that only nears it would
            // stop within the sending rules' threshold below it.
            EXPECT_EQ(a.evse->Offered(), step.want) << what.str();
            // Over the limit only while the cycle that sees the step and the
            // car's ramp cut it.
            const int cut = 1 + timing.meterLate + timing.valuesLate + (timing.ramp ? 1 : 0);
            EXPECT_TRUE(run.over.empty() || run.over.back() <= cut)
                << what.str() << ": over in seconds " << ::testing::PrintToString(run.over);
        }
    }
}

// A new single-phase car on a single-phase 16 A site beside a 2 A house load:
// probing offers it all the room, 12.4 A. Values a poll late show it 0.4 A
// short while it ramps there; the rest is no house load, and the offer stays
// (a cut below the 500 mA threshold would never be made good).
TEST(RealCars, ACarOnItsWayToItsOfferKeepsIt) {
    for (const Timing& timing : kSiteTimings) {
        types::Configuration cfg = types::DefaultConfiguration();
        cfg.OverloadProtection = {1, {16000, 0, 0}, false};
        World w(cfg);
        w.timing = timing;
        w.house = {0, 2000, 0, 0};
        w.AddNew("a", 6000, 16000, kL1);
        const Watched seen = Watch(w, 90);
        const std::string where = Name(timing) + ", values " + std::to_string(timing.valuesLate) +
                                  " late:" + Offers(seen, 0);
        EXPECT_EQ(seen.offers.back()[0], 12400U) << where;
        EXPECT_TRUE(seen.over.empty()) << where;
    }
}

}  // namespace
}  // namespace kor::emobility::cycle
