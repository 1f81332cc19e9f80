// The handler of wallboxes without current measurement and the turn-up ramp
// they share.
//
// Locking: TurnUp::mu_ guards the ramp list, the ticker and the ramp state of
// every handler (one lock, so a tick, a setpoint and a poll never wait for
// each other in opposite orders). A ramp step writes its register while the
// lock is held, so a later setpoint cannot be overtaken by an older step.
// Threads are joined only after the lock has been released.
#include <limits>

#include "kor/evseabl/evse/ablevses/ablevses.hpp"
#include "kor/log/log.hpp"

namespace kor::evseabl::evse::ablevses {

using namespace std::chrono_literals;

namespace {

constexpr Nanos kStartDelay = 60s;
constexpr Nanos kLongStep = 10s;
constexpr Nanos kShortStep = 5s;
constexpr std::uint64_t kStepMa = 1000;

// Converts mA to 0.1 A by truncating division, e.g. 6599 mA becomes 65. The result is clamped to
// the uint32 range so a huge target cannot wrap.
std::uint32_t deciAmps(std::uint64_t mA) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(mA / 100, std::numeric_limits<std::uint32_t>::max()));
}

// Adds without wrapping: a sum past the uint64 maximum yields the maximum, so a step near the top
// still compares as reaching the target.
std::uint64_t addSaturated(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Stops and joins a thread that is being dropped.
void finish(std::jthread& t) {
    if (t.joinable()) {
        t.request_stop();
        t.join();
    }
}

}  // namespace

class HandlerNotSupported final : public ABLEvse {
public:
    HandlerNotSupported(RegisterWriter writer, std::shared_ptr<TurnUp> turnUp)
        : write_(std::move(writer)), turnUp_(std::move(turnUp)) {}

    // Marks the handler closed and cancels its timer under the ramp lock, so a timer that is just
    // waking cannot add it back. It then erases every list entry for it. The timer is joined
    // outside the lock because the timer thread takes that lock itself.
    ~HandlerNotSupported() override {
        std::jthread t;
        {
            std::lock_guard lk(turnUp_->mu_);
            closed_ = true;
            t = stopTimerLocked();
            turnUp_->forgetLocked(*this);
        }
        finish(t);
    }

    // Cases for setpoint t in mA: when closed, nothing is written; with no start current yet, t
    // passes straight through. Raising above the current step while no ramp runs starts a ramp.
    // Lowering below the current step stops the ramp and writes t directly. Otherwise only the
    // target moves and the previous duty is returned unwritten.
    std::pair<std::uint64_t, bool> CalculateSetCurrentPercentage(std::uint64_t t) override {
        std::lock_guard lk(turnUp_->mu_);
        if (closed_) {
            return {0, false};
        }
        if (iMin_ == 0) {
            // No start current learnt yet: every setpoint goes straight out.
            delay_.targetCurrent = t;
            lastControl_ = deciAmps(t);
            return {DutyOf(t), true};
        }
        if (!delay_.active && t > delay_.currentCurrent) {
            log::Info("Activating turn up delay");
            delay_.active = true;
            delay_.targetCurrent = t;
            // Example: iMin_ 60 (6 A) makes the first step 6000 mA, which is duty 100.
            if (delay_.currentCurrent == 0) {
                delay_.currentCurrent = std::uint64_t{iMin_} * 100;
            }
            // Before the start delay has passed, the handler stays out of the list;
            // startDelayPassed adds it.
            if (delayPassed_) {
                turnUp_->addLocked(*this, false);
            }
            lastControl_ = deciAmps(delay_.currentCurrent);
            delay_.lastPercentage = DutyOf(delay_.currentCurrent);
            log::Infof("Percentage Val 1: %+v", delay_.lastPercentage);
            log::Infof("currentCurrent 1: %+v", delay_.currentCurrent);
            return {delay_.lastPercentage, true};
        }
        if (t < delay_.currentCurrent) {
            log::Info("Turn up delay stopped, because new tagret current is lower than previous");
            turnUp_->removeLocked(*this);
            delay_.targetCurrent = t;
            delay_.currentCurrent = t;
            lastControl_ = deciAmps(t);
            // A zero setpoint writes DutyNoCurrent (1000) instead of duty 0.
            const std::uint64_t duty = t == 0 ? DutyNoCurrent : DutyOf(t);
            delay_.lastPercentage = duty;
            log::Infof("Percentage Val 2: %+v", duty);
            return {duty, true};
        }
        if (t != delay_.targetCurrent) {
            log::Infof("Update turn up delay current to %+v mA", t);
            delay_.targetCurrent = t;
        }
        // Reached when a ramp is already running or t equals the current step. The ticker's steps,
        // not this call, write the register.
        return {delay_.lastPercentage, false};
    }

