#pragma once

// One control cycle of the charging controller, without threads or buses:
// charge mode, overload protection, probing, distribution and the sending
// rules over the registry's EVSEs and the grid connection. The supervisor
// calls it once per second on its control thread, and NewChargingProcess
// between cycles; nothing here locks, so every call comes from that thread.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kor/emobility/chargemodes/chargemodes.hpp"
#include "kor/emobility/cycle/sending.hpp"
#include "kor/emobility/cycle/silent.hpp"
#include "kor/emobility/distributioncontrolalgorithms/distribution.hpp"
#include "kor/emobility/overloadprotection/overloadprotection.hpp"
#include "kor/emobility/overloadprotection/vehicledraw.hpp"
#include "kor/emobility/probing/probing.hpp"
#include "kor/emobility/types/interfaces.hpp"

namespace kor::emobility::cycle {

// An EVSE whose driver sent no values for this long is silent until values
// arrive again: what its vehicle draws is not measured. It shares as the
// others do, never above the setpoint it was last sent, and counts as
// drawing what it is taken to draw (SilentVehicles).
inline constexpr Nanos kValuesStale = std::chrono::seconds(10);
// How long a vehicle of unknown terminals may take to draw on its first
// offer at one terminal before it is taken to wait for its own timer.
inline constexpr Nanos kOneTerminalTurn = std::chrono::seconds(20);

// What the last cycle with control computed.
struct CycleReport {
    bool Controlled = false;
    overloadprotection::Limits OverloadProtection;  // as overload protection gave them
    types::MeterReading EvRaw;                      // the vehicles' currents as measured
    types::MeterReading EvPaired;                   // as paired with the grid currents
    types::MeterReading Limit;                      // for the distribution
    types::MeterReading Allowed;                    // for all vehicles with the probed one
    probing::ProbingResult Probing;
    bool MinimumOnly = false;
};

class ControlCycle {
public:
    // initial: the configuration at start, whose charge mode and quotas later
    // changes are compared with.
    ControlCycle(types::EVSERegistry& registry, types::GridConnection& grid,
                 const types::Clock& clock, const types::Configuration& initial,
                 probinginterface::LineSink sink = probinginterface::StdoutSink());

    // A new charging process began at the EVSE: queue its vehicle for probing
    // (once; a vehicle queued already is due at once again).
    void NewChargingProcess(const std::string& id);

    // One cycle with the configuration as it stands now. holdSetpoints: the
    // grid currents are not known to be current (the smart meter fell
    // silent), so no EVSE gets more on any phase than it was last sent.
    void DetermineAndSendSetpoints(const types::Configuration& cfg, bool holdSetpoints = false);

    // In the last cycle with control, the controlled limit held a probed
    // vehicle below its maximum on some phase.
    bool OverloadProtectionActive() const { return opActive_; }
    // What was last sent to each EVSE of the priority list.
    const SetpointMap& LastCurtailmentSetpoints() const { return lastCurtailmentSetpoints_; }
    // Per phase, the sums of the remembered setpoints (total 0).
    types::MeterReading CurtailmentSetpoint() const;
    const std::vector<probing::NewEV>& NewEVs() const { return newEVs_; }
    const types::MeterReading& EvChargingCurrentControl() const {
        return evChargingCurrentControl_;
    }
    const CycleReport& LastReport() const { return report_; }

private:
    void updateProtectiveTimeout(const types::Configuration& cfg);
    void removeObsoleteSetpoints(const types::EVSEList& all);
    bool isMonitoringRequired(const types::EVSEList& all) const;
    // The vehicles' currents as measured, or for a silent EVSE of the
    // distribution as taken (silentDraws).
    types::MeterReading calculateEVChargingCurrent(const types::EVSEList& all,
                                                   const types::Configuration& cfg);
    // Marks the EVSEs whose values stopped arriving, and those whose arrive
    // again.
    void updateStaleness(const types::EVSEList& all);
    bool isSilent(const types::EVSE& evse) const;
    // What the silent EVSEs of the distribution are taken to draw, and the
    // most each may be offered: what it was last sent.
    void estimateSilent(const types::EVSEList& all, const types::OverloadProtection& site);
    // The house load as the EVSEs heard in time last saw it still.
    void recordHeard(const types::EVSEList& all, const types::MeterReading& rawGrid);
    // A vehicle offered current while taken to draw on one terminal, when the
    // meter then shows L1 over the limit, may draw on more: one terminal is
    // ruled out until its own values show what it drew. Values measured after
    // the overload that show no draw let go of it (a house load it did not
    // draw rules nothing out); its values falling silent first keep it ruled
    // out while it stays. A rise on L1 that the other vehicles do not explain
    // may be its start too: its values falling silent before they can show
    // it rule one terminal out then. Judged on the last cycle's grid
    // currents, before this cycle's budgets.
    void checkOneTerminalOffers(const types::EVSEList& all, const types::OverloadProtection& site,
                                const types::MeterReading& rawGrid, types::Time now);
    // The grid's filtered consumption, no more than the filtered house load
    // plus the vehicles' current: a vehicle's own change, which the grid's
    // filter still holds, does not move the controlled limit.
    types::MeasurementValues capFilteredConsumption(const types::MeasurementValues& values,
                                                    const types::MeterReading& ev);
    // Caps the raw and the filtered limit where a house load rises on a
    // phase that fed the grid (see FedPhase).
    void limitFedRise(types::Setpoints& p1, types::Setpoints& p2,
                      const algorithms::ChargeModeResult& cm, const types::MeterReading& ev,
                      const types::OverloadProtection& site);
    // One vehicle of unknown terminals at a time gets a first offer at one
    // terminal: the next once the last one's values have shown its
    // terminals, or once it has drawn nothing for kOneTerminalTurn (it waits
    // for its own timer). A bridged car overruns alone.
    void takeTurnsAtOneTerminal(const types::EVSEList& prio, const types::OverloadProtection& site);
    // Records the choices of probing and the distribution for vehicles whose
    // terminals are unknown, so that the sending rules and the next cycle
    // budget the same.
    void recordTerminalChoice(const std::string& id, bool one);
    // No setpoint rises on the given grid phases.
    void holdSetpoints(SetpointMap& setpoints, const types::UsedPhases& phases,
                       const types::OverloadProtection& site) const;

