// The poll of one wallbox: currents and state byte, bridged read failures,
// state conversion, active power, session energy and duration.
#include <limits>

#include "kor/evseabl/evse/evse.hpp"
#include "kor/evseabl/evse/registers.hpp"
#include "kor/log/log.hpp"
#include "link.hpp"

namespace kor::evseabl::evse {

using namespace std::chrono_literals;

namespace {

// Consecutive failed reads hidden from the registry.
constexpr std::uint8_t kBridgedFailures = 3;
// Assumed for the first poll of a record, which has no predecessor.
constexpr auto kPollPeriod = 1000ms;

// Returns the current of the phase at index i; an index outside 0 to 2 yields 0, so a mapping
// entry out of range reports no current on that slot.
std::uint32_t pick(const std::array<std::uint32_t, 3>& c, configuration::Phase i) {
    return i >= 0 && i <= 2 ? c[static_cast<std::size_t>(i)] : 0;
}

// Slot k of the result takes the input phase named by the mapping's k-th entry. For example,
// mapping {1, 2, 0} turns currents {a, b, c} into {b, c, a}.
std::array<std::uint32_t, 3> rotate(const std::array<std::uint32_t, 3>& c,
                                    const configuration::PhaseMapping& m) {
    return {pick(c, m.PhaseL1), pick(c, m.PhaseL2), pick(c, m.PhaseL3)};
}

// On overflow both helpers stick at the uint64 maximum instead of wrapping, so the session energy
// stops growing rather than restarting near zero.
std::uint64_t mulSaturated(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t addSaturated(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Only state codes 10 through 14 count as a session. Energy and duration grow inside this range
// and are reset as soon as a poll leaves it.
bool inSession(evsehandler::State s) { return s >= 10 && s <= 14; }

}  // namespace

// Converts the last stored raw byte with the current override and pause flag under a shared lock;
// it does not read the wallbox.
evsehandler::State Evse::GetState() {
    std::shared_lock lock(mutex_);
    log::Debugf("%s: Getting status of %s", config_.Label, "abl");
    return ConvertState(state_, stateOverride_.override, stateOverride_.state, pauseState_);
}

// Prefers the meter injected through env_ and falls back to the global instance. With neither, all
// voltages are zero, which makes ActivePower report zero.
std::array<std::uint64_t, 3> Evse::voltages() const {
    auto meter = env_.smartMeter ? env_.smartMeter : SmartMeterInstance();
    return meter ? meter->getVoltages() : std::array<std::uint64_t, 3>{};
}

// Failed reads are bridged: the first three in a row return the last good currents and the stored
// state without an error. The fourth returns StatusNoCommunication with the error. Only a
// successful read resets the counter.
Evse::Reading Evse::readCurrentsAndState(const std::string& label) {
    auto answer = modbus::RequireRegisters(link_->Read(RegisterState, StateCount), StateCount);
    if (!answer) {
        if (modbusErrorCnt_ < kBridgedFailures) {
            ++modbusErrorCnt_;
            log::Errorf("Skipping error reading currents from evse %s. Error: %s", label,
                        answer.error());
            std::shared_lock lock(mutex_);
            return Reading{rotate(lastCurrentArr_, config_.PhaseRotation), state_, {}};
        }
        log::Debugf("Error reading currents from %s evse. Error: %s", "abl", answer.error());
        return Reading{{}, ablevses::StatusNoCommunication, answer.error()};
    }
    const auto& bytes = answer.value();
    const ablevses::EvseStatus stateByte = bytes[1];
    ablevses::EvseStatus previous = 0;
    std::shared_ptr<ablevses::ABLEvse> handler;
    {
        // previousState_ and state_ change together under the exclusive lock, so the handler gets
        // a consistent transition pair.
        std::unique_lock lock(mutex_);
        previousState_ = state_;
        state_ = stateByte;
        previous = previousState_;
        handler = ablevse_;
    }
    // adoptLateHandler may install ablevse_, so the handler and phase count are read again below
    // rather than reused.
    if (!handler) {
        adoptLateHandler();
    }
    std::uint8_t phases = 0;
    {
        std::shared_lock lock(mutex_);
        handler = ablevse_;
        phases = numberOfPhases_;
    }
    std::array<std::uint32_t, 3> currents{};
    // Without a handler the currents stay zero, but the new state byte has already been stored.
    if (handler) {
        currents = handler->GetCurrents(bytes, stateByte, previous, phases);
    }
    configuration::PhaseMapping rotation;
    {
        std::shared_lock lock(mutex_);
        rotation = config_.PhaseRotation;
    }
    const auto rotated = rotate(currents, rotation);
    log::Debugf("Wallbox Current (rotated) of evse %s: %d %d %d", label, rotated[0], rotated[1],
                rotated[2]);
    // The unrotated currents are kept, so a bridged read rotates them with the mapping that is
    // current at that moment.
    lastCurrentArr_ = currents;
    modbusErrorCnt_ = 0;
    return Reading{rotated, stateByte, {}};
}

// The elapsed time comes from the monotonic clock. The first poll assumes kPollPeriod. lastPoll_
// advances even when the read fails, so the next energy step starts from the failed poll.
std::pair<evsehandler::Values, evsehandler::State> Evse::ReadDataAndStatus() {
    const MonoTime now = clock_.now();
    const Nanos elapsed = lastPoll_ ? now - *lastPoll_ : Nanos(kPollPeriod);
    lastPoll_ = now;
    std::string label;
    {
        std::shared_lock lock(mutex_);
        label = config_.Label;
    }

    const Reading reading = readCurrentsAndState(label);
    // On a communication failure the values are empty, but the session energy and start time are
    // left as they were and carry over to the next successful poll.
    if (reading.error) {
        std::unique_lock lock(mutex_);
        previousState_ = state_;
        state_ = ablevses::StatusNoCommunication;
        return {evsehandler::Values{}, evsehandler::StateNoCommunication};
    }

    const Power power = ActivePower(voltages(), reading.rotated);
    // The warning is logged only on the poll that enters saturation, not on every saturated poll.
    if (power.saturated && !powerSaturated_) {
        log::Warning(log::Sprintf("Active power of evse %s out of range, limited to %d mW", label,
                                  power.milliwatts));
    }
    powerSaturated_ = power.saturated;
    activePower_ = power.milliwatts;

    evsehandler::State state = 0;
    std::shared_ptr<ablevses::ABLEvse> handler;
    {
        std::shared_lock lock(mutex_);
        state = ConvertState(reading.stateByte, stateOverride_.override, stateOverride_.state,
                             pauseState_);
        handler = ablevse_;
    }

    // Energy over the time the clock measured since the previous poll.
    if (inSession(state)) {
        // A negative interval is clamped to 0 ms, so the energy never decreases.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        sessionEnergy_ = addSaturated(
            sessionEnergy_,
            mulSaturated(activePower_, static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0))));
    } else {
        sessionEnergy_ = 0;
    }
    std::int64_t duration = 0;
    if (inSession(state)) {
        if (!startTime_) {
            startTime_ = now;
        }
        duration = std::chrono::duration_cast<std::chrono::seconds>(now - *startTime_).count();
    } else {
        startTime_.reset();
    }

    evsehandler::Values v;
    // The registry gets the rotated raw currents times 100, while ActivePower used the unscaled
    // values.
    v.CurrentL1 = std::uint64_t{reading.rotated[0]} * 100;
    v.CurrentL2 = std::uint64_t{reading.rotated[1]} * 100;
    v.CurrentL3 = std::uint64_t{reading.rotated[2]} * 100;
    v.ActivePower = activePower_;
    v.SessionEnergy = sessionEnergy_ / 3'600'000;  // mW x ms to mWh
    v.SessionDuration = duration;
    // The hardware maximum is filled in only when a handler exists.
    if (handler) {
        std::tie(v.EvseHwImax, v.EvseHwImaxDefault) = handler->GetEvseHwIMax();
    }
    log::Debugf("State of %s raw: %X / converted: %X", label, reading.stateByte, state);
    return {v, state};
}

}  // namespace kor::evseabl::evse
