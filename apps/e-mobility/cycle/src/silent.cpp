#include "kor/emobility/cycle/silent.hpp"

#include <algorithm>

#include "kor/emobility/overloadprotection/overloadprotection.hpp"
#include "kor/emobility/overloadprotection/vehicledraw.hpp"

namespace kor::emobility::cycle {
namespace {

using types::Phase;

// Per terminal, what a draw per grid phase means: the most over the phases.
uint64_t drawPerTerminal(const types::MeterReading& draw, const types::Weights& w) {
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
    struct Held {
        const Vehicle* v;
        types::Setpoints s;  // what it keeps
        types::Weights w;    // of the terminals it relieves
    };
    auto cut = [&](Held& h, bool waited) {
        const types::EvParameters& p = h.v->Car.Params;
        types::Setpoints& s = h.s;
        const types::Weights& w = h.w;
        const uint64_t cap = types::PerTerminal(s, p).value_or(0);
        uint64_t& taken = draws_[h.v->ID];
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
        OneCut c{h.v->ID, waited, to, w, types::CostOf(w, from - to)};
        for (int x = 1; x <= 3; ++x) {
            Phase(left, x) -= std::min(Phase(left, x), Phase(c.Freed, x));
            Phase(round.Freed, x) += Phase(c.Freed, x);
        }
        largest = std::max(largest, from - to);
        taken = to;
        round.Cuts.push_back(std::move(c));
    };
    // What each is taken to draw; the lowest priority first.
    std::vector<Held> held;
    held.reserve(vehicles.size());
    for (auto it = vehicles.rbegin(); it != vehicles.rend(); ++it) {
        Held h{&*it, it->Kept, types::DrawnWeights(it->Car, site)};
        const uint64_t cap = types::PerTerminal(h.s, it->Car.Params).value_or(0);
        auto [taken, fresh] = draws_.try_emplace(it->ID, cap);
        if (fresh && it->LastDraw) taken->second = drawPerTerminal(*it->LastDraw, h.w);
        taken->second = std::min(taken->second, cap);
        held.push_back(std::move(h));
    }
    auto waits = [&](const Held& h) {
        const uint64_t taken = draws_[h.v->ID];
        return taken == 0 || taken < h.v->Car.Params.MinCurrentPerPhase;
    };
    for (Held& h : held) {
        if (!waits(h)) cut(h, false);
    }
    for (Held& h : held) {
        if (waits(h)) cut(h, true);
    }
    for (const Held& h : held) {
        const types::MeterReading r = types::Reserved(h.s, h.v->Car, site);
        for (int x = 1; x <= 3; ++x) Phase(out.Reserved, x) += Phase(r, x);
        out.Setpoints[h.v->ID] = h.s;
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
