#include "kor/emobility/distributioncontrolalgorithms/distribution.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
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
    bool unknown = false;         // its terminals are unknown: one or three is ours to choose
    std::optional<uint64_t> cap;  // per terminal, from the caller
    bool gone = false;            // dropped, and out of the distribution after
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

// Who charges under a limit: the charging vehicles of the list, their
// weights (a vehicle of unknown terminals taken at one before anyone is
// dropped, at three where that drops nobody), the thresholds over all of
// them, and those left once the lowest priorities are dropped while a share
// is below its threshold.
struct Choice {
    Choice(const types::Configuration& cfg, const types::MeterReading& limit,
           const types::EVSEList& evses, const Constraints& constraints)
        : site(cfg.OverloadProtection), counted(types::CountedPhases(site)) {
        const std::string& mode = cfg.ChargeMode.Mode;
        // The counters count the terminals of vehicles on each grid phase: a
        // vehicle drawing on three terminals of a wallbox on a single-phase
        // connection takes three shares of L1.
        charging.reserve(evses.size());
        for (const types::EVSEPtr& evse : evses) {
            if (!isCharging(*evse)) continue;
            Charging c{&evse, types::VehicleOf(*evse), {}, false, std::nullopt, false};
            if (auto cap = constraints.Caps.find(evse->GetID()); cap != constraints.Caps.end()) {
                c.cap = cap->second;
            }
            c.unknown = types::MayAssumeOne(c.vehicle, site) &&
                        constraints.ThreeTerminals.count(evse->GetID()) == 0;
            c.vehicle.Known.OneAssumed = c.unknown;
            c.weights = types::PhaseWeights(c.vehicle, site);
            count(c, true);
            raiseThreshold(c);
            charging.push_back(std::move(c));
        }

        types::UsedPhases below;
        auto belowWith = [&](const PhaseCounts& n) {
            types::MeterReading sh;
            GenerateCurrentPerPhase(sh, limit, n, counted, mode);
            types::UsedPhases b;
            return anyBelow(sh, threshold, counted, b);
        };
        // The costlier three where every vehicle still gets its share.
        for (Charging& c : charging) {
            if (!c.unknown) continue;
            const bool one =
                types::BudgetOneTerminal(c.vehicle, site, [&](const types::Weights& w) {
                    PhaseCounts n = counts;
                    for (int x = 1; x <= 3; ++x) {
                        if (Phase(counted, x)) n[x - 1] += Phase(w, x) - Phase(c.weights, x);
                    }
                    return !belowWith(n);
                });
            if (one) continue;
            count(c, false);
            c.vehicle.Known.OneAssumed = false;
            c.weights = types::PhaseWeights(c.vehicle, site);
            count(c, true);
        }
        GenerateCurrentPerPhase(share, limit, counts, counted, mode);
        bool dropping = anyBelow(share, threshold, counted, below);

        // Each vehicle is looked at once, from the lowest priority up, and
        // dropped only while one of its phases is below its threshold.
        working.reserve(charging.size());
        for (Charging& c : charging) working.push_back(&c);
        std::ptrdiff_t visited = 0;
        std::ptrdiff_t candidate = static_cast<std::ptrdiff_t>(working.size()) - 1;
        while (dropping && !working.empty() && candidate >= 0) {
            Charging& c = *working[static_cast<std::size_t>(candidate)];
            if ((below.L1 && c.weights.L1 != 0) || (below.L2 && c.weights.L2 != 0) ||
                (below.L3 && c.weights.L3 != 0)) {
                count(c, false);
                working.erase(working.begin() + candidate);
                // A vehicle with a cap (its driver is silent) that is told
                // 0 mA leaves the distribution until values arrive: its
                // minimum no longer binds the others, and those dropped
                // before it for its sake are looked at again.
                if (c.cap) {
                    c.gone = true;
                    threshold = {0, kMinThreshold, kMinThreshold, kMinThreshold};
                    working.clear();
                    counts = {};
                    for (Charging& o : charging) {
                        if (o.gone) continue;
                        raiseThreshold(o);
                        count(o, true);
                        working.push_back(&o);
                    }
                    visited = 0;
                }
            } else {
                ++visited;
            }
            GenerateCurrentPerPhase(share, limit, counts, counted, mode);
            dropping = anyBelow(share, threshold, counted, below);
            candidate = static_cast<std::ptrdiff_t>(working.size()) - visited - 1;
        }
    }

    void raiseThreshold(const Charging& c) {
        for (int x = 1; x <= 3; ++x) {
            if (Phase(c.weights, x) == 0 || !Phase(counted, x)) continue;
            Phase(threshold, x) =
                std::max(Phase(threshold, x), c.vehicle.Params.MinCurrentPerPhase);
        }
    }

    void count(const Charging& c, bool add) {
        for (int x = 1; x <= 3; ++x) {
            if (!Phase(counted, x)) continue;
            if (add) {
                counts[x - 1] += Phase(c.weights, x);
            } else {
                counts[x - 1] -= Phase(c.weights, x);
            }
        }
    }

    const types::OverloadProtection& site;
    const types::UsedPhases counted;
    std::vector<Charging> charging;
    std::vector<Charging*> working;  // those that charge, in priority order
    PhaseCounts counts{};
    // Thresholds over all charging vehicles, never over the shrinking list.
    types::MeterReading threshold{0, kMinThreshold, kMinThreshold, kMinThreshold};
    types::MeterReading share;
};

}  // namespace

