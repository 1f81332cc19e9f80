// The measurement handlers, and the turn-up ramp on a fake clock with the
// register writes recorded.
#include "kor/evseabl/evse/ablevses/ablevses.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>

#include "kor/log/log.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/wait.hpp"

using namespace kor::evseabl::evse::ablevses;
using namespace std::chrono_literals;
using LogCapture = kor::testsupport::StderrCapture;
using kor::testsupport::waitFor;

namespace {

// The answer is the five state registers from 0x002E: bytes 0-1 the state, then 0x002F, then the
// currents of registers 0x0030-0x0032 in bytes 4-9. In these cases a phase reading 1 is reported
// as 0, a phase 1 of 1000 zeroes all three, and an answer too short for the currents gives zeros.
TEST(HandlerSupportedTest, ReportsTheMeasuredCurrents) {
    auto h = NewAblEvseSupported();
    struct Case {
        std::vector<std::uint8_t> answer;
        Currents want;
    };
    const Case cases[] = {
        // Phase 1 is register 0x0032, phase 3 register 0x0030.
        {{0x00, 0xC2, 0x01, 0x0A, 0x00, 0x50, 0x00, 0x51, 0x00, 0xA0}, {160, 81, 80}},
        {{0x00, 0xC2, 0x01, 0x0A, 0x00, 0x50, 0x00, 0x51, 0x03, 0xE8}, {0, 0, 0}},
        {{0x00, 0xC2, 0x01, 0x0A, 0x00, 0x01, 0x00, 0x51, 0x00, 0xA0}, {160, 81, 0}},
        {{0x00, 0xC2, 0x01, 0x0A, 0x00, 0x50, 0x00, 0x51, 0x00, 0x01}, {0, 81, 80}},
        {{0x00, 0xC2, 0x01, 0x0A, 0x00, 0x50}, {0, 0, 0}},  // short: nothing read beyond it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h->GetCurrents(c.answer, 0xC2, 0xC2, 3), c.want);
    }
    EXPECT_EQ(h->GetEvseHwIMax(), (std::pair<std::uint64_t, std::uint64_t>{32000, 0}));
    EXPECT_TRUE(h->GetMeasSupported());
    // The measuring handler ignores a start current: GetIMinValue stays 0 after SetIMinValue(60).
    h->SetIMinValue(60);
    EXPECT_EQ(h->GetIMinValue(), 0u);
}

// The duty is the setpoint in mA over 60, truncated: 13000 gives 216 and 4799 gives 79. From 59940
// mA the quotient reaches 999, and every larger value up to the uint64 maximum stays at 999.
TEST(HandlerSupportedTest, DutyIsTheCurrentOverSixtyCappedBelowNoCurrent) {
    auto h = NewAblEvseSupported();
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {13000, 216},
        {16000, 266},
        {4800, 80},
        {4799, 79},
        {0, 0},
        {59999, 999},
        {60000, 999},
        {3600000, 999},
        {3600060, 999},
        // mA x 1000 would overflow here.
        {std::numeric_limits<std::uint64_t>::max(), 999},
        {std::numeric_limits<std::uint64_t>::max() / 1000 + 1, 999},
    };
    for (auto [ma, duty] : cases) {
        EXPECT_EQ(h->CalculateSetCurrentPercentage(ma), (std::pair{duty, true})) << ma;
    }
}

