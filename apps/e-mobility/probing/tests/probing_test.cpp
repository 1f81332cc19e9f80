#include "kor/emobility/probing/probing.hpp"

#include <gtest/gtest.h>

#include "kor/emobility/probinginterface/probing.hpp"
#include "kor/emobility/testing/fakes.hpp"
#include "kor/testsupport/fake_clock.hpp"

namespace kor::emobility::probing {
namespace {

using namespace std::chrono_literals;
using evse::evsehandler::StateCharging;
using evse::evsehandler::StateConnected;
using evse::evsehandler::StateError;
using evse::evsehandler::StateNoVehicle;
using evse::evsehandler::StatePaused;
using evse::evsehandler::StateProbing;
using probinginterface::ProbedIMax;
using testing::FakeEVSE;
using testing::kAllPhases;
using testing::kL1;
using types::MeterReading;
using types::Setpoints;
using types::UsedPhases;

constexpr UsedPhases kL123{false, true, true, true};

TEST(ProbedMaximum, Table) {
    const Setpoints offer32{{0, 32000, 32000, 32000}, kL123};
    const Setpoints offer16{{0, 16000, 0, 0}, kL1};
    struct Case {
        uint64_t m;
        Setpoints offer;
        std::optional<uint64_t> hw;
        uint64_t want;
    } cases[] = {
        {15499, offer32, 32000, 16000},  // rounded to whole amperes, plus 1 A
        {15500, offer32, 32000, 17000},
        {30500, offer32, 32000, 32000},  // took all of the offer but 1.5 A
        {14500, offer16, 32000, 17000},
        {20000, offer16, 16000, 16000},  // above the offer, capped by the hardware
        {0, offer32, 32000, 1000},
        // An unknown hardware maximum caps nothing (it is not 0 A).
        {14500, offer16, std::nullopt, 17000},
        {30500, offer32, std::nullopt, 32000},
        {15499, offer32, std::nullopt, 16000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProbedIMax(c.m, c.offer, c.hw), c.want) << c.m;
    }
    EXPECT_EQ(probinginterface::RoundToFullAmpere(499), 0u);
    EXPECT_EQ(probinginterface::RoundToFullAmpere(1500), 2000u);
    EXPECT_EQ(probinginterface::CurrentStepsJSON(), "[6000,8000,10000,13000,16000]");
}

TEST(ProbingReservation, SubtractsWithoutWrapping) {
    EXPECT_EQ(
        SubstractProbingCurrent({{0, 10000, 10000, 10000}, kL123}, {{0, 6000, 6000, 6000}, kL123}),
        (Setpoints{{0, 4000, 4000, 4000}, kL123}));
    EXPECT_EQ(SubstractProbingCurrent({{0, 5000, 0, 0}, kL1}, {{0, 6000, 6000, 6000}, kL123}),
              (Setpoints{{}, kL123}));
}

// A scheduler on fake EVSEs; each Step() is one control cycle one second
// after the last, with fresh limits.
class Scheduler : public ::testing::Test {
protected:
    Scheduler() {
        cfg.OverloadProtection.MainFuse = {32000, 32000, 32000};
        limits = {{0, 28800, 28800, 28800}, kL123};
    }

    std::shared_ptr<FakeEVSE> Queue(const std::string& id) {
        auto e = reg.Add(id);
        e->params = {};
        e->probingState = types::ProbingStateRequested;
        newEVs.push_back({id, {}});
        return e;
    }

    ProbingResult Step(Nanos advance = 1s) {
        clock.advance(advance);
        controlled = limits;
        raw = rawLimits ? *rawLimits : limits;
        const types::EVSEList all = reg.prio;
        ProbingResult r =
            sched.PerformProbing(cfg, probed, all, controlled, raw, newEVs, cfg.ProbingParameters);
        if (vehicle && r.ID == vehicle->GetID()) drive(r.Setpoints);
        return r;
    }

