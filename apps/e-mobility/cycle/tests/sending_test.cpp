#include "kor/emobility/cycle/sending.hpp"

#include <gtest/gtest.h>

#include "kor/emobility/testing/fakes.hpp"

namespace kor::emobility::cycle {
namespace {

using testing::FakeEVSE;
using types::MeterReading;
using types::Setpoints;
using types::UsedPhases;

constexpr UsedPhases kL123{false, true, true, true};
const types::OverloadProtection kThreePhaseSite{3, {16000, 16000, 16000}, false};
const types::OverloadProtection kSinglePhaseSite{1, {32000, 0, 0}, false};
using testing::kL1;

TEST(SendingRules, WhenASetpointIsSent) {
    struct Case {
        const char* what;
        Setpoints last, next;
        uint64_t evMax;
        bool want;
    } cases[] = {
        {"400 mA up",
         {{0, 10000, 10000, 10000}, kL123},
         {{0, 10400, 10000, 10000}, kL123},
         16000,
         false},
        {"501 mA up",
         {{0, 10000, 10000, 10000}, kL123},
         {{0, 10501, 10000, 10000}, kL123},
         16000,
         true},
        {"exactly 500 mA down",
         {{0, 10000, 10000, 10000}, kL123},
         {{0, 9500, 10000, 10000}, kL123},
         16000,
         false},
        {"501 mA down",
         {{0, 10000, 10000, 10000}, kL123},
         {{0, 9499, 10000, 10000}, kL123},
         16000,
         true},
        {"reaching the maximum", {{0, 15800, 0, 0}, kL1}, {{0, 16000, 0, 0}, kL1}, 16000, true},
        {"staying at the maximum", {{0, 16000, 0, 0}, kL1}, {{0, 16000, 0, 0}, kL1}, 16000, false},
        {"above the maximum on every phase",
         {{0, 15000, 15000, 15000}, kL123},
         {{0, 16200, 16200, 16200}, kL123},
         16000,
         true},
        {"the maximum on one phase only",
         {{0, 15800, 15800, 15800}, kL123},
         {{0, 16000, 15900, 16000}, kL123},
         16000,
         false},
        {"phases change",
         {{0, 10000, 10000, 10000}, kL123},
         {{0, 10000, 10000, 10000}, kL1},
         16000,
         true},
        {"only the total flag differs",
         {{0, 10000, 0, 0}, kL1},
         {{0, 10000, 0, 0}, {true, true, false, false}},
         16000,
         false},
        {"first setpoint with a phase", {}, {{0, 6000, 0, 0}, kL1}, 16000, true},
        {"first setpoint without phases, small", {}, {{0, 400, 0, 0}, {}}, 16000, false},
        {"no phase enabled is never the maximum", {{0, 0, 0, 0}, {}}, {{0, 0, 0, 0}, {}}, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSendingRequired(c.last, c.next, c.evMax), c.want) << c.what;
    }
}

class Sending : public ::testing::Test {
protected:
    std::shared_ptr<FakeEVSE> Add(const std::string& id) {
        auto e = std::make_shared<FakeEVSE>(id);
        e->params = testing::Vehicle(6000, 16000);
        all.push_back(e);
        return e;
    }
    std::vector<SendOutcome> Send(const SetpointMap& computed) {
        return SendEvseSetpoints(all, computed, remembered, held, limits);
    }
    // The EVSE ids of the calls, in the order made.
    std::vector<std::string> Order(const std::vector<SendOutcome>& calls) const {
        std::vector<std::string> ids;
        for (const SendOutcome& o : calls) ids.push_back(all[o.Index]->GetID());
        return ids;
    }

