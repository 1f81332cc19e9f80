/*
 * Probes one vehicle in two stages, driven once per control cycle. First it offers the fixed step
 * currents in rising order until the vehicle draws. Then it offers as much as the limits allow and
 * watches the draw settle to derive a maximum. CalcProbingSetpoints checks the EVSE's state,
 * dispatches to probeIMin or probeImax, and at the end writes the learnt parameters to the EVSE
 * and lifts its state override. Both stages share one settle-delay timer, reset between them, and
 * keep the current offer in probingSetpoints_, which the caller reserves from the limits and sends
 * only when a step is marked valid.
 */
#include "kor/emobility/probinginterface/probing.hpp"

#include <algorithm>
#include <cstdio>

#include "kor/emobility/types/load.hpp"
#include "kor/log/log.hpp"

namespace kor::emobility::probinginterface {

using evse::evsehandler::State;
using types::Phase;
using types::ProbingState;

// Flushes after every line so each line appears at once, even when standard output is buffered.
LineSink StdoutSink() {
    return [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

// A comma goes before every value but the first, which is when out holds more than the opening
// bracket. The steps give "[6000,8000,10000,13000,16000]".
std::string CurrentStepsJSON() {
    std::string out = "[";
    for (const CurrentStep& s : kCurrentSteps) {
        if (out.size() > 1) out += ',';
        out += std::to_string(s.Current);
    }
    return out + "]";
}

// Rounds half up to a whole ampere in mA: 15499 gives 15000, 15500 gives 16000, 499 gives 0, 1500
// gives 2000.
uint64_t RoundToFullAmpere(uint64_t m) {
    const uint64_t rest = m % 1000;
    return m - rest + (rest >= 500 ? 1000 : 0);
}

// The loop stops at the first used phase whose offer counts as taken. Setpoints without any used
// phase never count as taken and go the rounding way.
uint64_t ProbedIMax(uint64_t m, const types::Setpoints& offer, std::optional<uint64_t> hwImax) {
    uint64_t result = 0;
    bool tookAll = false;
    for (int x = 1; x <= 3 && !tookAll; ++x) {
        if (!Phase(offer.UsedPhases, x)) continue;
        const uint64_t o = Phase(offer.Currents, x);
        // An offer counts as taken when the draw exceeds it or falls short by under 2000 mA. The
        // first test keeps o - m from wrapping. With an offer of 32000 and m at 30500 the
        // shortfall is 1500, so it counts as taken.
        tookAll = m > o || o - m < 2000;
    }
    if (tookAll) {
        // The vehicle used (nearly) all it was offered: its maximum lies above.
        result = m < 17000 ? 17000 : 32000;
    } else {
        // m at 15499 rounds to 15000 and gives 16000; m at 0 gives 1000.
        result = RoundToFullAmpere(m) + 1000;
    }
    // An unset hardware maximum caps nothing; a known one caps both branches. For example, m at
    // 20000 above a 16000 offer with hardware 16000 gives 32000, capped to 16000.
    if (hwImax && *hwImax < result) result = *hwImax;
    if (tookAll) {
        log::Debugf("Max Current delta passed, set iMax to: %d", result);
    } else {
        log::Debugf("Probed Max Current: %d", result);
    }
    return result;
}

namespace {

// The probed vehicles' minimum currents as the grid carries them.
types::MeterReading getProbedMinCurrents(const types::EVSEList& evsePrioList,
                                         const types::OverloadProtection& site) {
    return types::SumIMin(evsePrioList, site).second;
}

// What a step must leave the vehicles that charge: they share each phase
// equally, so each keeps the largest minimum among them there, not only its
// own (a step that leaves just the sum of their minimums drops one of them).
types::MeterReading keptForOthers(const types::EVSEList& evsePrioList,
                                  const types::OverloadProtection& site) {
    // terminals sums each phase's weights over the vehicles that have a minimum; largest keeps the
    // biggest minimum among them on that phase.
    types::MeterReading terminals, largest;
    for (const types::EVSEPtr& evse : evsePrioList) {
        const types::Vehicle v = types::VehicleOf(*evse);
        if (v.Params.MinCurrentPerPhase == 0) continue;
        const types::Weights w = types::PhaseWeights(v, site);
        for (int x = 1; x <= 3; ++x) {
            if (Phase(w, x) == 0) continue;
            Phase(terminals, x) += Phase(w, x);
            Phase(largest, x) = std::max(Phase(largest, x), v.Params.MinCurrentPerPhase);
        }
    }
    types::MeterReading out = getProbedMinCurrents(evsePrioList, site);
    for (int x = 1; x <= 3; ++x) {
        // Take two vehicles on L1 with minimums 6000 and 9000 and weight 1 each. If their summed
        // minimum is 15000, 2 x 9000 = 18000 is kept instead.
        Phase(out, x) = std::max(Phase(out, x), Phase(terminals, x) * Phase(largest, x));
    }
    return out;
}

// The smallest current over the counted phases.
uint64_t smallest(const types::MeterReading& m, const types::UsedPhases& counted) {
    // With no counted phase the result stays UINT64_MAX.
    uint64_t out = UINT64_MAX;
    for (int x = 1; x <= 3; ++x) {
        if (Phase(counted, x)) out = std::min(out, Phase(m, x));
    }
    return out;
}

// Done ends minimum probing, and Valid says the setpoints may be sent this cycle. A set Err makes
// CalcProbingSetpoints fail the probing.
struct IMinResult {
    bool Done = false;
    bool Valid = false;
    Error Err;
};

class Probing final : public ProbingInterface {
public:
    // The step index and firstStep_ both start at startIndex; setIMin compares them to tell
    // whether a lower step already passed.
    Probing(std::string id, uint8_t startIndex, const types::Clock& clock, LineSink sink)
        : clock_(clock),
          sink_(std::move(sink)),
          probedEV_(std::move(id)),
          iMinSetpointIndex_(startIndex),
          firstStep_(startIndex) {}

    const std::string& GetProbedEV() const override { return probedEV_; }
    bool IMinInsufficient() const override { return iMinInsufficient_; }
    std::optional<bool> OneTerminal() const override { return oneTerminal_; }

    ProbingStep CalcProbingSetpoints(const types::EVSEPtr& evse, const types::Configuration& cfg,
                                     const types::EVSEList& evsePrioList,
                                     const types::Setpoints& controlled,
                                     const types::Setpoints& raw) override {
        // Reset on every call so OneTerminal reports only a choice made during this step.
        oneTerminal_.reset();
        if (!evse) {
            log::Error("Trying to probe an inexistent EVSE: ", probedEV_);
            return {true, {}, types::ProbingStateFailed, true};
        }
        const State state = evse->GetState();
        // A broken or silent EVSE ends the probing as failed, with the override lifted so the EVSE
        // reports its own state again.
        if (state == evse::evsehandler::StateError || state == evse::evsehandler::StateE0 ||
            state == evse::evsehandler::StateNoCommunication) {
            log::Error("State of EV has changed unexpectedly");
            evse->SetStateOverride(false, 0);
            evse->SetProbingState(types::ProbingStateFailed);
            return {true, {}, types::ProbingStateFailed, true};
        }
        // An unplugged vehicle ends with EVOffline, which the handler removes from the queue like
        // a done one.
        if (state == evse::evsehandler::StateNoVehicle) {
            log::Error("Probing failed, EV is offline");
            evse->SetStateOverride(false, 0);
            evse->SetProbingState(types::ProbingStateEVOffline);
            return {true, {}, types::ProbingStateEVOffline, true};
        }
        ProbingState ps = evse->GetProbingState();
        if (ps == types::ProbingStateRequested) {
            // The EVSE reports "probing" while its vehicle is probed.
            if (evse->SetStateOverride(true, evse::evsehandler::StateProbing)) {
                evse->SetProbingState(types::ProbingStateFailed);
                return {true, {}, types::ProbingStateFailed, true};
            }
            // A vehicle set back to requested mid-probing also lands here. The override is set
            // anew, and probing carries on from the step index and timers this object keeps.
            ps = types::ProbingStateIMin;
            evse->SetProbingState(ps);
        }

        ProbingState next = ps;
        bool valid = true;
        switch (ps) {
            case types::ProbingStateIMin: {
                IMinResult r = probeIMin(cfg, *evse, controlled, raw, evsePrioList);
                valid = r.Valid;
                // Not done yet: the step current stays in probingSetpoints_ for the caller to
                // reserve, and r.Valid decides whether it is sent.
                if (!r.Done) return {false, probingSetpoints_, ps, valid};
                // Reset so maximum probing waits its own settling delay.
                probingDelayTime_.reset();
                log::Debug("I Min Probing finished");
                if (r.Err) {
                    log::Errorf("Probing I Min has failed: %s", r.Err.message());
                    next = types::ProbingStateFailed;
                } else if (const uint64_t reported = evse->GetEvParameters().MaxCurrentPerPhase;
                           reported == 0) {
                    // Zero means the vehicle reported no maximum, so the maximum is probed.
                    next = types::ProbingStateIMax;
                } else {
                    probedIMax_ = reported;  // the vehicle reported its maximum
                    next = types::ProbingStateDone;
                }
                evse->SetProbingState(next);
                if (next == types::ProbingStateIMax) {
                    // Keeps the step current in this cycle.
                    return {false, probingSetpoints_, next, valid};
                }
                break;
            }
            case types::ProbingStateIMax: {
                auto [done, v] = probeImax(cfg.OverloadProtection, *evse, evsePrioList, controlled);
                valid = v;
                if (!done) return {false, probingSetpoints_, ps, valid};
                probingDelayTime_.reset();
                log::Debug("I Max Probing finished");
                // A maximum below the found minimum fails the probing.
                if (probedIMax_ >= probedIMin_) {
                    next = types::ProbingStateDone;
                } else {
                    log::Error("Probing I Max has failed");
                    next = types::ProbingStateFailed;
                }
                evse->SetProbingState(next);
                break;
            }
            case types::ProbingStateDone:
            case types::ProbingStateFailed:
                // Ended before this object was asked: nothing learnt to store.
                return {true, probingSetpoints_, ps, true};
            // Any other state, such as ProbingStateInitial, returns unfinished and not valid, so
            // nothing is sent.
            default:
                return {false, probingSetpoints_, ps, false};
        }

        types::EvParameters params;
        // Only a done probing writes learnt parameters. Any other end writes default-constructed
        // parameters and drops the offer, so the caller reserves nothing. A done probing keeps its
        // last offer.
        if (next == types::ProbingStateDone) {
            params = {probedIMin_, probedIMax_, phasesUsed_, true};
        } else {
            probingSetpoints_ = {};
        }
        log::Debugf("Finished probing of %s with following parameters: %s", probedEV_,
                    types::EvParametersText(params));
        evse->SetStateOverride(false, 0);
        evse->SetEvParameters(params);
        return {true, probingSetpoints_, next, valid};
    }

private:
    // Callers set since before calling, because it is dereferenced directly.
    bool elapsedBelow(const std::optional<types::Time>& since, Nanos d) const {
        return clock_.now() - *since < d;
    }

    IMinResult probeIMin(const types::Configuration& cfg, types::EVSE& evse,
                         const types::Setpoints& controlled, const types::Setpoints& raw,
                         const types::EVSEList& evsePrioList) {
        // Set once on the first call. setIMin reads it through its waits test in the same call, so
        // it must be set first.
        if (!probeIMinTimer_) probeIMinTimer_ = clock_.now();
        // Checked before the next step is set up. Once the last step's duration ran out, the index
        // has passed the end, and the next cycle ends as done and valid with empty setpoints and
        // an error.
        if (iMinSetpointIndex_ >= kCurrentSteps.size()) {
            probedIMin_ = 0;
            probingSetpoints_ = {};
            return {true, true, Error("No acceptable minimal current found in setpoint array")};
        }
        // Read before the step is set again, so it shows the draw under the setpoints sent in
        // earlier cycles.
        const types::MeterReading c = evse.GetCurrentMeasurement();
        const CurrentStep& step = kCurrentSteps[iMinSetpointIndex_];
        // The step is re-offered every cycle so it is checked against this cycle's limits. A
        // failure has already cleared the offer and marked the current insufficient; its message
        // goes to the sink as an "Error:" line.
        if (Error err = setIMin(cfg, evse, controlled, raw, evsePrioList, step.Current)) {
            sink_(std::string("Error: ") + " " + err.message());
            return {true, true, err};
        }
        // The first cycle only starts the delay. The step is reserved but not valid, so nothing is
        // sent yet.
        if (!probingDelayTime_) {
            probingDelayTime_ = clock_.now();
            return {false, false, {}};
        }
        if (elapsedBelow(probingDelayTime_, kSettleDelay)) {
            log::Debug("Waiting 5s to start probing iMin...");
            // The step's duration counts from the end of the delay.
            probeIMinTimer_ = clock_.now();
            return {false, false, {}};
        }
        // On a single-phase connection every terminal runs through L1: only
        // L1 is marked there.
        const types::UsedPhases counted = types::CountedPhases(cfg.OverloadProtection);
        for (int x = 1; x <= 3; ++x) {
            // phasesUsed_ only gains phases here; only resetIMin clears it.
            if (Phase(counted, x) && Phase(c, x) > kDrawThreshold) Phase(phasesUsed_, x) = true;
        }
        // A draw above 1000 mA on any phase counts, whether or not that phase is counted. The
        // found minimum is the step at the current index.
        if (c.L1 > kDrawThreshold || c.L2 > kDrawThreshold || c.L3 > kDrawThreshold) {
            log::Debugf("Probing iMin found: %d", step.Current);
            probedIMin_ = step.Current;
            return {true, true, {}};
        }
        // A step holds for its duration counted from the end of the settle delay. Then the index
        // moves to the next, larger step with a fresh timer: the first step holds 60 s, the others
        // 30 s.
        if (elapsedBelow(probeIMinTimer_, step.Duration)) return {false, true, {}};
        probeIMinTimer_ = clock_.now();
        ++iMinSetpointIndex_;
        return {false, true, {}};
    }

    Error setIMin(const types::Configuration& cfg, types::EVSE& evse,
                  const types::Setpoints& controlled, const types::Setpoints& raw,
                  const types::EVSEList& evsePrioList, uint64_t current) {
        const types::OverloadProtection& site = cfg.OverloadProtection;
        const types::UsedPhases counted = types::CountedPhases(site);
        // A vehicle that let a lower step pass, or drew nothing at its first
        // step well after the delay, may not draw at all (it waits): the step
        // may then cost no vehicle that charges its turn.
        const bool waits = iMinSetpointIndex_ > firstStep_ ||
                           (probingDelayTime_ && !elapsedBelow(probingDelayTime_, kSettleDelay) &&
                            !elapsedBelow(probeIMinTimer_, kStartTime));
        // With two vehicles of minimums 6000 and 9000 on L1 summing to 15000, the first step needs
        // 6000 + 15000. A later step needs 8000 + 18000, which a 25999 limit refuses.
        const types::MeterReading acc =
            waits ? keptForOthers(evsePrioList, site) : getProbedMinCurrents(evsePrioList, site);
        // Where the raw limit has the room, the filtered one only lags: the
        // other vehicles were just lowered for this step and the filtered
        // grid current still holds what they drew before (the cycle raises
        // the filtered limit to their minimums on the same terms).
        types::MeterReading room;
        // With controlled at 9396 and raw at 12000 the room is 12000, so a 6000 step with 6000
        // taken still fits.
        for (int x = 1; x <= 3; ++x) {
            Phase(room, x) =
                std::max(types::Phase(controlled.Currents, x), types::Phase(raw.Currents, x));
        }
        // A counted phase breaks the limit only if cost plus taken exceeds it; equal passes.
        // Uncounted phases are not compared.
        auto over = [&](const types::MeterReading& cost, const types::MeterReading& limit,
                        const types::MeterReading& taken) {
            for (int x = 1; x <= 3; ++x) {
                if (Phase(counted, x) && Phase(cost, x) + Phase(taken, x) > Phase(limit, x)) {
                    return true;
                }
            }
            return false;
        };
        // The step goes out on every terminal, and the vehicle may take it up
        // on any: it costs at least the step on every phase, and on a
        // single-phase connection what the terminals it draws on take of it.
        auto costOf = [&](types::Weights w) {
            for (int x = 1; x <= 3; ++x) {
                // w is a copy, so raising it to at least 1 leaves the caller's weights as they
                // were.
                if (Phase(counted, x)) Phase(w, x) = std::max<uint64_t>(Phase(w, x), 1);
            }
            return types::CostOf(w, current);
        };
        types::Vehicle v = types::VehicleOf(evse);
        if (types::TerminalsUnknown(v, site)) {
            // The predicate accepts a choice only if the step fits the raw limit alone and the
            // room with acc taken, the same checks the step must pass below. The choice goes into
            // this local copy of the vehicle and reaches the caller through OneTerminal.
            v.Known.OneAssumed = types::BudgetOneTerminal(v, site, [&](const types::Weights& w) {
                return !over(costOf(w), raw.Currents, {}) && !over(costOf(w), room, acc);
            });
            oneTerminal_ = v.Known.OneAssumed;
        }
        const types::MeterReading cost = costOf(types::PhaseWeights(v, site));
        // The raw limit is checked first, with nothing taken. Its message quotes the smallest
        // controlled current over the counted phases, such as 28800 when only raw L1 is 5999.
        if (over(cost, raw.Currents, {})) {
            resetIMin();
            return Error(log::Sprintf(
                "Probing: Stopped probing for minimum charging current due to overload "
                "protection. Setpoint: %d, overload protection results: %+v",
                current, smallest(controlled.Currents, counted)));
        }
        log::Debug("Continue probing for raw > controled");
        // Next the room is checked against what the other vehicles keep. Both failures go through
        // resetIMin, which marks the current insufficient so the handler retries after the shorter
        // wait.
        if (over(cost, room, acc)) {
            resetIMin();
            return Error(log::Sprintf(
                "Probing %s: Stopped probing for minimum charging because setpoint and "
                "accumulated min currents exceed op. Setpoint: %d, accumulatedMinSetpoints: %s, "
                "controlIMax: %s",
                types::SinglePhaseSite(site) ? "one-phase" : "three-phase", current,
                types::ReadingFieldsText(acc), types::SetpointsRefFieldsText(controlled)));
        }
        // The step current on every phase, also on a single-phase connection.
        probingSetpoints_ = {{0, current, current, current}, {false, true, true, true}};
        return {};
    }

    // Clears what minimum probing learnt so a failed step reserves nothing. It also sets the flag
    // read through IMinInsufficient, which this object never clears; the handler builds a new
    // object for each try.
    void resetIMin() {
        probedIMin_ = 0;
        phasesUsed_ = {};
        probingSetpoints_ = {};
        iMinInsufficient_ = true;
    }

    // Returns {done, valid}. The offer is recomputed every cycle against the current limits,
    // before the delay checks, so it stays reserved throughout.
    std::pair<bool, bool> probeImax(const types::OverloadProtection& site, types::EVSE& evse,
                                    const types::EVSEList& evsePrioList,
                                    const types::Setpoints& controlled) {
        const std::optional<uint64_t> hw = evse.GetHwImax();
        setImax(site, evse, evsePrioList, controlled, hw);
        // The first cycle only starts the settle delay and is not valid, so the offer is reserved
        // but not sent.
        if (!probingDelayTime_) {
            probingDelayTime_ = clock_.now();
            return {false, false};
        }
        if (elapsedBelow(probingDelayTime_, kSettleDelay)) {
            log::Debug("Waiting 5s to start probing iMax...");
            return {false, false};
        }
        // The period timer starts once, after the delay has passed.
        if (!probeIMaxTimer_) probeIMaxTimer_ = clock_.now();
        // Once four periods have passed without a settled draw, the current draw gives the result,
        // in the cycle after the fourth period.
        if (probingIMaxCounter_ >= kIMaxPeriods) {
            setProbedImax(evse.GetCurrentMeasurement(), hw);
            return {true, true};
        }
        // Waits until strictly more than one period has passed since the last check.
        if (clock_.now() - *probeIMaxTimer_ <= kIMaxPeriod) return {false, true};
        probeIMaxTimer_ = clock_.now();
        ++probingIMaxCounter_;
        const types::MeterReading c = evse.GetCurrentMeasurement();
        for (int x = 1; x <= 3; ++x) {
            if (!Phase(phasesUsed_, x)) continue;
            const uint64_t start = Phase(iMaxStart_, x);
            // A used phase still drawing under 250 mA above its starting draw has not yet taken up
            // the offer, so probing waits another period.
            if (Phase(c, x) >= start && Phase(c, x) < start + 250) {
                // Still starting to draw.
                log::Debugf("Continue probing iMax for currents: %+v; iStart %+v", c, iMaxStart_);
                keepPrevious(c);
                return {false, true};
            }
        }
        for (int x = 1; x <= 3; ++x) {
            // A used phase that rose by less than 250 mA since the last period, or fell, ends the
            // probing. A rise from 15800 to 16000 settles; one from 15000 to 16000 does not.
            if (Phase(phasesUsed_, x) && Phase(c, x) < Phase(iMaxPreviousCurrents_, x) + 250) {
                // Settled (or falling).
                setProbedImax(c, hw);
                return {true, true};
            }
        }
        // Every used phase is still rising: this draw is kept and probing waits another period.
        keepPrevious(c);
        return {false, true};
    }

    void keepPrevious(const types::MeterReading& c) {
        // Total is left as it was.
        iMaxPreviousCurrents_.L1 = c.L1;
        iMaxPreviousCurrents_.L2 = c.L2;
        iMaxPreviousCurrents_.L3 = c.L3;
    }

    void setImax(const types::OverloadProtection& site, types::EVSE& evse,
                 const types::EVSEList& evsePrioList, const types::Setpoints& controlled,
                 std::optional<uint64_t> hw) {
        const types::MeterReading c = evse.GetCurrentMeasurement();
        const types::MeterReading acc = getProbedMinCurrents(evsePrioList, site);
        const types::Weights weights = types::PhaseWeights(types::VehicleOf(evse), site);
        const types::UsedPhases counted = types::CountedPhases(site);
        // Per terminal of the vehicle: the smaller of the hardware maximum
        // and the controlled limit, less the probed minimums, shared by the
        // terminals that run through the phase. An unknown hardware maximum
        // does not limit the offer.
        types::Setpoints offer;
        // With controlled at 28800, an unknown hardware maximum, nothing probed and weight 1, the
        // offer is 28800. With a 16000 hardware maximum at weight 3, the cap is min(28800, 48000)
        // and each terminal gets 9600.
        for (int x = 1; x <= 3; ++x) {
            if (!Phase(counted, x)) continue;
            const uint64_t w = std::max<uint64_t>(1, Phase(weights, x));
            uint64_t cap = Phase(controlled.Currents, x);
            if (hw) cap = std::min(cap, *hw * w);
            // Stops at 0 when the probed minimums already take the whole cap.
            Phase(offer.Currents, x) = (cap > Phase(acc, x) ? cap - Phase(acc, x) : 0) / w;
        }
        // Only the phases minimum probing saw drawing are enabled.
        offer.UsedPhases = phasesUsed_;
        probingSetpoints_ = offer;
        // The draw read on the first call becomes both the starting and the previous reading;
        // later calls leave them alone.
        if (!iMaxCurrentSet_) {
            iMaxCurrentSet_ = true;
            iMaxStart_ = iMaxPreviousCurrents_ = {0, c.L1, c.L2, c.L3};
        }
    }

    void setProbedImax(const types::MeterReading& c, std::optional<uint64_t> hw) {
        uint64_t m = 0;
        for (int x = 1; x <= 3; ++x) {
            // Takes the largest draw over the phases seen drawing and judges it against the offer
            // set last.
            if (Phase(phasesUsed_, x)) m = std::max(m, Phase(c, x));
        }
        probedIMax_ = ProbedIMax(m, probingSetpoints_, hw);
    }

    const types::Clock& clock_;
    LineSink sink_;
    std::string probedEV_;
    // Start of the current maximum-probing period; set once the settle delay has passed.
    std::optional<types::Time> probeIMaxTimer_;
    // Start of the current step's duration; held at now during the settle delay.
    std::optional<types::Time> probeIMinTimer_;
    // Start of the settle delay, shared by both stages and reset between them.
    std::optional<types::Time> probingDelayTime_;
    types::UsedPhases phasesUsed_;
    uint64_t probedIMin_ = 0;
    uint64_t probedIMax_ = 0;
    uint8_t iMinSetpointIndex_ = 0;
    // The index probing started at; a higher current index means a lower step passed without a
    // draw.
    uint8_t firstStep_ = 0;
    // Periods passed in maximum probing, up to kIMaxPeriods.
    uint8_t probingIMaxCounter_ = 0;
    bool iMaxCurrentSet_ = false;
    // Draw read at the start of maximum probing.
    types::MeterReading iMaxStart_;
    types::MeterReading iMaxPreviousCurrents_;
    types::Setpoints probingSetpoints_;
    bool iMinInsufficient_ = false;
    std::optional<bool> oneTerminal_;  // the last step's choice
};

}  // namespace

// Without a sink, lines go to standard output.
std::unique_ptr<ProbingInterface> NewProbing(std::string evseId, uint8_t startIndex,
                                             const types::Clock& clock, LineSink sink) {
    return std::make_unique<Probing>(std::move(evseId), startIndex, clock,
                                     sink ? std::move(sink) : StdoutSink());
}

}  // namespace kor::emobility::probinginterface
