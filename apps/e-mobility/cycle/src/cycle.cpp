#include "kor/emobility/cycle/cycle.hpp"

#include <algorithm>
#include <string_view>

#include "kor/log/log.hpp"

namespace kor::emobility::cycle {

using types::Phase;

types::MeterReading CalculateMaxChargingCurrent(const types::EVSEList& evses) {
    types::MeterReading out;
    for (const types::EVSEPtr& evse : evses) {
        const types::EvParameters p = evse->GetEvParameters();
        for (int x = 1; x <= 3; ++x) {
            if (Phase(p.PhasesUsed, x)) Phase(out, x) += p.MaxCurrentPerPhase;
        }
    }
    out.Total = out.L1 + out.L2 + out.L3;
    return out;
}

ControlCycle::ControlCycle(types::EVSERegistry& registry, types::GridConnection& grid,
                           const types::Clock& clock, const types::Configuration& initial,
                           probinginterface::LineSink sink)
    : registry_(registry),
      grid_(grid),
      clock_(clock),
      chargeModeHandler_(grid, clock),
      probingHandler_(registry, clock, std::move(sink)),
      lastChargeMode_(initial.ChargeMode.Mode),
      lastMinPVPowerQuota_(initial.ChargeMode.MinPVPowerQuota),
      lastMinChargingPowerQuota_(initial.ChargeMode.MinChargingPowerQuota) {}

void ControlCycle::NewChargingProcess(const std::string& id) {
    log::Debugf("Appending new EV: %s", id);
    auto it = std::find_if(newEVs_.begin(), newEVs_.end(),
                           [&](const probing::NewEV& ev) { return ev.ID == id; });
    if (it != newEVs_.end()) {
        log::Debugf("Resetting last probed timer of: %s", id);
        it->NextProbingTry = {};
    } else {
        newEVs_.push_back({id, {}});
    }
    if (types::EVSEPtr evse = registry_.GetEVSE(id)) {
        if (evse->GetProbingState() != types::ProbingStateRequested) {
            evse->SetProbingState(types::ProbingStateRequested);
        }
    }
}

types::MeterReading ControlCycle::CurtailmentSetpoint() const {
    types::MeterReading sum;
    for (const auto& [id, s] : lastCurtailmentSetpoints_) {
        sum.L1 += s.Currents.L1;
        sum.L2 += s.Currents.L2;
        sum.L3 += s.Currents.L3;
    }
    return sum;
}

void ControlCycle::updateProtectiveTimeout(const types::Configuration& cfg) {
    const types::ChargeMode& cm = cfg.ChargeMode;
    if (cm.Mode != lastChargeMode_ || cm.MinPVPowerQuota != lastMinPVPowerQuota_ ||
        cm.MinChargingPowerQuota != lastMinChargingPowerQuota_) {
        // The user changed the settings: vehicles that stopped may charge again.
        registry_.DisableEVSEProtectiveTimeout(true);
        log::Debug("Protective timeout disabled");
    }
    lastChargeMode_ = cm.Mode;
    lastMinPVPowerQuota_ = cm.MinPVPowerQuota;
    lastMinChargingPowerQuota_ = cm.MinChargingPowerQuota;
}

void ControlCycle::removeObsoleteSetpoints(const types::EVSEList& all) {
    if (lastCurtailmentSetpoints_.empty() && heldSetpoints_.empty()) return;
    std::vector<std::string_view> ids;
    ids.reserve(all.size());
    for (const types::EVSEPtr& evse : all) ids.emplace_back(evse->GetID());
    std::sort(ids.begin(), ids.end());
    auto gone = [&](const auto& entry) {
        return !std::binary_search(ids.begin(), ids.end(), std::string_view(entry.first));
    };
    std::erase_if(lastCurtailmentSetpoints_, gone);
    std::erase_if(heldSetpoints_, gone);
}

bool ControlCycle::isMonitoringRequired(const types::EVSEList& all) const {
    if (all.empty()) return !newEVs_.empty();
    bool required = false;
    // Every EVSE is asked: asking runs its protective-timeout check.
    for (const types::EVSEPtr& evse : all) {
        if (evse->GetState() != evse::evsehandler::StateNoVehicle) required = true;
    }
    return required;
}

types::MeterReading ControlCycle::calculateEVChargingCurrent(const types::EVSEList& all,
                                                             const types::Configuration& cfg) {
    const types::Time now = clock_.now();
    const bool singlePhase = cfg.OverloadProtection.GridType == 1;
    types::MeterReading raw;
    for (const types::EVSEPtr& evse : all) {
        types::MeterReading c = evse->GetCurrentMeasurement();
        const types::Time at = evse->GetCurrentMeasurementTime();
        const std::string& id = evse->GetID();
        if (now - at >= kValuesStale) {
            if (staleValues_.insert(id).second) {
                log::Warning("EVSE " + id +
                             " sent no values for 10 s: its current counts as house load until "
                             "values arrive again");
            }
            c = {};
        } else if (auto it = staleValues_.find(id); it != staleValues_.end()) {
            staleValues_.erase(it);
            log::Info("EVSE " + id + " sends values again");
        }
        // On a single-phase connection every phase of a wallbox is wired to
        // L1, whatever phase its driver reports.
        if (singlePhase) c = {0, c.L1 + c.L2 + c.L3, 0, 0};
        vehicleDraw_.Observe(now, id, c, at);
        raw.L1 += c.L1;
        raw.L2 += c.L2;
        raw.L3 += c.L3;
    }
    raw.Total = raw.L1 + raw.L2 + raw.L3;
    types::MeterReading& ctl = evChargingCurrentControl_;
    for (int x = 1; x <= 3; ++x)
        Phase(ctl, x) = types::GeneratePT1(Phase(ctl, x), Phase(raw, x), 166);
    ctl.Total = ctl.L1 + ctl.L2 + ctl.L3;
    return raw;
}

void ControlCycle::holdSetpoints(SetpointMap& setpoints, const types::UsedPhases& phases,
                                 const std::string& exempt) const {
    for (auto& [id, next] : setpoints) {
        if (id == exempt) continue;
        auto last = lastCurtailmentSetpoints_.find(id);
        for (int x = 1; x <= 3; ++x) {
            if (!Phase(phases, x)) continue;
            const uint64_t cap =
                last != lastCurtailmentSetpoints_.end() && Phase(last->second.UsedPhases, x)
                    ? Phase(last->second.Currents, x)
                    : 0;
            uint64_t& v = Phase(next.Currents, x);
            v = std::min(v, cap);
        }
    }
}

void ControlCycle::DetermineAndSendSetpoints(const types::Configuration& cfg, bool hold) {
    const types::EVSEList all = registry_.GetEVSEPrioList();
    updateProtectiveTimeout(cfg);
    types::EVSEList prio;
    prio.reserve(all.size());
    for (const types::EVSEPtr& evse : all) {
        if (evse->GetProbingState() == types::ProbingStateDone &&
            !evse->ProtectiveTimeoutActive()) {
            prio.push_back(evse);
        }
    }
    removeObsoleteSetpoints(all);
    if (!isMonitoringRequired(all)) {
        grid_.ResetControlAlgorithm();
        chargeModeHandler_.ResetChargeMode();
        evChargingCurrentControl_ = {};
        vehicleDraw_.ResetEstimate();
        report_.Controlled = false;
        return;
    }
    log::Debugf("evsePrioList: %+v vs. allEvseList: %+v", prio, all);

    const types::MeterReading evMax = CalculateMaxChargingCurrent(prio);
    const types::MeterReading evRaw = calculateEVChargingCurrent(all, cfg);
    const types::MeterReading& evControl = evChargingCurrentControl_;
    log::Debugf("evMaxCurrent: %+v <--> evChargingCurrentRaw: %+v, evChargingCurrentControl: %+v",
                evMax, evRaw, evControl);
    const auto [sumIMin, sumIMinPhases] = types::SumIMin(all);

    const algorithms::ChargeModeResult cm =
        chargeModeHandler_.DetermineChargeModeCurrents(cfg, evControl.Total, sumIMin, evMax.Total);
    // The vehicles' current as the meter's reading contains it (see
    // VehicleDraw: readings of different moments must not move the limits).
    const types::Time now = clock_.now();
    const types::MeterReading evPaired = vehicleDraw_.Paired(now, cm.Values.RawValues);
    if (cm.Setpoints) vehicleDraw_.ResetEstimate();  // no grid currents read
    const overloadprotection::Limits op = opHandler_.DetermineOverloadProtection(
        cfg, cm.Values, evPaired, cm.Setpoints ? &*cm.Setpoints : nullptr);
    types::Setpoints p1 = op.Controlled;
    types::Setpoints p2 = op.Raw;
    // The filtered limit runs ahead of the grid while it rises; it must not
    // offer more than the raw currents leave below the fuse's limit.
    for (int x = 1; x <= 3; ++x) {
        Phase(p1.Currents, x) = std::min(Phase(p1.Currents, x), Phase(p2.Currents, x));
    }
    const types::MeterReading controlled = p1.Currents;
    probing::ProbingResult probe =
        probingHandler_.PerformProbing(cfg, prio, all, p1, p2, newEVs_, cfg.ProbingParameters);

    // On a single-phase connection only L1 carries vehicle current.
    const types::UsedPhases counted = types::CountedPhases(cfg.OverloadProtection);
    opActive_ = false;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(counted, x) && Phase(evMax, x) > Phase(p1.Currents, x)) opActive_ = true;
    }

    // The vehicles' minimum currents where the raw limit allows them, so that
    // the filtered limit does not stop them while it catches up.
    const types::MeterReading afterProbing = p1.Currents;
    for (int x = 1; x <= 3; ++x) {
        uint64_t& l = Phase(p1.Currents, x);
        const uint64_t need = Phase(sumIMinPhases, x);
        if (l < need && need <= Phase(p2.Currents, x)) l = need;
    }
    const types::MeterReading limit = p1.Currents;

    bool minimumOnly =
        probe.State == types::ProbingStateIMax || probe.State == types::ProbingStateDone;
    for (int x = 1; x <= 3 && minimumOnly; ++x) {
        if (Phase(counted, x) && Phase(limit, x) < Phase(sumIMinPhases, x)) minimumOnly = false;
    }

    SetpointMap setpoints = distCtlAlgoHandler_.CalculateEVSetpoints(cfg, limit, prio, minimumOnly);
    if (!probe.ID.empty()) setpoints[probe.ID] = probe.Setpoints;
    // No rise on old readings: not while the meter is silent, and not on a
    // phase before the readings show the last change on it. Probing steps
    // are checked against both limits by probing itself.
    if (hold) holdSetpoints(setpoints, {false, true, true, true}, "");
    holdSetpoints(setpoints, vehicleDraw_.RisesHeld(now, grid_.LastRecordTime()), probe.ID);

    PhaseLimits phaseLimits;
    for (int x = 1; x <= 3; ++x) {
        Phase(phaseLimits.Allowed, x) =
            Phase(controlled, x) + (Phase(limit, x) - Phase(afterProbing, x));
    }
    phaseLimits.OverLimit =
        overloadprotection::PhasesOverLimit(cfg.OverloadProtection, cm.Values.RawValues);
    phaseLimits.Counted = counted;
    const std::vector<SendOutcome> sent =
        SendEvseSetpoints(all, setpoints, lastCurtailmentSetpoints_, heldSetpoints_, phaseLimits);
    for (const SendOutcome& o : sent) {
        if (o.Allowance) vehicleDraw_.Sent(clock_.now(), all[o.Index]->GetID(), *o.Allowance);
    }

    report_.Controlled = true;
    report_.OverloadProtection = op;
    report_.EvRaw = evRaw;
    report_.EvPaired = evPaired;
    report_.Limit = limit;
    report_.Allowed = phaseLimits.Allowed;
    report_.Probing = std::move(probe);
    report_.MinimumOnly = minimumOnly;
}

}  // namespace kor::emobility::cycle