    types::EVSERegistry& registry_;
    types::GridConnection& grid_;
    const types::Clock& clock_;
    chargemodes::Handler chargeModeHandler_;
    overloadprotection::Handler opHandler_;
    distributioncontrolalgorithms::Handler distCtlAlgoHandler_;
    probing::Handler probingHandler_;

    bool opActive_ = false;
    SetpointMap lastCurtailmentSetpoints_;
    SetpointMap heldSetpoints_;  // the last of them that enabled a phase
    std::vector<probing::NewEV> newEVs_;
    std::string lastChargeMode_;
    uint8_t lastMinPVPowerQuota_ = 0;
    uint8_t lastMinChargingPowerQuota_ = 0;
    types::MeterReading evChargingCurrentControl_;
    overloadprotection::VehicleDraw vehicleDraw_;
    std::set<std::string, std::less<>> staleValues_;  // EVSEs whose values are stale
    // Silent EVSEs whose draw the house load held in the last cycle.
    std::set<std::string, std::less<>> uncounted_;
    SilentVehicles silent_;
    // Per EVSE whose values came in time: the house load (without starts)
    // when the grid and its values last stood still, and its last values.
    struct Heard {
        std::optional<types::MeterReading> house;
        types::MeterReading values;
    };
    std::map<std::string, Heard, std::less<>> heard_;
    std::map<std::string, types::MeterReading, std::less<>> silentDraws_;  // of this cycle
    // Of this cycle: the silent vehicles' caps, and who waits for a turn at
    // one terminal.
    distributioncontrolalgorithms::Constraints constraints_;
    // When each vehicle of unknown terminals that holds an offer at one
    // terminal got its first.
    std::map<std::string, types::Time, std::less<>> oneTerminalTurns_;
    // When each EVSE taken to draw on one terminal was last offered current.
    std::map<std::string, types::Time, std::less<>> oneTerminalOffers_;
    // Its grid current on L1 less the others' (see checkOneTerminalOffers)
    // as its values last arrived, and when they did.
    struct OneTerminalBase {
        int64_t load = 0;
        types::Time heard{};
    };
    std::map<std::string, OneTerminalBase, std::less<>> oneTerminalBases_;
    // When the meter showed an overload that such an EVSE's vehicle may have
    // caused (one terminal is ruled out until its values tell), or a rise
    // that may be its start (ruled out if its values fall silent first).
    std::map<std::string, types::Time, std::less<>> oneTerminalSuspects_;
    types::MeterReading lastRawGrid_;                   // the raw grid currents of the last cycle
    std::optional<types::MeterReading> houseFiltered_;  // see capFilteredConsumption
    // Per phase, the house load as the signed readings show it (what the
    // phase feeds into the grid taken off, the vehicles' values out), its
    // last three rises, the pace they last showed and where the load is
    // taken to stand at it, and the cycles since the phase last fed the grid
    // (up to kFedCycles).
    static constexpr int kFedCycles = 4;
    struct FedPhase {
        std::optional<int64_t> house;
        std::array<int64_t, 3> rises{};
        uint64_t pace = 0;
        int64_t shown = 0;
        int sinceFed = kFedCycles;
    };
    std::array<FedPhase, 3> fedPhases_{};
    CycleReport report_;
};

}  // namespace kor::emobility::cycle