// Register writes of one or more handlers, in the order they happened.
class Writes {
public:
    struct Write {
        int who;
        std::uint16_t address;
        std::uint64_t value;
    };
    // Each writer checks for one register of two bytes and records the write before it looks at
    // fail_, so failed attempts are logged too. It returns an error while setFail(true) holds. The
    // closure keeps this, so the Writes object must stay alive while a handler can still call it.
    RegisterWriter writer(int who) {
        return [this, who](std::uint16_t address, std::uint16_t quantity,
                           const kor::modbus::Bytes& value) -> kor::modbus::Reply {
            std::lock_guard lk(mu_);
            EXPECT_EQ(quantity, 1);
            EXPECT_EQ(value.size(), 2u);
            log_.push_back({who, address, std::uint64_t{value[0]} << 8 | value[1]});
            if (fail_) {
                return kor::Error("serial: timeout");
            }
            return kor::modbus::Bytes{0x00, 0x01};
        };
    }
    // Copied under the lock, so callers can iterate while the ramp thread writes.
    std::vector<Write> all() const {
        std::lock_guard lk(mu_);
        return log_;
    }
    std::size_t size() const { return all().size(); }
    // Duties written by one handler.
    std::vector<std::uint64_t> duties(int who) const {
        std::vector<std::uint64_t> d;
        for (const auto& w : all()) {
            if (w.who == who) {
                // Every write of a handler here is expected at register 0x0014.
                EXPECT_EQ(w.address, 0x0014);
                d.push_back(w.value);
            }
        }
        return d;
    }
    bool awaitSize(std::size_t n) const {
        return waitFor([&] { return size() >= n; });
    }
    void setFail(bool f) {
        std::lock_guard lk(mu_);
        fail_ = f;
    }

private:
    mutable std::mutex mu_;
    std::vector<Write> log_;
    bool fail_ = false;
};

// Each test has its own fake clock and ramp, so the ticker and start timers move only when the
// test advances the clock. All handlers of a test share that ramp.
class RampTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kor::log::InitLogger("info", true); }

    kor::testsupport::FakeClock clock;
    std::shared_ptr<TurnUp> ramp = std::make_shared<TurnUp>(clock);
    Writes writes;

    // These are handlers without measurement, the ones that ramp. iMin is the start current in 0.1
    // A, and 0 leaves it to be learnt.
    std::shared_ptr<ABLEvse> handler(int who, std::uint32_t iMin = 60) {
        auto h = NewAblEvseNotSupported(writes.writer(who), ramp);
        h->SetIMinValue(iMin);
        return h;
    }

    // Moves the clock and waits until the ticker (or a start timer's immediate
    // step) has run a tick.
    void advanceOneTick(kor::Nanos d) {
        // Waiting on the tick count rather than on writes also covers ticks that write nothing.
        const auto before = ramp->status().ticks;
        clock.advance(d);
        ASSERT_TRUE(waitFor([&] { return ramp->status().ticks > before; }));
    }

    // The vehicle is offered charging (B2) and begins to draw (C2).
    static Currents beginsToDraw(ABLEvse& h, std::uint8_t phases = 1) {
        // The arguments are the answer, the new state byte, the previous state byte and the
        // phases. With an empty answer the reported current is the handler's control value.
        h.GetCurrents({}, StatusB2, StatusB1, phases);
        return h.GetCurrents({}, StatusC2, StatusB2, phases);
    }
};

// With start current 60, a 16000 mA setpoint is held back to 6000 mA (duty 100). The first step
// comes 60 s after drawing begins, with 7000 mA (116). Each tick 10 s later adds 1000 mA up to
// 16000 (266), where the handler leaves the list.
TEST_F(RampTest, HoldsTheStartCurrentForSixtySecondsThenStepsToTheTarget) {
    auto h = handler(1);
    EXPECT_EQ(h->CalculateSetCurrentPercentage(16000), (std::pair<std::uint64_t, bool>{100, true}));
    EXPECT_EQ(h->GetLastControlValue(), 60u);
    EXPECT_EQ(beginsToDraw(*h), (Currents{60, 0, 0}));
    EXPECT_EQ(h->GetCurrents({}, StatusC2, StatusC2, 3), (Currents{60, 60, 60}));

    clock.advance(59s);
    EXPECT_EQ(h->GetCurrents({}, StatusC2, StatusC2, 1), (Currents{60, 0, 0}));
    EXPECT_EQ(writes.size(), 0u);

    advanceOneTick(1s);  // the start timer's immediate step
    EXPECT_EQ(writes.duties(1), (std::vector<std::uint64_t>{116}));
    EXPECT_EQ(h->GetCurrents({}, StatusC2, StatusC2, 1), (Currents{70, 0, 0}));
    EXPECT_TRUE(ramp->contains(*h));

    for (int i = 0; i < 9; ++i) {
        advanceOneTick(10s);
    }
    EXPECT_EQ(writes.duties(1),
              (std::vector<std::uint64_t>{116, 133, 150, 166, 183, 200, 216, 233, 250, 266}));
    EXPECT_FALSE(ramp->contains(*h));
    EXPECT_EQ(h->GetLastControlValue(), 160u);

    // The ticker runs on with an empty list.
    advanceOneTick(10s);
    EXPECT_EQ(writes.size(), 10u);
    EXPECT_TRUE(ramp->status().tickerRunning);
}