    // Runs cycles until the probing of the head finishes (or gives up).
    ProbingResult RunToEnd(int maxCycles = 1000) {
        for (int i = 0; i < maxCycles; ++i) {
            ProbingResult r = Step();
            if (r.State == types::ProbingStateDone || r.State == types::ProbingStateFailed ||
                r.State == types::ProbingStateEVOffline) {
                return r;
            }
        }
        ADD_FAILURE() << "probing did not end";
        return {};
    }

    // The simulated vehicle starts drawing at startAt and takes up to max on
    // its phases; the wallbox applies the smallest enabled phase current.
    void Simulate(std::shared_ptr<FakeEVSE> e, uint64_t startAt, uint64_t max, UsedPhases phases) {
        vehicle = std::move(e);
        vStart = startAt;
        vMax = max;
        vPhases = phases;
    }

    void drive(const Setpoints& s) {
        std::optional<uint64_t> offered;
        for (int x = 1; x <= 3; ++x) {
            if (types::Phase(s.UsedPhases, x)) {
                offered = std::min(offered.value_or(UINT64_MAX), types::Phase(s.Currents, x));
            }
        }
        const uint64_t o = offered.value_or(0);
        const uint64_t draw = o >= vStart ? std::min(o, vMax) : 0;
        MeterReading c;
        for (int x = 1; x <= 3; ++x) {
            if (types::Phase(vPhases, x)) types::Phase(c, x) = draw;
        }
        vehicle->currents = c;
    }

    testsupport::FakeClock clock;
    testing::FakeRegistry reg;
    std::vector<std::string> lines;
    Handler sched{reg, clock, [this](std::string_view l) { lines.emplace_back(l); }};
    std::vector<NewEV> newEVs;
    types::Configuration cfg = types::DefaultConfiguration();
    types::EVSEList probed;
    Setpoints limits, controlled, raw;
    std::optional<Setpoints> rawLimits;

    std::shared_ptr<FakeEVSE> vehicle;
    uint64_t vStart = 0, vMax = 0;
    UsedPhases vPhases;
};

TEST_F(Scheduler, NothingWaitingIsIdleAndSilent) {
    ProbingResult r = Step();
    EXPECT_EQ(r.ID, "");
    EXPECT_EQ(r.State, types::ProbingStateIdle);
    EXPECT_EQ(r.Setpoints, Setpoints{});
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(controlled, limits);
}

TEST_F(Scheduler, ThreePhaseVehicleIsProbed) {
    auto e = Queue("a");
    Simulate(e, 8000, 16000, kL123);

    // First step: override to "probing", 6000 mA reserved but not yet sent.
    ProbingResult r = Step();
    EXPECT_EQ(r.ID, "a");
    EXPECT_EQ(r.State, types::ProbingStateIMin);
    EXPECT_EQ(r.Setpoints, Setpoints{});
    EXPECT_EQ(e->overrides.front(), std::make_pair(true, StateProbing));
    EXPECT_EQ(controlled.Currents, (MeterReading{0, 22800, 22800, 22800}));
    EXPECT_EQ(raw.Currents, (MeterReading{0, 22800, 22800, 22800}));
    EXPECT_EQ(lines.back(), "probingSetpoints:  {{0 6000 6000 6000} {false true true true}}");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Step().Setpoints, Setpoints{});
    EXPECT_EQ(Step().Setpoints, (Setpoints{{0, 6000, 6000, 6000}, kL123}));  // after 5 s

