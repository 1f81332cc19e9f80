#pragma once

// When a computed setpoint is sent: when its phases change, when it reaches
// the vehicle's maximum, when a phase moves by more than 500 mA, or when it
// lowers a phase that is over its limit; and in which order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kor/emobility/distributioncontrolalgorithms/distribution.hpp"
#include "kor/emobility/types/interfaces.hpp"

namespace kor::emobility::cycle {

using SetpointMap = distributioncontrolalgorithms::SetpointMap;

inline constexpr uint64_t kHysteresis = 500;  // mA per phase

// The L1, L2 or L3 flag differs (the total flag does not count).
bool CheckUsedPhases(const types::Setpoints& last, const types::Setpoints& next);
// Every phase enabled in next carries at least evMax, and one of them carried
// less in last.
bool IsIMaxUsed(const types::Setpoints& last, const types::Setpoints& next, uint64_t evMax);
// A phase moves by more than 500 mA.
bool CheckHysteresisThreshold(const types::Setpoints& last, const types::Setpoints& next);
// L1, L2 or L3 is enabled (a wallbox ignores a setpoint that enables none).
bool EnablesAPhase(const types::Setpoints& s);
bool IsSendingRequired(const types::Setpoints& last, const types::Setpoints& next, uint64_t evMax);

// What the limits of a cycle allow, for the sending decision.
struct PhaseLimits {
    types::MeterReading Allowed;     // per grid phase for all vehicles together
    types::UsedPhases OverLimit;     // phases whose raw grid current is above 90 % of the fuse
    types::OverloadProtection Site;  // grid type and fuses
};

// One call made to a driver.
struct SendOutcome {
    std::size_t Index = 0;  // of the EVSE in the list
    types::Setpoints Setpoints;
    Error Err;
    // What its vehicle may draw on each grid phase under them (none when
    // they enable no phase), as types::Allowance gives it; Before the same
    // under the setpoints they replace, as the vehicle is budgeted now.
    std::optional<types::MeterReading> Allowance;
    std::optional<types::MeterReading> Before;
};

// Sends the computed setpoints of the EVSEs of the list, where required;
// EVSEs without a computed setpoint are sent 0 mA on L1, L2, L3. remembered
// holds what was last sent successfully per EVSE id. While a grid phase is
// over its limit (what the vehicles may draw under the setpoints they would
// keep exceeds Allowed, or the grid draws above 90 % of the fuse), every
// setpoint that lowers a vehicle's draw on it is sent at once, however small
// the step.
//
// Lower setpoints go out before higher ones (each group in list order), so
// that the current a vehicle gives up is free before another takes it; a
// rise on a phase waits for a later cycle when a decrease on that phase went
// out (or failed) in this one: vehicles take time to follow. A driver that
// let one call run into its time-out gets no further call in this cycle: one
// hung driver costs the cycle one bounded call, and its setpoints are tried
// again in the next. Returns the calls made, in the order made.
std::vector<SendOutcome> SendEvseSetpoints(const types::EVSEList& all, const SetpointMap& computed,
                                           SetpointMap& remembered, SetpointMap& held,
                                           const PhaseLimits& limits);

}  // namespace kor::emobility::cycle
