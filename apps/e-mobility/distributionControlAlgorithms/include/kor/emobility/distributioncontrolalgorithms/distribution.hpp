#pragma once

// Fair distribution: turns the per-phase limit for all vehicles into one
// setpoint per EVSE. Every charging vehicle gets the same share of each phase
// it uses; while a phase's share is below what its vehicles need, vehicles are
// dropped from the end of the priority list.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "kor/emobility/types/interfaces.hpp"

namespace kor::emobility::distributioncontrolalgorithms {

using SetpointMap = std::map<std::string, types::Setpoints, std::less<>>;

// Number of charging vehicles per phase L1, L2, L3.
using PhaseCounts = std::array<uint64_t, 3>;

inline constexpr uint64_t kMinThreshold = 6000;  // mA

// What the caller knows of the vehicles beyond their EVSE records.
struct Constraints {
    // Per EVSE id, the most a vehicle may be offered per terminal, where less
    // than its maximum (a vehicle whose driver fell silent keeps what it has).
    std::map<std::string, uint64_t, std::less<>> Caps;
    // Vehicles of unknown terminals that may not be taken to draw on one in
    // this cycle: they are budgeted for three.
    std::set<std::string, std::less<>> ThreeTerminals;
};

struct Distribution {
    // Per charging EVSE; EVSEs that are not charging get no entry.
    SetpointMap Setpoints;
    // The vehicles whose terminals are unknown, and whether they were
    // budgeted for one terminal (types::BudgetOneTerminal); the caller
    // records it on the EVSEs.
    std::map<std::string, bool, std::less<>> OneTerminal;
};

class Handler {
public:
    // limit: per phase (and total) for all vehicles; evses: probed EVSEs in
    // priority order; minimumOnly: every EVSE gets just its vehicle's minimum.
    //
    // A vehicle whose terminals are unknown is budgeted for one terminal
    // before any vehicle is dropped, and for the costlier three only where
    // that costs no vehicle its charge (the first in priority order first);
    // taken to draw on one, it is offered no more than its minimum until it
    // shows how many it draws on, and the others share what it leaves, as
    // they share what a vehicle with a cap leaves of its share.
    Distribution CalculateEVSetpoints(const types::Configuration& cfg,
                                      const types::MeterReading& limit,
                                      const types::EVSEList& evses, bool minimumOnly,
                                      const Constraints& constraints = {});
};

// The least limit per phase with which every vehicle that `limit` lets
// charge charges: per phase, the terminals of those vehicles on it times the
// largest threshold of all charging vehicles on it, but those with a cap
// that it drops (they leave the distribution). Below it one of them is
// dropped, however close the limit comes to the sum of their minimums.
types::MeterReading KeepsWhomItCan(const types::Configuration& cfg,
                                   const types::MeterReading& limit, const types::EVSEList& evses,
                                   const Constraints& constraints = {});

// The share of each vehicle per phase; a phase without vehicles keeps its
// share. In "pv" and "hybrid" no share exceeds the total limit divided by the
// number of vehicle phases.
void GenerateCurrentPerPhase(types::MeterReading& share, const types::MeterReading& limit,
                             const PhaseCounts& counts, const types::UsedPhases& counted,
                             const std::string& chargeMode);

}  // namespace kor::emobility::distributioncontrolalgorithms
