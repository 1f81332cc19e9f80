#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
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

// A single-phase connection or a three-phase one, each phase behind fuse.
types::Configuration Connection(bool single, uint64_t fuse) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection = single ? types::OverloadProtection{1, {fuse, 0, 0}, false}
                                    : types::OverloadProtection{3, {fuse, fuse, fuse}, false};
    return cfg;
}

// A house load on each phase the connection has.
types::MeterReading HouseOn(bool single, uint64_t load) {
    return {0, load, single ? 0 : load, single ? 0 : load};
}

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
                // What the fuse carries: the sun's production goes first.
                const uint64_t sample = types::Phase(w.samples[k], x);
                const uint64_t g = sample - std::min(sample, types::Phase(w.pv, x));
                out.worst = std::max(out.worst, g);
                if (sample > types::Phase(w.house, x) &&
                    g > overloadprotection::PhaseLimit(site, x)) {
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
            EXPECT_TRUE(run->over.empty())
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
// 2 A to 7, 5, 3 A, falls back and rises to 5 A; after each step the car's
// offer moves once to what the fuse leaves (within about 10 s after the
// fall) and stays there (its own cut is no house load: the filtered limit
// must not count it again while the filter follows it), and the grid is over
// the limit only until the cut is drawn. Behind an ABL wallbox too, which
// applies an offer in 60 mA steps and reports in 0.1 A: what its values do
// not show of the car's current may cost the car that much, never a turn.
TEST(RealCars, AfterAHouseLoadStepTheOfferMovesOnceAndStays) {
    struct Step {
        types::MeterReading house;
        uint64_t want;
    } steps[] = {{{0, 7000, 5000, 3000}, 7400},
                 {{0, 2000, 2000, 2000}, 12400},
                 {{0, 5000, 5000, 5000}, 9400}};
    for (bool abl : {false, true}) {
        for (const Timing& timing : kSiteTimings) {
            World w;
            w.timing = timing;
            w.house = {0, 2000, 2000, 2000};
            Car& a = w.AddProbed("a", 6000, 16000);
            a.ablSteps = abl;
            w.Ticks(40);
            for (const Step& step : steps) {
                const uint64_t before = a.evse->Offered();
                w.house = step.house;
                const Watched run = Watch(w, 40);
                std::vector<uint64_t> moves{before};
                for (const auto& o : run.offers) {
                    if (moves.empty() || moves.back() != o[0]) moves.push_back(o[0]);
                }
                // Behind an ABL wallbox, a move within what its values cannot
                // show is no turn.
                const uint64_t unseen = abl ? World::kDutyStep + 100 : 0;
                int turns = 0;
                for (std::size_t k = 2; k < moves.size(); ++k) {
                    const uint64_t step =
                        moves[k] > moves[k - 1] ? moves[k] - moves[k - 1] : moves[k - 1] - moves[k];
                    if (step > unseen &&
                        (moves[k] > moves[k - 1]) != (moves[k - 1] > moves[k - 2])) {
                        ++turns;
                    }
                }
                std::ostringstream what;
                what << (abl ? "ABL wallbox, " : "") << "values " << timing.valuesLate
                     << " late, meter " << timing.meterLate << " late, ramp " << timing.ramp
                     << ", house " << step.house.L1 << ":" << Offers(run, 0);
                EXPECT_EQ(turns, 0) << what.str();
                // All that the fuse leaves: a filter that only nears it would
                // stop within the sending rules' threshold below it. Behind
                // an ABL wallbox to what its values cannot show: the duty step
                // and the 0.1 A they cut.
                const uint64_t resolution = abl ? unseen + 1 : 1;
                EXPECT_LE(a.evse->Offered(), step.want) << what.str();
                EXPECT_GT(a.evse->Offered() + resolution, step.want) << what.str();
                // Over the limit only while the cycle that sees the step and
                // the car's ramp cut it.
                const int cut = 1 + timing.meterLate + timing.valuesLate + (timing.ramp ? 1 : 0);
                EXPECT_TRUE(run.over.empty() || run.over.back() <= cut)
                    << what.str() << ": over in seconds " << ::testing::PrintToString(run.over);
            }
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

// The turns of an offer (moves beyond the sending rules' threshold) in a run,
// from the offer it had before.
int Turns(const Watched& w, std::size_t car, uint64_t before) {
    std::vector<uint64_t> moves{before};
    for (const auto& o : w.offers) {
        const uint64_t v = o[car];
        if ((v > moves.back() ? v - moves.back() : moves.back() - v) > kHysteresis) {
            moves.push_back(v);
        }
    }
    int turns = 0;
    for (std::size_t k = 2; k < moves.size(); ++k) {
        if ((moves[k] > moves[k - 1]) != (moves[k - 1] > moves[k - 2])) ++turns;
    }
    return turns;
}

std::string TimingName(const Timing& t) {
    std::ostringstream m;
    m << "values " << t.valuesLate << " late, meter " << t.meterLate << " late"
      << (t.meterHalfCycle ? " half a cycle apart" : "") << ", ramp " << t.ramp;
    return m.str();
}

// One car on 3 x 16 A at 12.4 A beside a 2 A house load; the house steps to
// 7, 5, 3 A. A car may take seconds to follow a cut (it must within 5 s):
// one that ramps down at 1 or 2 A/s is still above its cut when the meter
// could show a faster one there. What it draws on its way down is its own,
// no house load: it keeps the 7.4 A that the fuse leaves, and the grid is
// over the limit only while it follows.
TEST(RealCars, ACarThatTakesSecondsToFollowACutKeepsItsOffer) {
    for (Timing timing : kSiteTimings) {
        for (const uint64_t ramp : {1000u, 2000u}) {
            timing.ramp = ramp;
            World w;
            w.timing = timing;
            w.house = {0, 2000, 2000, 2000};
            Car& a = w.AddProbed("a", 6000, 16000);
            w.Ticks(60);
            const uint64_t before = a.draw;
            w.house = {0, 7000, 5000, 3000};
            const Watched run = Watch(w, 30);
            const std::string what = TimingName(timing) + ": a" + Offers(run, 0);
            for (const auto& o : run.offers) EXPECT_GE(o[0], 6000u) << what;
            EXPECT_EQ(a.evse->Offered(), 7400u) << what;
            const int follows = static_cast<int>((before - 7400 + ramp - 1) / ramp);
            const int cut = 1 + timing.meterLate + timing.valuesLate + follows;
            EXPECT_TRUE(run.over.empty() || run.over.back() <= cut)
                << what << ": over in seconds " << ::testing::PrintToString(run.over);
        }
    }
}

// A car that waited for its timer starts on the offer it has: its own rising
// draw, which the meter may show before its values do, is no house load. Its
// offer never falls (on a single-phase site it rises from its minimum to the
// room once its values show its terminal), and the grid stays within the
// limit.
TEST(RealCars, ACarsOwnStartIsNoHouseLoad) {
    struct Site {
        uint64_t fuse;
        bool single;
        uint64_t house, min, max, room;
    } sites[] = {{25000, false, 8000, 6000, 16000, 14500}, {16000, true, 6440, 6357, 26606, 7960}};
    for (const Timing& timing : kSiteTimings) {
        for (const Site& site : sites) {
            World w(Connection(site.single, site.fuse));
            w.timing = timing;
            w.house = HouseOn(site.single, site.house);
            Car& a = w.AddProbed("a", site.min, site.max, site.single ? kL1 : kAllPhases);
            a.waits = true;
            w.Ticks(40);
            const uint64_t offer = a.evse->Offered();
            const std::string what = TimingName(timing) + (site.single ? ", 1 x " : ", 3 x ") +
                                     std::to_string(site.fuse);
            ASSERT_GE(offer, site.min) << what;
            a.waits = false;  // its timer fires
            const Watched run = Watch(w, 40);
            for (const auto& o : run.offers) {
                EXPECT_GE(o[0] + kHysteresis, offer) << what << ":" << Offers(run, 0);
            }
            EXPECT_EQ(a.evse->Offered(), site.room) << what << ":" << Offers(run, 0);
            EXPECT_TRUE(run.over.empty())
                << what << ": over in seconds " << ::testing::PrintToString(run.over);
        }
    }
}

// The first car's offer never fell below floor and ended at end, and the
// grid was never over the limit.
void ExpectKeptAndEndsAt(const Watched& run, uint64_t floor, uint64_t end,
                         const std::string& what) {
    for (const auto& o : run.offers) {
        EXPECT_GE(o[0], floor) << what << ":" << Offers(run, 0);
    }
    EXPECT_EQ(run.offers.back()[0], end) << what << ":" << Offers(run, 0);
    EXPECT_TRUE(run.over.empty()) << what << ": over in seconds "
                                  << ::testing::PrintToString(run.over);
}

// The same while a house load rises by 1 A/s on L3 for 7 s (3 x 40 A, room
// for the car's 21 A throughout): the rise may open the window in which the
// car is taken to have started before it does. Its timer fires at any second
// of the rise; its values that show it on its way up, however late after the
// window they come, are its own start too. It is never switched off (its
// offer may stay ahead of the rise for a while) and ends at its 21 A.
TEST(RealCars, ACarsOwnStartIsNoHouseLoadWhileAHouseLoadRises) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.MainFuse = {40000, 40000, 40000};
    for (const Timing& timing : kSiteTimings) {
        for (int fires = 0; fires <= 7; ++fires) {
            World w(cfg);
            w.timing = timing;
            w.house = {0, 8451, 9277, 6794};
            Car& a = w.AddProbed("a", 16000, 21000, kAllPhases);
            a.waits = true;
            w.Ticks(40);
            const std::string what = TimingName(timing) + ", fires at " + std::to_string(fires);
            ASSERT_EQ(a.evse->Offered(), 21000u) << what;
            const Watched run = Watch(w, 40, [&](int t) {
                if (t >= 1 && t <= 7) w.house.L3 += 1000;
                if (t == fires) a.waits = false;  // its timer fires
            });
            ExpectKeptAndEndsAt(run, 16000, 21000, what);
        }
    }
}

// A car that waited starts while the sun covers what it draws: the meter
// reads no consumption, and only its values, two polls late, show it start.
// The sun goes in the seconds after: the meter then shows the car further on
// its way up than its values do, and that is no house load. A car of 10 to
// 16 A on 3 x 20 A beside 2 A of house load is never switched off and ends
// at its 16 A.
TEST(RealCars, ACarThatStartedInTheSunIsNoHouseLoadWhenTheSunGoes) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.MainFuse = {20000, 20000, 20000};
    for (const Timing& timing : kSiteTimings) {
        for (int goes = 1; goes <= 4; ++goes) {
            World w(cfg);
            w.timing = timing;
            w.house = {0, 2000, 2000, 2000};
            w.pv = {0, 24000, 24000, 24000};
            Car& a = w.AddProbed("a", 10000, 16000, kAllPhases);
            a.waits = true;
            w.Ticks(40);
            const std::string what =
                TimingName(timing) + ", the sun goes at " + std::to_string(goes);
            ASSERT_EQ(a.evse->Offered(), 16000u) << what;
            const Watched run = Watch(w, 40, [&](int t) {
                if (t == 0) a.waits = false;  // its timer fires
                if (t == goes) w.pv = {};
            });
            ExpectKeptAndEndsAt(run, 10000, 16000, what);
        }
    }
}

// A car at 15 A on a single-phase 20 A site (limit 18 A) whose driver falls
// silent; seconds later the house load steps from 2 to 8.8 A, and the car is
// cut to the 9.2 A the fuse leaves, above its 8.8 A minimum. A meter that
// reads before the car has followed the cut shows it above it, and with no
// values to show its way down, what it may still draw of before the cut is
// its own, no house load. It is never switched off, and the grid is over the
// limit only until the cut is drawn.
TEST(RealCars, ASilentCarsWayDownToACutIsNoHouseLoad) {
    for (const Timing& timing : kSiteTimings) {
        for (int step = 3; step <= 5; ++step) {
            World w(Connection(true, 20000));
            w.timing = timing;
            w.house = HouseOn(true, 2000);
            Car& a = w.AddProbed("a", 8804, 15052, kL1);
            w.Ticks(40);
            const std::string what =
                TimingName(timing) + ", the step " + std::to_string(step) + " s after";
            ASSERT_EQ(a.evse->Offered(), 15052u) << what;
            a.silent = true;
            const Watched run = Watch(w, 30, [&](int t) {
                if (t == step) w.house.L1 = 8756;
            });
            for (const auto& o : run.offers)
                EXPECT_GE(o[0], 8804u) << what << ":" << Offers(run, 0);
            for (const int t : run.over) EXPECT_LE(t, step + 3) << what << ":" << Offers(run, 0);
        }
    }
}

// Two cars wait for their timers with room for both; the first starts, the
// second one to three seconds later. The first one's start may be the
// second's too: values that show the second idle end that belief only as of
// their poll, and its own start since is no house load, though the first
// one's values, catching up at once, hide it in the readings' rise. Neither
// is ever switched off, and the grid stays within the limit: on three
// phases, and on one beside a first car bridged on three terminals (a 26 A
// start, its values two polls late, hid the second's 7.6 A).
TEST(RealCars, ACarStartingRightAfterAnotherIsNoHouseLoad) {
    struct Site {
        bool single;
        uint64_t fuse, house;
    } sites[] = {{false, 40000, 1000}, {true, 40000, 731}};
    for (const Timing& timing : kSiteTimings) {
        for (const Site& site : sites) {
            for (int second = 1; second <= 3; ++second) {
                World w(Connection(site.single, site.fuse));
                w.timing = timing;
                w.house = HouseOn(site.single, site.house);
                Car& a = w.AddProbed("a", 6325, site.single ? 8768 : 16000, kAllPhases);
                Car& b = w.AddProbed("b", 7646, site.single ? 8500 : 16000, kAllPhases);
                if (site.single) b.phases = kL1;
                a.waits = b.waits = true;
                w.Ticks(40);
                const std::string what = TimingName(timing) + (site.single ? ", 1 x " : ", 3 x ") +
                                         std::to_string(site.fuse) + ", b " +
                                         std::to_string(second) + " s after a";
                ASSERT_GE(a.evse->Offered(), 6325u) << what;
                ASSERT_GE(b.evse->Offered(), 7646u) << what;
                const Watched run = Watch(w, 40, [&](int t) {
                    if (t == 0) a.waits = false;  // their timers fire
                    if (t == second) b.waits = false;
                });
                for (const auto& o : run.offers) {
                    EXPECT_GE(o[0], 6325u) << what << ": a" << Offers(run, 0);
                    EXPECT_GE(o[1], 7646u) << what << ": b" << Offers(run, 1);
                }
                EXPECT_TRUE(run.over.empty())
                    << what << ": over in seconds " << ::testing::PrintToString(run.over);
            }
        }
    }
}

// One car on 3 x 25 A (limit 22.5 A) at 22 A, the sun covering the house
// load; the house steps up and the sun goes a second later. Both rises are
// real, and the car is cut to what the fuse leaves (10.7 A on L2, above its
// 8.7 A minimum). A meter a cycle behind the values shows that cut only a
// cycle later: the values' fall is then no house load that keeps rising at
// the pace of the two rises. The car is never switched off, and the grid is
// over the limit only until the cut is drawn.
TEST(RealCars, ACutAfterTwoRisesIsNoRiseWhileTheMeterShowsItLate) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.MainFuse = {25000, 25000, 25000};
    for (const Timing& timing : kSiteTimings) {
        World w(cfg);
        w.timing = timing;
        w.house = {0, 8788, 1022, 2581};
        w.pv = {0, 11144, 10607, 5356};
        Car& a = w.AddProbed("a", 8660, 26016, kAllPhases);
        w.Ticks(60);
        const std::string what = TimingName(timing);
        ASSERT_GE(a.evse->Offered(), 20000u) << what;
        const Watched run = Watch(w, 40, [&](int t) {
            if (t == 1) w.house = {0, 10033, 11747, 7199};
            if (t == 2) w.pv = {};
        });
        for (const auto& o : run.offers) EXPECT_GE(o[0], 8660u) << what << ":" << Offers(run, 0);
        for (int t : run.over) EXPECT_LE(t, 8) << what << ":" << Offers(run, 0);
    }
}

// A car whose charger takes 16 A is offered 32 A on 3 x 40 A (limit 36 A);
// it waits for its timer when its driver's values stop, then starts, and the
// house load rises until the grid is over the limit. The car gives up the
// excess within seconds and keeps charging.
TEST(RealCars, ASilentCarThatStartsBelowItsOfferGivesUpAnOverload) {
    for (const Timing& timing : kSiteTimings) {
        for (const uint64_t excess : {200u, 1000u, 3000u}) {
            types::Configuration cfg = types::DefaultConfiguration();
            cfg.OverloadProtection.MainFuse = {40000, 40000, 40000};
            World w(cfg);
            w.timing = timing;
            w.house = {0, 2000, 2000, 2000};
            Car& a = w.AddProbed("a", 6000, 32000);
            a.max = 16000;
            w.Ticks(30);
            const std::string what =
                TimingName(timing) + ", " + std::to_string(excess) + " mA over";
            ASSERT_EQ(a.evse->Offered(), 32000u) << what;
            a.waits = true;
            w.Ticks(5);
            a.silent = true;
            w.Ticks(15);
            a.waits = false;  // its timer fires
            w.Ticks(20);
            ASSERT_EQ(a.draw, 16000u) << what;
            w.house.L1 = 36000 + excess - 16000;
            const Watched run = Watch(w, 60);
            EXPECT_LE(run.worst, 40000u) << what << ": above the fuse;" << Offers(run, 0);
            EXPECT_TRUE(run.over.empty() || run.over.back() <= 12)
                << what << ": over in seconds " << ::testing::PrintToString(run.over) << ";"
                << Offers(run, 0);
            EXPECT_GE(a.draw, 16000 - excess - 2000) << what << ":" << Offers(run, 0);
        }
    }
}

// A car of 6 to 16 A at 16 A on 3 x 25 A (limit 22.5 A), heard or with its
// driver silent; the house load on L1 rises by 1 A a second for 12 s. The
// cuts gain on the load as it rises, also where the meter shows each cut a
// cycle before the car's values do: the grid is never over the limit; the car
// keeps charging.
TEST(RealCars, AHouseLoadThatKeepsRisingIsCutAheadOfIt) {
    for (const bool silent : {false, true}) {
        for (const Timing& timing : kSiteTimings) {
            types::Configuration cfg = types::DefaultConfiguration();
            cfg.OverloadProtection.MainFuse = {25000, 25000, 25000};
            World w(cfg);
            w.timing = timing;
            w.house = {0, 2000, 2000, 2000};
            Car& a = w.AddProbed("a", 6000, 16000);
            w.Ticks(30);
            const std::string what = TimingName(timing) + (silent ? ", silent" : ", heard");
            ASSERT_EQ(a.evse->Offered(), 16000u) << what;
            a.silent = silent;
            w.Ticks(22);
            const Watched run = Watch(w, 40, [&](int t) {
                if (t < 12) w.house.L1 += 1000;
            });
            EXPECT_LE(run.worst, 25000u) << what << ": above the fuse;" << Offers(run, 0);
            EXPECT_TRUE(run.over.empty())
                << what << ": over in seconds " << ::testing::PrintToString(run.over) << ";"
                << Offers(run, 0);
            // 8.5 A are left; a silent car is never raised again.
            EXPECT_GE(a.draw, 6000u) << what << ":" << Offers(run, 0);
            EXPECT_LE(a.draw, 8500u) << what << ":" << Offers(run, 0);
        }
    }
}

// A car of 6 to 16 A on three phases where the sun leaves room: the house
// load on L1 rises by 1 A a second for 12 s, out of feeding the grid and on
// beyond it. The car is cut every second, and readings a poll or two late
// show each rise split unevenly between the cut before and the cut after;
// the cuts still gain on the load: the grid is never over the limit, and the
// car ends at what the room leaves it. Where even its minimum no longer fits,
// it is stopped before the grid is above the fuse, also where it reaches its
// minimum in two cuts whose values lead a meter a cycle late, and where
// values a poll or two late still show it above the cut that took it there.
TEST(RealCars, ACutGainsOnAHouseLoadThatRisesOutOfTheSun) {
    struct Site {
        uint64_t fuse, pv, house;  // the house load on L1 before it rises
        uint64_t min;              // the car's
        uint64_t left;             // room for the car at the end; 0: none
    };
    const Site sites[] = {
        {16000, 10000, 5000, 6000, 7400}, {20000, 8000, 2000, 6000, 12000},
        {16000, 10000, 7000, 7300, 0},    {10000, 8500, 700, 6800, 0},
        {10000, 8500, 400, 6800, 0},      {10000, 8000, 2000, 7200, 0},
    };
    for (const Site& site : sites) {
        for (const Timing& timing : kSiteTimings) {
            types::Configuration cfg = types::DefaultConfiguration();
            cfg.OverloadProtection.MainFuse = {site.fuse, site.fuse, site.fuse};
            World w(cfg);
            w.timing = timing;
            w.pv = {0, site.pv, 0, 0};
            w.house = {0, site.house, 1000, 1000};
            Car& a = w.AddProbed("a", site.min, 16000);
            w.Ticks(40);
            const Watched run = Watch(w, 30, [&](int t) {
                if (t < 12) w.house.L1 += 1000;
            });
            const std::string what = TimingName(timing) + ", " + std::to_string(site.fuse) +
                                     " mA, house " + std::to_string(site.house) + ":" +
                                     Offers(run, 0);
            EXPECT_LE(run.worst, site.fuse) << what;
            if (site.left == 0) {
                EXPECT_EQ(a.draw, 0u) << what;
                continue;
            }
            EXPECT_TRUE(run.over.empty())
                << what << ", over in seconds " << ::testing::PrintToString(run.over);
            EXPECT_EQ(a.draw, site.left) << what;
        }
    }
}

// The same with the sun on every phase, the car at the fuse's limit and the
// load on L1 rising 1 A a second for 13 s, out of feeding the grid to 3.4 A
// beyond it: a cut smaller than the rise, shown by the meter before the
// values, slows the raw rise and must not stop the cuts the next second.
TEST(RealCars, ACutSmallerThanTheRiseKeepsTheCutsGoing) {
    for (const uint64_t min : {6000, 6800, 7600}) {
        for (const Timing& timing : kSiteTimings) {
            World w(Connection(false, 10000));
            w.timing = timing;
            w.pv = {0, 14700, 11600, 23200};
            w.house = {0, 5100, 1100, 3700};
            w.AddProbed("a", min, 16000);
            w.Ticks(40);
            const Watched run = Watch(w, 30, [&](int t) {
                if (t < 13) w.house.L1 += 1000;
            });
            const std::string what =
                TimingName(timing) + ", min " + std::to_string(min) + ":" + Offers(run, 0);
            EXPECT_LE(run.worst, 10000u) << what;
        }
    }
}

// A car on L1 of a 20 A connection (limit 18 A), single-phase or three-phase,
// while the house load on L1 rises 1 A a second for 8 s and stops where the
// car's minimum still fits. The car is cut every second; cuts split the rises, and
// some cycles hide theirs until a later one takes them up: such a catch-up
// is no faster pace, and the car is not stopped ahead of a rise that never
// comes. The grid stays below the fuse.
TEST(RealCars, CatchUpsOfARisingLoadAreNoFasterPace) {
    struct Site {
        bool single;
        uint64_t house;  // on L1 before it rises
        int rises;
        uint64_t min;  // the car's
    };
    const Site sites[] = {{true, 0, 8, 9133}, {false, 1200, 8, 8305}};
    for (const Site& site : sites) {
        for (const Timing& timing : kSiteTimings) {
            World w(Connection(site.single, 20000));
            w.timing = timing;
            w.house = HouseOn(site.single, 500);
            w.house.L1 = site.house;
            w.AddProbed("a", site.min, 16000, kL1);
            w.Ticks(30);
            const Watched run = Watch(w, 30, [&](int t) {
                if (t < site.rises) w.house.L1 += 1000;
            });
            const std::string what =
                TimingName(timing) + ", min " + std::to_string(site.min) + ":" + Offers(run, 0);
            EXPECT_LE(run.worst, 20000u) << what;
            const bool kept = std::all_of(run.offers.begin(), run.offers.end(),
                                          [&](const auto& o) { return o[0] >= site.min; });
            EXPECT_TRUE(kept) << what;
        }
    }
}

// A stopped car of 6.6 to 16 A on 3 x 25 A while the house load on L3 falls
// 1 A a second from 22 A to 8 A: a steady fall where no vehicle draws is the
// house load's own, and the car starts once its minimum fits, not when the
// fall ends.
TEST(RealCars, AHouseLoadThatFallsLetsAStoppedCarIn) {
    for (const Timing& timing : kSiteTimings) {
        World w(Connection(false, 25000));
        w.timing = timing;
        w.house = {0, 2000, 2000, 22000};
        Car& a = w.AddProbed("a", 6600, 16000);
        w.Ticks(30);
        const std::string what = TimingName(timing);
        ASSERT_EQ(a.evse->Offered(), 0u) << what;
        const Watched run = Watch(w, 30, [&](int t) {
            if (t < 14) w.house.L3 -= 1000;
        });
        int starts = -1;
        for (std::size_t t = 0; t < run.offers.size() && starts < 0; ++t) {
            if (run.offers[t][0] >= 6600) starts = static_cast<int>(t);
        }
        // It fits from the 7th second (15 A).
        EXPECT_GE(starts, 6) << what << ":" << Offers(run, 0);
        EXPECT_LE(starts, 11) << what << ":" << Offers(run, 0);
        EXPECT_TRUE(run.over.empty())
            << what << ": over in seconds " << ::testing::PrintToString(run.over);
    }
}

// Two cars of 6 to 16 A on 3 x 32 A beside a 5 A house load; b's driver
// falls silent and later sends values again, and a 1-s spike of 10 A on L1
// comes in any second around either: what the house load is taken to be
// does not start afresh from the spike, and a's offer settles without
// turning again and again.
TEST(RealCars, ASpikeAsADriverFallsSilentOrReturnsMovesNothingForLong) {
    for (const Timing& timing : kSiteTimings) {
        for (const bool returns : {false, true}) {
            for (int offset = 7; offset <= 12; ++offset) {
                types::Configuration cfg = types::DefaultConfiguration();
                cfg.OverloadProtection.MainFuse = {32000, 32000, 32000};
                World w(cfg);
                w.timing = timing;
                w.house = {0, 5000, 5000, 5000};
                Car& a = w.AddProbed("a", 6000, 16000);
                Car& b = w.AddProbed("b", 6000, 16000);
                w.Ticks(40);
                b.silent = true;
                if (returns) {
                    w.Ticks(30);
                    b.silent = false;
                }
                const uint64_t before = a.evse->Offered();
                // The cycle finds b silent some 10 s after its last values,
                // or its values back within a poll or two.
                const int at = returns ? offset - 7 : offset;
                const Watched run =
                    Watch(w, 60, [&](int t) { w.house.L1 = t == at ? 15000 : 5000; });
                std::ostringstream what;
                what << TimingName(timing) << (returns ? ", returns" : ", falls silent")
                     << ", spike at " << at << ": a" << Offers(run, 0) << " | b" << Offers(run, 1);
                EXPECT_LE(Turns(run, 0, before), 1) << what.str();
                EXPECT_TRUE(run.over.empty() || run.over.back() <= at + 12)
                    << what.str() << ": over in seconds " << ::testing::PrintToString(run.over);
            }
        }
    }
}

// Two cars of 6 to 16 A at 10.25 A each on 3 x 25 A; one's driver falls
// silent; the house load on L1 rises by 8 A. The excess is cut once, shared
// as the distribution shares: both keep 6.25 A, the silent one too.
TEST(RealCars, AnExcessIsCutOnceBesideASilentCar) {
    for (const Timing& timing : kSiteTimings) {
        types::Configuration cfg = types::DefaultConfiguration();
        cfg.OverloadProtection.MainFuse = {25000, 25000, 25000};
        World w(cfg);
        w.timing = timing;
        w.house = {0, 2000, 2000, 2000};
        Car& a = w.AddProbed("a", 6000, 16000);
        Car& b = w.AddProbed("b", 6000, 16000);
        w.Ticks(40);
        const std::string what = TimingName(timing);
        ASSERT_EQ(b.evse->Offered(), 10250u) << what;
        b.silent = true;
        w.Ticks(15);
        w.house.L1 = 10000;
        const Watched run = Watch(w, 60);
        EXPECT_GE(a.draw, 6000u) << what << ": a" << Offers(run, 0);
        EXPECT_GE(b.draw, 6000u) << what << ": b" << Offers(run, 1);
        EXPECT_TRUE(run.over.empty() || run.over.back() <= 12)
            << what << ": over in seconds " << ::testing::PrintToString(run.over);
    }
}

// Three cars bridged on all three terminals of a single-phase connection,
// limits told, start in the same second: their terminals are unknown, and
// only one at a time is offered one terminal's worth until its values show
// what it draws on. The first overrun is one car's, and the cars that fit
// then charge.
TEST(RealCars, BridgedCarsOfUnknownTerminalsOverrunOneAtATime) {
    for (const Timing& timing : kSiteTimings) {
        for (const uint64_t fuse : {32000u, 40000u}) {
            types::Configuration cfg = types::DefaultConfiguration();
            cfg.OverloadProtection = {1, {fuse, 0, 0}, false};
            World w(cfg);
            w.timing = timing;
            w.house = {0, 2000, 0, 0};
            for (const char* id : {"a", "b", "c"}) w.AddProbed(id, 6000, 16000, kAllPhases);
            const Watched run = Watch(w, 90);
            const std::string what = TimingName(timing) + ", 1 x " + std::to_string(fuse);
            // One car's overrun: 6 A on three terminals where one was budgeted.
            const uint64_t limit = overloadprotection::PhaseLimit(cfg.OverloadProtection, 1);
            EXPECT_LE(run.worst, limit + 2 * 6000 + 500)
                << what << ":" << Offers(run, 0) << " |" << Offers(run, 1) << " |"
                << Offers(run, 2);
            int charging = 0;
            for (const Car& car : w.cars) charging += car.draw > 0 ? 1 : 0;
            // 6 A on three terminals each: as many as the room holds.
            EXPECT_EQ(charging, static_cast<int>((limit - 2000) / 18000)) << what;
        }
    }
}

// Two single-phase cars (minimums 8.4 and 6.6 A) on L1 of a three-phase site
// (limit 23.6 A); the house load on L1 falls from 14.9 to 3.9 A. The first
// car's offer moves once, the second charges within seconds beside it.
TEST(RealCars, AFallingHouseLoadLetsASecondCarInWithoutASwing) {
    for (const Timing& timing : kSiteTimings) {
        types::Configuration cfg = types::DefaultConfiguration();
        cfg.OverloadProtection.MainFuse = {26223, 26223, 26223};
        World w(cfg);
        w.timing = timing;
        w.house = {0, 14900, 1000, 1000};
        Car& a = w.AddProbed("a", 8400, 16000, kL1);
        Car& b = w.AddProbed("b", 6600, 16000, kL1);
        w.Ticks(40);
        const std::string what = TimingName(timing);
        const uint64_t before = a.evse->Offered();
        ASSERT_GE(before, 8400u) << what;
        ASSERT_EQ(b.evse->Offered(), 0u) << what;
        w.house.L1 = 3900;
        const Watched run = Watch(w, 40);
        EXPECT_LE(Turns(run, 0, before), 1) << what << ": a" << Offers(run, 0);
        int charges = -1;
        for (std::size_t t = 0; t < run.offers.size() && charges < 0; ++t) {
            if (run.offers[t][1] >= 6600) charges = static_cast<int>(t);
        }
        EXPECT_GE(charges, 0) << what << ": b" << Offers(run, 1);
        EXPECT_LE(charges, 10) << what << ": b" << Offers(run, 1);
        EXPECT_NEAR(a.evse->Offered(), 9850, 600) << what << ": a" << Offers(run, 0);
        EXPECT_NEAR(b.evse->Offered(), 9850, 600) << what << ": b" << Offers(run, 1);
        EXPECT_TRUE(run.over.empty())
            << what << ": over in seconds " << ::testing::PrintToString(run.over);
    }
}

// A car of 6 to 16 A on L1 of 3 x 20 A (limit 18 A) waits for its timer
// with 16 A offered beside a house load of 0.6 A that rises by 1 A a
// second for 11 s; its timer fires 2 to 4 s into the rise. Each cut leaves a
// doubt (the meter's record may predate it) that must not hide the rise:
// once the car could follow its start, the grid stays below the fuse, and
// the car keeps charging in the 6.4 A left.
TEST(RealCars, ALoadThatKeepsRisingThroughTheCutsIsFollowed) {
    for (const int start : {2, 3, 4}) {
        types::Configuration cfg = types::DefaultConfiguration();
        cfg.OverloadProtection.MainFuse = {20000, 20000, 20000};
        World w(cfg);
        w.house = {0, 600, 2000, 2000};
        Car& a = w.AddProbed("a", 6000, 16000, kAllPhases);
        a.phases = kL1;
        a.waits = true;
        w.Ticks(30);
        const std::string what = "starts at " + std::to_string(start);
        ASSERT_EQ(a.evse->Offered(), 16000u) << what;
        const int follow = start + 5;
        auto load = [&](int t) {
            if (t < 11) w.house.L1 += 1000;
            if (t == start) a.waits = false;  // its timer fires
        };
        const Watched starting = Watch(w, follow, load);
        const Watched run = Watch(w, 30, [&](int t) { load(t + follow); });
        EXPECT_LE(run.worst, 20000u)
            << what << ": above the fuse;" << Offers(starting, 0) << " |" << Offers(run, 0);
        EXPECT_GE(a.draw, 6000u) << what << ":" << Offers(run, 0);
    }
}

// On a single-phase 32 A connection, car a charges on one terminal; car b,
// bridged on all three, waits for its timer with one terminal's worth
// offered, and its driver falls silent. Its start overruns (its values cannot
// show it, the meter can): it is cut, and once its driver sends values again
// it is not offered one terminal's worth a second time, whether the meter
// read the overload or, half a second into the car's ramp, only a rise that
// one terminal could make.
TEST(RealCars, ASilentBridgedCarOverrunsOnce) {
    for (const Timing& timing : kSiteTimings) {
        types::Configuration cfg = types::DefaultConfiguration();
        cfg.OverloadProtection = {1, {32000, 0, 0}, false};
        World w(cfg);
        w.timing = timing;
        w.house = {0, 4000, 0, 0};
        Car& a = w.AddProbed("a", 8000, 10000, kAllPhases);
        a.phases = kL1;
        Car& b = w.AddProbed("b", 10000, 16000, kAllPhases);
        b.waits = true;
        w.Ticks(10);
        const std::string what = TimingName(timing);
        ASSERT_GT(b.evse->Offered(), 0u) << what;
        b.silent = true;
        w.Ticks(25);
        b.waits = false;  // its timer fires, unseen
        Watched first = Watch(w, 10);
        ASSERT_FALSE(first.over.empty()) << what << ": b" << Offers(first, 1);
        w.Ticks(30);
        b.silent = false;
        const Watched run = Watch(w, 60);
        EXPECT_LE(run.worst, 32000u) << what << ": a" << Offers(run, 0) << " | b" << Offers(run, 1);
        EXPECT_GE(a.draw, 8000u) << what << ": a" << Offers(run, 0);
    }
}

// A new car on 3 x 10 A (limit 9 A) that starts only at 7 A: probing offers
// it 6 A, at which it stays idle, then 8 A. The house load on L1 rises 1 A a
// second for 4 s just before that step: the rise may be the car's start,
// and until the readings tell, no step rises on it. The 8 A step would take
// the grid above the fuse beside the 4.2 A the house draws then.
TEST(RealCars, AProbingStepWaitsForReadingsThatShowTheLastRise) {
    auto site = [](const Timing& timing) {
        auto w = std::make_unique<World>(Connection(false, 10000));
        w->timing = timing;
        w->house = HouseOn(false, 200);
        w->AddNew("a", 7000, 16000);
        return w;
    };
    for (const Timing& timing : kSiteTimings) {
        // When the step to 8 A comes on a quiet site.
        int step = -1;
        {
            auto quiet = site(timing);
            for (int t = 0; t < 120 && step < 0; ++t) {
                quiet->Tick();
                if (quiet->cars[0].evse->Offered() == 8000) step = t;
            }
        }
        ASSERT_GT(step, 10) << TimingName(timing);
        auto w = site(timing);
        const Watched run = Watch(*w, step + 30, [&](int t) {
            if (t >= step - 5 && t < step - 1) w->house.L1 += 1000;
        });
        EXPECT_LE(run.worst, 10000u) << TimingName(timing) << ":" << Offers(run, 0);
        EXPECT_TRUE(run.over.empty())
            << TimingName(timing) << ": over in seconds " << ::testing::PrintToString(run.over)
            << ";" << Offers(run, 0);
    }
}

// On a single-phase 40 A connection (limit 36 A), a car bridged on all three
// terminals charges while its driver sends no values: the meter shows it on
// three, its values cannot. A house load of 30 A cuts it to nothing and then
// falls to 16 A, room for one terminal's worth only; once its driver sends
// values again (it draws nothing) it is not offered one terminal's worth.
TEST(RealCars, ACarSeenChargingWhileSilentIsNotTakenAtOneTerminal) {
    for (const Timing& timing : kSiteTimings) {
        World w(Connection(true, 40000));
        w.timing = timing;
        w.house = {0, 1000, 0, 0};
        Car& car = w.AddProbed("car", 8000, 16000, kAllPhases);
        car.silent = true;
        const Watched silent = Watch(w, 30);
        w.house.L1 = 30000;
        const Watched cut = Watch(w, 20);
        w.house.L1 = 16000;
        const Watched fallen = Watch(w, 10);
        car.silent = false;
        const Watched run = Watch(w, 60);
        const std::string what = TimingName(timing) + ":" + Offers(silent, 0) + " |" +
                                 Offers(cut, 0) + " |" + Offers(fallen, 0) + " |" + Offers(run, 0);
        ASSERT_GE(silent.worst, 1000u + 3 * 8000) << what;  // it charged on three
        EXPECT_TRUE(run.over.empty())
            << what << ": over in seconds " << ::testing::PrintToString(run.over);
    }
}

// Two cars on 3 x 50 A (limit 45 A): a on L1 at 12 A, b (9.8 to 12.1 A) on
// all three at 12 A. The house load on L2 steps up twice a second apart, by
// 12.7 and 11.6 A, and the meter's records come a cycle late. Two such rises
// are a step read in parts, no load that keeps rising: b is cut to what is
// left on L2 (19.8 A), never switched off.
TEST(RealCars, AStepReadInPartsIsNoRisingLoad) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection.MainFuse = {50000, 50000, 50000};
    World w(cfg);
    w.timing = {.meterLate = 1, .ramp = 6000};
    w.house = {0, 21116, 768, 2177};
    Car& a = w.AddProbed("a", 7882, 16972, kAllPhases);  // marked by its limits
    a.phases = kL1;
    Car& b = w.AddProbed("b", 9849, 12095, kAllPhases);
    w.Ticks(40);
    ASSERT_GE(b.evse->Offered(), 11000u);
    const Watched run = Watch(w, 30, [&](int t) {
        if (t == 0) w.house = {0, 15936, 13509, 7725};
        if (t == 1) w.house = {0, 4698, 25139, 22731};
    });
    const bool off = std::any_of(run.offers.begin(), run.offers.end(),
                                 [](const std::vector<uint64_t>& o) { return o[1] < 9849; });
    EXPECT_FALSE(off) << "b" << Offers(run, 1);
    EXPECT_LE(run.worst, 50000u) << "b" << Offers(run, 1);
}

