/*
 * Keeps a queue of vehicles to probe and drives the probing of the queue's head once per control
 * cycle. PerformProbing creates a probing for the head when none is active and steps it while the
 * head is due. It moves the head away when its probing finishes, fails, is paused or loses its
 * EVSE, resetting activeProbing_ so the next head starts fresh. handleProbingExit subtracts what
 * the probed vehicle may draw from the controlled and raw limits, passed by reference, so the rest
 * of the cycle budgets only what remains.
 */
#include "kor/emobility/probing/probing.hpp"

#include "kor/emobility/types/load.hpp"
#include "kor/log/log.hpp"

namespace kor::emobility::probing {

// Appends text such as {ID:a NextProbingTry:1500ms}, the retry time in milliseconds since the
// clock's epoch.
void FormatValue(std::string& out, const NewEV& ev) {
    out += "{ID:";
    out += ev.ID;
    out += " NextProbingTry:";
    out += std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(ev.NextProbingTry.time_since_epoch())
            .count());
    out += "ms}";
}

types::Setpoints SubstractProbingCurrent(const types::Setpoints& a, const types::Setpoints& b) {
    // Subtracts per field and stops at 0, so 5000 - 6000 gives 0. The used phases are the union of
    // both.
    auto sub = [](uint64_t x, uint64_t y) { return x > y ? x - y : 0; };
    auto orr = [](bool x, bool y) { return x || y; };
    return {{sub(a.Currents.Total, b.Currents.Total), sub(a.Currents.L1, b.Currents.L1),
             sub(a.Currents.L2, b.Currents.L2), sub(a.Currents.L3, b.Currents.L3)},
            {orr(a.UsedPhases.Total, b.UsedPhases.Total), orr(a.UsedPhases.L1, b.UsedPhases.L1),
             orr(a.UsedPhases.L2, b.UsedPhases.L2), orr(a.UsedPhases.L3, b.UsedPhases.L3)}};
}

Handler::Handler(types::EVSERegistry& registry, const types::Clock& clock,
                 probinginterface::LineSink sink)
    : registry_(registry), clock_(clock), sink_(std::move(sink)) {}

// Precondition: newEVs is not empty. Resetting the active probing makes the next cycle start a new
// one for the new head.
void Handler::dropHead(std::vector<NewEV>& newEVs) {
    newEVs.erase(newEVs.begin());
    activeProbing_.reset();
}

// The head goes behind all others with a new due time and a fresh probing later.
void Handler::moveHeadToEnd(std::vector<NewEV>& newEVs, types::Time next) {
    NewEV head = std::move(newEVs.front());
    head.NextProbingTry = next;
    newEVs.erase(newEVs.begin());
    newEVs.push_back(std::move(head));
    activeProbing_.reset();
}

void Handler::handleProbingExit(const types::Configuration& cfg, const types::EVSEList& allEvseList,
                                const types::EVSE& evse, types::Setpoints& controlled,
                                types::Setpoints& raw, const types::Setpoints& setpoints,
                                std::optional<bool> oneTerminal) {
    const std::string& id = evse.GetID();
    // A vehicle the user paused stays out of the priority list.
    if (!id.empty() && !types::IsInSlice(allEvseList, id).first &&
        !registry_.GetEvPausedState(id)) {
        // The EVSE is re-added only while the registry still knows it.
        if (types::EVSEPtr evse = registry_.GetEVSE(id)) {
            registry_.AddEVSEToPrioList(evse);
            log::Debugf("Added EVSE %s to allEVSEList", id);
        }
    }
    // What the vehicle may draw under the setpoints, as the grid carries it
    // (three times the step on L1 for a three-phase vehicle on a
    // single-phase connection), besides the currents they name.
    types::Vehicle v = types::VehicleOf(evse);
    // Uses the terminal choice the step just made, so the reservation matches what the step was
    // budgeted on.
    if (oneTerminal) v.Known.OneAssumed = *oneTerminal;
    types::Setpoints taken{types::Reserved(setpoints, v, cfg.OverloadProtection),
                           setpoints.UsedPhases};
    // Total comes from the setpoints, not from Reserved.
    taken.Currents.Total = setpoints.Currents.Total;
    // Limits of 28800 per phase less a 6000 step give 22800.
    controlled = SubstractProbingCurrent(controlled, taken);
    raw = SubstractProbingCurrent(raw, taken);
}

