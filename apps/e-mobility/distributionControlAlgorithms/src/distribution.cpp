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
    types::Vehicle vehicle;
    types::Weights weights;
    bool unknown = false;  // its terminals are not known yet, one may be assumed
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
    // The counters count the terminals of vehicles on each grid phase: a
    // vehicle drawing on three terminals of a wallbox on a single-phase
    // connection takes three shares of L1.
    std::vector<Charging> charging;
    charging.reserve(evses.size());
    PhaseCounts counts{};
    // Thresholds over all charging vehicles, never over the shrinking list.
    types::MeterReading threshold{0, kMinThreshold, kMinThreshold, kMinThreshold};
    for (const types::EVSEPtr& evse : evses) {
        if (!isCharging(*evse)) continue;
        Charging c{&evse, types::VehicleOf(*evse), {}};
        // Terminals not known yet: the costlier three until they do not fit.
        c.unknown = types::MayAssumeOne(c.vehicle, site);
        c.vehicle.Known.OneAssumed = false;
        c.weights = types::PhaseWeights(c.vehicle, site);
        for (int x = 1; x <= 3; ++x) {
            if (Phase(c.weights, x) == 0 || !Phase(counted, x)) continue;
            counts[x - 1] += Phase(c.weights, x);
            Phase(threshold, x) =
                std::max(Phase(threshold, x), c.vehicle.Params.MinCurrentPerPhase);
        }
        charging.push_back(std::move(c));
    }
    const std::string& mode = cfg.ChargeMode.Mode;

    types::MeterReading share;
    GenerateCurrentPerPhase(share, limit, counts, counted, mode);
    types::UsedPhases below;
    bool dropping = anyBelow(share, threshold, counted, below);

    // Each vehicle is looked at once, from the lowest priority up, and dropped
    // only while one of its phases is below its threshold; one whose
    // terminals are unknown is first taken to draw on one of them.
    std::vector<Charging*> working;
    working.reserve(charging.size());
    for (Charging& c : charging) working.push_back(&c);
    auto uncount = [&](const Charging& c) {
        for (int x = 1; x <= 3; ++x) {
            if (Phase(counted, x)) counts[x - 1] -= Phase(c.weights, x);
        }
    };
    std::ptrdiff_t visited = 0;
    std::ptrdiff_t candidate = static_cast<std::ptrdiff_t>(working.size()) - 1;
    while (dropping && !working.empty() && candidate >= 0) {
        Charging& c = *working[static_cast<std::size_t>(candidate)];
        const bool drop = (below.L1 && c.weights.L1 != 0) || (below.L2 && c.weights.L2 != 0) ||
                          (below.L3 && c.weights.L3 != 0);
        if (drop && c.unknown && !c.vehicle.Known.OneAssumed) {
            uncount(c);
            c.vehicle.Known.OneAssumed = true;
            c.weights = types::PhaseWeights(c.vehicle, site);
            for (int x = 1; x <= 3; ++x) {
                if (Phase(counted, x)) counts[x - 1] += Phase(c.weights, x);
            }
        } else if (drop) {
            uncount(c);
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
        // The sending rules and the next cycle budget the same terminals.
        if (c.unknown) (*c.evse)->AssumeOneTerminal(c.vehicle.Known.OneAssumed);
        out[(*c.evse)->GetID()] = types::Setpoints{{}, c.vehicle.Params.PhasesUsed};
    }
    for (const Charging* c : working) {
        types::Setpoints& s = out[(*c->evse)->GetID()];
        const types::EvParameters& p = c->vehicle.Params;
        if (!p.ProbingSuccessful) {
            log::Debug("Not charging un-probed car: ", (*c->evse)->GetID());
            s = types::Setpoints{{}, {false, true, true, true}};
            continue;
        }
        // Taken to draw on one terminal that may be three: no more than its
        // minimum until it shows, so that an overrun stays small.
        const uint64_t most =
            c->vehicle.Known.OneAssumed
                ? std::min(std::max(p.MinCurrentPerPhase, kMinThreshold), p.MaxCurrentPerPhase)
                : p.MaxCurrentPerPhase;
        for (int x = 1; x <= 3; ++x) {
            if (!Phase(p.PhasesUsed, x)) continue;
            // The share of the grid phase the terminal runs through.
            const uint64_t sh = Phase(share, types::GridPhaseOf(x, site));
            Phase(s.Currents, x) = sh < p.MinCurrentPerPhase ? 0 : std::min(sh, most);
        }
    }
    log::Debugf("currentPerEV: %+v, phaseEvCount: %+v", share, counts);
    log::Debugf("FairEnergy evElectricalConnection: %+v", out);
    return out;
}

}  // namespace kor::emobility::distributioncontrolalgorithms
