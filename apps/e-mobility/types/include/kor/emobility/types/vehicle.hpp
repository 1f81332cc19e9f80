#pragma once

// Vehicle and EVSE limits as the drivers' value messages carry them, and the
// detection of phases a vehicle stopped using. Used by the EVSE records and
// the EVSE message handler; pure, with the time passed in.

#include <cstdint>
#include <optional>

#include "kor/emobility/types/types.hpp"

namespace kor::emobility::types {

// The vehicle limits of one value record, in mA; empty when absent.
struct VehicleLimits {
    std::optional<uint64_t> Min;
    std::optional<uint64_t> Max;
    friend bool operator==(const VehicleLimits&, const VehicleLimits&) = default;
};

// Largest current a driver's value message may state (mA): the largest main
// fuse. Sums over vehicles and phases of values cut to it cannot wrap.
inline constexpr uint64_t kMaxBusCurrent = 10'000'000;

// From the integer flex values "ev_imax_default", "ev_imax" and "ev_imin"
// (empty when the record lacks them). "ev_imax_default", when present,
// decides the maximum alone. A limit of 0 or less counts as absent (a signed
// value never turns into a huge unsigned one), a larger one is cut to
// kMaxBusCurrent, and a minimum above the maximum is dropped.
VehicleLimits VehicleLimitsFromBus(std::optional<int64_t> imaxDefault, std::optional<int64_t> imax,
                                   std::optional<int64_t> imin);

// From the flex value "evse_hw_imax": empty (unknown) when absent or not
// positive, never 0 A; cut to kMaxBusCurrent.
std::optional<uint64_t> HwImaxFromBus(std::optional<int64_t> hwImax);

// Follows, per EVSE, the phases its vehicle draws on. A phase that carries
// more than 1000 mA is marked used, and drawn: the drawn phases are those
// seen carrying current, never those that bus limits or probing assumed.
// A used phase counts as dropped while it carries less than 1000 mA although
// the last setpoint on it is at least the vehicle's minimum; after more than
// 180 s of dropped phases the vehicle's phase usage changes, and the dropped
// phases are no longer drawn.
class PhaseUsageTiming {
public:
    static constexpr Nanos kChangeAfter = std::chrono::seconds(180);
    static constexpr uint64_t kDrawThreshold = 1000;  // mA

    struct Outcome {
        // Some phase is dropped: log the detection (after any change).
        bool Detected = false;
        // The usage changed (on the phases in Mask): send Send.
        bool Changed = false;
        UsedPhases Mask;
        Setpoints Send;
    };

    // One measurement: marks phases that draw more than 1000 mA as used, then
    // times the dropped ones. Changes params.PhasesUsed when due.
    Outcome Update(EvParameters& params, const MeterReading& measured,
                   const Setpoints& lastSetpoints, Time now);

    bool Active() const { return active_; }
    // The phases seen carrying more than 1000 mA since the vehicle arrived,
    // and the terminal count assumed while there are none.
    const Terminals& Known() const { return terminals_; }
    void AssumeOneTerminal(bool one) { terminals_.OneAssumed = one && !terminals_.OneRuledOut; }
    void RuleOutOneTerminal(bool out) {
        terminals_.OneRuledOut = out;
        if (out) terminals_.OneAssumed = false;
    }
    // Nothing is known of the vehicle any more (it left, or a new one came).
    void Forget() { terminals_ = {}; }

private:
    Terminals terminals_;
    UsedPhases phaseChanged_;
    Time measuredTimestamp_{};
    bool active_ = false;
};

}  // namespace kor::emobility::types
