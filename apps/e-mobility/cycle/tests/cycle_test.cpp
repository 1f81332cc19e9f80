#include <gtest/gtest.h>

#include <random>

#include "kor/emobility/types/load.hpp"
#include "world.hpp"

namespace kor::emobility::cycle {
namespace {

using testing::kAllPhases;
using testing::kL1;
using types::MeterReading;
using types::Setpoints;

TEST(Cycle, NothingToControlResetsAndSendsNothing) {
    World w;
    w.Tick();
    EXPECT_EQ(w.grid.resets, 1);
    EXPECT_FALSE(w.cycle.LastReport().Controlled);

    // EVSEs without vehicles: a waiting vehicle does not count then.
    auto& car = w.AddNew("a", 6000, 16000);
    car.plugged = false;
    w.Tick();
    EXPECT_EQ(w.grid.resets, 2);
    EXPECT_TRUE(car.evse->sent.empty());
    EXPECT_EQ(w.cycle.NewEVs().size(), 1u);
    EXPECT_EQ(w.cycle.EvChargingCurrentControl(), MeterReading{});
}

TEST(Cycle, AVehicleWaitsOnceInTheQueue) {
    World w;
    auto& car = w.AddNew("a", 6000, 16000);
    EXPECT_EQ(car.evse->probingState, types::ProbingStateRequested);
    car.evse->probingState = types::ProbingStateIMin;
    w.cycle.NewChargingProcess("a");
    w.cycle.NewChargingProcess("unknown");  // queued all the same
    ASSERT_EQ(w.cycle.NewEVs().size(), 2u);
    EXPECT_EQ(w.cycle.NewEVs()[0], (probing::NewEV{"a", {}}));
    EXPECT_EQ(car.evse->probingState, types::ProbingStateRequested);
}

TEST(Cycle, ChangingTheChargeModeEndsProtectiveTimeoutsOnce) {
    World w;
    auto& car = w.AddProbed("a", 6000, 16000);
    car.evse->protectiveTimeout = true;
    w.Tick();
    EXPECT_EQ(w.reg.disableCalls, 0);
    w.cfg.ChargeMode.Mode = "pv";
    w.Tick();
    EXPECT_EQ(w.reg.disableCalls, 1);
    EXPECT_FALSE(car.evse->protectiveTimeout);
    EXPECT_TRUE(car.evse->userInput);
    w.Tick();
    w.cfg.ChargeMode.MinPVPowerQuota = 100;
    w.Tick();
    EXPECT_EQ(w.reg.disableCalls, 2);
}

TEST(Cycle, VehiclesUnderProtectiveTimeoutGetNothing) {
    World w;
    auto& a = w.AddProbed("a", 6000, 16000);
    a.evse->protectiveTimeout = true;
    w.Tick();
    EXPECT_EQ(a.evse->sent.back(), (Setpoints{{}, {false, true, true, true}}));
}

// The filtered limit is raised to the vehicles' minimum where the raw limit
// allows it. The house load on L1 falls from 9400 mA; the filter follows it
// by a sixth a cycle.
TEST(Cycle, MinimumCurrentsWithinTheRawLimit) {
    struct Case {
        uint64_t before, now;  // the house load on L1, with a 16 A fuse (limit 14400)
        uint64_t wantLimit, wantSetpoint;
    } cases[] = {
        {9400, 7400, 6000, 6000},  // p1 14400 - 9068 = 5332, p2 7000
        {9400, 8401, 5165, 0},     // p1 14400 - 9235 = 5165, p2 5999
        {2000, 2000, 12400, 12400},
    };
    for (const Case& c : cases) {
        World w;
        auto& a = w.AddProbed("a", 6000, 16000, kL1);
        a.plugged = false;  // draws nothing; the state stays "connected"
        a.evse->state = evse::evsehandler::StateConnected;
        w.grid.frozen = true;
        w.grid.rawCons = w.grid.ctlCons = {c.before, c.before, 0, 0};
        w.cycle.DetermineAndSendSetpoints(w.cfg);
        w.grid.rawCons = {c.now, c.now, 0, 0};  // the grid's filter lags too
        w.cycle.DetermineAndSendSetpoints(w.cfg);
        EXPECT_EQ(w.cycle.LastReport().Limit.L1, c.wantLimit) << c.now;
        // A fall of the house load makes room once it has held for the meter's
        // skew: it might be a vehicle's own decrease that its values show late.
        w.clock.advance(overloadprotection::kMeterSkew);
        w.cycle.DetermineAndSendSetpoints(w.cfg);
        EXPECT_EQ(w.cycle.LastCurtailmentSetpoints().at("a").Currents.L1, c.wantSetpoint) << c.now;
    }
}

TEST(Cycle, OverloadProtectionActiveWhenItHoldsAVehicleBelowItsMaximum) {
    for (uint64_t houseL2 : {0u, 1u}) {
        World w;
        w.cfg.OverloadProtection.MainFuse = {17778, 17778, 17778};  // limit 16000
        w.AddProbed("a", 6000, 16000);
        w.grid.frozen = true;
        w.grid.rawCons = {houseL2, 0, houseL2, 0};
        w.cycle.DetermineAndSendSetpoints(w.cfg);
        EXPECT_EQ(w.cycle.OverloadProtectionActive(), houseL2 == 1) << houseL2;
    }
}

TEST(Cycle, RemembersOnlyEVSEsOfThePriorityList) {
    World w;
    w.AddProbed("a", 6000, 16000);
    w.AddProbed("b", 6000, 16000);
    w.Tick();
    EXPECT_EQ(w.cycle.LastCurtailmentSetpoints().size(), 2u);
    EXPECT_EQ(w.cycle.CurtailmentSetpoint(), (MeterReading{0, 14400, 14400, 14400}));
    w.reg.RemoveEVSEFromPrioList("b");
    w.Tick();
    EXPECT_EQ(w.cycle.LastCurtailmentSetpoints().count("b"), 0u);
}

TEST(Cycle, HeldSetpointsNeverRise) {
    World w;
    auto& a = w.AddProbed("a", 6000, 16000);
    w.house = {0, 4000, 4000, 4000};
    w.Ticks(30);
    const uint64_t before = a.evse->Offered();
    ASSERT_GT(before, 0u);
    // The meter falls silent while the house load drops: nothing rises.
    w.hold = true;
    w.house = {};
    w.Ticks(30);
    EXPECT_LE(a.evse->Offered(), before);
    for (const auto& s : a.evse->sent) EXPECT_LE(s.Currents.L1, before);
    // Lower setpoints still go out, and a newcomer gets nothing.
    w.house = {0, 12000, 12000, 12000};
    auto& c = w.AddProbed("c", 6000, 16000);
    w.Ticks(30);
    EXPECT_LT(a.evse->Offered(), before);
    EXPECT_EQ(c.evse->Offered(), 0u);
    w.hold = false;
    w.house = {};
    w.Ticks(30);
    EXPECT_GT(c.evse->Offered(), 0u);
}

// A driver that sent no values for 10 s: its vehicle counts as drawing what
// it drew (see SilentDriver); said once. Its values back, it charges as
// before.
TEST(Cycle, AnEVSEWhoseDriverFellSilentCountsAsDrawingWhatItDrew) {
    World w;
    auto& a = w.AddProbed("a", 6000, 16000);
    w.house = {0, 2000, 2000, 2000};
    w.Ticks(20);
    ASSERT_EQ(a.evse->Offered(), 12400u);
    a.silent = true;
    ::testing::internal::CaptureStderr();
    w.Ticks(9);
    EXPECT_EQ(w.cycle.LastReport().EvRaw.L1, 12400u);
    for (int t = 0; t < 30; ++t) {
        w.Tick();
        EXPECT_EQ(w.cycle.LastReport().EvRaw, (MeterReading{37200, 12400, 12400, 12400})) << t;
        EXPECT_LE(w.gridCurrent.L1, 14400u) << t;
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("EVSE a sent no values for 10 s"), log.rfind("EVSE a sent no values"))
        << log;
    EXPECT_NE(log.find("EVSE a sent no values for 10 s"), std::string::npos) << log;
    a.silent = false;
    w.Ticks(30);
    EXPECT_EQ(a.evse->Offered(), 12400u);
}

// On a single-phase connection every wallbox runs on L1, also one whose
// driver reports its current on L2 (wired with its phases rotated).
TEST(Cycle, OnASinglePhaseConnectionEveryVehicleCurrentCountsOnL1) {
    types::Configuration cfg = types::DefaultConfiguration();
    cfg.OverloadProtection = {1, {32000, 0, 0}, false};
    World w(cfg);
    auto& a = w.AddProbed("a", 6000, 32000, {.L2 = true});
    a.evse->params.PhasesUsed = kL1;       // as probing finds it on such a connection
    a.evse->Measure({0, 0, 6000, 0}, {});  // where probing saw it draw
    w.house = {0, 20000, 0, 0};
    for (int t = 0; t < 60; ++t) {
        w.Tick();
        if (t > 3) {
            ASSERT_LE(w.gridCurrent.L1, 28800u) << t;
        }
    }
    EXPECT_EQ(a.evse->Offered(), 8800u);
    EXPECT_EQ(w.cycle.LastReport().EvRaw, (MeterReading{8800, 8800, 0, 0}));
}

// For random fuses (single-phase connections among them), house loads,
// vehicles, priorities, timings of the readings and drivers that fall
// silent for a while, whatever the charge mode and probing do: what the
// vehicles may draw under the setpoints they keep never adds up to more than
// overload protection allowed in that cycle beside what the silent ones
// keep, and the true grid current stays within 90 % of the fuse wherever the
// vehicles draw: on every sample once the readings from before a change (of
// the house load, PV or a driver's silence) have left VehicleDraw's windows
// (a setpoint counts for kFollowTime, a reading for kMeterSkew after it) and
// the vehicles have ramped, in which a step may be taken as the vehicles'
// delay. The one exception: a car bridged on three terminals of a
// single-phase connection that was offered one terminal's worth before it
// first drew overruns once, for a few seconds from its first draw.
TEST(CycleLimits, SentSetpointsAndTheGridStayWithinTheLimits) {
    std::mt19937_64 rng(4711);
    auto pick = [&](uint64_t lo, uint64_t hi) {
        return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    };
    const char* modes[] = {"grid", "grid", "pv", "hybrid", "lock"};
    constexpr int kOverrunTicks = 4;  // a bridged car's one overrun, from its first draw
    for (int round = 0; round < 60; ++round) {
        types::Configuration cfg = types::DefaultConfiguration();
        if (pick(0, 3) == 0) {
            cfg.OverloadProtection = {1, {pick(6000, 63000), 0, 0}, false};
        } else {
            cfg.OverloadProtection = {
                3, {pick(6000, 63000), pick(6000, 63000), pick(6000, 63000)}, false};
        }
        cfg.ChargeMode.Mode = modes[pick(0, 4)];
        cfg.ChargeMode.MinChargingPowerQuota = static_cast<uint8_t>(pick(0, 100));
        cfg.ChargeMode.MinPVPowerQuota = static_cast<uint8_t>(pick(0, 100));
        cfg.ProbingParameters.MinStepIndex = pick(0, 4);
        World w(cfg);
        w.timing = kSiteTimings[pick(0, 3)];
        const types::OverloadProtection& site = cfg.OverloadProtection;
        const int vehicles = static_cast<int>(pick(1, 6));
        for (int i = 0; i < vehicles; ++i) {
            const std::string id = "ev" + std::to_string(i);
            const types::UsedPhases phases = pick(0, 1) ? kAllPhases : kL1;
            const uint64_t min = pick(6000, 10000);
            if (pick(0, 2) == 0) {
                w.AddNew(id, min, pick(min, 32000), phases);
            } else {
                // Limits from the bus mark all three phases, whatever the car uses.
                Car& car = w.AddProbed(id, min, pick(min, 32000), kAllPhases);
                car.phases = phases;
            }
        }
        // When each bridged car first drew with one terminal assumed (-1: not so).
        std::vector<int> overrunFrom(w.cars.size(), -1);
        std::vector<bool> oneAssumed(w.cars.size(), false);
        w.house = {0, pick(0, 30000), pick(0, 30000), pick(0, 30000)};
        const uint64_t fuse = *std::max_element(site.MainFuse.begin(), site.MainFuse.end());
        const int rampTicks = w.timing.ramp == 0 ? 0 : static_cast<int>(fuse / w.timing.ramp) + 1;
        // kFollowTime + kMeterSkew in whole seconds, a late meter, late values
        // (which show both the change and the vehicles' answer to it late), the ramp.
        const int settleTicks = 8 + w.timing.meterLate + 2 * w.timing.valuesLate + rampTicks;
        int changedAt = 0;
        for (int t = 0; t < 400; ++t) {
            if (pick(0, 19) == 0) {
                w.house = {0, pick(0, 30000), pick(0, 30000), pick(0, 30000)};
                w.pv = {0, pick(0, 20000), pick(0, 20000), pick(0, 20000)};
                changedAt = t;
            }
            if (pick(0, 49) == 0) {
                // A driver falls silent, or sends values again.
                Car& car = w.cars[pick(0, w.cars.size() - 1)];
                car.silent = !car.silent;
                changedAt = t + static_cast<int>(kValuesStale / std::chrono::seconds(1));
            }
            const std::size_t first = w.samples.size();
            w.Tick();
            for (std::size_t i = 0; i < w.cars.size(); ++i) {
                const Car& car = w.cars[i];
                const bool bridged = car.phases.L1 + car.phases.L2 + car.phases.L3 > 1;
                if (site.GridType == 1 && bridged && oneAssumed[i] && car.draw > 0 &&
                    overrunFrom[i] < 0) {
                    overrunFrom[i] = t;
                }
                const types::Terminals k = car.evse->GetTerminals();
                oneAssumed[i] = !(k.Drawn.L1 || k.Drawn.L2 || k.Drawn.L3) && k.OneAssumed;
            }
            const CycleReport& r = w.cycle.LastReport();
            ASSERT_TRUE(r.Controlled);
            const types::UsedPhases counted = types::CountedPhases(site);
            for (int x = 1; x <= 3; ++x) {
                if (!types::Phase(counted, x)) continue;
                uint64_t sum = 0;
                for (const auto& [id, s] : w.cycle.LastCurtailmentSetpoints()) {
                    sum += types::Phase(
                        types::Reserved(s, types::VehicleOf(*w.reg.known.at(id)), site), x);
                }
                const uint64_t allowed = types::Phase(r.Allowed, x);
                ASSERT_LE(sum, allowed) << "round " << round << " t " << t << " L" << x;
                ASSERT_LE(allowed,
                          std::max(types::Phase(r.OverloadProtection.Controlled.Currents, x),
                                   types::Phase(r.OverloadProtection.Raw.Currents, x)))
                    << "round " << round << " t " << t << " L" << x;
                if (t < changedAt + settleTicks) continue;
                const bool overrun = std::any_of(
                    overrunFrom.begin(), overrunFrom.end(),
                    [&](int from) { return from >= 0 && t >= from && t <= from + kOverrunTicks; });
                if (overrun) continue;
                const uint64_t limit = overloadprotection::PhaseLimit(site, x);
                for (std::size_t k = first; k < w.samples.size(); ++k) {
                    const uint64_t sample = types::Phase(w.samples[k], x);
                    const uint64_t house = types::Phase(w.house, x);
                    const uint64_t pv = types::Phase(w.pv, x);
                    const uint64_t net = sample > pv ? sample - pv : 0;
                    ASSERT_TRUE(sample == house || net <= limit)
                        << "round " << round << " t " << t << " L" << x << ": grid " << net
                        << " mA with the vehicles drawing " << sample - house << " mA, limit "
                        << limit;
                }
            }
        }
    }
}

}  // namespace
}  // namespace kor::emobility::cycle
