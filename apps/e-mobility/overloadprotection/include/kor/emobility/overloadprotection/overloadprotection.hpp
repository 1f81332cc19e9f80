#pragma once

// Overload protection: keeps the current through the main fuse of the house
// at or below 90 % of its rating on each phase.

#include "kor/emobility/types/types.hpp"

namespace kor::emobility::overloadprotection {

// The two per-phase limits for all vehicles together in one cycle.
struct Limits {
    types::Setpoints Controlled;  // from the filtered grid currents (p1)
    types::Setpoints Raw;         // from the raw grid currents (p2)
};

class Handler {
public:
    // values: the grid consumption the charge mode returned; evRaw: per phase
    // the summed measured currents of the vehicles; chargeModeSetpoints: set
    // only when the charge mode fixes the limits ("lock").
    Limits DetermineOverloadProtection(const types::Configuration& cfg,
                                       const types::MeasurementValues& values,
                                       const types::MeterReading& evRaw,
                                       const types::Setpoints* chargeModeSetpoints);

    // The limit last computed.
    const types::MeterReading& LastValue() const { return opValue_; }

private:
    types::Setpoints determineImax(const types::Configuration& cfg,
                                   const types::MeasurementValues& values,
                                   const types::MeterReading& evRaw, bool raw,
                                   const types::Setpoints* chargeModeSetpoints);

    types::MeterReading opValue_;
};

// 90 % of the fuse of the phase (1 to 3), truncated; 0 for a fuse the list
// lacks.
uint64_t PhaseLimit(const types::OverloadProtection& op, int phase);

// The phases whose raw grid current is above 90 % of their fuse.
types::UsedPhases PhasesOverLimit(const types::OverloadProtection& op,
                                  const types::MeterReading& rawGrid);

// The current the vehicles may draw on one phase: F = 90 % of the fuse, R the
// raw and V the judged (raw or filtered) grid current, E the vehicles' current.
// Never above F - 1 and never wrapping below 0.
uint64_t AvailableCurrentPerPhase(uint64_t f, uint64_t r, uint64_t v, uint64_t e);

}  // namespace kor::emobility::overloadprotection
