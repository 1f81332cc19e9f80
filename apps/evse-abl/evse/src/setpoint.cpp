// Current setpoints with pause and resume, and the state override.
#include <limits>

#include "kor/evseabl/evse/evse.hpp"
#include "kor/evseabl/evse/registers.hpp"
#include "kor/log/log.hpp"
#include "link.hpp"

namespace kor::evseabl::evse {

// Sends the value big-endian as a single register and keeps only the error of the reply.
Error Evse::writeRegister(std::uint16_t address, std::uint16_t value) {
    const modbus::Bytes bytes{static_cast<std::uint8_t>(value >> 8),
                              static_cast<std::uint8_t>(value & 0xFF)};
    return link_->Write(address, 1, bytes).error();
}

Error Evse::disableCurrentOutput() {
    return writeRegister(RegisterCurrentLimit, ablevses::DutyNoCurrent);
}

Error Evse::enableTransitionB1toB2(const std::string& label) {
    log::Debugf("Enabling transition to B2 for EVSE %s", label);
    return writeRegister(RegisterTransition, TransitionAllowed);
}

Error Evse::disableTransitionB1toB2(const std::string& label) {
    log::Debugf("Disabling transition to B2 for EVSE %s", label);
    return writeRegister(RegisterTransition, TransitionForbidden);
}

// With no phase enabled nothing is written and success is returned. Otherwise the lowest enabled
// current is the target: L1 16000 on, L2 10000 on and L3 6000 off give 10000.
Error Evse::SetCurrentSetpoint(std::uint64_t l1, std::uint64_t l2, std::uint64_t l3, bool l1On,
                               bool l2On, bool l3On) {
    if (!l1On && !l2On && !l3On) {
        return Error::none();
    }
    std::uint64_t target = std::numeric_limits<std::uint64_t>::max();
    for (auto [on, current] : {std::pair{l1On, l1}, std::pair{l2On, l2}, std::pair{l3On, l3}}) {
        if (on && current < target) {
            target = current;
        }
    }

    // One setpoint at a time per wallbox: the pause flag follows the writes.
    std::lock_guard setpoint(setpointMutex_);
    std::string label;
    std::shared_ptr<ablevses::ABLEvse> handler;
    bool paused = false;
    {
        std::shared_lock lock(mutex_);
        label = config_.Label;
        handler = ablevse_;
        paused = pauseState_;
    }
    // This only warns; the duty itself is limited further down.
    if (target / 60 > ablevses::DutyMax) {
        // 1000 would stop the current: the wallbox gets its highest duty.
        log::Warning(log::Sprintf(
            "Setpoint of evse %s: %d mA is beyond the current limit register, limited to duty %d",
            label, target, ablevses::DutyMax));
    }
    std::uint64_t duty = 0;
    bool write = false;
    if (handler) {
        // Without a handler the duty stays 0 and write stays false.
        std::tie(duty, write) = handler->CalculateSetCurrentPercentage(target);
    }

    // The flag that remembers register 0x0008 changes only once its write
    // went through; a failed write is reported and tried again next time.
    auto setPaused = [&](bool p) {
        std::unique_lock lock(mutex_);
        pauseState_ = p;
    };
    Error result;
    // Pausing forbids the B1 to B2 transition only when not yet paused, but writes DutyNoCurrent
    // every time. If both fail, the transition error is the one returned.
    if (duty < PauseThreshold) {
        Error transition;
        if (!paused) {
            transition = disableTransitionB1toB2(label);
            if (!transition) {
                setPaused(true);
            }
        }
        Error current = disableCurrentOutput();
        if (current) {
            log::Errorf("Setting the current of evse %s failed: %s", label, current);
        }
        result = transition ? transition : current;
    } else {
        Error transition;
        // Resuming allows the transition again only when the flag says paused. The current
        // register is then written only if the handler asked for a write.
        if (paused) {
            transition = enableTransitionB1toB2(label);
            if (!transition) {
                setPaused(false);
            }
        }
        // The handlers never give more than 999 for a current; 1000 is their
        // explicit "no current".
        if (duty > ablevses::DutyNoCurrent) {
            // Only a duty above DutyNoCurrent is limited; DutyNoCurrent itself is written
            // unchanged.
            duty = ablevses::DutyMax;
        }
        Error current;
        if (write) {
            current = writeRegister(RegisterCurrentLimit, static_cast<std::uint16_t>(duty));
        }
        result = transition ? transition : current;
    }
    if (result) {
        log::Errorf("Setting the current of evse %s failed: %s", label, result);
        return result;
    }
    log::Debugf("%s: Set current: %d %d %d %t %t %t Percentage: %d", label, l1, l2, l3, l1On, l2On,
                l3On, duty);
    return Error::none();
}

// The override is stored under the exclusive lock and applies to the next GetState call and to the
// next poll's conversion.
void Evse::SetStateOverride(bool override, evsehandler::State state) {
    std::unique_lock lock(mutex_);
    log::Debugf("Set state override: %t of evse %s to %d", override, config_.Label, state);
    stateOverride_ = {override, state};
}

}  // namespace kor::evseabl::evse
