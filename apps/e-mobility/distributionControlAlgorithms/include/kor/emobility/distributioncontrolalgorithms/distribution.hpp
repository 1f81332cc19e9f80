#pragma once

// Fair distribution: turns the per-phase limit for all vehicles into one
// setpoint per EVSE. Every charging vehicle gets the same share of each phase
// it uses; while a phase's share is below what its vehicles need, vehicles are
// dropped from the end of the priority list.

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "kor/emobility/types/interfaces.hpp"

namespace kor::emobility::distributioncontrolalgorithms {

using SetpointMap = std::map<std::string, types::Setpoints, std::less<>>;

// Number of charging vehicles per phase L1, L2, L3.
using PhaseCounts = std::array<uint64_t, 3>;

inline constexpr uint64_t kMinThreshold = 6000;  // mA

class Handler {
public:
    // limit: per phase (and total) for all vehicles; evses: probed EVSEs in
    // priority order; minimumOnly: every EVSE gets just its vehicle's minimum.
    // EVSEs that are not charging get no entry.
    SetpointMap CalculateEVSetpoints(const types::Configuration& cfg,
                                     const types::MeterReading& limit, const types::EVSEList& evses,
                                     bool minimumOnly);
};

// The share of each vehicle per phase; a phase without vehicles keeps its
// share. In "pv" and "hybrid" no share exceeds the total limit divided by the
// number of vehicle phases.
void GenerateCurrentPerPhase(types::MeterReading& share, const types::MeterReading& limit,
                             const PhaseCounts& counts, const types::UsedPhases& counted,
                             const std::string& chargeMode);

}  // namespace kor::emobility::distributioncontrolalgorithms
