#include "kor/emobility/cycle/silent.hpp"

#include <gtest/gtest.h>

#include "kor/emobility/overloadprotection/vehicledraw.hpp"
#include "kor/emobility/testing/fakes.hpp"

namespace kor::emobility::cycle {
namespace {

using namespace std::chrono_literals;
using types::MeterReading;

const types::Time kStart = types::Time{} + 1000s;

// One silent three-phase vehicle of 6 to 32 A kept at 32 A on 3 x 40 A. Each
// cycle the house load is estimated as the meter shows it less what the
// vehicle was taken to draw in the last.
struct Silent {
    SilentVehicles silent;
    types::Time now = kStart;
    types::OverloadProtection site{3, {40000, 40000, 40000}, false};
    SilentVehicles::Vehicle car{"a",
                                {testing::Vehicle(6000, 32000), {}},
                                {{0, 32000, 32000, 32000}, testing::kAllPhases},
                                MeterReading{}};
    uint64_t taken = 0;  // what it was taken to draw on each phase

    // A cycle with the house load and what the vehicle draws on each phase
    // (the house load on L1 alone where given); returns what it is taken to
    // draw now.
    uint64_t Cycle(uint64_t house, uint64_t draws, uint64_t houseL1 = 0) {
        now += 1s;
        const auto estimate = [&](uint64_t h) { return h + draws - std::min(h + draws, taken); };
        const MeterReading est{0, estimate(houseL1 ? houseL1 : house), estimate(house),
                               estimate(house)};
        taken = silent.Draws({car}, site, est, now, now).at("a").L1;
        return taken;
    }
};

// Taken to wait (it drew nothing when its values stopped), it is taken to
// draw a rise of the house load on every phase it draws through, and what
// follows of it while it ramps; a rise on one phase is no start of it.
TEST(SilentVehicles, AWaitingVehicleIsTakenToStartWithARiseOnItsPhases) {
    Silent s;
    EXPECT_EQ(s.Cycle(2000, 0), 0u);
    EXPECT_EQ(s.Cycle(2000, 0, 14000), 0u);  // one phase: the house load
    EXPECT_EQ(s.Cycle(2000, 0), 0u);
    EXPECT_EQ(s.Cycle(2000, 6000), 6000u);  // its ramp
    EXPECT_EQ(s.Cycle(2000, 10000), 10000u);
    EXPECT_EQ(s.Cycle(2000, 10000), 10000u);
}

// A heard vehicle that waited may have started with the same rise: the
// estimate holds 6 A below it for that. The silent one is watched where the
// load would show had no heard one started, and taken to draw the rise.
TEST(SilentVehicles, ARiseAHeardVehiclesStartMayExplainIsWatchedToo) {
    const MeterReading before{0, 2000, 2000, 2000}, held{0, 6000, 6000, 6000},
        seen{0, 12000, 12000, 12000};
    for (const bool watched : {false, true}) {
        Silent s;
        s.Cycle(2000, 0);
        s.now += 1s;
        s.silent.Draws({s.car}, s.site, before, s.now, s.now, before);
        s.now += 1s;
        const auto taken =
            s.silent.Draws({s.car}, s.site, held, s.now, s.now,
                           watched ? std::optional<MeterReading>(seen) : std::nullopt);
        EXPECT_EQ(taken.at("a").L1, watched ? 10000u : 0u);
    }
}

// Kept at 10 A, it cannot raise the house load by 12 A on every phase: sun
// that went is no start of it.
TEST(SilentVehicles, ARiseBeyondWhatItKeepsIsNoStartOfIt) {
    Silent s;
    s.car.Kept.Currents = {0, 10000, 10000, 10000};
    EXPECT_EQ(s.Cycle(2000, 0), 0u);
    EXPECT_EQ(s.Cycle(14000, 0), 0u);
    EXPECT_EQ(s.Cycle(14000, 0), 0u);
}

// Its values came late before they stopped: the house load was held up to
// its setpoint below the meter. Kept at 10 A, once silent: sun that went
// then (20 A more on every phase, of which the held estimate showed 10 A,
// then all of it) is no start of it; its start after the hold is.
TEST(SilentVehicles, ARiseWhileItsValuesCameLateIsNoStartOfIt) {
    struct Case {
        uint64_t late;   // the meter's rise on every phase while its values came late
        uint64_t after;  // and after the hold
        uint64_t taken;  // what it is taken to draw then
    };
    for (const Case c : {Case{20000, 0, 0}, Case{0, 10000, 10000}}) {
        Silent s;
        s.car.Kept.Currents = {0, 10000, 10000, 10000};
        s.car.HouseHeard = MeterReading{0, 2000, 2000, 2000};
        uint64_t meter = 2000 + c.late;
        for (const bool held : {true, true, false, false, false}) {
            if (!held) meter = 2000 + c.late + c.after;
            s.car.Spans = held;
            const uint64_t house = meter - std::min<uint64_t>(meter, held ? 10000 : s.taken);
            s.now += 1s;
            s.taken =
                s.silent.Draws({s.car}, s.site, {0, house, house, house}, s.now, s.now).at("a").L1;
        }
        EXPECT_EQ(s.taken, c.taken) << c.late << " mA while late, " << c.after << " after";
    }
}

// A cut below what it is taken to draw that frees nothing (the estimate
// rises by it once a reading can show the cut) takes it to draw less, from
// at least a step the sending rules send, twice as much less with each such
// cut in a row.
TEST(SilentVehicles, CutsThatFreeNothingTakeItToDrawLessEachTimeTwiceAsMuch) {
    Silent s;
    s.car.LastDraw = MeterReading{0, 32000, 32000, 32000};  // it tapered to 16 A since
    s.taken = 32000;
    EXPECT_EQ(s.Cycle(20000, 16000), 32000u);
    s.silent.Sent("a", 31800, s.now);
    s.taken = 31800;
    for (int i = 0; i < 3; ++i) s.Cycle(20000, 16000);  // no reading can show it yet
    const uint64_t first = s.Cycle(20000, 16000);
    EXPECT_EQ(first, 31800u - 1000);
    s.silent.Sent("a", first - 200, s.now);
    s.taken = first - 200;
    for (int i = 0; i < 3; ++i) s.Cycle(20000, 16000);
    EXPECT_EQ(s.Cycle(20000, 16000), first - 200 - 2000);
}

// Cuts that follow each other sooner than a reading can show one are each
// judged once it can: a run of them that frees nothing still takes it to draw
// less.
TEST(SilentVehicles, CutsInQuickSuccessionAreJudgedEachOnItsOwn) {
    Silent s;
    s.car.LastDraw = MeterReading{0, 32000, 32000, 32000};  // it tapered to 16 A since
    s.taken = 32000;
    s.Cycle(20000, 16000);
    uint64_t to = 32000;
    for (int k = 0; k < 4; ++k) {
        to = std::min(to, s.taken) - 200;
        s.silent.Sent("a", to, s.now);
        s.taken = to;
        s.Cycle(20000, 16000);
        s.Cycle(20000, 16000);
    }
    EXPECT_LT(s.taken, to - 500);
}

}  // namespace
}  // namespace kor::emobility::cycle