    // Stops the shared ticker for every handler, not only this one, then cancels and joins this
    // handler's start timer. The list keeps its members.
    void Destructor() override {
        turnUp_->stopTicker();
        std::jthread t;
        {
            std::lock_guard lk(turnUp_->mu_);
            t = stopTimerLocked();
        }
        finish(t);
    }

    // Reports the handler's own control value as the phase currents, because the wallbox measures
    // nothing. Until the start delay passes, the start current is reported instead. Phases 2 and 3
    // copy phase 1 only when three phases are in use.
    Currents GetCurrents(std::span<const std::uint8_t>, EvseStatus state, EvseStatus previous,
                         std::uint8_t phases) override {
        std::jthread replaced;  // joined after the lock is released
        std::lock_guard lk(turnUp_->mu_);
        if (closed_) {
            return {};
        }
        if (IsDrawing(state)) {
            // A move from B2 to a drawing state restarts the 60 s start timer. If no start current
            // is known yet, it is learnt from the last control value.
            if (previous == StatusB2) {
                log::Infof("Starting Charging Timer. i min Value: %+v", iMin_);
                replaced = stopTimerLocked();
                if (iMin_ == 0) {
                    iMin_ = lastControl_;
                    delay_.currentCurrent = std::uint64_t{lastControl_} * 100;
                }
                startTimerLocked();
                log::Infof("Recognized transition from B2 -> Cx. Timer started. iMinValue: %d",
                           iMin_);
            }
            const std::uint32_t v = delayPassed_ ? lastControl_ : iMin_;
            return {v, phases == 3 ? v : 0, phases == 3 ? v : 0};
        }
        // A1 forgets the start current, so the next session learns it again. Every non-drawing
        // state cancels the start delay and its timer.
        if (state == StatusA1) {
            iMin_ = 0;
        }
        delayPassed_ = false;
        replaced = stopTimerLocked();
        // In B1 and B2 a running ramp is kept, so a paused vehicle resumes from its current step.
        // Every other state discards the ramp.
        if (delay_.active && state != StatusB1 && state != StatusB2) {
            log::Info("Reseting turn up delay");
            delay_ = {};
            turnUp_->removeLocked(*this);
        }
        return {};
    }

    std::pair<std::uint64_t, std::uint64_t> GetEvseHwIMax() const override {
        return {16000, 16000};
    }
    std::uint32_t GetIMinValue() const override {
        std::lock_guard lk(turnUp_->mu_);
        return iMin_;
    }
    std::uint32_t GetLastControlValue() const override {
        std::lock_guard lk(turnUp_->mu_);
        return lastControl_;
    }
    bool GetMeasSupported() const override { return false; }
    void SetIMinValue(std::uint32_t v) override {
        std::lock_guard lk(turnUp_->mu_);
        iMin_ = v;
    }
    void SetLastControlValue(std::uint32_t v) override {
        std::lock_guard lk(turnUp_->mu_);
        lastControl_ = v;
    }

    // A second call returns early. The handler leaves the ramp only if present, so removeLocked
    // does not log a not-found error.
    void Close() override {
        std::jthread t;
        {
            std::lock_guard lk(turnUp_->mu_);
            if (closed_) {
                return;
            }
            closed_ = true;
            delayPassed_ = false;
            t = stopTimerLocked();
            if (turnUp_->findLocked(*this)) {
                turnUp_->removeLocked(*this);
            }
            delay_.active = false;
        }
        finish(t);
    }

private:
    friend class TurnUp;

    struct TurnUpDelay {
        std::uint64_t targetCurrent = 0;   // mA
        std::uint64_t currentCurrent = 0;  // mA, the ramp's current step
        std::uint64_t lastPercentage = 0;  // duty of the current step
        bool active = false;               // the ramp is running
    };

    // Cancels the start timer; the caller joins the returned thread once the
    // lock is released. A timer that wakes anyway finds its generation stale.
    std::jthread stopTimerLocked() {
        // The generation is bumped first, so a timer that has already finished sleeping returns
        // without effect in startDelayPassed.
        ++timerGeneration_;
        if (timer_.joinable()) {
            timer_.request_stop();
        }
        // Leaves timer_ empty, so a later stop returns an unjoinable thread and textLocked reports
        // no timer.
        return std::move(timer_);
    }

    void startTimerLocked() {
        const std::uint64_t generation = ++timerGeneration_;
        const Clock& clock = turnUp_->clock_;
        // The deadline is taken now, not when the thread gets to run.
        const MonoTime deadline = clock.now() + kStartDelay;
        // The destructor joins this thread, so it may use the handler.
        timer_ = std::jthread([this, generation, deadline, &clock](std::stop_token stop) {
            // Only a true result marks the delay as passed; the generation check still guards
            // against a late wake-up.
            if (clock.sleepUntil(deadline, stop)) {
                startDelayPassed(generation);
            }
        });
    }

