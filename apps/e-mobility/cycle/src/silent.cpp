#include "kor/emobility/cycle/silent.hpp"

#include <algorithm>

#include "kor/emobility/overloadprotection/overloadprotection.hpp"
#include "kor/emobility/overloadprotection/vehicledraw.hpp"

namespace kor::emobility::cycle {
namespace {

using types::Phase;

// The current per terminal that the wallbox lets the vehicle draw under the
// setpoints: the smallest enabled one, no more than the vehicle's maximum.
uint64_t applied(const types::Setpoints& s, const types::EvParameters& p) {
    uint64_t out = UINT64_MAX;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(s.UsedPhases, x)) out = std::min(out, Phase(s.Currents, x));
    }
    if (out == UINT64_MAX) return 0;
    return p.MaxCurrentPerPhase > 0 ? std::min(out, p.MaxCurrentPerPhase) : out;
}

// Per terminal, what a draw per grid phase means: the most over the phases.
uint64_t perTerminal(const types::MeterReading& draw, const types::Weights& w) {
    uint64_t out = 0;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(w, x) != 0) out = std::max(out, Phase(draw, x) / Phase(w, x));
    }
    return out;
}

}  // namespace

SilentVehicles::Hold SilentVehicles::Cut(const std::vector<Vehicle>& vehicles,
                                         const types::OverloadProtection& site,
                                         const types::MeterReading& rawGrid, types::Time meterAt,
                                         types::Time now) {
    const types::UsedPhases counted = types::CountedPhases(site);
    types::MeterReading excess;
    for (int x = 1; x <= 3; ++x) {
        const uint64_t f = overloadprotection::PhaseLimit(site, x);
        if (Phase(counted, x) && Phase(rawGrid, x) > f) Phase(excess, x) = Phase(rawGrid, x) - f;
    }
    // Rounds the reading shows in full: what they freed is in it.
    while (!rounds_.empty() &&
           meterAt - rounds_.front().At >= overloadprotection::kMeterLag + rounds_.front().Follow) {
        learn(rounds_.front(), excess);
        rounds_.erase(rounds_.begin());
    }
    // What is left to cut: the excess less what earlier cuts may still free.
    types::MeterReading left = excess;
    for (const Round& r : rounds_) {
        for (int x = 1; x <= 3; ++x) Phase(left, x) -= std::min(Phase(left, x), Phase(r.Freed, x));
    }

    std::erase_if(draws_, [&](const auto& d) {
        return std::none_of(vehicles.begin(), vehicles.end(),
                            [&](const Vehicle& v) { return v.ID == d.first; });
    });
    Hold out;
    Round round{now, {}, left, {}, {}};
    uint64_t largest = 0;
    // Its cut, where the excess is left on a phase it relieves.
    auto cut = [&](const Vehicle& v, types::Setpoints& s, bool waited) {
        const types::EvParameters& p = v.Car.Params;
        const types::Weights w = types::DrawnWeights(v.Car, site);
        const uint64_t cap = applied(s, p);
        uint64_t& taken = draws_[v.ID];
        uint64_t need = 0;  // per terminal
        for (int x = 1; x <= 3; ++x) {
            const uint64_t wx = Phase(w, x);
            if (wx != 0) need = std::max(need, (Phase(left, x) + wx - 1) / wx);
        }
        if (need == 0 || cap == 0) return;
        const uint64_t from = waited ? cap : taken;
        uint64_t to = from > need ? from - need : 0;
        if (to < p.MinCurrentPerPhase) to = 0;  // below it the vehicle stops anyway
        for (int x = 1; x <= 3; ++x) {
            if (Phase(s.UsedPhases, x)) Phase(s.Currents, x) = std::min(Phase(s.Currents, x), to);
        }
        OneCut c{v.ID, waited, to, w, types::CostOf(w, from - to)};
        for (int x = 1; x <= 3; ++x) {
            Phase(left, x) -= std::min(Phase(left, x), Phase(c.Freed, x));
            Phase(round.Freed, x) += Phase(c.Freed, x);
        }
        largest = std::max(largest, from - to);
        taken = to;
        round.Cuts.push_back(std::move(c));
    };
    // What each is taken to draw; the lowest priority first.
    std::vector<std::pair<const Vehicle*, types::Setpoints>> held;
    for (auto it = vehicles.rbegin(); it != vehicles.rend(); ++it) {
        const Vehicle& v = *it;
        const types::Weights w = types::DrawnWeights(v.Car, site);
        const uint64_t cap = applied(v.Kept, v.Car.Params);
        auto [taken, fresh] = draws_.try_emplace(v.ID, cap);
        if (fresh && v.LastDraw) taken->second = perTerminal(*v.LastDraw, w);
        taken->second = std::min(taken->second, cap);
        held.emplace_back(&v, v.Kept);
    }
    auto waits = [&](const Vehicle& v) {
        const uint64_t taken = draws_[v.ID];
        return taken == 0 || taken < v.Car.Params.MinCurrentPerPhase;
    };
    for (auto& [v, s] : held) {
        if (!waits(*v)) cut(*v, s, false);
    }
    for (auto& [v, s] : held) {
        if (waits(*v)) cut(*v, s, true);
    }
    for (const auto& [v, s] : held) {
        const types::MeterReading r = types::Reserved(s, v->Car, site);
        for (int x = 1; x <= 3; ++x) Phase(out.Reserved, x) += Phase(r, x);
        out.Setpoints[v->ID] = s;
    }
    if (!round.Cuts.empty()) {
        round.Follow = std::chrono::duration_cast<Nanos>(std::chrono::seconds(1)) *
                       static_cast<int64_t>(largest) / static_cast<int64_t>(kVehicleRamp);
        rounds_.push_back(std::move(round));
    }
    return out;
}

void SilentVehicles::learn(const Round& round, const types::MeterReading& excess) {
    for (int x = 1; x <= 3; ++x) {
        const uint64_t aimed = Phase(round.Aimed, x);
        const uint64_t now = Phase(excess, x);
        // The load rose meanwhile: the reading cannot tell what the cuts freed.
        if (aimed == 0 || now > aimed) continue;
        const uint64_t expected = aimed > Phase(round.Freed, x) ? aimed - Phase(round.Freed, x) : 0;
        uint64_t shortfall = std::min(now > expected ? now - expected : 0, Phase(round.Freed, x));
        for (const OneCut& cut : round.Cuts) {
            const uint64_t should = Phase(cut.Freed, x);
            const uint64_t missed = std::min(shortfall, should);
            shortfall -= missed;
            auto taken = draws_.find(cut.ID);
            if (taken == draws_.end() || should == 0 || 2 * missed <= should) continue;
            // It freed less than half: it draws less than it was taken to,
            // or it still waits.
            const uint64_t less = cut.Waited ? cut.To : missed / Phase(cut.Weights, x);
            taken->second = std::min(taken->second, cut.To > less ? cut.To - less : 0);
        }
    }
}

}  // namespace kor::emobility::cycle