    r = RunToEnd();
    EXPECT_EQ(r.State, types::ProbingStateDone);
    EXPECT_EQ(e->params, (types::EvParameters{8000, 17000, kL123, true}));
    EXPECT_EQ(e->probingState, types::ProbingStateDone);
    EXPECT_EQ(e->overrides.back(), std::make_pair(false, 0));
    EXPECT_TRUE(newEVs.empty());
    EXPECT_EQ(sched.Active(), nullptr);
    EXPECT_EQ(Step().State, types::ProbingStateIdle);
}

TEST_F(Scheduler, AVehicleThatReportsItsMaximumSkipsMaximumProbing) {
    auto e = Queue("a");
    e->params.MaxCurrentPerPhase = 13000;
    Simulate(e, 6000, 13000, kL1);
    ProbingResult r = RunToEnd();
    EXPECT_EQ(r.State, types::ProbingStateDone);
    EXPECT_EQ(e->params, (types::EvParameters{6000, 13000, kL1, true}));
}

// The offer of maximum-current probing is the controlled limit when the
// hardware maximum is unknown, not 0 A.
TEST_F(Scheduler, UnknownHardwareMaximumDoesNotStopMaximumProbing) {
    auto e = Queue("a");
    Simulate(e, 6000, 32000, kL1);
    ProbingResult r;
    do {
        r = Step();
    } while (r.State == types::ProbingStateIMin);
    for (int i = 0; i < 6; ++i) r = Step();  // past the settling delay
    EXPECT_EQ(r.Setpoints, (Setpoints{{0, 28800, 28800, 28800}, kL1}));
    r = RunToEnd();
    EXPECT_EQ(r.State, types::ProbingStateDone);
    EXPECT_EQ(e->params.MaxCurrentPerPhase, 32000u);  // took all of 28.8 A
}

TEST_F(Scheduler, StartIndexChoosesTheFirstStep) {
    cfg.ProbingParameters.MinStepIndex = 2;
    Queue("a");
    Step();
    EXPECT_EQ(lines.back(), "probingSetpoints:  {{0 10000 10000 10000} {false true true true}}");
}

// A vehicle that never draws runs through every step (after the 5 s delay:
// 60 s, then 4 x 30 s) and fails in the first cycle after the last one; it
// is retried after 240 s with a fresh probing.
TEST_F(Scheduler, ExhaustedStepsFailAndRetryAfter240s) {
    auto e = Queue("a");
    const types::Time start = clock.now() + 1s;
    ProbingResult r = RunToEnd();
    EXPECT_EQ(r.State, types::ProbingStateFailed);
    EXPECT_EQ(clock.now() - start, 4s + 60s + 4 * 30s + 1s);
    EXPECT_EQ(e->params, types::EvParameters{});
    EXPECT_EQ(e->probingState, types::ProbingStateRequested);
    ASSERT_EQ(newEVs.size(), 1u);
    EXPECT_EQ(newEVs[0].NextProbingTry, clock.now() + 240s);

    for (int i = 0; i < 240; ++i) ASSERT_EQ(Step().State, types::ProbingStateIdle) << i;
    r = Step();
    EXPECT_EQ(r.State, types::ProbingStateIMin);
    EXPECT_EQ(lines.back(), "probingSetpoints:  {{0 6000 6000 6000} {false true true true}}");
}

TEST_F(Scheduler, StepAboveTheRawLimitFailsAndRetriesAfter30s) {
    Queue("a");
    rawLimits = Setpoints{{0, 5999, 28800, 28800}, kL123};
    ProbingResult r = Step();
    EXPECT_EQ(r.State, types::ProbingStateFailed);
    EXPECT_EQ(r.Setpoints, Setpoints{});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Error:  Probing: Stopped probing for minimum charging current due to overload "
              "protection. Setpoint: 6000, overload protection results: 28800");
    EXPECT_EQ(newEVs[0].NextProbingTry, clock.now() + 30s);
    EXPECT_EQ(controlled, limits);  // nothing reserved

    // Equal to the raw limit is accepted.
    rawLimits = Setpoints{{0, 6000, 6000, 6000}, kL123};
    for (int i = 0; i < 30; ++i) Step();
    EXPECT_EQ(Step().State, types::ProbingStateIMin);
}