    // Runs on the timer thread. The generation check discards wake-ups of a timer that was stopped
    // or replaced. Joining with immediate set runs one step at once when no ticker is running.
    void startDelayPassed(std::uint64_t generation) {
        std::lock_guard lk(turnUp_->mu_);
        if (closed_ || generation != timerGeneration_) {
            return;
        }
        delayPassed_ = true;
        turnUp_->addLocked(*this, true);
        log::Info("Starting Delay Passed");
    }

    // One ramp step (sendTurnUpCurrent), under the ramp's lock.
    void stepLocked() {
        log::Info("Turn Up Delay Active");
        log::Infof("Ticker targetControlValue: %+v", delay_.targetCurrent / 100);
        log::Infof("Ticker e.LastControlValue: %+v", lastControl_);
        log::Infof("Ticker h.turnUpDelay.targetCurrent: %+v", delay_.targetCurrent);
        std::uint64_t next = 0;
        // Example: with current 14000 and target 15000, 15000 >= 15000, so this is the last step.
        // It writes 15000 mA (duty 250) and leaves the list.
        if (addSaturated(delay_.currentCurrent, kStepMa) >= delay_.targetCurrent) {
            log::Info("Deactivate Turn Up Delay");
            turnUp_->removeLocked(*this);
            next = delay_.targetCurrent;
        } else {
            // The next step is built from lastControl_ (0.1 A), e.g. 65 becomes 6500 + 1000 = 7500
            // mA.
            next = std::uint64_t{lastControl_} * 100 + kStepMa;
        }
        delay_.currentCurrent = next;
        const std::uint64_t duty = DutyOf(next);
        delay_.lastPercentage = duty;
        lastControl_ = deciAmps(next);
        log::Infof("Percentage Value: %+v", duty);
        log::Infof("Next Current Value: %+v", next);
        // One register, high byte first, e.g. duty 250 is sent as 0x00 0xFA.
        const modbus::Bytes value{static_cast<std::uint8_t>(duty >> 8),
                                  static_cast<std::uint8_t>(duty & 0xFF)};
        // Written while the ramp lock is held. A failed write is only logged; the step state has
        // already advanced.
        auto reply = write_(RegisterCurrentLimit, 1, value);
        if (!reply) {
            log::Errorf("Error sending turn up current: %+v", reply.error());
        }
    }

    // The handler's fields for the ramp's log lines.
    std::string textLocked() const {
        return log::Sprintf(
            "{turnUpDelay:{targetCurrent:%d currentCurrent:%d lastPercentage:%d active:%t} "
            "evStartedToChargeTimer:%t IMinValue:%d LastControlValue:%d "
            "evStartingDelayPassed:%t}",
            delay_.targetCurrent, delay_.currentCurrent, delay_.lastPercentage, delay_.active,
            timer_.joinable(), iMin_, lastControl_, delayPassed_);
    }

    const RegisterWriter write_;
    const std::shared_ptr<TurnUp> turnUp_;
    TurnUpDelay delay_;
    std::jthread timer_;  // the 60 s start timer, or empty
    std::uint64_t timerGeneration_ = 0;
    std::uint32_t iMin_ = 0;         // 0.1 A
    std::uint32_t lastControl_ = 0;  // 0.1 A
    bool delayPassed_ = false;
    bool closed_ = false;
};

// Starts with the 10 s period. No ticker runs until the first handler joins.
TurnUp::TurnUp(const Clock& clock) : clock_(clock), period_(kLongStep) {}

TurnUp::~TurnUp() { stopTicker(); }

TurnUp::Status TurnUp::status() const {
    std::lock_guard lk(mu_);
    return Status{list_.size(), index_, period_, tickerRunning_, ticks_};
}

bool TurnUp::contains(const ABLEvse& handler) const {
    std::lock_guard lk(mu_);
    for (const auto* h : list_) {
        if (static_cast<const ABLEvse*>(h) == &handler) {
            return true;
        }
    }
    return false;
}

bool TurnUp::findLocked(const HandlerNotSupported& h) const {
    return std::find(list_.begin(), list_.end(), &h) != list_.end();
}