// At 12000 mA a higher setpoint only moves the target: the call returns the duty reached (200)
// with false, and the next tick still adds 1000. A setpoint below the level reached ends the ramp:
// 10000 gives 166 with true, and no later tick writes.
TEST_F(RampTest, SetpointsDuringTheRampMoveTheTargetOrStopIt) {
    auto h = handler(1);
    h->CalculateSetCurrentPercentage(16000);
    beginsToDraw(*h);
    advanceOneTick(60s);  // 7000
    for (int i = 0; i < 5; ++i) {
        advanceOneTick(10s);  // ... 12000
    }
    ASSERT_EQ(h->GetLastControlValue(), 120u);

    EXPECT_EQ(h->CalculateSetCurrentPercentage(16000),
              (std::pair<std::uint64_t, bool>{200, false}));
    EXPECT_EQ(h->CalculateSetCurrentPercentage(20000),
              (std::pair<std::uint64_t, bool>{200, false}));
    advanceOneTick(10s);
    EXPECT_EQ(h->GetLastControlValue(), 130u);  // the target moved, the ramp goes on
    EXPECT_EQ(h->CalculateSetCurrentPercentage(10000), (std::pair<std::uint64_t, bool>{166, true}));
    EXPECT_FALSE(ramp->contains(*h));
    EXPECT_EQ(h->GetLastControlValue(), 100u);
    const auto written = writes.size();
    advanceOneTick(10s);
    EXPECT_EQ(writes.size(), written);
}

TEST_F(RampTest, ZeroWhileRampingStopsWithTheNoCurrentDuty) {
    auto h = handler(1);
    h->CalculateSetCurrentPercentage(16000);
    beginsToDraw(*h);
    advanceOneTick(60s);
    // Unlike the measuring handler, 0 mA gives duty 1000 here.
    EXPECT_EQ(h->CalculateSetCurrentPercentage(0), (std::pair<std::uint64_t, bool>{1000, true}));
    EXPECT_FALSE(ramp->contains(*h));
}

// With iMin 0 each setpoint returns its own duty with true, and nothing goes through the writer.
// The start current is learnt from the control value when drawing begins, and the start timer's
// one step writes the target 266 again.
TEST_F(RampTest, WithoutStartCurrentEverySetpointIsWrittenAndOneStepResendsTheTarget) {
    auto h = handler(1, 0);
    EXPECT_EQ(h->CalculateSetCurrentPercentage(8000), (std::pair<std::uint64_t, bool>{133, true}));
    EXPECT_EQ(h->CalculateSetCurrentPercentage(16000), (std::pair<std::uint64_t, bool>{266, true}));
    EXPECT_EQ(beginsToDraw(*h), (Currents{160, 0, 0}));
    EXPECT_EQ(h->GetIMinValue(), 160u);  // the start current is learnt
    advanceOneTick(60s);
    EXPECT_EQ(writes.duties(1), (std::vector<std::uint64_t>{266}));
    EXPECT_FALSE(ramp->contains(*h));
}

