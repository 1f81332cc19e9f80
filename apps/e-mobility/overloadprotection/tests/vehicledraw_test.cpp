#include "kor/emobility/overloadprotection/vehicledraw.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kor::emobility::overloadprotection {
namespace {

using namespace std::chrono_literals;
using types::MeterReading;
using types::Setpoints;

constexpr types::UsedPhases kL123{false, true, true, true};
const types::Time kStart = types::Time{} + 1000s;

MeterReading All(uint64_t v) { return {3 * v, v, v, v}; }

// One three-phase vehicle on L1-L3 and a house load of 2 A; each cycle the
// meter reads house plus what the vehicle draws at that moment, while the
// driver's values show what it drew some cycles before.
struct Site {
    VehicleDraw draw;
    types::Time now = kStart;

    // A cycle: the meter's grid current, the driver's currents; returns the
    // vehicle current paired with the grid current (L1).
    uint64_t Cycle(uint64_t grid, uint64_t measured) {
        now += 1s;
        draw.Observe(now, "ev", All(measured), now);
        draw.Budgeted("ev", budget, budget ? budget->L1 : 0);
        return draw.Paired(now, All(grid)).L1;
    }
    void Sent(uint64_t allowance) {
        draw.Sent(now, "ev", All(allowance));
        budget = All(allowance);
    }
    std::optional<MeterReading> budget;  // the most the setpoint lets it draw
};

TEST(VehicleDraw, ReadingsOfOneMomentArePairedAsTheyAre) {
    Site s;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(s.Cycle(14000, 12000), 12000u);
    // The house load changes while the vehicle stands still: taken at once.
    EXPECT_EQ(s.Cycle(17000, 12000), 12000u);
    EXPECT_EQ(s.Cycle(13000, 12000), 12000u);
}

TEST(VehicleDraw, AfterACutAnOldHighReadingMakesNoRoom) {
    Site s;
    for (int i = 0; i < 10; ++i) s.Cycle(19000, 12000);  // house 7 A
    s.Sent(7400);
    // The meter sees the cut, the driver's values do not yet: the vehicle
    // counts as drawing what keeps the house load where it was.
    EXPECT_EQ(s.Cycle(14400, 12000), 7400u);
    EXPECT_EQ(s.Cycle(14400, 12000), 7400u);
    EXPECT_EQ(s.Cycle(14400, 7400), 7400u);
    // The house load rises by 2 A once a record can show that the vehicle
    // followed the cut (its ramp and the meter's lag after it): the old
    // values explain nothing, and the rise is taken in full at once.
    EXPECT_EQ(s.Cycle(16400, 7400), 7400u);
    // A rise beyond what the vehicle's following can explain is taken at
    // once, as far as it must.
    s.Sent(5400);
    EXPECT_EQ(s.Cycle(21000, 7400), 7400u);
}

TEST(VehicleDraw, ACutBeforeTheVehicleRampedDownToTheLastLeavesItAnywhereOnItsWay) {
    Site s;
    for (int i = 0; i < 10; ++i) s.Cycle(26000, 24000);  // house 2 A
    s.Sent(8000);                                        // 16 A less: about 3 s of its ramp
    EXPECT_EQ(s.Cycle(26000, 24000), 24000u);
    s.Sent(7000);
    // Still on its way down from 24 A: the house load stays where it was.
    EXPECT_EQ(s.Cycle(20000, 18000), 18000u);
    EXPECT_EQ(s.Cycle(14000, 12000), 12000u);
}

TEST(VehicleDraw, AfterARaiseAnOldLowReadingCutsNoDeeperThanTheVehicleMayDraw) {
    Site s;
    for (int i = 0; i < 10; ++i) s.Cycle(8400, 6400);  // house 2 A
    s.Sent(12400);
    // The house load rose by 3 A as the vehicle followed its raise; the
    // driver still reports 6.4 A. The excess is taken from what the vehicle
    // may draw by now (12.4 A), not from the old reading.
    EXPECT_EQ(s.Cycle(17400, 6400), 12400u);
}

// A vehicle that draws less than it was offered, long after it got it, is at
// its own maximum: a raise lifts it by no more than the raise, and a house
// load that rises beside it is taken as such.
TEST(VehicleDraw, AVehicleAtItsOwnMaximumIsLiftedNoFurtherThanARaise) {
    Site s;
    s.Cycle(10000, 8000);
    s.Sent(12000);
    for (int i = 0; i < 10; ++i) s.Cycle(10000, 8000);  // house 2 A, 8 A its most
    s.Sent(12100);
    EXPECT_EQ(s.Cycle(13000, 8000), 8100u);  // the house load rose by 3 A
}

// The same raise after its last values: it is taken to draw no more either
// (what a silent vehicle is first taken to draw).
TEST(VehicleDraw, AVehicleAtItsOwnMaximumRaisedAfterItsLastValuesDrawsAtMostTheRaiseMore) {
    Site s;
    s.Cycle(10000, 8000);
    s.Sent(12000);
    for (int i = 0; i < 10; ++i) s.Cycle(10000, 8000);
    s.now += 1s;
    s.Sent(12100);
    EXPECT_EQ(s.draw.Drawn("ev")->L1, 8100u);
}

TEST(VehicleDraw, AMeterRecordOfBeforeACutIsNotCutTwice) {
    Site s;
    for (int i = 0; i < 10; ++i) s.Cycle(14400, 12400);  // house 2 A
    EXPECT_EQ(s.Cycle(19400, 12400), 12400u);            // house 7 A: the cycle cuts
    s.Sent(7400);
    // The next record still shows the grid before the cut, the driver's
    // values already the cut.
    EXPECT_EQ(s.Cycle(19400, 7400), 12400u);
    EXPECT_EQ(s.Cycle(14400, 7400), 7400u);
}

TEST(VehicleDraw, APhaseThatFeedsTheGridLeavesTheHouseLoadOpenBelow) {
    Site s;
    for (int i = 0; i < 10; ++i) s.Cycle(4000, 6000);  // house 2 A and no PV
    // PV now covers the house and part of the vehicle: the meter reads no
    // consumption, and then less than the vehicle draws.
    EXPECT_EQ(s.Cycle(0, 6000), 6000u);
    EXPECT_EQ(s.Cycle(1000, 6000), 6000u);
}

TEST(VehicleDraw, RisesWaitForReadingsOfAfterTheChange) {
    const types::Time t = kStart;
    struct Step {
        Nanos meterAfter, valuesAfter;  // since the change
        uint64_t measured;              // what the values say the vehicle draws
        bool held;
    } steps[] = {
        {1s, 1s, 9000, true},   // the record may show the grid of before
        {2s, 0s, 9000, true},   // no values since the change
        {6s, -1s, 6000, true},  // still none: it may draw anything up to 9 A
        {2s, 1s, 6000, true},   // both, but it may still be on its way up
        {2s, 1s, 9000, true},   // it got there, but the record may be of before
        {3s, 3s, 9000, false},  // it got there, and its draw before left the window
    };
    for (const Step& s : steps) {
        VehicleDraw d;
        d.Observe(t, "ev", All(6000), t);
        d.Paired(t, All(8000));
        d.Sent(t, "ev", All(9000));
        const types::Time now = t + std::max(s.meterAfter, s.valuesAfter);
        d.Observe(now, "ev", All(s.measured), t + s.valuesAfter);
        d.Paired(now, All(2000 + s.measured));  // the house load stays at 2 A
        EXPECT_EQ(d.RisesHeld(now, t + s.meterAfter).L1, s.held)
            << s.meterAfter.count() << " " << s.valuesAfter.count();
    }
}

// A vehicle offered 10 A that draws nothing (its own timer) may start at any
// moment, and the meter shows it before its values two polls late do: its
// ramp is no house load, as far as a ramp can take it. A rise that its values
// then do not show is the house load's, taken in full once they could.
TEST(VehicleDraw, AWaitingVehicleThatStartsIsNoHouseLoad) {
    struct Case {
        const char* name;
        std::vector<uint64_t> grid, values;  // per cycle, from its start
        std::vector<uint64_t> paired;
    } cases[] = {
        {"it starts",
         {8000, 12000, 12000, 12000},
         {0, 0, 6000, 10000},
         {6000, 10000, 10000, 10000}},
        // 20 A at once: what its ramp cannot be in a second is the house
        // load's at once, and the rest too once its values could show it.
        {"the house steps", {22000, 22000, 22000, 22000}, {0, 0, 0, 0}, {6000, 6000, 6000, 0}},
        // 1 A a cycle: taken for its start once more as values end the
        // first belief, then the house load's, in full.
        {"the house keeps rising",
         {3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {1000, 2000, 3000, 4000, 5000, 6000, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Site s;
        for (int i = 0; i < 10; ++i) s.Cycle(2000, 0);  // house 2 A, nothing drawn
        s.Sent(10000);
        for (int i = 0; i < 10; ++i) s.Cycle(2000, 0);  // it waits
        for (std::size_t k = 0; k < c.grid.size(); ++k) {
            EXPECT_EQ(s.Cycle(c.grid[k], c.values[k]), c.paired[k]) << c.name << " " << k;
        }
    }
}

// Offered less than any vehicle charges with, an idle vehicle cannot start:
// a rise beside it is the house load's.
TEST(VehicleDraw, AVehicleOfferedLessThanAStartNeedsIsNoStart) {
    Site s;
    for (int i = 0; i < 10; ++i) s.Cycle(2000, 0);
    s.Sent(4000);
    for (int i = 0; i < 10; ++i) s.Cycle(2000, 0);
    EXPECT_EQ(s.Cycle(3000, 0), 0u);
    EXPECT_EQ(s.Cycle(4000, 0), 0u);
}

// Values of before its start that arrive just after the meter showed it
// (two polls late), and then none: they cannot tell that it did not start.
TEST(VehicleDraw, AWaitingVehicleWhoseValuesStopAfterItsStartMayHaveStarted) {
    Site s;
    for (int i = 0; i < 10; ++i) s.Cycle(2000, 0);  // house 2 A, nothing drawn
    s.Sent(10000);
    for (int i = 0; i < 10; ++i) s.Cycle(2000, 0);  // it waits
    EXPECT_EQ(s.Cycle(8000, 0), 6000u);
    EXPECT_EQ(s.Cycle(12000, 0), 10000u);  // the last values
    for (int i = 0; i < 3; ++i) {
        s.now += 1s;
        s.draw.Observe(s.now, "ev", All(0), s.now - std::chrono::seconds(i + 1));
        s.draw.Budgeted("ev", s.budget, 10000);
        EXPECT_EQ(s.draw.Paired(s.now, All(12000)).L1, 10000u) << i;
    }
}

// While the house load keeps rising, it is taken to rise on at its pace
// (Lead) and no setpoint rises on the phase; a single step is no pace.
TEST(VehicleDraw, AHouseLoadThatKeepsRisingIsTakenAhead) {
    Site s;
    for (int i = 0; i < 10; ++i) s.Cycle(14000, 12000);  // house 2 A
    s.Cycle(15000, 12000);
    EXPECT_EQ(s.draw.Lead().L1, 0u);
    s.Cycle(16000, 12000);
    EXPECT_EQ(s.draw.Lead().L1, 2500u);  // 1 A a cycle, for 2.5 cycles more
    EXPECT_TRUE(s.draw.RisesHeld(s.now, s.now).L1);
    s.Cycle(16000, 12000);
    s.Cycle(16000, 12000);
    EXPECT_EQ(s.draw.Lead().L1, 0u);
    // A step of 5 A alone.
    s.Cycle(21000, 12000);
    EXPECT_EQ(s.draw.Lead().L1, 0u);
}

// A waiting vehicle starts beside a step of the house load, its values a
// cycle ahead of the meter: the estimate catches up with the step in parts
// as its start shows, which is no pace to take the house load ahead by.
TEST(VehicleDraw, AVehicleStartingBesideAStepIsNoPace) {
    Site s;
    s.Cycle(2000, 0);
    s.Sent(8000);
    for (int i = 0; i < 10; ++i) s.Cycle(2000, 0);  // house 2 A, it waits
    for (int i = 0; i < 3; ++i) s.Cycle(6000, 0);   // house 6 A
    s.Cycle(6000, 6000);                            // it starts
    s.Cycle(12000, 8000);
    s.Cycle(14000, 8000);
    s.Sent(7000);
    EXPECT_EQ(s.Cycle(14000, 7000), 8000u);  // the meter is of before the cut
}

// Values that stop arriving (not yet for long enough to call the driver
// silent) show a vehicle that has since followed its setpoint or stopped: a
// meter reading it anywhere from nothing up to its setpoint leaves the house
// load where it was. Room a fall makes is given only once it has held.
TEST(VehicleDraw, ValuesThatStopLeaveTheVehicleAnywhereUpToItsSetpoint) {
    Site s;
    for (int i = 0; i < 10; ++i) s.Cycle(14000, 12000);  // house 2 A
    s.Sent(12000);
    s.Cycle(14000, 12000);
    // No new values from here on; the vehicle stops.
    const types::Time last = s.now;
    auto cycle = [&](uint64_t grid) {
        s.now += 1s;
        s.draw.Observe(s.now, "ev", All(12000), last);
        s.draw.Budgeted("ev", All(12000), 12000);
        return s.draw.Paired(s.now, All(grid)).L1;
    };
    cycle(14000);
    cycle(14000);
    EXPECT_EQ(cycle(2000), 0u);       // the meter shows it stopped
    EXPECT_EQ(cycle(14000), 12000u);  // and started again
    // A house load that falls by 3 A beside a heard vehicle makes room only
    // after a while: it may be the vehicle drawing less on its own.
    Site h;
    for (int i = 0; i < 10; ++i) h.Cycle(14000, 12000);
    h.Cycle(11000, 12000);
    EXPECT_TRUE(h.draw.RisesHeld(h.now, h.now).L1);
    h.now += overloadprotection::kMeterSkew;
    h.Cycle(11000, 12000);
    EXPECT_FALSE(h.draw.RisesHeld(h.now, h.now).L1);
}

// A vehicle sent 7 A for one terminal shows that it draws on three (of L1 on
// a single-phase connection): its setpoint lets it draw 21 A. Once its
// values stop, it may draw anything up to that, not up to what it was sent.
TEST(VehicleDraw, ValuesThatStopLeaveTheVehicleUpToItsSetpointAsBudgetedNow) {
    VehicleDraw d;
    types::Time t = kStart, last = kStart;
    const MeterReading three{0, 21000, 0, 0};
    d.Observe(t, "ev", {}, t);
    d.Sent(t, "ev", {0, 7000, 0, 0});
    auto cycle = [&](bool heard) {
        t += 1s;
        if (heard) last = t;
        d.Observe(t, "ev", three, last);
        d.Budgeted("ev", three, 7000);
        d.Paired(t, {0, 23000, 0, 0});
        return d.HouseLoad().L1;
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(cycle(true), 2000u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cycle(false), 2000u) << i;
}

// Values that stopped arrive again and again as they were; once the vehicle
// is taken to draw an estimate (its cut, which the meter showed it follow),
// they hold nothing up: a house load that rises by 3 A then is taken at once.
TEST(VehicleDraw, ValuesRepeatedWhileSilentHoldNothingOnceItIsEstimated) {
    Site s;
    for (int i = 0; i < 10; ++i) s.Cycle(14000, 12000);  // house 2 A
    const types::Time last = s.now;
    auto cycle = [&](uint64_t grid, VehicleDraw::Source source) {
        s.now += 1s;
        const bool estimated = source == VehicleDraw::Source::Estimated;
        s.draw.Observe(s.now, "ev", All(estimated ? 7000 : 12000), estimated ? s.now : last,
                       source);
        s.draw.Budgeted("ev", s.budget, s.budget ? s.budget->L1 : 0);
        s.draw.Paired(s.now, All(grid));
        return s.draw.HouseLoad().L1;
    };
    cycle(14000, VehicleDraw::Source::Measured);
    s.Sent(7000);
    for (int i = 0; i < 8; ++i) cycle(9000, VehicleDraw::Source::Measured);
    EXPECT_EQ(cycle(12000, VehicleDraw::Source::Estimated), 5000u);
}

// A silent vehicle, taken to draw 18 A, is cut to 0: it ramps down for 3 s,
// and the meter's records, a cycle behind, show it on its way until a record
// can show it there. What they show of it is its own, not a house load.
TEST(VehicleDraw, ASilentVehicleCutShowsInTheRecordsUntilTheyCanShowItFollowed) {
    Site s;
    auto cycle = [&](uint64_t grid, uint64_t estimate) {
        s.now += 1s;
        s.draw.Observe(s.now, "ev", All(estimate), s.now, VehicleDraw::Source::Estimated);
        s.draw.Budgeted("ev", s.budget, s.budget ? s.budget->L1 : 0);
        s.draw.Paired(s.now, All(grid));
        return s.draw.HouseLoad().L1;
    };
    for (int i = 0; i < 10; ++i) cycle(20000, 18000);  // house 2 A
    s.Sent(0);
    for (const uint64_t grid : {20000u, 14000u, 8000u, 2000u}) {
        EXPECT_EQ(cycle(grid, 0), 2000u) << grid;
    }
}

// A vehicle whose driver's values stopped is part of what the meter shows
// beside the others, as the house load is: however the grid current moves,
// the vehicles' current paired with it is that of the others, until its
// values arrive again.
TEST(VehicleDraw, ASilentVehicleCountsAsHouseLoad) {
    VehicleDraw d;
    types::Time t = kStart;
    auto cycle = [&](uint64_t grid, bool silent) {
        t += 1s;
        d.Observe(t, "a", All(12400), silent ? kStart : t,
                  silent ? VehicleDraw::Source::Unknown : VehicleDraw::Source::Measured);
        d.Observe(t, "b", All(6000), t);
        return d.Paired(t, All(grid)).L1;
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(cycle(20400, false), 18400u);  // house 2 A
    for (const uint64_t grid : {20400u, 23400u, 12400u, 30000u}) {
        EXPECT_EQ(cycle(grid, true), 6000u) << grid;
    }
    EXPECT_EQ(cycle(20400, false), 18400u);
}

}  // namespace
}  // namespace kor::emobility::overloadprotection