// Adds h to the round and starts a ticker if none runs. A new ticker always starts at 10 s, with
// its first tick one period from now. With immediate set, one step runs before it starts, going to
// the next position in turn.
void TurnUp::addLocked(HandlerNotSupported& h, bool immediate) {
    if (h.closed_) {
        return;
    }
    // A handler is served once per round, however often it asks to join.
    const bool present = findLocked(h);
    if (!present) {
        log::Infof("Appending %+v to slice", h.textLocked());
        list_.push_back(&h);
    }
    if (tickerRunning_) {
        // The list growing from 1 to 2 requests 5 s from the next tick on. A third member leaves
        // the period unchanged.
        if (!present && list_.size() == 2) {
            shortStepPending_ = true;
        }
        return;
    }
    if (immediate) {
        tickLocked();
    }
    period_ = kLongStep;
    periodChanged_ = false;
    tickerRunning_ = true;
    const MonoTime first = clock_.now() + period_;
    ticker_ = std::jthread([this, first](std::stop_token stop) { tickerLoop(stop, first); });
}

// Keeps index_ on the position served last, so the round continues in order. Example: with A,B,C
// and B served last (index 1), erasing A moves index_ to 0, so the next tick serves C. Dropping to
// one member requests 10 s again.
void TurnUp::eraseLocked(std::size_t pos) {
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(pos));
    if (list_.empty()) {
        return;
    }
    if (index_ >= list_.size()) {
        index_ = list_.size() - 1;
    } else if (index_ > pos) {
        --index_;
    }
    if (list_.size() == 1) {
        longStepPending_ = true;
    }
}

// Clears the ramp's active flag even if h is absent. Searches from the back and erases only one
// entry.
void TurnUp::removeLocked(HandlerNotSupported& h) {
    h.delay_.active = false;
    std::size_t pos = list_.size();
    for (std::size_t i = list_.size(); i-- > 0;) {
        if (list_[i] == &h) {
            pos = i;
            break;
        }
    }
    if (pos == list_.size()) {
        log::Error("Remove from turn Up Slice - Handler not found");
        return;
    }
    log::Infof("Removing %+v from turn up slice", h.textLocked());
    eraseLocked(pos);
}

// Erases every entry for h without logging or touching its state, as the destructor needs.
void TurnUp::forgetLocked(const HandlerNotSupported& h) {
    for (std::size_t i = list_.size(); i-- > 0;) {
        if (list_[i] == &h) {
            eraseLocked(i);
        }
    }
}

// Counts the tick even with an empty list. It then advances round-robin and steps that handler.
// Pending period changes take effect after the step, and short is applied before long.
void TurnUp::tickLocked() {
    ++ticks_;
    if (list_.empty()) {
        return;
    }
    ++index_;
    if (index_ >= list_.size()) {
        index_ = 0;
    }
    list_[index_]->stepLocked();
    if (shortStepPending_) {
        log::Info("Activate short step up delay");
        shortStepPending_ = false;
        period_ = kShortStep;
        periodChanged_ = true;
    } else if (longStepPending_) {
        log::Info("Activate long step up delay");
        longStepPending_ = false;
        period_ = kLongStep;
        periodChanged_ = true;
    }
}

// Moves the thread out under the lock and joins it outside, because the ticker loop takes the same
// lock. The members stay in the list, and the next addLocked starts a new ticker.
void TurnUp::stopTicker() {
    std::jthread t;
    {
        std::lock_guard lk(mu_);
        if (!tickerRunning_) {
            return;
        }
        tickerRunning_ = false;
        t = std::move(ticker_);
    }
    finish(t);
}

void TurnUp::tickerLoop(std::stop_token stop, MonoTime next) {
    while (clock_.sleepUntil(next, stop)) {
        std::lock_guard lk(mu_);
        // A stop requested while the loop waited for the lock ends the loop before any step.
        if (stop.stop_requested()) {
            return;
        }
        const MonoTime now = clock_.now();
        tickLocked();
        if (periodChanged_) {
            // A new period starts from this tick, as a reset ticker does.
            periodChanged_ = false;
            next = now + period_;
        } else {
            // Ticks missed while the clock jumped ahead are dropped.
            next += period_;
            // Example: period 10 s, next was 30 s, clock at 55 s, so next becomes 40, 50, then 60
            // s.
            while (next < now) {
                next += period_;
            }
        }
    }
}

// Created on first use and kept for the whole process; every caller shares the one ramp.
std::shared_ptr<TurnUp> DefaultTurnUp() {
    static const std::shared_ptr<TurnUp> instance =
        std::make_shared<TurnUp>(SystemClock::instance());
    return instance;
}

std::shared_ptr<ABLEvse> NewAblEvseNotSupported(RegisterWriter writer,
                                                std::shared_ptr<TurnUp> turnUp) {
    log::Debug("Creating new measurement NOT supported handler");
    return std::make_shared<HandlerNotSupported>(std::move(writer), std::move(turnUp));
}

}  // namespace kor::evseabl::evse::ablevses