// A car of three phases that has no room on a sunny site (PV on every phase,
// "pv" or "hybrid"): a load on L1 ends, and the house load there then rises
// 1 A a second for 12 s while L1 still feeds the grid. No consumption read
// shows that rise until the feed runs out, and a car offered the room then
// finds the load risen on by the time the readings can cut it: the grid
// stays at or below the fuse on every sample. Where the room the load leaves
// at its end holds the car's minimum, the car charges, and once offered it
// is never switched off.
TEST(RealCars, AHouseLoadRisingWhileItsPhaseFeedsTheGridIsSeen) {
    struct Site {
        const char* mode;
        uint64_t fuse, pv, min;
        bool fits;  // the car's minimum beside the load at its end
    };
    const Site sites[] = {
        {"hybrid", 10000, 10600, 8000, false},
        {"pv", 10000, 10600, 6000, false},
        {"hybrid", 16000, 10600, 6000, true},
        {"pv", 25000, 7000, 7000, true},
    };
    for (const Site& site : sites) {
        for (const Timing& timing : kSiteTimings) {
            types::Configuration cfg = Connection(false, site.fuse);
            cfg.ChargeMode.Mode = site.mode;
            World w(cfg);
            w.timing = timing;
            w.pv = {0, site.pv, 16500, 16500};
            w.house = {0, site.pv + site.fuse * 9 / 10 - site.min / 2, 3000, 3000};
            Car& a = w.AddProbed("a", site.min, 16000);
            w.Ticks(40);
            const std::string name = std::string(site.mode) + ", " + std::to_string(site.fuse) +
                                     " mA, " + TimingName(timing);
            ASSERT_EQ(a.evse->Offered(), 0u) << name;
            const Watched run = Watch(w, 60, [&](int t) {
                if (t == 0) w.house.L1 = site.pv - 4800;
                if (t > 0 && t <= 12) w.house.L1 += 1000;
            });
            const std::string what = name + ":" + Offers(run, 0);
            EXPECT_LE(run.worst, site.fuse) << what;
            if (site.fits) {
                EXPECT_GE(a.draw, site.min) << what;
                const auto first =
                    std::find_if(run.offers.begin(), run.offers.end(),
                                 [](const std::vector<uint64_t>& o) { return o[0] > 0; });
                EXPECT_TRUE(std::all_of(first, run.offers.end(),
                                        [](const std::vector<uint64_t>& o) { return o[0] > 0; }))
                    << what;
            } else {
                EXPECT_EQ(a.draw, 0u) << what;
            }
        }
    }
}