types::MeterReading KeepsWhomItCan(const types::Configuration& cfg,
                                   const types::MeterReading& limit, const types::EVSEList& evses,
                                   const Constraints& constraints) {
    const Choice choice(cfg, limit, evses, constraints);
    types::MeterReading out;
    for (int x = 1; x <= 3; ++x) {
        if (!Phase(choice.counted, x)) continue;
        Phase(out, x) = choice.counts[static_cast<std::size_t>(x - 1)] * Phase(choice.threshold, x);
    }
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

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

Distribution Handler::CalculateEVSetpoints(const types::Configuration& cfg,
                                           const types::MeterReading& limit,
                                           const types::EVSEList& evses, bool minimumOnlyFlag,
                                           const Constraints& constraints) {
    const auto& caps = constraints.Caps;
    Distribution out;
    if (minimumOnlyFlag) {
        for (const types::EVSEPtr& evse : evses) {
            types::Setpoints& s = out.Setpoints[evse->GetID()] = minimumOnly(*evse);
            if (auto cap = caps.find(evse->GetID()); cap != caps.end()) {
                for (int x = 1; x <= 3; ++x) {
                    Phase(s.Currents, x) = std::min(Phase(s.Currents, x), cap->second);
                }
            }
        }
        return out;
    }

    Choice choice(cfg, limit, evses, constraints);
    const types::OverloadProtection& site = cfg.OverloadProtection;
    const types::UsedPhases counted = types::CountedPhases(site);
    const std::string& mode = cfg.ChargeMode.Mode;
    std::vector<Charging>& charging = choice.charging;
    std::vector<Charging*>& working = choice.working;
    PhaseCounts& counts = choice.counts;
    types::MeterReading& share = choice.share;
    auto count = [&](const Charging& c, bool add) { choice.count(c, add); };
    log::Debugf("ChargedEVSEs: %+v <--> Evseprio: %+v, phaseEvCount: %+v", working, charging,
                counts);

    // Taken to draw on one terminal that may be three: no more than its
    // minimum until it shows, so that an overrun stays small. What such a
    // vehicle, or one with a cap, leaves of its share the others share.
    auto most = [](const Charging& c) {
        const types::EvParameters& p = c.vehicle.Params;
        const uint64_t m =
            c.vehicle.Known.OneAssumed
                ? std::min(std::max(p.MinCurrentPerPhase, kMinThreshold), p.MaxCurrentPerPhase)
                : p.MaxCurrentPerPhase;
        return c.cap ? std::min(m, *c.cap) : m;
    };
    types::MeterReading rest = limit;
    // Per capped vehicle, what it gets per grid phase: its share there, no
    // more than its cap.
    std::vector<std::pair<const Charging*, types::MeterReading>> capped;
    auto cappedAt = [&](const Charging* c) {
        return std::find_if(capped.begin(), capped.end(),
                            [&](const auto& e) { return e.first == c; });
    };
    for (bool more = true; more;) {
        more = false;
        for (const Charging* c : working) {
            if ((!c->vehicle.Known.OneAssumed && !c->cap) || !c->vehicle.Params.ProbingSuccessful ||
                cappedAt(c) != capped.end()) {
                continue;
            }
            const uint64_t cap = most(*c);
            bool below = false;
            for (int x = 1; x <= 3; ++x) {
                if (Phase(c->weights, x) != 0 && Phase(share, x) > cap) below = true;
            }
            if (!below) continue;
            types::MeterReading gets;
            for (int x = 1; x <= 3; ++x) Phase(gets, x) = std::min(cap, Phase(share, x));
            capped.emplace_back(c, gets);
            count(*c, false);
            for (int x = 1; x <= 3; ++x) {
                const uint64_t takes = Phase(c->weights, x) * Phase(gets, x);
                Phase(rest, x) -= std::min(Phase(rest, x), takes);
                rest.Total -= std::min(rest.Total, takes);
            }
            more = true;
        }
        if (more) GenerateCurrentPerPhase(share, rest, counts, counted, mode);
    }

    for (const Charging& c : charging) {
        if (c.unknown || constraints.ThreeTerminals.count((*c.evse)->GetID()) != 0) {
            out.OneTerminal[(*c.evse)->GetID()] = c.vehicle.Known.OneAssumed;
        }
        out.Setpoints[(*c.evse)->GetID()] = types::Setpoints{{}, c.vehicle.Params.PhasesUsed};
    }
    for (const Charging* c : working) {
        types::Setpoints& s = out.Setpoints[(*c->evse)->GetID()];
        const types::EvParameters& p = c->vehicle.Params;
        if (!p.ProbingSuccessful) {
            log::Debug("Not charging un-probed car: ", (*c->evse)->GetID());
            s = types::Setpoints{{}, {false, true, true, true}};
            continue;
        }
        auto isCapped = cappedAt(c);
        const types::MeterReading& gets = isCapped != capped.end() ? isCapped->second : share;
        for (int x = 1; x <= 3; ++x) {
            if (!Phase(p.PhasesUsed, x)) continue;
            // The share of the grid phase the terminal runs through.
            const uint64_t sh = Phase(gets, types::GridPhaseOf(x, site));
            Phase(s.Currents, x) = sh < p.MinCurrentPerPhase ? 0 : std::min(sh, most(*c));
        }
    }
    log::Debugf("currentPerEV: %+v, phaseEvCount: %+v", share, counts);
    log::Debugf("FairEnergy evElectricalConnection: %+v", out.Setpoints);
    return out;
}

}  // namespace kor::emobility::distributioncontrolalgorithms
