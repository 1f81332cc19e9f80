/*
 * Works out what a vehicle may draw on each grid phase, so that setpoints, measurements and site
 * budgets can be compared. terminalsOf chooses which vehicle terminals count. PhaseWeights and
 * DrawnWeights turn those terminals into a count per grid phase, and CostOf multiplies that count
 * by a per-terminal current. Allowance and Reserved price a setpoint this way, LargestWithin
 * inverts the step against a budget, and SumIMin and SumIMax add vehicle limits over a list.
 */
#include "kor/emobility/types/load.hpp"

#include <algorithm>

namespace kor::emobility::types {
namespace {

// Total is ignored; only the three phase flags decide.
bool any(const UsedPhases& p) { return p.L1 || p.L2 || p.L3; }

constexpr UsedPhases kAllTerminals{false, true, true, true};

// The terminals the vehicle is taken to draw on.
UsedPhases terminalsOf(const Vehicle& v, const OverloadProtection& site) {
    // On a single-phase site the phases seen drawing come first, then a one-terminal assumption
    // that was not ruled out, then all three terminals. The bus marks in PhasesUsed count only on
    // other sites.
    if (SinglePhaseSite(site)) {
        if (any(v.Known.Drawn)) return v.Known.Drawn;
        return v.Known.OneAssumed && !v.Known.OneRuledOut ? UsedPhases{.L1 = true} : kAllTerminals;
    }
    return any(v.Params.PhasesUsed) ? v.Params.PhasesUsed : kAllTerminals;
}

}  // namespace

Vehicle VehicleOf(const EVSE& evse) { return {evse.GetEvParameters(), evse.GetTerminals()}; }

int GridPhaseOf(int terminal, const OverloadProtection& site) {
    return SinglePhaseSite(site) ? 1 : terminal;
}

bool TerminalsUnknown(const Vehicle& v, const OverloadProtection& site) {
    return SinglePhaseSite(site) && !any(v.Known.Drawn);
}

bool MayAssumeOne(const Vehicle& v, const OverloadProtection& site) {
    return TerminalsUnknown(v, site) && !v.Known.OneRuledOut;
}

Weights PhaseWeights(const Vehicle& v, const OverloadProtection& site) {
    const UsedPhases terminals = terminalsOf(v, site);
    Weights w;
    for (int x = 1; x <= 3; ++x) {
        // Three terminals on a single-phase site give weight 3 on L1 and 0 elsewhere.
        if (Phase(terminals, x)) ++Phase(w, GridPhaseOf(x, site));
    }
    return w;
}

Weights DrawnWeights(const Vehicle& v, const OverloadProtection& site) {
    // Measured phases win on every site here, unlike PhaseWeights, which prefers them only on
    // single-phase sites.
    if (!any(v.Known.Drawn)) return PhaseWeights(v, site);
    Weights w;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(v.Known.Drawn, x)) ++Phase(w, GridPhaseOf(x, site));
    }
    return w;
}

MeterReading CostOf(const Weights& weights, uint64_t perTerminal) {
    MeterReading out;
    for (int x = 1; x <= 3; ++x) Phase(out, x) = Phase(weights, x) * perTerminal;
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

MeterReading OnGrid(const MeterReading& measured, const OverloadProtection& site) {
    MeterReading out;
    // measured.Total is ignored and recomputed, so 6000, 6000, 5000 on a single-phase site becomes
    // 17000 on L1.
    for (int x = 1; x <= 3; ++x) Phase(out, GridPhaseOf(x, site)) += Phase(measured, x);
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

std::optional<uint64_t> PerTerminal(const Setpoints& s, const EvParameters& p) {
    std::optional<uint64_t> target;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(s.UsedPhases, x)) {
            // Takes the smallest current over the enabled phases, as a wallbox applies it. With no
            // phase enabled the result stays empty, and a vehicle maximum of 0 caps nothing.
            target = std::min(target.value_or(UINT64_MAX), Phase(s.Currents, x));
        }
    }
    if (target && p.MaxCurrentPerPhase > 0) target = std::min(*target, p.MaxCurrentPerPhase);
    return target;
}

std::optional<MeterReading> Allowance(const Setpoints& s, const Vehicle& v,
                                      const OverloadProtection& site) {
    const std::optional<uint64_t> target = PerTerminal(s, v.Params);
    if (!target) return std::nullopt;
    return CostOf(PhaseWeights(v, site), *target);
}

MeterReading Reserved(const Setpoints& s, const Vehicle& v, const OverloadProtection& site) {
    MeterReading out = Allowance(s, v, site).value_or(MeterReading{});
    const UsedPhases counted = CountedPhases(site);
    for (int x = 1; x <= 3; ++x) {
        // Counted phases are raised to the current the setpoint names on them, so 9000, 12000,
        // 12000 on three phases reserves those amounts rather than 9000 each.
        if (Phase(counted, x)) Phase(out, x) = std::max(Phase(out, x), Phase(s.Currents, x));
    }
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

uint64_t LargestWithin(const MeterReading& budget, const Weights& weights) {
    uint64_t out = UINT64_MAX;
    for (int x = 1; x <= 3; ++x) {
        const uint64_t w = Phase(weights, x);
        // The division floors: 26800 over weight 3 gives 8933. Unweighted phases set no bound, so
        // an empty Weights gives UINT64_MAX.
        if (w != 0) out = std::min(out, Phase(budget, x) / w);
    }
    return out;
}

std::pair<uint64_t, MeterReading> SumIMin(const EVSEList& list, const OverloadProtection& site) {
    MeterReading phases;
    for (const EVSEPtr& evse : list) {
        const Vehicle v = VehicleOf(*evse);
        if (v.Params.MinCurrentPerPhase == 0) continue;
        const MeterReading c = CostOf(PhaseWeights(v, site), v.Params.MinCurrentPerPhase);
        for (int x = 1; x <= 3; ++x) Phase(phases, x) += Phase(c, x);
    }
    // The reading's Total stays 0; the sum over phases is returned as the pair's first element.
    return {phases.L1 + phases.L2 + phases.L3, phases};
}

MeterReading SumIMax(const EVSEList& list, const OverloadProtection& site) {
    MeterReading out;
    for (const EVSEPtr& evse : list) {
        const Vehicle v = VehicleOf(*evse);
        const MeterReading c = CostOf(PhaseWeights(v, site), v.Params.MaxCurrentPerPhase);
        for (int x = 1; x <= 3; ++x) Phase(out, x) += Phase(c, x);
    }
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

}  // namespace kor::emobility::types