// With two members the ticker runs every 5 s and serves them in turn, so each still steps every 10
// s. b joins at 125 but first steps at 130; they alternate until a reaches 16000 at 155, and b's
// last step, 10000, comes 10 s later.
TEST_F(RampTest, TwoWallboxesAreServedInTurnEveryFiveSeconds) {
    auto a = handler(1);
    auto b = handler(2);
    a->CalculateSetCurrentPercentage(16000);
    beginsToDraw(*a);
    advanceOneTick(60s);  // t=60: a 7000, ticker at 70, 80, ...
    b->CalculateSetCurrentPercentage(10000);
    clock.advance(5s);  // t=65
    beginsToDraw(*b);   // b's delay ends at 125
    for (int i = 0; i < 6; ++i) {
        advanceOneTick(i == 0 ? 5s : 10s);  // t=70 .. 120: a 8000 .. 13000
    }
    clock.advance(5s);  // t=125: b joins; it waits for the next tick
    ASSERT_TRUE(waitFor([&] { return ramp->status().members == 2; }));
    EXPECT_EQ(ramp->status().period, 10s);
    advanceOneTick(5s);  // t=130: b 7000, then every 5 s
    EXPECT_EQ(ramp->status().period, 5s);
    for (int i = 0; i < 5; ++i) {
        advanceOneTick(5s);  // t=135 .. 155
    }
    // a reached 16000 at t=155 and left; the next tick comes 10 s later.
    EXPECT_EQ(ramp->status().members, 1u);
    EXPECT_EQ(ramp->status().period, 10s);
    advanceOneTick(10s);  // t=165: b reaches 10000

    EXPECT_EQ(writes.duties(1),
              (std::vector<std::uint64_t>{116, 133, 150, 166, 183, 200, 216, 233, 250, 266}));
    EXPECT_EQ(writes.duties(2), (std::vector<std::uint64_t>{116, 133, 150, 166}));
    std::vector<int> who;
    for (const auto& w : writes.all()) {
        who.push_back(w.who);
    }
    EXPECT_EQ(who, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 2, 1, 2, 1, 2, 1, 2}));
    EXPECT_FALSE(ramp->contains(*b));
}

// From C2 to B2 no current is reported, but the handler stays in the list and the next tick writes
// 133. Only unplugging (A1) removes it and resets the learnt start current.
TEST_F(RampTest, VehicleThatStopsDrawingKeepsTheRampUntilItLeaves) {
    LogCapture log;
    auto h = handler(1);
    h->CalculateSetCurrentPercentage(16000);
    beginsToDraw(*h);
    advanceOneTick(60s);
    EXPECT_EQ(h->GetCurrents({}, StatusB2, StatusC2, 1), (Currents{0, 0, 0}));
    advanceOneTick(10s);
    EXPECT_TRUE(ramp->contains(*h));
    EXPECT_EQ(writes.duties(1), (std::vector<std::uint64_t>{116, 133}));

    h->GetCurrents({}, StatusC2, StatusB2, 1);
    EXPECT_EQ(h->GetCurrents({}, StatusA1, StatusC2, 1), (Currents{0, 0, 0}));
    EXPECT_FALSE(ramp->contains(*h));
    EXPECT_EQ(h->GetIMinValue(), 0u);
    EXPECT_EQ(log.countLine("Reseting turn up delay"), 1u);
}

// The pause at 60 s starts a second timer, due at 120 s. It logs its expiry but adds no second
// entry, so the period stays 10 s with one step per tick.
TEST_F(RampTest, StartTimerThatFiresWhileRampingAddsTheHandlerOnce) {
    LogCapture log;
    auto a = handler(1);
    a->CalculateSetCurrentPercentage(16000);
    beginsToDraw(*a);
    advanceOneTick(60s);
    // The vehicle pauses and draws again: a second start timer runs out
    // while the handler is still in the list.
    a->GetCurrents({}, StatusB2, StatusC2, 1);
    a->GetCurrents({}, StatusC2, StatusB2, 1);
    for (int i = 0; i < 6; ++i) {
        advanceOneTick(10s);
    }
    ASSERT_TRUE(waitFor([&] { return log.countLine("Starting Delay Passed") == 2; }));
    EXPECT_EQ(ramp->status().members, 1u);
    EXPECT_EQ(ramp->status().period, 10s);
    // One step per tick: 7000 at 60 s, then 8000 .. 13000.
    EXPECT_EQ(writes.duties(1), (std::vector<std::uint64_t>{116, 133, 150, 166, 183, 200, 216}));
}

