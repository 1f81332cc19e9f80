#include "kor/emobility/cycle/cycle.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "kor/emobility/types/load.hpp"
#include "kor/emobility/types/vehicle.hpp"
#include "kor/log/log.hpp"

namespace kor::emobility::cycle {

using types::Phase;

namespace {

constexpr types::UsedPhases kAllPhases{false, true, true, true};

}  // namespace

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
    if (lastCurtailmentSetpoints_.empty() && heldSetpoints_.empty() && oneTerminalOffers_.empty() &&
        oneTerminalSuspects_.empty() && oneTerminalTurns_.empty() && heard_.empty()) {
        return;
    }
    std::vector<std::string_view> ids;
    ids.reserve(all.size());
    for (const types::EVSEPtr& evse : all) ids.emplace_back(evse->GetID());
    std::sort(ids.begin(), ids.end());
    auto gone = [&](const auto& entry) {
        return !std::binary_search(ids.begin(), ids.end(), std::string_view(entry.first));
    };
    std::erase_if(lastCurtailmentSetpoints_, gone);
    std::erase_if(heldSetpoints_, gone);
    std::erase_if(oneTerminalOffers_, gone);
    std::erase_if(oneTerminalBases_, gone);
    std::erase_if(oneTerminalTurns_, gone);
    std::erase_if(oneTerminalSuspects_, gone);
    std::erase_if(heard_, gone);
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

void ControlCycle::updateStaleness(const types::EVSEList& all) {
    const types::Time now = clock_.now();
    for (const types::EVSEPtr& evse : all) {
        const std::string& id = evse->GetID();
        if (now - evse->GetCurrentSample().At >= kValuesStale) {
            if (staleValues_.insert(id).second) {
                log::Warning("EVSE " + id +
                             " sent no values for 10 s: it is offered no more than it has until "
                             "values arrive again");
            }
        } else if (auto it = staleValues_.find(id); it != staleValues_.end()) {
            staleValues_.erase(it);
            log::Info("EVSE " + id + " sends values again");
        }
    }
}

bool ControlCycle::isSilent(const types::EVSE& evse) const {
    return staleValues_.find(evse.GetID()) != staleValues_.end();
}

void ControlCycle::estimateSilent(const types::EVSEList& all,
                                  const types::OverloadProtection& site) {
    std::vector<SilentVehicles::Vehicle> vehicles;
    constraints_.Caps.clear();
    for (const types::EVSEPtr& evse : all) {
        if (!isSilent(*evse) || evse->GetProbingState() != types::ProbingStateDone ||
            evse->ProtectiveTimeoutActive()) {
            continue;  // out of the distribution: told 0 mA
        }
        const std::string& id = evse->GetID();
        auto last = lastCurtailmentSetpoints_.find(id);
        if (last == lastCurtailmentSetpoints_.end()) continue;
        const types::Vehicle car = types::VehicleOf(*evse);
        const uint64_t cap = types::PerTerminal(last->second, car.Params).value_or(0);
        vehicles.push_back({id, car, last->second, vehicleDraw_.Drawn(id),
                            heard_.count(id) != 0 ? heard_.at(id).house : std::nullopt,
                            vehicleDraw_.Spans(id)});
        // Below its minimum it cannot charge: it is told 0 mA.
        if (cap != 0 && cap >= car.Params.MinCurrentPerPhase) constraints_.Caps[id] = cap;
    }
    silentDraws_ = silent_.Draws(vehicles, site, vehicleDraw_.HouseLoad(), grid_.LastRecordTime(),
                                 clock_.now(), vehicleDraw_.HouseLoadWithoutStarts());
    // One taken to draw while silent: the meter may have shown it on three
    // terminals, its values cannot. Its next draw is not taken at one either.
    for (const SilentVehicles::Vehicle& v : vehicles) {
        auto d = silentDraws_.find(v.ID);
        if (d == silentDraws_.end() || !types::MayAssumeOne(v.Car, site) ||
            d->second.L1 <= types::PhaseUsageTiming::kDrawThreshold) {
            continue;
        }
        if (types::EVSEPtr evse = registry_.GetEVSE(v.ID)) evse->RuleOutOneTerminal(true);
    }
}

void ControlCycle::recordHeard(const types::EVSEList& all, const types::MeterReading& rawGrid) {
    auto near = [](const types::MeterReading& a, const types::MeterReading& b) {
        bool out = true;
        for (int x = 1; x <= 3; ++x) {
            const uint64_t p = Phase(a, x), q = Phase(b, x);
            out = out && (p > q ? p - q : q - p) <= overloadprotection::kFollowed;
        }
        return out;
    };
    // Where either moved, the estimate may stand off by what the meter
    // showed before the values did.
    const bool still = near(rawGrid, lastRawGrid_);
    for (const types::EVSEPtr& evse : all) {
        const auto [values, at] = evse->GetCurrentSample();
        if (isSilent(*evse) || clock_.now() - at > overloadprotection::kMeterSkew) continue;
        auto [it, fresh] = heard_.try_emplace(evse->GetID());
        if (still && !fresh && near(values, it->second.values)) {
            it->second.house = vehicleDraw_.HouseLoadWithoutStarts();
        }
        it->second.values = values;
    }
}

types::MeterReading ControlCycle::calculateEVChargingCurrent(const types::EVSEList& all,
                                                             const types::Configuration& cfg) {
    using Source = overloadprotection::VehicleDraw::Source;
    const types::Time now = clock_.now();
    types::MeterReading raw;
    std::set<std::string, std::less<>> uncounted;
    for (const types::EVSEPtr& evse : all) {
        auto [measured, at] = evse->GetCurrentSample();
        const std::string& id = evse->GetID();
        types::MeterReading c = types::OnGrid(measured, cfg.OverloadProtection);
        Source source = Source::Measured;
        if (isSilent(*evse)) {
            auto d = silentDraws_.find(id);
            source = d == silentDraws_.end() ? Source::Unknown : Source::Estimated;
            if (d != silentDraws_.end()) c = d->second;
            if (source == Source::Estimated) at = now;
        }
        // A vehicle's draw that moves between the house load and the
        // vehicles' current moves the filtered house load with it.
        const bool wasUncounted = uncounted_.count(id) != 0;
        if (source == Source::Unknown) {
            uncounted.insert(id);
            if (!wasUncounted && houseFiltered_) {
                const types::MeterReading last = vehicleDraw_.LastDraw(id).value_or(c);
                for (int x = 1; x <= 3; ++x) Phase(*houseFiltered_, x) += Phase(last, x);
            }
        } else if (wasUncounted && houseFiltered_) {
            for (int x = 1; x <= 3; ++x) {
                uint64_t& f = Phase(*houseFiltered_, x);
                f -= std::min(f, Phase(c, x));
            }
        }
        vehicleDraw_.Observe(now, id, c, at, source);
        if (source == Source::Unknown) continue;  // what it draws now is not known
        raw.L1 += c.L1;
        raw.L2 += c.L2;
        raw.L3 += c.L3;
    }
    uncounted_ = std::move(uncounted);
    raw.Total = raw.L1 + raw.L2 + raw.L3;
    types::MeterReading& ctl = evChargingCurrentControl_;
    for (int x = 1; x <= 3; ++x)
        Phase(ctl, x) =
            types::GeneratePT1(Phase(ctl, x), Phase(raw, x), types::kConsumptionFilterFactor);
    ctl.Total = ctl.L1 + ctl.L2 + ctl.L3;
    return raw;
}

void ControlCycle::checkOneTerminalOffers(const types::EVSEList& all,
                                          const types::OverloadProtection& site,
                                          const types::MeterReading& rawGrid, types::Time now) {
    if (oneTerminalOffers_.empty() && oneTerminalSuspects_.empty()) return;
    const bool over = overloadprotection::PhasesOverLimit(site, rawGrid).L1;
    for (const types::EVSEPtr& evse : all) {
        const std::string& id = evse->GetID();
        auto suspect = oneTerminalSuspects_.find(id);
        auto offer = oneTerminalOffers_.find(id);
        if (suspect == oneTerminalSuspects_.end() && offer == oneTerminalOffers_.end()) continue;
        const bool unknown = types::TerminalsUnknown(types::VehicleOf(*evse), site);
        if (suspect != oneTerminalSuspects_.end()) {
            if (!unknown) {
                oneTerminalSuspects_.erase(suspect);  // its values showed what it draws on
            } else if (isSilent(*evse)) {
                // Its values cannot show the terminals of a start the meter
                // may have shown: its next draw is not taken at one.
                log::Info("EVSE " + id +
                          " may draw on more than one terminal: it is budgeted for three");
                evse->RuleOutOneTerminal(true);
                oneTerminalSuspects_.erase(suspect);
            } else if (evse->GetCurrentSample().At - suspect->second >
                       overloadprotection::kMeterSkew) {
                // Values of after the overload, and it drew nothing.
                log::Debugf("EVSE %s drew nothing at the overload: one terminal may be assumed",
                            id);
                evse->RuleOutOneTerminal(false);
                oneTerminalSuspects_.erase(suspect);
            }
        }
        if (offer == oneTerminalOffers_.end()) continue;
        // Until a reading can show what the offer did.
        const bool recent =
            now - offer->second <= overloadprotection::kFollowTime + overloadprotection::kMeterLag;
        if (!unknown || !recent) {
            oneTerminalOffers_.erase(offer);
            oneTerminalBases_.erase(id);
        } else if (over) {
            log::Debugf(
                "EVSE %s may draw on more than one terminal: one is ruled out until its "
                "values tell",
                id);
            evse->RuleOutOneTerminal(true);
            oneTerminalSuspects_[id] = now;
            oneTerminalOffers_.erase(offer);
            oneTerminalBases_.erase(id);
        } else {
            // L1 less what the other vehicles may draw (their last values,
            // late after a cut, or their setpoints, which they may be on
            // their way to), as its own values last arrived: a rise since
            // then by more than half a second of a vehicle's ramp may be its
            // start, which values that stop cannot show.
            uint64_t others = 0;
            for (const types::EVSEPtr& other : all) {
                if (other == evse) continue;
                const uint64_t drew =
                    vehicleDraw_.LastDraw(other->GetID()).value_or(types::MeterReading{}).L1;
                uint64_t allowed = drew;
                if (auto last = lastCurtailmentSetpoints_.find(other->GetID());
                    last != lastCurtailmentSetpoints_.end()) {
                    allowed = types::Allowance(last->second, types::VehicleOf(*other), site)
                                  .value_or(types::MeterReading{})
                                  .L1;
                }
                others += std::max(drew, allowed);
            }
            // Signed: where the sun covers the others, the meter shows a
            // start as less export.
            const int64_t load = static_cast<int64_t>(rawGrid.L1) - static_cast<int64_t>(others);
            const types::Time heard = evse->GetCurrentSample().At;
            OneTerminalBase& base =
                oneTerminalBases_.try_emplace(id, OneTerminalBase{load, heard}).first->second;
            if (base.heard != heard) base = {load, heard};
            if (load > base.load + static_cast<int64_t>(overloadprotection::kVehicleRamp / 2)) {
                oneTerminalSuspects_.try_emplace(id, now);
            }
        }
    }
}

types::MeasurementValues ControlCycle::capFilteredConsumption(
    const types::MeasurementValues& values, const types::MeterReading& ev) {
    const types::MeterReading& r = values.RawValues;
    types::MeterReading house;
    for (int x = 1; x <= 3; ++x) {
        Phase(house, x) = Phase(r, x) - std::min(Phase(r, x), Phase(ev, x));
    }
    if (!houseFiltered_) {
        houseFiltered_ = house;
    } else {
        for (int x = 1; x <= 3; ++x) {
            uint64_t& f = Phase(*houseFiltered_, x);
            f = types::GeneratePT1(f, Phase(house, x), types::kConsumptionFilterFactor);
        }
    }
    types::MeasurementValues out = values;
    for (int x = 1; x <= 3; ++x) {
        uint64_t& c = Phase(out.ControledValues, x);
        c = std::min(c, Phase(*houseFiltered_, x) + Phase(ev, x));
    }
    return out;
}

void ControlCycle::limitFedRise(types::Setpoints& p1, types::Setpoints& p2,
                                const algorithms::ChargeModeResult& cm,
                                const types::MeterReading& ev,
                                const types::OverloadProtection& site) {
    for (int x = 1; x <= 3; ++x) {
        FedPhase& p = fedPhases_[static_cast<std::size_t>(x - 1)];
        const uint64_t fed = Phase(cm.Fed, x);
        const int64_t net =
            static_cast<int64_t>(Phase(cm.Values.RawValues, x)) - static_cast<int64_t>(fed);
        const int64_t house = net - static_cast<int64_t>(Phase(ev, x));
        p.rises = {p.rises[1], p.rises[2], p.house ? house - *p.house : 0};
        p.house = house;
        p.sinceFed = fed > 0 ? 0 : std::min(p.sinceFed + 1, kFedCycles);
        // While the phase feeds the grid, a load that rises there shows in no
        // consumption read: the estimate and its pace stay blind to it, and
        // a vehicle offered the room as the feed runs out finds the load
        // risen on by the time the readings can cut it (read up to a cycle
        // late, drawn a cycle after the offer, a start's ramp hiding the
        // next readings). Three rises on end at a steady pace: it rises on
        // at that pace until the feed is some cycles gone, four cycles ahead
        // of the readings. (Only past the feed: the rest stays free.) A
        // start's readings of different moments hide the rises: the load
        // goes on from where they last showed it at that pace, until a cycle
        // shows it still, or the feed is gone.
        const auto half = static_cast<int64_t>(overloadprotection::kFollowed / 2);
        const auto lo = std::min({p.rises[0], p.rises[1], p.rises[2]});
        const auto hi = std::max({p.rises[0], p.rises[1], p.rises[2]});
        if (p.sinceFed < kFedCycles && lo >= half && 2 * hi <= 3 * lo) {
            p.pace = static_cast<uint64_t>(p.rises[0] + p.rises[1] + p.rises[2]) / 3;
            p.shown = house;
        } else if (std::abs(p.rises[2]) < half || p.sinceFed >= kFedCycles) {
            p.pace = 0;
        } else {
            p.shown += static_cast<int64_t>(p.pace);
        }
        if (p.pace == 0) continue;
        const int64_t ahead =
            p.shown + static_cast<int64_t>(std::min(4 * p.pace, overloadprotection::kLeadMost));
        if (ahead <= 0) continue;
        const uint64_t f = overloadprotection::PhaseLimit(site, x);
        const uint64_t room =
            static_cast<uint64_t>(ahead) >= f ? 0 : f - static_cast<uint64_t>(ahead);
        for (types::Setpoints* l : {&p1, &p2})
            Phase(l->Currents, x) = std::min(Phase(l->Currents, x), room);
    }
}

void ControlCycle::takeTurnsAtOneTerminal(const types::EVSEList& prio,
                                          const types::OverloadProtection& site) {
    const types::Time now = clock_.now();
    constraints_.ThreeTerminals.clear();
    std::erase_if(oneTerminalTurns_, [&](const auto& turn) {
        const auto evse = std::find_if(prio.begin(), prio.end(), [&](const types::EVSEPtr& e) {
            return e->GetID() == turn.first;
        });
        if (evse == prio.end() || !types::MayAssumeOne(types::VehicleOf(**evse), site)) return true;
        auto last = lastCurtailmentSetpoints_.find(turn.first);
        return last == lastCurtailmentSetpoints_.end() ||
               types::PerTerminal(last->second, {}).value_or(0) == 0;
    });
    bool taken =
        std::any_of(oneTerminalTurns_.begin(), oneTerminalTurns_.end(),
                    [&](const auto& turn) { return now - turn.second <= kOneTerminalTurn; });
    for (const types::EVSEPtr& evse : prio) {
        const std::string& id = evse->GetID();
        if (oneTerminalTurns_.count(id) != 0 ||
            !types::MayAssumeOne(types::VehicleOf(*evse), site)) {
            continue;
        }
        if (taken) {
            constraints_.ThreeTerminals.insert(id);
        } else {
            taken = true;  // its turn
        }
    }
}

void ControlCycle::recordTerminalChoice(const std::string& id, bool one) {
    if (types::EVSEPtr evse = registry_.GetEVSE(id)) evse->AssumeOneTerminal(one);
}

void ControlCycle::holdSetpoints(SetpointMap& setpoints, const types::UsedPhases& phases,
                                 const types::OverloadProtection& site) const {
    // The terminals of a wallbox that run through the held grid phases.
    types::UsedPhases feeding;
    for (int x = 1; x <= 3; ++x) Phase(feeding, x) = Phase(phases, types::GridPhaseOf(x, site));
    if (!feeding.L1 && !feeding.L2 && !feeding.L3) return;
    for (auto& [id, next] : setpoints) {
        // What the vehicle gets now: the wallbox applies the smallest
        // enabled current; a setpoint that enabled none left it at the one
        // before.
        const types::Setpoints* last = nullptr;
        for (const SetpointMap* m : {&lastCurtailmentSetpoints_, &heldSetpoints_}) {
            auto it = m->find(id);
            if (!last && it != m->end() && EnablesAPhase(it->second)) last = &it->second;
        }
        uint64_t gets = last ? UINT64_MAX : 0;
        for (int x = 1; x <= 3 && last; ++x) {
            if (Phase(last->UsedPhases, x)) gets = std::min(gets, Phase(last->Currents, x));
        }
        for (int x = 1; x <= 3; ++x) {
            if (!Phase(feeding, x)) continue;
            // No rise on a phase; a phase it did not have (its vehicle took
            // it up) may carry what the vehicle gets, which it draws there
            // already: the hold never lowers what the vehicle gets.
            const uint64_t cap =
                last && Phase(last->UsedPhases, x) ? Phase(last->Currents, x) : gets;
            uint64_t& v = Phase(next.Currents, x);
            v = std::min(v, cap);
        }
    }
}

void ControlCycle::DetermineAndSendSetpoints(const types::Configuration& cfg, bool hold) {
    const types::EVSEList all = registry_.GetEVSEPrioList();
    updateProtectiveTimeout(cfg);
    removeObsoleteSetpoints(all);
    if (!isMonitoringRequired(all)) {
        grid_.ResetControlAlgorithm();
        chargeModeHandler_.ResetChargeMode();
        evChargingCurrentControl_ = {};
        vehicleDraw_.ResetEstimate();
        houseFiltered_.reset();
        lastRawGrid_ = {};
        fedPhases_ = {};
        report_.Controlled = false;
        return;
    }
    const types::OverloadProtection& site = cfg.OverloadProtection;
    updateStaleness(all);
    estimateSilent(all, site);
    const types::MeterReading evRaw = calculateEVChargingCurrent(all, cfg);
    // Before any budget of this cycle asks what the vehicles cost.
    checkOneTerminalOffers(all, site, lastRawGrid_, clock_.now());
    // The vehicles the distribution shares among (a silent one never above
    // what it has), and those whose values arrive or are taken.
    types::EVSEList heard, prio;
    heard.reserve(all.size());
    prio.reserve(all.size());
    for (const types::EVSEPtr& evse : all) {
        const bool silent = isSilent(*evse);
        if (silent && constraints_.Caps.count(evse->GetID()) == 0) continue;
        heard.push_back(evse);
        if (silent || (evse->GetProbingState() == types::ProbingStateDone &&
                       !evse->ProtectiveTimeoutActive())) {
            prio.push_back(evse);
        }
    }
    log::Debugf("evsePrioList: %+v vs. allEvseList: %+v", prio, all);

    const types::MeterReading evMax = types::SumIMax(prio, site);
    const types::MeterReading& evControl = evChargingCurrentControl_;
    log::Debugf("evMaxCurrent: %+v <--> evChargingCurrentRaw: %+v, evChargingCurrentControl: %+v",
                evMax, evRaw, evControl);
    const auto [sumIMin, sumIMinPhases] = types::SumIMin(heard, site);

    const algorithms::ChargeModeResult cm =
        chargeModeHandler_.DetermineChargeModeCurrents(cfg, evControl.Total, sumIMin, evMax.Total);
    // The vehicles' current as the meter's reading contains it (see
    // VehicleDraw: readings of different moments must not move the limits).
    const types::Time now = clock_.now();
    for (const types::EVSEPtr& evse : all) {
        auto last = lastCurtailmentSetpoints_.find(evse->GetID());
        if (last == lastCurtailmentSetpoints_.end()) continue;
        const types::Vehicle v = types::VehicleOf(*evse);
        vehicleDraw_.Budgeted(evse->GetID(),
                              types::TerminalsUnknown(v, site)
                                  ? std::nullopt
                                  : types::Allowance(last->second, v, site),
                              types::PerTerminal(last->second, v.Params).value_or(0));
    }
    const types::MeterReading evPaired =
        vehicleDraw_.Paired(now, cm.Values.RawValues, grid_.LastRecordTime());
    if (!cm.Setpoints) recordHeard(all, cm.Values.RawValues);
    lastRawGrid_ = cm.Setpoints ? types::MeterReading{} : cm.Values.RawValues;
    if (cm.Setpoints) vehicleDraw_.ResetEstimate();  // no grid currents read
    const overloadprotection::Limits op =
        opHandler_.DetermineOverloadProtection(cfg, capFilteredConsumption(cm.Values, evPaired),
                                               evPaired, cm.Setpoints ? &*cm.Setpoints : nullptr);
    types::Setpoints p1 = op.Controlled;
    types::Setpoints p2 = op.Raw;
    // The filtered limit runs ahead of the grid while it rises; it must not
    // offer more than the raw currents leave below the fuse's limit, nor
    // more than a house load that keeps rising will leave. (The raw limit
    // alone decides who is stopped: the vehicles' minimums stay where it
    // allows them.)
    const types::MeterReading& lead = vehicleDraw_.Lead();
    for (int x = 1; x <= 3; ++x) {
        uint64_t& l = Phase(p1.Currents, x);
        l = std::min(l, Phase(p2.Currents, x));
        if (cm.Setpoints || Phase(lead, x) == 0) continue;
        const uint64_t ahead = Phase(cm.Values.RawValues, x) + Phase(lead, x);
        l = std::min(
            l, overloadprotection::AvailableCurrentPerPhase(overloadprotection::PhaseLimit(site, x),
                                                            ahead, ahead, Phase(evPaired, x)));
    }
    if (cm.Setpoints) {
        fedPhases_ = {};
    } else {
        limitFedRise(p1, p2, cm, evRaw, site);
    }
    const types::MeterReading controlled = p1.Currents;
    SetpointMap setpoints;
    // A vehicle whose values do not arrive cannot be probed: what it draws
    // under a step is not seen. Its probing waits for them, at 0 mA.
    const probinginterface::ProbingInterface* active = probingHandler_.Active();
    const std::string probedID =
        active ? active->GetProbedEV() : (newEVs_.empty() ? std::string() : newEVs_.front().ID);
    const bool probingWaits = !probedID.empty() && staleValues_.count(probedID) != 0;
    probing::ProbingResult probe =
        probingWaits ? probing::ProbingResult{}
                     : probingHandler_.PerformProbing(cfg, prio, all, p1, p2, newEVs_,
                                                      cfg.ProbingParameters);
    if (probe.OneTerminal) recordTerminalChoice(probe.ID, *probe.OneTerminal);

    // On a single-phase connection only L1 carries vehicle current.
    const types::UsedPhases counted = types::CountedPhases(site);
    opActive_ = false;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(counted, x) && Phase(evMax, x) > Phase(p1.Currents, x)) opActive_ = true;
    }

    // Who charges follows the raw limit, what they get the filtered one: the
    // filtered limit rises to what keeps every vehicle the raw limit lets
    // charge, so that it neither stops one while it catches up nor gives one
    // all the room before the next is let in. (The sum of their minimums
    // would not do: each needs the largest of them.)
    const types::MeterReading afterProbing = p1.Currents;
    takeTurnsAtOneTerminal(prio, site);
    // While the house load rises on at a steady pace, a vehicle is stopped
    // early where the rise to come before its stop is drawn (read a cycle
    // late, drawn a cycle later) would take the grid past the fuse itself;
    // past the limit only, it is stopped when the readings show it.
    types::MeterReading stops = p2.Currents;
    for (int x = 1; x <= 3; ++x) {
        const auto f = static_cast<std::size_t>(x - 1);
        const uint64_t fuse = f < site.MainFuse.size() ? site.MainFuse[f] : 0;
        const uint64_t margin = fuse - std::min(fuse, overloadprotection::PhaseLimit(site, x));
        // Cuts split the rises unevenly, and while the car's values still
        // show it above its cut the load may stand that much higher. A rise
        // the feed hid keeps its pace through a start (see FedPhase).
        const uint64_t pace = std::max(
            {Phase(vehicleDraw_.Pace(), x), Phase(vehicleDraw_.Rate(), x), fedPhases_[f].pace});
        const uint64_t ahead = 2 * pace + (pace > 0 ? Phase(vehicleDraw_.Spread(), x) : 0);
        uint64_t& s = Phase(stops, x);
        s -= std::min(s, ahead - std::min(ahead, margin));
    }
    const types::MeterReading keep =
        distributioncontrolalgorithms::KeepsWhomItCan(cfg, stops, prio, constraints_);
    for (int x = 1; x <= 3; ++x) {
        uint64_t& l = Phase(p1.Currents, x);
        const uint64_t need = Phase(keep, x);
        if (l < need && need <= Phase(stops, x)) l = need;
    }
    const types::MeterReading limit = p1.Currents;

    bool minimumOnly =
        probe.State == types::ProbingStateIMax || probe.State == types::ProbingStateDone;
    for (int x = 1; x <= 3 && minimumOnly; ++x) {
        if (Phase(counted, x) && Phase(limit, x) < Phase(sumIMinPhases, x)) minimumOnly = false;
    }

    distributioncontrolalgorithms::Distribution shared =
        distCtlAlgoHandler_.CalculateEVSetpoints(cfg, limit, prio, minimumOnly, constraints_);
    for (const auto& [id, one] : shared.OneTerminal) recordTerminalChoice(id, one);
    setpoints.merge(shared.Setpoints);
    if (!probe.ID.empty()) setpoints[probe.ID] = probe.Setpoints;
    // No rise on old readings: not while the meter is silent, and not on a
    // phase before the readings show the last change on it. Probing's offers
    // rise as the others do: the room a step was checked against may be a
    // waiting car's start, or a cut, that the readings cannot show yet.
    if (hold) holdSetpoints(setpoints, kAllPhases, site);
    holdSetpoints(setpoints, vehicleDraw_.RisesHeld(now, grid_.LastRecordTime()), site);

    // Probing's share (a step may take from the raw limit what the filtered
    // one still lacks), and the rest with the minimum currents that the raw
    // limit allows.
    types::MeterReading probed;
    if (!probe.ID.empty()) {
        if (types::EVSEPtr evse = registry_.GetEVSE(probe.ID)) {
            probed = types::Reserved(probe.Setpoints, types::VehicleOf(*evse), site);
        }
    }
    PhaseLimits phaseLimits;
    for (int x = 1; x <= 3; ++x) {
        const uint64_t probing =
            std::max(Phase(controlled, x) - Phase(afterProbing, x), Phase(probed, x));
        Phase(phaseLimits.Allowed, x) = probing + Phase(limit, x);
    }
    phaseLimits.OverLimit = overloadprotection::PhasesOverLimit(site, cm.Values.RawValues);
    phaseLimits.Site = site;
    const std::vector<SendOutcome> sent =
        SendEvseSetpoints(all, setpoints, lastCurtailmentSetpoints_, heldSetpoints_, phaseLimits);
    for (const SendOutcome& o : sent) {
        if (!o.Allowance) continue;
        const types::EVSE& evse = *all[o.Index];
        vehicleDraw_.Sent(clock_.now(), evse.GetID(), *o.Allowance, o.Before);
        const types::Vehicle v = types::VehicleOf(evse);
        if (silentDraws_.count(evse.GetID()) != 0) {
            silent_.Sent(evse.GetID(), types::PerTerminal(o.Setpoints, v.Params).value_or(0),
                         clock_.now());
        }
        if (o.Allowance->L1 > 0 && v.Known.OneAssumed && types::TerminalsUnknown(v, site)) {
            oneTerminalOffers_[evse.GetID()] = clock_.now();
            oneTerminalTurns_.try_emplace(evse.GetID(), clock_.now());
        }
    }
    // A car that waits with its offer may start at any moment, and the meter
    // may show it before its values do (they come late, or not at all while
    // its driver is silent): its offer stays new while it waits.
    for (const types::EVSEPtr& evse : all) {
        auto offer = oneTerminalOffers_.find(evse->GetID());
        auto last = lastCurtailmentSetpoints_.find(evse->GetID());
        if (offer == oneTerminalOffers_.end() || last == lastCurtailmentSetpoints_.end()) continue;
        const types::Vehicle v = types::VehicleOf(*evse);
        const types::MeterReading drew = evse->GetCurrentSample().Value;
        const uint64_t threshold = types::PhaseUsageTiming::kDrawThreshold;
        if (v.Known.OneAssumed && types::TerminalsUnknown(v, site) &&
            types::PerTerminal(last->second, v.Params).value_or(0) > 0 && drew.L1 <= threshold &&
            drew.L2 <= threshold && drew.L3 <= threshold) {
            offer->second = clock_.now();
        }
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
