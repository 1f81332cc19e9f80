#pragma once

// What a vehicle costs on each phase of the grid connection. Every path that
// budgets current (the distribution, probing, overload protection, the hold
// on rises, the hold of a silent EVSE and the sending rules) asks here, so
// that they all agree.
//
// A wallbox applies one current to its vehicle, the smallest of the phases
// its setpoint enables, and the vehicle draws it on each terminal of the
// wallbox that it uses, up to its maximum. On a three-phase connection each
// terminal runs through the grid phase of its number. On a single-phase
// connection (grid type 1) every terminal is wired to L1: a vehicle drawing
// s on k of them costs k x s on L1 and nothing on L2 and L3, and the
// driver's currents of L1, L2 and L3 all run through L1.
//
// The terminals a vehicle draws on: on a three-phase connection those its
// parameters mark (PhasesUsed: marked as measured, set to L1-L3 with limits
// the vehicle reports over the bus, or found by probing), all three while
// none is marked. On a single-phase connection that mark tells nothing
// (probing marks only L1, bus limits all three): the terminals it was
// measured drawing on count. Until it has drawn they are unknown, and
// whether it is budgeted for the costlier three or for one is one choice,
// BudgetOneTerminal, asked by every path that offers it current (probing's
// steps, the distribution); the control cycle records the answer on the EVSE
// so that the sending rules and the next cycle budget the same. A vehicle
// that then draws on three overruns once, is cut by the measured overload,
// and is known from then on.

#include <cstdint>
#include <optional>

#include "kor/emobility/types/interfaces.hpp"
#include "kor/emobility/types/types.hpp"

namespace kor::emobility::types {

// A vehicle as the budgets see it: its parameters and what is known of the
// terminals it draws on.
struct Vehicle {
    EvParameters Params;
    Terminals Known;
};
Vehicle VehicleOf(const EVSE& evse);

// The grid phase (1 to 3) that a terminal (1 to 3) of a wallbox runs through.
int GridPhaseOf(int terminal, const OverloadProtection& site);

// Whether the terminals the vehicle draws on are still unknown (see above).
bool TerminalsUnknown(const Vehicle& v, const OverloadProtection& site);
// Whether a path that offers it current may take it to draw on one terminal:
// its terminals are unknown, and one is not ruled out (an overload while it
// was taken so, which its own values could not explain).
bool MayAssumeOne(const Vehicle& v, const OverloadProtection& site);

// Per phase of the grid, how many terminals a vehicle draws on run through
// it (0 to 3).
struct Weights {
    uint64_t L1 = 0, L2 = 0, L3 = 0;
    friend bool operator==(const Weights&, const Weights&) = default;
};
inline uint64_t& Phase(Weights& w, int phase) {
    return phase == 1 ? w.L1 : phase == 2 ? w.L2 : w.L3;
}
inline uint64_t Phase(const Weights& w, int phase) {
    return phase == 1 ? w.L1 : phase == 2 ? w.L2 : w.L3;
}
Weights PhaseWeights(const Vehicle& v, const OverloadProtection& site);

// The choice for a vehicle whose terminals are unknown: whether it is
// budgeted for one terminal rather than the costlier three. Three where
// threeFit(its weights on three terminals) says their cost fits without
// costing another vehicle its charge, else one; never one once it is ruled
// out. False for every other vehicle.
template <class Fits>
bool BudgetOneTerminal(const Vehicle& v, const OverloadProtection& site, const Fits& threeFit) {
    if (!MayAssumeOne(v, site)) return false;
    Vehicle three = v;
    three.Known.OneAssumed = false;
    return !threeFit(PhaseWeights(three, site));
}

// The weights of what lowering the vehicle relieves: the terminals it was
// measured drawing on (a vehicle marked on L1-L3 by the limits it reports may
// draw on one), those it is budgeted for while it has drawn on none.
Weights DrawnWeights(const Vehicle& v, const OverloadProtection& site);

// A current per terminal as the grid carries it: the current times the
// weight on each phase; total the sum.
MeterReading CostOf(const Weights& weights, uint64_t perTerminal);

// Currents measured at a wallbox (its terminals L1-L3) as the grid carries
// them; total the sum.
MeterReading OnGrid(const MeterReading& measured, const OverloadProtection& site);

// The current per terminal that the wallbox lets the vehicle draw under
// these setpoints: the smallest one they enable, no more than its maximum
// where that is known. None when they enable no phase: the wallbox then
// keeps what it had.
std::optional<uint64_t> PerTerminal(const Setpoints& s, const EvParameters& p);

// What the vehicle may draw on each phase of the grid under these setpoints
// (PerTerminal on each terminal it draws on).
std::optional<MeterReading> Allowance(const Setpoints& s, const Vehicle& v,
                                      const OverloadProtection& site);

// What setpoints take from a budget on each phase of the grid: the larger of
// the current they name for the phase and what the vehicle may draw under
// them (all that a budget of per-phase setpoints has to cover).
MeterReading Reserved(const Setpoints& s, const Vehicle& v, const OverloadProtection& site);

// The largest current per terminal whose cost stays within the budget on
// every grid phase the vehicle draws through (unbounded when it draws
// through none).
uint64_t LargestWithin(const MeterReading& budget, const Weights& weights);

// Over the vehicles of the list: the sum of their minimum currents as the
// grid carries them, and the same per phase of the grid (total 0). Vehicles
// without parameters count 0.
std::pair<uint64_t, MeterReading> SumIMin(const EVSEList& list, const OverloadProtection& site);

// Per phase of the grid, the sum of the vehicles' maximum currents as the
// grid carries them; total the sum of the phases.
MeterReading SumIMax(const EVSEList& list, const OverloadProtection& site);

}  // namespace kor::emobility::types
