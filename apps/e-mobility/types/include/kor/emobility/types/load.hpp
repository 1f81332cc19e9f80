#pragma once

// What a vehicle costs on each phase of the grid connection. Every path that
// budgets current (the distribution, probing, overload protection, the hold
// on rises and the sending rules) asks here, so that they all agree.
//
// A wallbox applies one current to its vehicle, the smallest of the phases
// its setpoint enables, and the vehicle draws it on each phase of the wallbox
// that it uses, up to its maximum. On a three-phase connection each phase of
// the wallbox is one phase of the grid. On a single-phase connection (grid
// type 1) every terminal of a wallbox is wired to L1: a vehicle drawing s on
// k of them costs k x s on L1 and nothing on L2 and L3, and the driver's
// currents of L1, L2 and L3 all run through L1.
//
// The phases a vehicle draws on: on a three-phase connection those its
// parameters mark (PhasesUsed: marked as measured, set to L1-L3 with limits
// the vehicle reports over the bus, or found by probing), all three while
// none is marked. On a single-phase connection that mark tells nothing
// (probing marks only L1 there, bus limits all three): the phases the
// vehicle was measured drawing on count, and all three until it has drawn,
// the costlier case.

#include <cstdint>
#include <optional>

#include "kor/emobility/types/interfaces.hpp"
#include "kor/emobility/types/types.hpp"

namespace kor::emobility::types {

// A vehicle as the budgets see it: its parameters and the phases of its
// wallbox it was measured drawing on.
struct Vehicle {
    EvParameters Params;
    UsedPhases Drawn;
};
Vehicle VehicleOf(const EVSE& evse);

// Per phase of the grid, how many phases of the wallbox it draws on run
// through it (0 to 3); total their sum.
MeterReading PhaseWeights(const Vehicle& v, const OverloadProtection& site);

// A current per phase of the wallbox as the grid carries it: the current
// times the weight on each phase; total the sum.
MeterReading CostOf(const MeterReading& weights, uint64_t perPhase);

// Currents measured at a wallbox (L1-L3 of its terminals) as the grid
// carries them; total the sum.
MeterReading OnGrid(const MeterReading& measured, const OverloadProtection& site);

// What the vehicle may draw on each phase of the grid under these setpoints.
// None when they enable no phase: the wallbox then keeps what it had.
std::optional<MeterReading> Allowance(const Setpoints& s, const Vehicle& v,
                                      const OverloadProtection& site);

// What setpoints take from a budget on each phase of the grid: the larger of
// the current they name for the phase and what the vehicle may draw under
// them (all that a budget of per-phase setpoints has to cover).
MeterReading Reserved(const Setpoints& s, const Vehicle& v, const OverloadProtection& site);

// The largest current per phase of the wallbox whose cost stays within the
// budget on every grid phase the vehicle draws through (unbounded when it
// draws through none).
uint64_t LargestWithin(const MeterReading& budget, const MeterReading& weights);

// Over the vehicles of the list: the sum of their minimum currents as the
// grid carries them, and the same per phase of the grid (total 0). Vehicles
// without parameters count 0.
std::pair<uint64_t, MeterReading> SumIMin(const EVSEList& list, const OverloadProtection& site);

// Per phase of the grid, the sum of the vehicles' maximum currents as the
// grid carries them; total the sum of the phases.
MeterReading SumIMax(const EVSEList& list, const OverloadProtection& site);

}  // namespace kor::emobility::types
