#include "kor/emobility/types/vehicle.hpp"

#include <algorithm>

namespace kor::emobility::types {
namespace {

// A current from the bus: absent when not positive, cut to the largest fuse.
std::optional<uint64_t> current(std::optional<int64_t> v) {
    if (!v || *v <= 0) return std::nullopt;
    return std::min(static_cast<uint64_t>(*v), kMaxBusCurrent);
}

}  // namespace

VehicleLimits VehicleLimitsFromBus(std::optional<int64_t> imaxDefault, std::optional<int64_t> imax,
                                   std::optional<int64_t> imin) {
    VehicleLimits out;
    out.Max = imaxDefault ? current(imaxDefault) : current(imax);
    out.Min = current(imin);
    if (out.Min && out.Max && *out.Min > *out.Max) out.Min.reset();
    return out;
}

std::optional<uint64_t> HwImaxFromBus(std::optional<int64_t> hwImax) { return current(hwImax); }

PhaseUsageTiming::Outcome PhaseUsageTiming::Update(EvParameters& params,
                                                   const MeterReading& measured,
                                                   const Setpoints& lastSetpoints, Time now) {
    UsedPhases dropped;
    bool anyDropped = false;
    for (int x = 1; x <= 3; ++x) {
        const uint64_t c = Phase(measured, x);
        bool& used = Phase(params.PhasesUsed, x);
        if (c > kDrawThreshold) {
            used = true;
            Phase(terminals_.Drawn, x) = true;
        }
        if (used && c < kDrawThreshold &&
            Phase(lastSetpoints.Currents, x) >= params.MinCurrentPerPhase) {
            Phase(dropped, x) = true;
            anyDropped = true;
        }
    }
    Outcome out;
    if (!anyDropped) {
        active_ = false;
        return out;
    }
    out.Detected = true;
    if (!active_) {
        // Start from the phases in use, so that only the dropped ones change.
        phaseChanged_ = params.PhasesUsed;
        measuredTimestamp_ = now;
        active_ = true;
    }
    for (int x = 1; x <= 3; ++x) {
        if (Phase(dropped, x)) Phase(phaseChanged_, x) = false;
    }
    if (now - measuredTimestamp_ <= kChangeAfter) return out;
    active_ = false;
    // A vehicle that draws on none of its phases stopped charging; it did not
    // change phases, and without any phase it could never be given current.
    if (!phaseChanged_.L1 && !phaseChanged_.L2 && !phaseChanged_.L3) return out;
    auto apply = [&](bool& used, bool changed, bool& mask) {
        if (used != changed) {
            used = changed;
            mask = true;
        }
    };
    apply(params.PhasesUsed.Total, phaseChanged_.Total, out.Mask.Total);
    for (int x = 1; x <= 3; ++x) {
        apply(Phase(params.PhasesUsed, x), Phase(phaseChanged_, x), Phase(out.Mask, x));
        if (!Phase(params.PhasesUsed, x)) Phase(terminals_.Drawn, x) = false;
    }
    out.Changed = true;
    // A wallbox applies the smallest current over the phases a setpoint
    // enables: 0 mA on the dropped ones would stop the vehicle on all. It
    // keeps its current on the phases it still draws on.
    out.Send = lastSetpoints;
    bool kept = false;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(params.PhasesUsed, x) && Phase(out.Send.UsedPhases, x)) {
            kept = true;
            continue;
        }
        Phase(out.Send.Currents, x) = 0;
        Phase(out.Send.UsedPhases, x) = false;
    }
    if (!kept) out.Send = Setpoints{{}, out.Mask};
    return out;
}

}  // namespace kor::emobility::types
