/*
 * Computes, per phase, how much current the vehicles may draw while keeping each phase within 90%
 * of its main fuse. PhaseLimit gives that limit. AvailableCurrentPerPhase turns the limit, the
 * grid reading and the vehicles' draw into a setpoint. Handler::determineImax applies this to all
 * three phases unless charge-mode setpoints override it. DetermineOverloadProtection runs it
 * twice, on controlled and then on raw readings.
 */
#include "kor/emobility/overloadprotection/overloadprotection.hpp"

#include "kor/log/log.hpp"

namespace kor::emobility::overloadprotection {

using types::Phase;

// The phase is 1-based. A phase with no fuse entry gets limit 0, and so does phase 0, because its
// index wraps to a huge value.
uint64_t PhaseLimit(const types::OverloadProtection& op, int phase) {
    const std::size_t i = static_cast<std::size_t>(phase - 1);
    return i < op.MainFuse.size() ? types::MulDiv(op.MainFuse[i], 90, 100) : 0;
}

types::UsedPhases PhasesOverLimit(const types::OverloadProtection& op,
                                  const types::MeterReading& rawGrid) {
    types::UsedPhases over;
    for (int x = 1; x <= 3; ++x) Phase(over, x) = Phase(rawGrid, x) > PhaseLimit(op, x);
    return over;
}

// f is the phase limit, r the raw grid current, v the grid value being checked, and e the
// vehicles' draw. For example, f=90, r=100, e=30 gives an excess of 10 and a result of 20; f=90,
// r=v=80, e=20 gives 90-60=30.
uint64_t AvailableCurrentPerPhase(uint64_t f, uint64_t r, uint64_t v, uint64_t e) {
    const uint64_t belowLimit = f == 0 ? 0 : f - 1;
    // The vehicles draw more than the grid delivers (own production).
    if (e > r) return belowLimit;
    if (r <= f) {
        // F - V + E, in an order that cannot wrap: above F it is capped below
        // the limit, below 0 (a filter lagging behind a fall) it is 0.
        if (e > v) return belowLimit;
        const uint64_t excess = v - e;
        return excess >= f ? 0 : f - excess;
    }
    // Over the limit: the vehicles give up the excess.
    const uint64_t excess = r - f;
    return e > excess ? e - excess : 0;
}

types::Setpoints Handler::determineImax(const types::Configuration& cfg,
                                        const types::MeasurementValues& values,
                                        const types::MeterReading& evRaw, bool raw,
                                        const types::Setpoints* chargeModeSetpoints) {
    types::Setpoints out;
    if (chargeModeSetpoints) {
        const types::Setpoints& cm = *chargeModeSetpoints;
        if (cm.UsedPhases.Total) out.Currents.Total = cm.Currents.Total;
        for (int x = 1; x <= 3; ++x) {
            if (!Phase(cm.UsedPhases, x)) continue;
            Phase(out.Currents, x) = Phase(cm.Currents, x);
            Phase(out.UsedPhases, x) = true;
        }
        log::Debugf("Overwriting Overload Protection with values: %+v", cm);
        return out;
    }
    const types::OverloadProtection& op = cfg.OverloadProtection;
    for (int x = 1; x <= 3; ++x) {
        const uint64_t f = PhaseLimit(op, x);
        const uint64_t r = Phase(values.RawValues, x);
        const uint64_t v = raw ? r : Phase(values.ControledValues, x);
        Phase(out.Currents, x) = AvailableCurrentPerPhase(f, r, v, Phase(evRaw, x));
        // A phase without a fuse entry has limit 0 and is marked unused.
        Phase(out.UsedPhases, x) = f != 0;
    }
    out.Currents.Total = values.ControledValues.Total;
    // Only the computed path stores opValue_. DetermineOverloadProtection runs the raw pass last,
    // so the raw pass's currents are what remains.
    opValue_ = out.Currents;
    log::Debugf("Determined overload protection setpoint currents: %+v", out);
    return out;
}

Limits Handler::DetermineOverloadProtection(const types::Configuration& cfg,
                                            const types::MeasurementValues& values,
                                            const types::MeterReading& evRaw,
                                            const types::Setpoints* chargeModeSetpoints) {
    Limits out;
    out.Controlled = determineImax(cfg, values, evRaw, false, chargeModeSetpoints);
    out.Raw = determineImax(cfg, values, evRaw, true, chargeModeSetpoints);
    return out;
}

}  // namespace kor::emobility::overloadprotection