TEST_F(Scheduler, StepWithTheProbedMinimaAboveTheLimitFails) {
    auto other = reg.Add("other");
    other->params = testing::Vehicle(6000, 16000, kL1);
    probed = {other};
    Queue("a");
    limits = {{0, 10000, 28800, 28800}, kL123};
    EXPECT_EQ(Step().State, types::ProbingStateFailed);
    EXPECT_EQ(lines[0],
              "Error:  Probing three-phase: Stopped probing for minimum charging because setpoint "
              "and accumulated min currents exceed op. Setpoint: 6000, accumulatedMinSetpoints: "
              "{Total:0 L1:6000 L2:0 L3:0}, controlIMax: &{Currents:{Total:0 L1:10000 L2:28800 "
              "L3:28800} UsedPhases:{Total:false L1:true L2:true L3:true}}");

    // A single-phase connection compares L1 alone, where every terminal
    // runs. The other vehicle was seen drawing on one; the new one's
    // terminals are unknown: the step costs three of them where that fits,
    // else one, and the choice goes to the caller, which records it for
    // every other budget.
    cfg.OverloadProtection = {1, {32000, 0, 0}, false};
    other->Measure({0, 6000, 0, 0}, {});
    struct Case {
        uint64_t limit;
        types::ProbingState state;
        const char* error;  // the start of the line, "" for none
        bool one;           // one terminal assumed
        uint64_t left;      // of the controlled limit
    } cases[] = {
        {24000, types::ProbingStateIMin, "", false, 6000},
        {23999, types::ProbingStateIMin, "", true, 17999},
        {12000, types::ProbingStateIMin, "", true, 6000},
        {11999, types::ProbingStateFailed, "Error:  Probing one-phase: Stopped probing for min",
         false, 0},
        {5999, types::ProbingStateFailed, "Error:  Probing: Stopped probing for minimum charg",
         false, 0},
    };
    for (const Case& c : cases) {
        auto a = reg.known.at("a");
        a->phaseUsage.Forget();
        a->probingState = types::ProbingStateRequested;
        newEVs = {{"a", {}}};
        lines.clear();
        limits = {{0, c.limit, 0, 0}, kL1};
        const ProbingResult r = Step();
        EXPECT_EQ(r.State, c.state) << c.limit;
        if (c.error[0] != '\0') {
            ASSERT_FALSE(lines.empty()) << c.limit;
            EXPECT_EQ(lines[0].substr(0, 50), c.error) << c.limit;
            continue;
        }
        EXPECT_EQ(r.OneTerminal, std::optional(c.one)) << c.limit;
        EXPECT_EQ(controlled.Currents.L1, c.left) << c.limit;
    }
}

// The vehicle already charging was just lowered for the step: the filtered
// limit lags below the raw one, which decides.
TEST_F(Scheduler, StepWithTheProbedMinimaWithinTheRawLimitContinues) {
    auto other = reg.Add("other");
    other->params = testing::Vehicle(6000, 16000, kL123);
    probed = {other};
    Queue("a");
    limits = {{0, 9396, 9396, 9396}, kL123};
    rawLimits = Setpoints{{0, 12000, 12000, 12000}, kL123};
    EXPECT_EQ(Step().State, types::ProbingStateIMin);
    EXPECT_EQ(controlled.Currents, (MeterReading{0, 3396, 3396, 3396}));
    rawLimits = Setpoints{{0, 12000, 11999, 12000}, kL123};
    EXPECT_EQ(Step().State, types::ProbingStateFailed);
}