ProbingResult Handler::PerformProbing(const types::Configuration& cfg,
                                      const types::EVSEList& evsePrioList,
                                      const types::EVSEList& allEvseList,
                                      types::Setpoints& controlled, types::Setpoints& raw,
                                      std::vector<NewEV>& newEVs,
                                      const types::ProbingParameters& params) {
    const ProbingResult idle;
    if (!newEVs.empty()) log::Debugf("NewEV List: %+v", newEVs);
    // In "lock" nothing moves; a probing continues when the mode changes.
    if (cfg.ChargeMode.Mode == "lock") return idle;
    // The new probing starts at the configured first step.
    if (!newEVs.empty() && !activeProbing_) {
        activeProbing_ = probinginterface::NewProbing(
            newEVs.front().ID, static_cast<uint8_t>(params.MinStepIndex), clock_, sink_);
        // A vehicle queued before the registry knew its EVSE was never marked
        // as requested; without the mark its probing could not start.
        if (types::EVSEPtr evse = registry_.GetEVSE(newEVs.front().ID)) {
            const types::ProbingState s = evse->GetProbingState();
            // Relies on the enum's order: any state outside Requested to Failed becomes requested,
            // so CalcProbingSetpoints enters minimum probing.
            if (s < types::ProbingStateRequested || s > types::ProbingStateFailed) {
                evse->SetProbingState(types::ProbingStateRequested);
            }
        }
    }
    if (!activeProbing_) return idle;

    const std::string id = activeProbing_->GetProbedEV();
    const types::EVSEPtr evse = registry_.GetEVSE(id);
    if (!evse) {
        // The registry forgot the EVSE: there is nothing left to probe.
        log::Debugf("Dropping EVSE %s from probing: no longer known", id);
        dropHead(newEVs);
        return idle;
    }
    const types::Time now = clock_.now();
    // Only a head strictly past its due time is stepped.
    if (now > newEVs.front().NextProbingTry) {
        if (registry_.GetEvPausedState(id)) {
            // Paused by the user: not probed now, looked at again later.
            log::Debugf("Postponing probing of paused EVSE %s", id);
            evse->SetProbingState(types::ProbingStateRequested);
            // The active probing is dropped, so after the wait a fresh one starts from the first
            // step.
            moveHeadToEnd(newEVs, now + kRetryPaused);
            return idle;
        }
        probinginterface::ProbingStep step =
            activeProbing_->CalcProbingSetpoints(evse, cfg, evsePrioList, controlled, raw);
        // Read right after the step, because the next step resets it.
        const std::optional<bool> one = activeProbing_->OneTerminal();
        sink_("probingSetpoints:  " + types::SetpointsText(step.Setpoints));
        // An unfinished step in a probing stage reserves its setpoints even while they are not yet
        // valid to send.
        if (!step.Finished) {
            if (step.State == types::ProbingStateIMin || step.State == types::ProbingStateIMax) {
                handleProbingExit(cfg, allEvseList, *evse, controlled, raw, step.Setpoints, one);
            }
        } else {
            log::Debug("Probing has finished");
            // A vehicle that is paused at the end leaves the priority list and shows as paused.
            if (step.State == types::ProbingStateDone ||
                step.State == types::ProbingStateEVOffline) {
                newEVs.erase(newEVs.begin());
                if (registry_.GetEvPausedState(id)) {
                    registry_.RemoveEVSEFromPrioList(id);
                    evse->SetStateOverride(true, evse::evsehandler::StatePaused);
                }
            } else if (step.State == types::ProbingStateFailed) {
                Nanos wait = kRetryFailed;
                // The shorter wait applies when a step did not fit the limits.
                if (activeProbing_->IMinInsufficient()) {
                    log::Debug("Available Current was insufficient to probe iMin");
                    wait = kRetryInsufficient;
                }
                evse->SetProbingState(types::ProbingStateRequested);
                NewEV head = std::move(newEVs.front());
                head.NextProbingTry = clock_.now() + wait;
                newEVs.erase(newEVs.begin());
                newEVs.push_back(std::move(head));
            }
            // On a failure the setpoints are empty; on a done probing the last offer is still
            // reserved in this cycle.
            handleProbingExit(cfg, allEvseList, *evse, controlled, raw, step.Setpoints, one);
            activeProbing_.reset();
        }
        // Setpoints go out only when the step marked them valid; the ID and state are reported
        // either way.
        return {id, step.Valid ? step.Setpoints : types::Setpoints{}, step.State, one};
    }
    // A head that is not yet due but whose vehicle is unplugged leaves the queue.
    if (evse->GetState() == evse::evsehandler::StateNoVehicle) dropHead(newEVs);
    return idle;
}

}  // namespace kor::emobility::probing
