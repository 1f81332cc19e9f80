#include "kor/emobility/cycle/sending.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kor/emobility/types/load.hpp"
#include "kor/log/log.hpp"

namespace kor::emobility::cycle {
namespace {

using types::Phase;

// a is lower than b on one of the phases.
bool lowerOn(const types::MeterReading& a, const types::MeterReading& b,
             const types::UsedPhases& phases) {
    for (int x = 1; x <= 3; ++x) {
        if (Phase(phases, x) && Phase(a, x) < Phase(b, x)) return true;
    }
    return false;
}

}  // namespace

bool CheckUsedPhases(const types::Setpoints& last, const types::Setpoints& next) {
    return last.UsedPhases.L1 != next.UsedPhases.L1 || last.UsedPhases.L2 != next.UsedPhases.L2 ||
           last.UsedPhases.L3 != next.UsedPhases.L3;
}

bool IsIMaxUsed(const types::Setpoints& last, const types::Setpoints& next, uint64_t evMax) {
    bool lastBelow = false;
    for (int x = 1; x <= 3; ++x) {
        if (!Phase(next.UsedPhases, x)) continue;
        if (Phase(next.Currents, x) < evMax) return false;
        lastBelow = lastBelow || Phase(last.Currents, x) < evMax;
    }
    return lastBelow;
}

bool CheckHysteresisThreshold(const types::Setpoints& last, const types::Setpoints& next) {
    for (int x = 1; x <= 3; ++x) {
        const uint64_t a = Phase(last.Currents, x);
        const uint64_t b = Phase(next.Currents, x);
        if (b > a ? b - a > kHysteresis : a - b > kHysteresis) return true;
    }
    return false;
}

bool EnablesAPhase(const types::Setpoints& s) {
    return s.UsedPhases.L1 || s.UsedPhases.L2 || s.UsedPhases.L3;
}

bool IsSendingRequired(const types::Setpoints& last, const types::Setpoints& next, uint64_t evMax) {
    return CheckUsedPhases(last, next) || IsIMaxUsed(last, next, evMax) ||
           CheckHysteresisThreshold(last, next);
}

std::vector<SendOutcome> SendEvseSetpoints(const types::EVSEList& all, const SetpointMap& computed,
                                           SetpointMap& remembered, SetpointMap& held,
                                           const PhaseLimits& limits) {
    static const types::Setpoints kZero{};
    static const types::Setpoints kZeroCurrent{{}, {false, true, true, true}};
    struct Decision {
        const types::Setpoints* next = &kZeroCurrent;
        const types::Setpoints* last = &kZero;
        const types::Setpoints* holds = &kZero;  // what the wallbox holds
        bool computed = false;                   // else the zero-current setpoint
        bool send = true;
        types::Vehicle car;
        types::UsedPhases lowers, raises;
        std::optional<types::MeterReading> allowance;  // under next
        std::optional<types::MeterReading> before;     // under last
        types::MeterReading had;  // under what the wallbox applied before (last, else holds)
        types::Setpoints capped;  // next, where it rises no further
    };
    std::vector<Decision> decisions(all.size());
    types::MeterReading kept;  // per phase, what the vehicles keep after this cycle
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string& id = all[i]->GetID();
        Decision& d = decisions[i];
        if (auto r = remembered.find(id); r != remembered.end()) d.last = &r->second;
        if (auto h = held.find(id); h != held.end()) d.holds = &h->second;
        auto it = computed.find(id);
        if (it == computed.end()) continue;
        d.next = &it->second;
        d.computed = true;
        d.car = types::VehicleOf(*all[i]);
        d.send = IsSendingRequired(*d.last, *d.next, d.car.Params.MaxCurrentPerPhase);
        // A setpoint that enables no phase leaves the wallbox at its current.
        const types::Setpoints& k = d.send && EnablesAPhase(*d.next) ? *d.next : *d.holds;
        const types::MeterReading r = types::Reserved(k, d.car, limits.Site);
        kept.L1 += r.L1;
        kept.L2 += r.L2;
        kept.L3 += r.L3;
    }
    const types::UsedPhases counted = types::CountedPhases(limits.Site);
    types::UsedPhases over;
    bool anyOver = false;
    auto reserved = [&](const types::Setpoints& s, const Decision& d) {
        return types::Reserved(s, d.car, limits.Site);
    };
    // A setpoint sent for one phase carries its moves on the others: a
    // rise there may take what a decrease too small to send would free, so
    // that decrease goes out too, until what the vehicles keep fits.
    for (bool added = true; added;) {
        added = false;
        for (int x = 1; x <= 3; ++x) {
            Phase(over, x) = Phase(over, x) ||
                             (Phase(counted, x) && (Phase(kept, x) > Phase(limits.Allowed, x) ||
                                                    Phase(limits.OverLimit, x)));
            anyOver = anyOver || Phase(over, x);
        }
        if (!anyOver) break;
        for (Decision& d : decisions) {
            if (!d.computed || d.send ||
                !lowerOn(reserved(*d.next, d), reserved(*d.last, d), over)) {
                continue;
            }
            d.send = true;
            added = true;
            if (!EnablesAPhase(*d.next)) continue;
            const types::MeterReading was = reserved(*d.holds, d);
            const types::MeterReading now = reserved(*d.next, d);
            for (int x = 1; x <= 3; ++x)
                Phase(kept, x) = Phase(kept, x) - Phase(was, x) + Phase(now, x);
        }
    }
    // What each vehicle may draw on each phase before and after the send.
    for (std::size_t i = 0; i < all.size(); ++i) {
        Decision& d = decisions[i];
        // Probing asks for no phase while it waits: the vehicle would go on
        // with its step current through an overload. It stops instead.
        if (d.computed && !EnablesAPhase(*d.next) &&
            lowerOn(reserved(kZeroCurrent, d), reserved(*d.holds, d), over)) {
            d.next = &kZeroCurrent;
            d.send = true;
        }
        if (!d.send) continue;
        if (!d.computed) d.car = types::VehicleOf(*all[i]);
        d.before = types::Allowance(*d.last, d.car, limits.Site);
        // Where the last setpoint enabled no phase, the vehicle may still
        // draw under the one the wallbox holds: leaving that is a decrease.
        const types::MeterReading before =
            EnablesAPhase(*d.last)
                ? d.before.value_or(types::MeterReading{})
                : types::Allowance(*d.holds, d.car, limits.Site).value_or(types::MeterReading{});
        d.allowance = types::Allowance(*d.next, d.car, limits.Site);
        d.had = before;
        const types::MeterReading after = d.allowance.value_or(before);
        for (int x = 1; x <= 3; ++x) {
            Phase(d.lowers, x) = Phase(after, x) < Phase(before, x);
            Phase(d.raises, x) = Phase(after, x) > Phase(before, x);
        }
    }

