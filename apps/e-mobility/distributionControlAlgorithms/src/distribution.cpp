#include "kor/emobility/distributioncontrolalgorithms/distribution.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kor/emobility/types/load.hpp"
#include "kor/log/log.hpp"

namespace kor::emobility::distributioncontrolalgorithms {
namespace {

using evse::evsehandler::State;
using types::Phase;

struct Charging {
    const types::EVSEPtr* evse;
    types::EvParameters params;
    types::MeterReading weights;  // how many of its phases run through each grid phase
};

void FormatValue(std::string& out, const Charging& c) { out += (*c.evse)->GetID(); }
void FormatValue(std::string& out, const Charging* c) { FormatValue(out, *c); }

bool isCharging(types::EVSE& evse) {
    const State s = evse.GetState();
    return s == evse::evsehandler::StateCharging || s == evse::evsehandler::StateConnected ||
           (s == evse::evsehandler::StateProbing &&
            evse.GetProbingState() == types::ProbingStateDone);
}

bool anyBelow(const types::MeterReading& share, const types::MeterReading& threshold,
              const types::UsedPhases& counted, types::UsedPhases& below) {
    bool any = false;
    for (int x = 1; x <= 3; ++x) {
        Phase(below, x) = Phase(counted, x) && Phase(share, x) < Phase(threshold, x);
        any = any || Phase(below, x);
    }
    return any;
}

types::Setpoints minimumOnly(const types::EVSE& evse) {
    const types::EvParameters p = evse.GetEvParameters();
    types::Setpoints s;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(p.PhasesUsed, x)) Phase(s.Currents, x) = p.MinCurrentPerPhase;
    }
    s.UsedPhases = p.PhasesUsed;
    return s;
}

}  // namespace

void GenerateCurrentPerPhase(types::MeterReading& share, const types::MeterReading& limit,
                             const PhaseCounts& counts, const types::UsedPhases& counted,
                             const std::string& chargeMode) {
    uint64_t vehiclePhases = 0;
    for (int x = 1; x <= 3; ++x) {
        const uint64_t n = Phase(counted, x) ? counts[x - 1] : 0;
        if (n != 0) Phase(share, x) = Phase(limit, x) / n;
        vehiclePhases += n;
    }
    if (chargeMode == "pv" || chargeMode == "hybrid") {
        const uint64_t cap = vehiclePhases == 0 ? 0 : limit.Total / vehiclePhases;
        for (int x = 1; x <= 3; ++x) Phase(share, x) = std::min(Phase(share, x), cap);
        log::Debugf("currentPerEV: L1: %d, L2: %d, L3 %d", share.L1, share.L2, share.L3);
    }
}

SetpointMap Handler::CalculateEVSetpoints(const types::Configuration& cfg,
                                          const types::MeterReading& limit,
                                          const types::EVSEList& evses, bool minimumOnlyFlag) {
    SetpointMap out;
    if (minimumOnlyFlag) {
        for (const types::EVSEPtr& evse : evses) out[evse->GetID()] = minimumOnly(*evse);
        return out;
    }

    const types::OverloadProtection& site = cfg.OverloadProtection;
    const types::UsedPhases counted = types::CountedPhases(site);
    // The counters count phases of vehicles on each grid phase: a vehicle
    // drawing on three terminals of a wallbox on a single-phase connection
    // takes three shares of L1.
    std::vector<Charging> charging;
    charging.reserve(evses.size());
    PhaseCounts counts{};
    // Thresholds over all charging vehicles, never over the shrinking list.
    types::MeterReading threshold{0, kMinThreshold, kMinThreshold, kMinThreshold};
    for (const types::EVSEPtr& evse : evses) {
        if (!isCharging(*evse)) continue;
        const types::Vehicle v = types::VehicleOf(*evse);
        Charging c{&evse, v.Params, types::PhaseWeights(v, site)};
        for (int x = 1; x <= 3; ++x) {
            if (Phase(c.weights, x) == 0 || !Phase(counted, x)) continue;
            counts[x - 1] += Phase(c.weights, x);
            Phase(threshold, x) = std::max(Phase(threshold, x), c.params.MinCurrentPerPhase);
        }
        charging.push_back(std::move(c));
    }
    const std::string& mode = cfg.ChargeMode.Mode;

    types::MeterReading share;
    GenerateCurrentPerPhase(share, limit, counts, counted, mode);
    types::UsedPhases below;
    bool dropping = anyBelow(share, threshold, counted, below);

    // Each vehicle is looked at once, from the lowest priority up, and dropped
    // only while one of its phases is below its threshold.
    std::vector<const Charging*> working;
    working.reserve(charging.size());
    for (const Charging& c : charging) working.push_back(&c);
    std::ptrdiff_t visited = 0;
    std::ptrdiff_t candidate = static_cast<std::ptrdiff_t>(working.size()) - 1;
    while (dropping && !working.empty() && candidate >= 0) {
        const Charging& c = *working[static_cast<std::size_t>(candidate)];
        const bool drop = (below.L1 && c.weights.L1 != 0) || (below.L2 && c.weights.L2 != 0) ||
                          (below.L3 && c.weights.L3 != 0);
        if (drop) {
            for (int x = 1; x <= 3; ++x) {
                if (Phase(counted, x)) counts[x - 1] -= Phase(c.weights, x);
            }
            working.erase(working.begin() + candidate);
        } else {
            ++visited;
        }
        GenerateCurrentPerPhase(share, limit, counts, counted, mode);
        dropping = anyBelow(share, threshold, counted, below);
        candidate = static_cast<std::ptrdiff_t>(working.size()) - visited - 1;
    }
    log::Debugf("ChargedEVSEs: %+v <--> Evseprio: %+v, phaseEvCount: %+v", working, charging,
                counts);

    for (const Charging& c : charging) {
        out[(*c.evse)->GetID()] = types::Setpoints{{}, c.params.PhasesUsed};
    }
    for (const Charging* c : working) {
        types::Setpoints& s = out[(*c->evse)->GetID()];
        if (!c->params.ProbingSuccessful) {
            log::Debug("Not charging un-probed car: ", (*c->evse)->GetID());
            s = types::Setpoints{{}, {false, true, true, true}};
            continue;
        }
        const types::EvParameters& p = c->params;
        auto offer = [&](uint64_t sh) {
            return sh < p.MinCurrentPerPhase ? 0 : std::min(sh, p.MaxCurrentPerPhase);
        };
        for (int x = 1; x <= 3; ++x) {
            if (!types::SinglePhaseSite(site)) {
                if (Phase(c->weights, x) != 0) Phase(s.Currents, x) = offer(Phase(share, x));
            } else if (Phase(p.PhasesUsed, x)) {
                // Every terminal runs through L1: each gets a share of it.
                Phase(s.Currents, x) = offer(share.L1);
            }
        }
    }
    log::Debugf("currentPerEV: %+v, phaseEvCount: %+v", share, counts);
    log::Debugf("FairEnergy evElectricalConnection: %+v", out);
    return out;
}

}  // namespace kor::emobility::distributioncontrolalgorithms
