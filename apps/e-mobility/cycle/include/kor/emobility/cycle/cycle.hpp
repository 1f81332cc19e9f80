#pragma once

// One control cycle of the charging controller, without threads or buses:
// charge mode, overload protection, probing, distribution and the sending
// rules over the registry's EVSEs and the grid connection. The supervisor
// calls it once per second on its control thread, and NewChargingProcess
// between cycles; nothing here locks, so every call comes from that thread.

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
// arrive again: what its vehicle draws is not known, only that it is part of
// what the meter shows beside the others. It keeps the setpoint it was last
// sent, lowered only by what the meter shows over the limit (SilentVehicles);
// the other vehicles get what the meter leaves beside their own currents.
inline constexpr Nanos kValuesStale = std::chrono::seconds(10);

// What the last cycle with control computed.
struct CycleReport {
    bool Controlled = false;
    overloadprotection::Limits OverloadProtection;  // as overload protection gave them
    types::MeterReading EvRaw;                      // the vehicles' currents as measured
    types::MeterReading EvPaired;                   // as paired with the grid currents
    types::MeterReading Limit;                      // for the distribution
    types::MeterReading Allowed;                    // for all vehicles with the probed one
    types::MeterReading SilentKept;                 // of it, what the silent ones keep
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
    types::MeterReading calculateEVChargingCurrent(const types::EVSEList& all,
                                                   const types::Configuration& cfg);
    bool isSilent(const types::EVSE& evse) const;
    // The silent EVSEs of the distribution and the setpoints they keep.
    SilentVehicles::Hold holdSilent(const types::EVSEList& all,
                                    const types::OverloadProtection& site,
                                    const types::MeterReading& rawGrid);
    // A vehicle offered current while taken to draw on one terminal, when the
    // meter then shows L1 over the limit, may draw on more: one terminal is
    // ruled out until its own values show what it drew. Values measured after
    // the overload that show no draw let go of it (a house load it did not
    // draw rules nothing out); its values falling silent first keep it ruled
    // out while it stays. Judged on the last cycle's grid currents, before
    // this cycle's budgets.
    void checkOneTerminalOffers(const types::EVSEList& all, const types::OverloadProtection& site,
                                const types::MeterReading& rawGrid, types::Time now);
    // The grid consumption for overload protection. The grid's filtered
    // current C still holds what a vehicle drew before its own change (a cut,
    // or a car that stops on its own): the controlled limit F - C + E would
    // count that change again while the filter follows it, and the vehicles
    // would swing down and up. So C is no more than the house load (the raw
    // currents less the vehicles' current ev) through the same filter, plus
    // the vehicles' current as it is: the limit is never below what the
    // filtered house load leaves, and where the grid's filter leaves more (it
    // follows the vehicles' rise after the house load fell) it stays as it
    // was. The raw limit caps both.
    types::MeasurementValues smoothHouseLoad(const types::MeasurementValues& values,
                                             const types::MeterReading& ev);
    // Records the choices of probing and the distribution for vehicles whose
    // terminals are unknown, so that the sending rules and the next cycle
    // budget the same.
    void recordTerminalChoice(const std::string& id, bool one);
    // No setpoint rises on the given grid phases, except exempt's.
    void holdSetpoints(SetpointMap& setpoints, const types::UsedPhases& phases,
                       const std::string& exempt, const types::OverloadProtection& site) const;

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
    SilentVehicles silent_;
    // When each EVSE taken to draw on one terminal was last offered current.
    std::map<std::string, types::Time, std::less<>> oneTerminalOffers_;
    // When the meter showed an overload that such an EVSE's vehicle may have
    // caused; one terminal is ruled out until its values tell.
    std::map<std::string, types::Time, std::less<>> oneTerminalSuspects_;
    types::MeterReading lastRawGrid_;                   // the raw grid currents of the last cycle
    std::optional<types::MeterReading> houseFiltered_;  // see smoothHouseLoad
    CycleReport report_;
};

}  // namespace kor::emobility::cycle