// The vehicles that charge share a phase equally. A vehicle that let a
// lower step pass, or drew nothing at its first step 10 s after the delay,
// may be waiting, not drawing: the step must then leave each of them the
// largest minimum among them, not just the sum of their minimums (that would
// drop one of them). Its first step needs the sum while the vehicle may start.
TEST_F(Scheduler, AHigherStepLeavesEveryChargingVehicleTheLargestMinimum) {
    auto b = reg.Add("b");
    auto c = reg.Add("c");
    b->params = testing::Vehicle(6000, 16000, kL1);
    c->params = testing::Vehicle(9000, 16000, kL1);
    probed = {b, c};
    struct Case {
        uint64_t limit;
        // At 6 A, there once it drew nothing for 10 s after the delay, then at 8 A.
        types::ProbingState first, waited, second;
    } cases[] = {
        {21000, types::ProbingStateIMin, types::ProbingStateFailed, types::ProbingStateFailed},
        {25999, types::ProbingStateIMin, types::ProbingStateIMin, types::ProbingStateFailed},
        {26000, types::ProbingStateIMin, types::ProbingStateIMin, types::ProbingStateIMin},
    };
    auto a = Queue("a");
    for (const Case& k : cases) {
        a->probingState = types::ProbingStateRequested;
        newEVs = {{"a", {}}};
        limits = {{0, k.limit, 28800, 28800}, kL123};
        EXPECT_EQ(Step().State, k.first) << k.limit;
        Step(6s);
        EXPECT_EQ(Step(10s).State, k.waited) << k.limit;
        if (k.waited == types::ProbingStateFailed) continue;
        Step(51s);  // it drew nothing at 6 A
        EXPECT_EQ(Step().State, k.second) << k.limit;
    }
}

// Only the head is probed; a failed head goes to the end.
TEST_F(Scheduler, FailedHeadGoesToTheEndAndWaits) {
    auto a = Queue("a");
    auto b = Queue("b");
    a->failOverrides = true;  // a fails at once (240 s)
    EXPECT_EQ(Step().State, types::ProbingStateFailed);
    ASSERT_EQ(newEVs.size(), 2u);
    EXPECT_EQ(newEVs[0].ID, "b");
    EXPECT_EQ(newEVs[1].ID, "a");
    const types::Time retryA = newEVs[1].NextProbingTry;
    EXPECT_EQ(retryA, clock.now() + 240s);

    Simulate(b, 6000, 16000, kL123);
    EXPECT_EQ(Step().ID, "b");
    EXPECT_EQ(RunToEnd().State, types::ProbingStateDone);
    a->failOverrides = false;
    while (clock.now() + 1s <= retryA) EXPECT_EQ(Step().State, types::ProbingStateIdle);
    EXPECT_EQ(Step().ID, "a");
}

TEST_F(Scheduler, UnpluggedWhileWaitingIsDropped) {
    auto a = Queue("a");
    a->failOverrides = true;
    Step();  // fails, waits 240 s
    a->state = StateNoVehicle;
    EXPECT_EQ(Step().State, types::ProbingStateIdle);
    EXPECT_TRUE(newEVs.empty());
}

TEST_F(Scheduler, UnpluggedOrBrokenDuringProbing) {
    auto a = Queue("a");
    Step();
    a->state = StateNoVehicle;
    ProbingResult r = Step();
    EXPECT_EQ(r.State, types::ProbingStateEVOffline);
    EXPECT_EQ(a->probingState, types::ProbingStateEVOffline);
    EXPECT_EQ(a->overrides.back(), std::make_pair(false, 0));
    EXPECT_TRUE(newEVs.empty());

    auto b = Queue("b");
    Step();
    b->state = StateError;
    EXPECT_EQ(Step().State, types::ProbingStateFailed);
    EXPECT_EQ(b->probingState, types::ProbingStateRequested);  // queued again
    EXPECT_EQ(newEVs.size(), 1u);
}

TEST_F(Scheduler, LockHoldsAProbingWhereItStands) {
    auto a = Queue("a");
    Simulate(a, 6000, 16000, kL1);
    Step();
    const auto* active = sched.Active();
    cfg.ChargeMode.Mode = "lock";
    const size_t before = lines.size();
    for (int i = 0; i < 100; ++i) {
        ProbingResult r = Step();
        EXPECT_EQ(r.State, types::ProbingStateIdle);
        EXPECT_EQ(controlled, limits);
    }
    EXPECT_EQ(lines.size(), before);
    cfg.ChargeMode.Mode = "grid";
    EXPECT_EQ(sched.Active(), active);
    // The settling delay has long passed: the step current goes out at once.
    EXPECT_EQ(Step().Setpoints, (Setpoints{{0, 6000, 6000, 6000}, kL123}));
}

