#include "kor/emobility/cycle/silent.hpp"

#include <algorithm>
#include <utility>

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

// How far the house load rose from `from`, per terminal: the least over
// the phases the vehicle draws through.
// The least and the most the house load rose per terminal on the phases a
// vehicle draws through.
std::pair<uint64_t, uint64_t> risesPerTerminal(const types::MeterReading& house,
                                               const types::MeterReading& from,
                                               const types::Weights& w) {
    uint64_t least = UINT64_MAX, most = 0;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(w, x) == 0) continue;
        const uint64_t rise =
            (Phase(house, x) - std::min(Phase(house, x), Phase(from, x))) / Phase(w, x);
        least = std::min(least, rise);
        most = std::max(most, rise);
    }
    return {least == UINT64_MAX ? 0 : least, most};
}

uint64_t risePerTerminal(const types::MeterReading& house, const types::MeterReading& from,
                         const types::Weights& w) {
    return risesPerTerminal(house, from, w).first;
}

}  // namespace

std::map<std::string, types::MeterReading, std::less<>> SilentVehicles::Draws(
    const std::vector<Vehicle>& vehicles, const types::OverloadProtection& site,
    const types::MeterReading& house, types::Time meterAt, types::Time now,
    const std::optional<types::MeterReading>& houseSeen) {
    std::erase_if(states_, [&](const auto& s) {
        return std::none_of(vehicles.begin(), vehicles.end(),
                            [&](const Vehicle& v) { return v.ID == s.first; });
    });
    std::map<std::string, types::MeterReading, std::less<>> out;
    for (const Vehicle& v : vehicles) {
        const types::Weights w = types::DrawnWeights(v.Car, site);
        const uint64_t cap = types::PerTerminal(v.Kept, v.Car.Params).value_or(0);
        auto [it, fresh] = states_.try_emplace(v.ID);
        State& s = it->second;
        // The house load with what it drew as the last cycle took it: its
        // own changes show here, those of the house and the others alike.
        types::MeterReading signal = house;
        const types::MeterReading drew =
            fresh ? v.LastDraw.value_or(types::MeterReading{}) : types::CostOf(s.weights, s.draw);
        for (int x = 1; x <= 3; ++x) {
            Phase(signal, x) += Phase(drew, x);
            Phase(s.floored, x) = Phase(house, x) == 0;
        }
        s.signal = signal;
        s.weights = w;
        s.min = v.Car.Params.MinCurrentPerPhase;
        s.cap = cap;
        if (fresh) s.draw = v.LastDraw ? drawPerTerminal(*v.LastDraw, w) : cap;
        s.draw = std::min(s.draw, cap);
        // The cuts the readings show in full by now: what did each free?
        // (A cut since, where it freed its part, only lowers the load.)
        while (!s.rounds.empty()) {
            const Round& r = s.rounds.front();
            const Nanos follow = std::chrono::duration_cast<Nanos>(std::chrono::seconds(1)) *
                                 static_cast<int64_t>(r.freed) /
                                 static_cast<int64_t>(overloadprotection::kVehicleRamp);
            if (now - r.at <= overloadprotection::kMeterSkew + follow ||
                meterAt - r.at <= overloadprotection::kMeterLag + follow) {
                break;
            }
            learn(s);
        }
        types::MeterReading seen = houseSeen.value_or(house);
        for (int x = 1; x <= 3; ++x) Phase(seen, x) += Phase(drew, x);
        if (fresh && v.HouseHeard) {
            s.low = *v.HouseHeard;
            for (int x = 1; x <= 3; ++x) Phase(*s.low, x) += Phase(drew, x);
        }
        if (!v.Spans || !s.low) watchStart(s, site, now, seen);
        out[v.ID] = types::CostOf(w, s.draw);
    }
    return out;
}

void SilentVehicles::learn(State& s) {
    const Round r = s.rounds.front();
    s.rounds.pop_front();
    // It should have left the house load with its draw by what it freed.
    types::MeterReading expected = r.signalAt;
    for (int x = 1; x <= 3; ++x) {
        uint64_t& e = Phase(expected, x);
        e -= std::min(e, Phase(s.weights, x) * r.freed);
        // The house load rose by more than the cut could leave: the reading
        // cannot tell what the cut freed.
        if (Phase(s.signal, x) > Phase(r.signalAt, x) + Phase(s.weights, x) * r.freed / 2 +
                                     overloadprotection::kFollowed) {
            return;
        }
    }
    // Where the house load is taken to be none, what it is taken to draw
    // may be more than it draws: the reading there moves with the cut
    // whatever the vehicle freed, and the other phases judge.
    types::Weights judged = s.weights;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(s.floored, x)) Phase(judged, x) = 0;
    }
    if (judged == types::Weights{}) return;
    const uint64_t missed = std::min(risePerTerminal(s.signal, expected, judged), r.freed);
    if (r.freed == 0 || 2 * missed < r.freed) {
        s.unfreed = 0;
        return;
    }
    // It freed less than half: it draws less than it was taken to, or it
    // still waits. Each such cut in a row takes it to draw twice as much
    // less, from at least a step the sending rules would send.
    const uint64_t less = std::max<uint64_t>(missed, 2 * overloadprotection::kFollowed)
                          << std::min(s.unfreed, 4);
    s.draw = std::min(s.draw, r.to > less ? r.to - less : 0);
    ++s.unfreed;
}

void SilentVehicles::watchStart(State& s, const types::OverloadProtection& site, types::Time now,
                                const types::MeterReading& house) {
    if (s.startedAt && now - *s.startedAt <= overloadprotection::kFollowTime) {
        // It started: what is added to the rise is its own as it follows.
        s.draw =
            std::max(s.draw, std::min(risePerTerminal(house, s.startedFrom, s.weights), s.cap));
        return;
    }
    if (s.draw >= s.min || s.cap < s.min) {
        s.low.reset();
        return;
    }
    if (!s.low) s.low = house;
    for (int x = 1; x <= 3; ++x) Phase(*s.low, x) = std::min(Phase(*s.low, x), Phase(house, x));
    const auto [rise, most] = risesPerTerminal(house, *s.low, s.weights);
    if (rise < s.min) return;
    // It draws no more than it keeps: a rise beyond that on every phase it
    // draws through is the house load's (sun that went), whether or not it
    // started beside it. Taken to start, it would lower the house load by
    // what it may still start with.
    if (rise > s.cap + overloadprotection::kFollowed) return;
    // A vehicle draws alike through each of its terminals: rises far apart
    // are the house load's (sun that went, a load that came).
    if (most - rise > s.min / 2) return;
    // Not a house load on the phases it does not draw through.
    const types::UsedPhases counted = types::CountedPhases(site);
    for (int x = 1; x <= 3; ++x) {
        if (Phase(s.weights, x) != 0 || !Phase(counted, x)) continue;
        if (Phase(house, x) - std::min(Phase(house, x), Phase(*s.low, x)) > s.min / 2) return;
    }
    s.startedAt = now;
    s.startedFrom = *s.low;
    s.draw = std::min(rise, s.cap);
    s.low.reset();
}

void SilentVehicles::Sent(const std::string& id, uint64_t perTerminal, types::Time now) {
    auto it = states_.find(id);
    if (it == states_.end()) return;
    State& s = it->second;
    if (perTerminal >= s.draw) return;
    s.rounds.push_back({now, perTerminal, s.draw - perTerminal, s.signal});
    s.draw = perTerminal;
}

}  // namespace kor::emobility::cycle