    std::vector<SendOutcome> outcomes;
    std::vector<std::string> hung;  // drivers that timed out in this cycle
    types::UsedPhases lowered;      // by a decrease sent in this cycle
    types::UsedPhases failedDecrease;
    auto call = [&](std::size_t i) {
        types::EVSE& evse = *all[i];
        const Decision& d = decisions[i];
        const std::string destination = evse.GetDbusDestination();
        Error err;
        if (std::find(hung.begin(), hung.end(), destination) != hung.end()) {
            err = Error("driver " + destination + " timed out in this cycle");
        } else {
            err = evse.SendMaxCurrent(*d.next);
            if (err.timedOut()) hung.push_back(destination);
            outcomes.push_back({i, *d.next, err, d.allowance, d.before});
        }
        for (int x = 1; x <= 3; ++x) {
            if (Phase(d.lowers, x)) Phase(lowered, x) = true;
            if (err && Phase(d.lowers, x)) Phase(failedDecrease, x) = true;
        }
        if (!err) {
            remembered[evse.GetID()] = *d.next;
            if (EnablesAPhase(*d.next)) held[evse.GetID()] = *d.next;
        } else if (d.computed) {
            log::Error("Could not send max current to EVSE: ", evse.GetID());
        }
        // A zero-current setpoint that did not arrive is simply sent again
        // in the next cycle: EVSEs without a setpoint get it in every one.
    };
    auto raises = [](const Decision& d) { return d.raises.L1 || d.raises.L2 || d.raises.L3; };
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (decisions[i].send && !raises(decisions[i])) call(i);
    }
    auto on = [](const types::UsedPhases& a, const types::UsedPhases& b) {
        return (a.L1 && b.L1) || (a.L2 && b.L2) || (a.L3 && b.L3);
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        Decision& d = decisions[i];
        if (!d.send || !raises(d)) continue;
        // The current that a failed decrease should have freed may still be
        // drawn: no rise on that phase before it is.
        if (on(d.raises, failedDecrease)) {
            log::Error("Could not send max current to EVSE: ", all[i]->GetID());
            continue;
        }
        // A vehicle takes a second or two to follow a decrease: a rise into
        // the current it frees waits until the readings show it freed (the
        // hold on rises after a change, VehicleDraw::RisesHeld).
        // A setpoint that takes less of a budget on some phase goes out now,
        // carrying small moves; a rise beyond the threshold waits (it goes
        // out at no more per terminal than the vehicle had).
        if (on(d.raises, lowered)) {
            if (!lowerOn(reserved(*d.next, d), reserved(*d.last, d), {false, true, true, true})) {
                continue;
            }
            const types::MeterReading after = d.allowance.value_or(d.had);
            bool small = true;
            for (int x = 1; x <= 3; ++x) {
                if (Phase(lowered, x) && Phase(after, x) > Phase(d.had, x) + kHysteresis) {
                    small = false;
                }
            }
            if (small) {
                call(i);
                continue;
            }
            const types::Setpoints& applied = EnablesAPhase(*d.last) ? *d.last : *d.holds;
            const uint64_t most = types::PerTerminal(applied, d.car.Params).value_or(0);
            d.capped = *d.next;
            for (int k = 1; k <= 3; ++k) {
                uint64_t& c = Phase(d.capped.Currents, k);
                c = std::min(c, most);
            }
            d.next = &d.capped;
            d.allowance = types::Allowance(d.capped, d.car, limits.Site);
            d.raises = {};
        }
        call(i);
    }
    return outcomes;
}

}  // namespace kor::emobility::cycle
