#include "kor/emobility/cycle/sending.hpp"

#include <vector>

#include "kor/log/log.hpp"

namespace kor::emobility::cycle {

using types::Phase;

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

bool LowersPhase(const types::Setpoints& last, const types::Setpoints& next,
                 const types::UsedPhases& phases) {
    for (int x = 1; x <= 3; ++x) {
        if (Phase(phases, x) && Phase(next.Currents, x) < Phase(last.Currents, x)) return true;
    }
    return false;
}

bool IsSendingRequired(const types::Setpoints& last, const types::Setpoints& next, uint64_t evMax) {
    return CheckUsedPhases(last, next) || IsIMaxUsed(last, next, evMax) ||
           CheckHysteresisThreshold(last, next);
}

void SendEvseSetpoints(const types::EVSEList& all, const SetpointMap& computed,
                       SetpointMap& remembered, const PhaseLimits& limits) {
    static const types::Setpoints kZero{};
    static const types::Setpoints kZeroCurrent{{}, {false, true, true, true}};
    struct Decision {
        const types::Setpoints* next = nullptr;  // null: the zero-current setpoint
        const types::Setpoints* last = &kZero;
        bool send = true;
    };
    std::vector<Decision> decisions(all.size());
    types::MeterReading kept;  // per phase, what the vehicles keep after this cycle
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string& id = all[i]->GetID();
        Decision& d = decisions[i];
        auto it = computed.find(id);
        if (it == computed.end()) continue;
        d.next = &it->second;
        if (auto r = remembered.find(id); r != remembered.end()) d.last = &r->second;
        d.send = IsSendingRequired(*d.last, *d.next, all[i]->GetEvParameters().MaxCurrentPerPhase);
        const types::Setpoints& k = d.send ? *d.next : *d.last;
        kept.L1 += k.Currents.L1;
        kept.L2 += k.Currents.L2;
        kept.L3 += k.Currents.L3;
    }
    types::UsedPhases over;
    bool anyOver = false;
    for (int x = 1; x <= 3; ++x) {
        Phase(over, x) = Phase(limits.Counted, x) &&
                         (Phase(kept, x) > Phase(limits.Allowed, x) || Phase(limits.OverLimit, x));
        anyOver = anyOver || Phase(over, x);
    }

    for (std::size_t i = 0; i < all.size(); ++i) {
        types::EVSE& evse = *all[i];
        const std::string& id = evse.GetID();
        Decision& d = decisions[i];
        if (!d.next) {
            // Told 0 A in every cycle; remembered only once it arrived.
            if (!evse.SendMaxCurrent(kZeroCurrent)) remembered[id] = kZeroCurrent;
            continue;
        }
        if (!d.send && anyOver) d.send = LowersPhase(*d.last, *d.next, over);
        if (!d.send) continue;
        if (evse.SendMaxCurrent(*d.next)) {
            log::Error("Could not send max current to EVSE: ", id);
        } else {
            remembered[id] = *d.next;
        }
    }
}

}  // namespace kor::emobility::cycle