// Drawing again at 30 s replaces the timer due at 60 with one due at 90, so nothing is written at
// 60 s.
TEST_F(RampTest, ReplacedStartTimerNeverFires) {
    auto h = handler(1);
    h->CalculateSetCurrentPercentage(16000);
    beginsToDraw(*h);  // t=0: timer to 60
    clock.advance(30s);
    h->GetCurrents({}, StatusC2, StatusB2, 1);  // t=30: replaced by one to 90
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(30s);  // t=60
    ASSERT_TRUE(clock.awaitSleepers(1));
    EXPECT_EQ(writes.size(), 0u);
    EXPECT_EQ(h->GetCurrents({}, StatusC2, StatusC2, 1), (Currents{60, 0, 0}));
    advanceOneTick(30s);  // t=90
    EXPECT_EQ(writes.duties(1), (std::vector<std::uint64_t>{116}));
}

// Close removes a from the list and cancels b's pending timer, so only a's first write remains.
// Closed handlers answer with duty 0 and false, and report no current.
TEST_F(RampTest, ClosedHandlerIsNoLongerRampedTimedOrWritten) {
    auto a = handler(1);
    auto b = handler(2);
    a->CalculateSetCurrentPercentage(16000);
    beginsToDraw(*a);
    advanceOneTick(60s);
    b->CalculateSetCurrentPercentage(16000);
    beginsToDraw(*b);  // its timer would end at 120
    a->Close();
    b->Close();
    EXPECT_FALSE(ramp->contains(*a));
    for (int i = 0; i < 8; ++i) {
        advanceOneTick(10s);
    }
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(a->CalculateSetCurrentPercentage(16000), (std::pair<std::uint64_t, bool>{0, false}));
    EXPECT_EQ(b->GetCurrents({}, StatusC2, StatusB2, 1), (Currents{0, 0, 0}));
}

// A failed write is logged with the writer's error yet counts as a step: the control value reaches
// 70, and the next tick goes on to 8000 (133).
TEST_F(RampTest, FailedStepIsLoggedAndCounts) {
    LogCapture log;
    auto h = handler(1);
    h->CalculateSetCurrentPercentage(16000);
    beginsToDraw(*h);
    writes.setFail(true);
    advanceOneTick(60s);
    EXPECT_EQ(log.countLine("Error sending turn up current: serial: timeout"), 1u);
    EXPECT_EQ(h->GetLastControlValue(), 70u);
    writes.setFail(false);
    advanceOneTick(10s);
    EXPECT_EQ(writes.duties(1), (std::vector<std::uint64_t>{116, 133}));
}

// Destructor stops the ticker and b's timer, leaving no sleeper and no write beyond a's first, but
// a stays in the list. Dropping a's last owner removes it.
TEST_F(RampTest, DestructorStopsTheTickerAndTheTimerAndAHandlerMayBeDroppedAnyTime) {
    auto a = handler(1);
    auto b = handler(2);
    a->CalculateSetCurrentPercentage(16000);
    beginsToDraw(*a);
    advanceOneTick(60s);
    b->CalculateSetCurrentPercentage(16000);
    beginsToDraw(*b);
    a->Destructor();
    b->Destructor();
    EXPECT_FALSE(ramp->status().tickerRunning);
    EXPECT_TRUE(ramp->contains(*a));  // it stays in the list
    clock.advance(120s);
    EXPECT_EQ(clock.sleepers(), 0);
    EXPECT_EQ(writes.size(), 1u);

    // A handler dropped by its owner leaves the list with it.
    a.reset();
    EXPECT_EQ(ramp->status().members, 0u);
}

}  // namespace