// Signalled again while probed: the supervisor sets "requested" again, and the
// probing carries on with the override set anew.
TEST_F(Scheduler, RequestedAgainDuringProbingSetsTheOverrideAgain) {
    auto a = Queue("a");
    Step();
    Step();
    a->probingState = types::ProbingStateRequested;
    EXPECT_EQ(Step().State, types::ProbingStateIMin);
    EXPECT_EQ(a->overrides.size(), 2u);
    EXPECT_EQ(a->probingState, types::ProbingStateIMin);
}

TEST_F(Scheduler, AVehicleQueuedBeforeItsEVSEWasMarkedStillStarts) {
    auto a = Queue("a");
    a->probingState = types::ProbingStateInitial;
    EXPECT_EQ(Step().State, types::ProbingStateIMin);
}

// A head whose EVSE the registry no longer knows is dropped, due or not.
TEST_F(Scheduler, UnknownHeadIsDropped) {
    Queue("a");
    Queue("b");
    reg.known.erase("a");
    EXPECT_EQ(Step().State, types::ProbingStateIdle);
    ASSERT_EQ(newEVs.size(), 1u);
    EXPECT_EQ(newEVs[0].ID, "b");
    EXPECT_EQ(Step().ID, "b");
}

TEST_F(Scheduler, UnknownHeadIsDroppedAlsoWhileNotDue) {
    newEVs = {{"gone", clock.now() + 1h}};
    EXPECT_EQ(Step().State, types::ProbingStateIdle);
    EXPECT_TRUE(newEVs.empty());
    EXPECT_EQ(sched.Active(), nullptr);
}

// Paused by the user while probed: not stepped, not put back into the
// priority list, looked at again later; after the resume it is probed.
TEST_F(Scheduler, PausedDuringProbing) {
    auto a = Queue("a");
    auto b = Queue("b");
    Simulate(a, 6000, 16000, kL123);
    for (int i = 0; i < 8; ++i) Step();
    ASSERT_EQ(a->probingState, types::ProbingStateIMax);

    reg.Pause("a");
    const size_t overrides = a->overrides.size();
    ProbingResult r = Step();
    EXPECT_EQ(r.State, types::ProbingStateIdle);
    EXPECT_EQ(r.ID, "");
    EXPECT_EQ(controlled, limits);
    EXPECT_FALSE(reg.InPrio("a"));
    EXPECT_EQ(a->overrides.size(), overrides);
    EXPECT_EQ(a->state, StatePaused);
    ASSERT_EQ(newEVs.size(), 2u);
    EXPECT_EQ(newEVs[0].ID, "b");
    EXPECT_EQ(newEVs[1].NextProbingTry, clock.now() + 30s);

    // b goes ahead; a stays out while paused.
    Simulate(b, 6000, 16000, kL123);
    EXPECT_EQ(RunToEnd().State, types::ProbingStateDone);
    for (int i = 0; i < 60; ++i) {
        ASSERT_NE(Step().ID, "a");
        ASSERT_FALSE(reg.InPrio("a"));
    }

    reg.Resume("a");
    a->state = StateConnected;
    Simulate(a, 6000, 16000, kL123);
    r = RunToEnd();
    EXPECT_EQ(r.ID, "a");
    EXPECT_EQ(r.State, types::ProbingStateDone);
    EXPECT_TRUE(a->params.ProbingSuccessful);
    EXPECT_TRUE(newEVs.empty());
}

// An EVSE that left the priority list during probing (but is not paused)
// comes back when a step reserves its current.
TEST_F(Scheduler, ProbedEVSEReturnsToThePriorityList) {
    auto a = Queue("a");
    Step();
    reg.prio.clear();
    Step();
    EXPECT_TRUE(reg.InPrio("a"));
}

}  // namespace
}  // namespace kor::emobility::probing