    types::EVSEList all;
    SetpointMap remembered;
    SetpointMap held;
    PhaseLimits limits{{0, 100000, 100000, 100000}, {}, kThreePhaseSite};
};

TEST_F(Sending, EVSEsWithoutASetpointAreToldZeroInEveryCycle) {
    auto a = Add("a");
    const Setpoints zero{{}, kL123};
    Send({{"other", {{0, 6000, 0, 0}, kL1}}});  // not in the list: not sent
    Send({});
    ASSERT_EQ(a->sent.size(), 2u);
    EXPECT_EQ(a->sent[0], zero);
    EXPECT_EQ(a->sent[1], zero);
    EXPECT_EQ(remembered.at("a"), zero);
    EXPECT_FALSE(remembered.count("other"));
}

// A zero-current setpoint that did not arrive is not remembered: the
// remembered value is what the wallbox has.
TEST_F(Sending, AFailedZeroSendIsNotRemembered) {
    auto a = Add("a");
    const Setpoints charging{{0, 10000, 10000, 10000}, kL123};
    Send({{"a", charging}});
    a->failSends = true;
    Send({});
    EXPECT_EQ(remembered.at("a"), charging);
    a->failSends = false;
    Send({});
    EXPECT_EQ(remembered.at("a"), (Setpoints{{}, kL123}));
}

TEST_F(Sending, AFailedSendIsRetriedInTheNextCycle) {
    auto a = Add("a");
    a->failSends = true;
    const Setpoints s{{0, 8000, 8000, 8000}, kL123};
    Send({{"a", s}});
    EXPECT_FALSE(remembered.count("a"));
    a->failSends = false;
    Send({{"a", s}});
    EXPECT_EQ(a->sent.size(), 2u);
    EXPECT_EQ(remembered.at("a"), s);
    Send({{"a", s}});
    EXPECT_EQ(a->sent.size(), 2u);
}

// Small decreases held back by the 500 mA threshold would keep a phase above
// its limit: while it is, every decrease on it goes out.
TEST_F(Sending, DecreasesOnAPhaseOverItsLimitAreSentAtOnce) {
    auto a = Add("a");
    auto b = Add("b");
    const Setpoints before{{0, 10000, 10000, 10000}, kL123};
    const Setpoints after{{0, 9700, 9700, 9700}, kL123};
    Send({{"a", before}, {"b", before}});

    limits.Allowed = {0, 19999, 100000, 100000};  // the kept 20000 is over on L1
    Send({{"a", after}, {"b", after}});
    EXPECT_EQ(remembered.at("a"), after);
    EXPECT_EQ(remembered.at("b"), after);

    // Within the limit the threshold holds again.
    const Setpoints lower{{0, 9400, 9400, 9400}, kL123};
    Send({{"a", lower}, {"b", lower}});
    EXPECT_EQ(remembered.at("a"), after);

    // The grid draws above 90 % of the fuse on L2.
    limits.OverLimit = {.L2 = true};
    Send({{"a", lower}, {"b", lower}});
    EXPECT_EQ(remembered.at("a"), lower);

    // Only decreases: a small rise stays held back.
    Send({{"a", after}, {"b", after}});
    EXPECT_EQ(remembered.at("a"), lower);
}

// A setpoint that goes out for a phase over its limit carries its small
// moves on the other phases: a rise there takes what another vehicle's
// decrease, too small to send on its own, makes room for. That decrease goes
// out with it.
TEST_F(Sending, ARiseCarriedByADecreaseGoesOutWithTheDecreaseThatMakesItsRoom) {
    auto a = Add("a");
    auto b = Add("b");
    b->params = testing::Vehicle(6000, 16000, kL1);
    Send({{"a", {{0, 10000, 12000, 12000}, kL123}}, {"b", {{0, 10300, 0, 0}, kL1}}});

    // a draws the smallest of its currents (10 A) on each terminal: its
    // decrease on L2 lifts it to 10.15 A on L1, where b gives up 0.15 A.
    const Setpoints a2{{0, 10150, 11700, 12000}, kL123};
    const Setpoints b2{{0, 10150, 0, 0}, kL1};
    limits.Allowed = {0, 20300, 11700, 100000};
    Send({{"a", a2}, {"b", b2}});
    EXPECT_EQ(remembered.at("a"), a2);
    EXPECT_EQ(remembered.at("b"), b2);
}

// Probing asks for no phase while it waits; the wallbox then keeps the step
// current. Through an overload the vehicle is stopped instead.
TEST_F(Sending, ASetpointWithoutPhasesStopsTheVehicleOnAPhaseOverItsLimit) {
    auto p = Add("probed");
    const Setpoints step{{0, 6000, 6000, 6000}, kL123};
    Send({{"probed", step}});
    Send({{"probed", Setpoints{}}});
    EXPECT_EQ(p->sent.back(), Setpoints{});
    EXPECT_EQ(remembered.at("probed"), Setpoints{});

    // The phase goes over its limit while the wallbox holds the step.
    limits.OverLimit = {.L2 = true};
    Send({{"probed", Setpoints{}}});
    EXPECT_EQ(p->sent.back(), (Setpoints{{}, kL123}));
    // Kept at 6 A by the wallbox, it also counts so against the limit.
    Send({{"probed", step}});
    limits.OverLimit = {};
    limits.Allowed = {0, 5999, 100000, 100000};
    Send({{"probed", Setpoints{}}});
    EXPECT_EQ(p->sent.back(), (Setpoints{{}, kL123}));
}

// A phase that does not carry vehicle current (single-phase connection) does
// not count as over its limit; L1 carries what every terminal draws.
TEST_F(Sending, PhasesThatDoNotCountAreNotJudged) {
    auto a = Add("a");
    const Setpoints before{{0, 10000, 10000, 10000}, kL123};
    Send({{"a", before}});
    limits = {{0, 100000, 0, 0}, {.L2 = true}, kSinglePhaseSite};
    Send({{"a", {{0, 9700, 9700, 9700}, kL123}}});
    EXPECT_EQ(remembered.at("a"), before);
    // Three terminals at 10 A are 30 A on L1, over 29.9 A.
    limits.Allowed.L1 = 29900;
    Send({{"a", {{0, 9700, 9700, 9700}, kL123}}});
    EXPECT_EQ(remembered.at("a").Currents.L1, 9700u);
}

// The current a vehicle gives up is free before another takes it: lower
// setpoints go out first, and a rise on a phase waits for a later cycle
// where a decrease on it went out (the vehicle takes time to follow) or
// failed in this one.
TEST_F(Sending, DecreasesGoOutBeforeRaises) {
    auto up = Add("up");      // three-phase
    auto down = Add("down");  // three-phase
    auto l3 = Add("l3");      // a single-phase car on L3
    auto l1 = Add("l1");      // a single-phase car on L1
    l3->params.PhasesUsed = {.L3 = true};
    l1->params.PhasesUsed = {.L1 = true};
    const Setpoints low{{0, 6000, 6000, 6000}, kL123};
    const Setpoints high{{0, 12000, 12000, 12000}, kL123};
    using Ids = std::vector<std::string>;
    struct Cycle {
        const char* what;
        Setpoints up, down, l3, l1;
        Ids order;
    } cycles[] = {
        {"all start", low, high, high, low, {"up", "down", "l3", "l1"}},
        {"down gives up L1-L3: the rises on them wait", high, low, high, high, {"down"}},
        {"the next cycle they go out", high, low, high, high, {"up", "l1"}},
        {"only decreases", low, low, high, low, {"up", "l1"}},
        {"l3 gives up L3: the rise on L1 alone goes out", high, low, low, high, {"l3", "l1"}},
        {"the three-phase rise in the next", high, low, low, high, {"up"}},
    };
    for (const Cycle& c : cycles) {
        EXPECT_EQ(Order(Send({{"up", c.up}, {"down", c.down}, {"l3", c.l3}, {"l1", c.l1}})),
                  c.order)
            << c.what;
    }
    // The decrease on L1 fails: no rise on L1 (the three-phase car) before
    // it went out.
    l1->failSends = true;
    EXPECT_EQ(Order(Send({{"up", low}, {"down", high}, {"l3", low}, {"l1", low}})),
              (Ids{"up", "l1"}));
    EXPECT_EQ(remembered.at("l1"), high);
    EXPECT_EQ(remembered.at("down"), low);
    l1->failSends = false;
    EXPECT_EQ(Order(Send({{"up", low}, {"down", high}, {"l3", low}, {"l1", low}})), (Ids{"l1"}));
    EXPECT_EQ(Order(Send({{"up", low}, {"down", high}, {"l3", low}, {"l1", low}})), (Ids{"down"}));
}

// A car whose last setpoint enabled no phase (probing waits) draws the step
// its wallbox holds: stopping it from there is a decrease, and another car's
// rise on its phases waits a cycle, whether the stop is computed or the car
// has no setpoint left (probing ended).
TEST_F(Sending, AStopFromAHeldStepIsADecrease) {
    const Setpoints step{{0, 13000, 13000, 13000}, kL123};
    const Setpoints low{{0, 6000, 6000, 6000}, kL123};
    const Setpoints high{{0, 12000, 12000, 12000}, kL123};
    using Ids = std::vector<std::string>;
    for (const bool computed : {true, false}) {
        all.clear();
        remembered.clear();
        held.clear();
        Add("probed");
        Add("other");
        Send({{"probed", step}, {"other", low}});
        Send({{"probed", Setpoints{}}, {"other", low}});
        SetpointMap stop{{"other", high}};
        if (computed) stop["probed"] = Setpoints{{}, kL123};
        EXPECT_EQ(Order(Send(stop)), Ids{"probed"}) << computed;
        // (Without a setpoint it is told 0 mA in every cycle.)
        const Ids next = computed ? Ids{"other"} : Ids{"probed", "other"};
        EXPECT_EQ(Order(Send(stop)), next) << computed;
    }
}

// A setpoint that gives up a phase goes out at once, also in a cycle where
// another vehicle's decrease frees current on the phase it rises on; but its
// rise there beyond the threshold waits, as other rises into freed current
// do (a stopped car may not have drawn what it was taken to draw).
TEST_F(Sending, ARiseBesideAGivenUpPhaseWaitsForTheReadings) {
    auto down = Add("down");
    auto mover = Add("mover");  // draws on L1 only
    mover->params.PhasesUsed = {.L1 = true};
    const Setpoints high{{0, 12000, 12000, 12000}, kL123};
    const Setpoints low{{0, 6000, 6000, 6000}, kL123};
    const Setpoints three{{0, 8000, 8000, 8000}, kL123};
    const Setpoints one{{0, 14000, 0, 0}, kL1};
    using Ids = std::vector<std::string>;
    Send({{"down", high}, {"mover", three}});
    EXPECT_EQ(Order(Send({{"down", low}, {"mover", one}})), (Ids{"down", "mover"}));
    EXPECT_EQ(remembered.at("mover"), (Setpoints{{0, 8000, 0, 0}, kL1}));
    EXPECT_EQ(Order(Send({{"down", low}, {"mover", one}})), Ids{"mover"});
    EXPECT_EQ(remembered.at("mover"), one);
}

// A driver that let a call run into its time-out gets no other call in the
// cycle; the EVSEs of other drivers get theirs, and the next cycle tries it
// again.
TEST_F(Sending, AHungDriverCostsOneCallPerCycle) {
    auto a = Add("a");
    auto b = Add("b");
    auto c = Add("c");
    a->destination = b->destination = "com.vela_group.vela_kor.evse_hung1";
    a->timeOutSends = true;
    const Setpoints s{{0, 8000, 8000, 8000}, kL123};
    EXPECT_EQ(Order(Send({{"a", s}, {"b", s}, {"c", s}})), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(Order(Send({{"a", s}, {"b", s}, {"c", s}})), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(b->sent.empty());
    EXPECT_FALSE(remembered.count("b"));
    a->timeOutSends = false;
    EXPECT_EQ(Order(Send({{"a", s}, {"b", s}, {"c", s}})), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kor::emobility::cycle
