#include "kor/emobility/types/load.hpp"

#include <algorithm>

namespace kor::emobility::types {
namespace {

uint64_t count(const UsedPhases& p) { return uint64_t{p.L1} + uint64_t{p.L2} + uint64_t{p.L3}; }

}  // namespace

Vehicle VehicleOf(const EVSE& evse) { return {evse.GetEvParameters(), evse.GetDrawnPhases()}; }

MeterReading PhaseWeights(const Vehicle& v, const OverloadProtection& site) {
    MeterReading w;
    if (SinglePhaseSite(site)) {
        const uint64_t drawn = count(v.Drawn);
        w.L1 = drawn == 0 ? 3 : drawn;
    } else {
        const bool known = count(v.Params.PhasesUsed) != 0;
        for (int x = 1; x <= 3; ++x) Phase(w, x) = !known || Phase(v.Params.PhasesUsed, x);
    }
    w.Total = w.L1 + w.L2 + w.L3;
    return w;
}

MeterReading CostOf(const MeterReading& weights, uint64_t perPhase) {
    MeterReading out;
    for (int x = 1; x <= 3; ++x) Phase(out, x) = Phase(weights, x) * perPhase;
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

MeterReading OnGrid(const MeterReading& measured, const OverloadProtection& site) {
    MeterReading out = measured;
    if (SinglePhaseSite(site)) out = {0, measured.L1 + measured.L2 + measured.L3, 0, 0};
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

std::optional<MeterReading> Allowance(const Setpoints& s, const Vehicle& v,
                                      const OverloadProtection& site) {
    std::optional<uint64_t> target;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(s.UsedPhases, x)) {
            target = std::min(target.value_or(UINT64_MAX), Phase(s.Currents, x));
        }
    }
    if (!target) return std::nullopt;
    if (v.Params.MaxCurrentPerPhase > 0) target = std::min(*target, v.Params.MaxCurrentPerPhase);
    return CostOf(PhaseWeights(v, site), *target);
}

MeterReading Reserved(const Setpoints& s, const Vehicle& v, const OverloadProtection& site) {
    MeterReading out = Allowance(s, v, site).value_or(MeterReading{});
    const bool single = SinglePhaseSite(site);
    for (int x = 1; x <= (single ? 1 : 3); ++x) {
        Phase(out, x) = std::max(Phase(out, x), Phase(s.Currents, x));
    }
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

uint64_t LargestWithin(const MeterReading& budget, const MeterReading& weights) {
    uint64_t out = UINT64_MAX;
    for (int x = 1; x <= 3; ++x) {
        const uint64_t w = Phase(weights, x);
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