// On 1 x 35 A two cars charged and now wait for their timers: a of 8.5 to
// 10.3 A, whose driver fell silent, and b of 6.8 to 29.9 A, raised as the
// house load falls by 2 A. A second or three after the raise the house load
// steps up by 9.8 A: a's start or the house's, the readings cannot tell (b's
// values show it idle). Whichever it is taken for, it is taken for it once:
// b is not switched off and on again.
TEST(RealCars, ARiseBesideASilentAndARaisedWaitingCarIsTakenOnce) {
    for (const int after : {1, 2, 3}) {
        for (const Timing& timing : kSiteTimings) {
            World w(Connection(true, 35000));
            w.timing = timing;
            w.house = HouseOn(true, 7000);
            Car& a = w.AddProbed("a", 8500, 10300, kL1);
            Car& b = w.AddProbed("b", 6800, 29890, kL1);
            w.Ticks(30);
            a.waits = true;  // both charged, and now wait for their timers
            b.waits = true;
            w.Ticks(30);
            a.silent = true;
            w.Ticks(20);
            const std::string what = TimingName(timing) + ", step " + std::to_string(after) + " s";
            ASSERT_GT(b.evse->Offered(), 0u) << what;
            const uint64_t was = b.evse->Offered();
            int raised = -1;
            const Watched run = Watch(w, 60, [&](int t) {
                if (t == 0) w.house.L1 = 5000;
                if (raised < 0 && b.evse->Offered() > was) raised = t;
                if (raised >= 0 && t == raised + after) w.house.L1 = 14800;
            });
            const auto off = std::find_if(run.offers.begin(), run.offers.end(),
                                          [](const std::vector<uint64_t>& o) { return o[1] == 0; });
            EXPECT_TRUE(std::all_of(off, run.offers.end(),
                                    [](const std::vector<uint64_t>& o) { return o[1] == 0; }))
                << what << ":" << Offers(run, 1);
            EXPECT_TRUE(run.over.empty())
                << what << ": over in seconds " << ::testing::PrintToString(run.over);
        }
    }
}

}  // namespace
}  // namespace kor::emobility::cycle
