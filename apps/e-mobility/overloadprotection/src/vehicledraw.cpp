#include "kor/emobility/overloadprotection/vehicledraw.hpp"

#include <algorithm>

#include "kor/emobility/types/vehicle.hpp"

namespace kor::emobility::overloadprotection {

using types::Phase;

void VehicleDraw::Observe(types::Time now, const std::string& id,
                          const types::MeterReading& currents, types::Time currentsAt,
                          bool silent) {
    Track& t = tracks_[id];
    t.observed = true;
    // Its draw moves between the house load and the vehicles' current: the
    // house load is estimated afresh.
    if (t.silent != silent) house_ = {};
    t.silent = silent;
    if (silent) {
        t.samples.clear();
        return;
    }
    t.current = currents;
    t.currentsAt = currentsAt;
    // A setpoint that the currents, measured after it went out, show
    // reached says nothing more about the vehicle's draw. A phase the
    // vehicle does not draw on while it draws on others shows nothing (a
    // vehicle marked on L1-L3 by the limits it reports may use one phase).
    // Reached means within kFollowed: the vehicle may still be on its way
    // for the rest, and a meter reading up to kMeterSkew later may show it
    // there in full. For that long the setpoint counts as a current.
    const uint64_t threshold = types::PhaseUsageTiming::kDrawThreshold;
    const bool drawing =
        currents.L1 > threshold || currents.L2 > threshold || currents.L3 > threshold;
    std::optional<types::MeterReading> nearly;  // a setpoint reached within kFollowed
    std::erase_if(t.samples, [&](const Sample& s) {
        if (!s.setpoint || currentsAt <= s.at) return false;
        auto dist = [](uint64_t a, uint64_t b) { return a > b ? a - b : b - a; };
        types::MeterReading there = currents;
        for (int x = 1; x <= 3; ++x) {
            const uint64_t c = Phase(currents, x);
            if (drawing && c <= threshold) continue;
            const uint64_t off = dist(Phase(s.value, x), c);
            if (off != 0 &&
                (off > kFollowed || 2 * off > dist(Phase(s.value, x), Phase(s.from, x)))) {
                return false;
            }
            Phase(there, x) = Phase(s.value, x);
        }
        if (there != currents) nearly = there;
        return true;
    });
    if (nearly) t.samples.push_back({now, *nearly, false, {}});
    t.samples.push_back({now, currents, false, {}});
}

void VehicleDraw::Sent(types::Time now, const std::string& id, const types::MeterReading& allowance,
                       const std::optional<types::MeterReading>& replaced) {
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return;  // not in this cycle's list
    Track& t = it->second;
    const types::MeterReading before = replaced ? *replaced : t.allowance.value_or(t.current);
    if (t.allowance && before == allowance) {  // sent again, nothing changed
        t.allowance = allowance;
        return;
    }
    t.changed = {};
    for (int x = 1; x <= 3; ++x) {
        Phase(t.changed, x) = Phase(allowance, x) != Phase(before, x);
    }
    t.allowance = allowance;
    t.changedAt = now;
    t.samples.push_back({now, allowance, true, before});
}

types::MeterReading VehicleDraw::Paired(types::Time now, const types::MeterReading& r) {
    types::MeterReading lo, hi, e;
    for (auto it = tracks_.begin(); it != tracks_.end();) {
        Track& t = it->second;
        if (!t.observed) {
            it = tracks_.erase(it);
            continue;
        }
        t.observed = false;
        // A setpoint stays until currents measured after it arrive: without
        // them the last currents are of before it, and what the vehicle draws
        // lies anywhere between the two.
        std::erase_if(t.samples, [&](const Sample& s) {
            if (s.setpoint && t.currentsAt <= s.at) return false;
            return now - s.at > (s.setpoint ? kFollowTime : kMeterSkew);
        });
        if (t.silent) {
            ++it;
            continue;
        }
        for (int x = 1; x <= 3; ++x) {
            uint64_t l = Phase(t.current, x);
            uint64_t h = l;
            for (const Sample& s : t.samples) {
                uint64_t v = Phase(s.value, x);
                // A decrease never raises a vehicle: one that draws less than
                // its new setpoint (at its own maximum) goes on doing so.
                if (s.setpoint && v < Phase(s.from, x)) v = std::min(v, Phase(t.current, x));
                l = std::min(l, v);
                h = std::max(h, v);
            }
            Phase(lo, x) += l;
            Phase(hi, x) += h;
            Phase(e, x) += Phase(t.current, x);
        }
        ++it;
    }
    types::MeterReading out;
    for (int x = 1; x <= 3; ++x) Phase(uncertain_, x) = Phase(hi, x) - Phase(lo, x) > kFollowed;
    for (int x = 1; x <= 3; ++x) {
        const auto rx = static_cast<int64_t>(Phase(r, x));
        const int64_t houseLow = rx - static_cast<int64_t>(Phase(hi, x));
        const int64_t houseHigh = rx - static_cast<int64_t>(Phase(lo, x));
        std::optional<int64_t>& house = house_[static_cast<std::size_t>(x - 1)];
        if (!house) house = rx - static_cast<int64_t>(Phase(e, x));
        // No consumption read: the phase may feed the grid, by any amount.
        house = rx == 0 ? std::min(*house, houseHigh) : std::clamp(*house, houseLow, houseHigh);
        Phase(out, x) = static_cast<uint64_t>(rx - *house);
    }
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

std::optional<types::MeterReading> VehicleDraw::LastDraw(const std::string& id) const {
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return std::nullopt;
    return it->second.current;
}

types::UsedPhases VehicleDraw::RisesHeld(types::Time now, types::Time meterAt) const {
    types::UsedPhases held = uncertain_;
    for (const auto& [id, t] : tracks_) {
        if (now - t.changedAt > kFollowTime || !t.allowance) continue;
        // Readings from before the change cannot show what it did.
        if (meterAt - t.changedAt > kMeterLag && t.currentsAt > t.changedAt) continue;
        for (int x = 1; x <= 3; ++x) Phase(held, x) = Phase(held, x) || Phase(t.changed, x);
    }
    return held;
}

}  // namespace kor::emobility::overloadprotection
