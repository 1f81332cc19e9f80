#pragma once

// The interfaces through which the control core sees the outside world: one
// EVSE with its vehicle, the grid connection with its current filters, and
// the part of the EVSE registry the core uses.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kor/base/error.hpp"
#include "kor/emobility/types/types.hpp"

namespace kor::emobility::types {

// A measurement and when it arrived.
struct TimedReading {
    MeterReading Value;
    Time At{};
};

// One charging station and its vehicle. Records are shared between the
// registry and the controller's threads; each guards itself.
class EVSE {
public:
    virtual ~EVSE() = default;

    // The EVSE id: the key the registry created the record under; it never
    // changes for the record's lifetime, so a reference stays valid.
    virtual const std::string& GetID() const = 0;

    // Ends the protective timeout when due for the given state.
    virtual void CheckProtectiveTimeout(State state) = 0;
    virtual void DisableProtectiveTimeout(bool userInput) = 0;
    // The last measured currents (mA).
    virtual MeterReading GetCurrentMeasurement() const = 0;
    // The last measured currents with the time they arrived (the record's
    // creation until the first values message), read together.
    virtual TimedReading GetCurrentSample() const = 0;
    // What is known of the terminals its vehicle draws on.
    virtual Terminals GetTerminals() const = 0;
    // While the vehicle has drawn on no terminal: whether budgets take it to
    // draw on one (else three). Forgotten with the vehicle.
    virtual void AssumeOneTerminal(bool one) = 0;
    // The meter showed an overload while it was taken to draw on one, which
    // its values could not explain: it is not taken so again while it stays,
    // or until ruledOut false lets go of it (its values showed it drew
    // nothing then).
    virtual void RuleOutOneTerminal(bool ruledOut) = 0;
    // The bus name of the EVSE's driver; several EVSEs share one driver.
    virtual std::string GetDbusDestination() const = 0;
    virtual Information GetEVSEInfo() const = 0;
    virtual EvParameters GetEvParameters() const = 0;
    // The hardware maximum current of the EVSE (mA); empty while unknown
    // (never reported, or reported as 0 or less).
    virtual std::optional<uint64_t> GetHwImax() const = 0;
    // The last measured power (mW).
    virtual MeterReading GetPowerMeasurement() const = 0;
    virtual ProbingState GetProbingState() const = 0;
    // Runs the protective-timeout check with the stored state, then returns it.
    virtual State GetState() = 0;
    virtual bool IsCharging() = 0;
    virtual bool ProtectiveTimeoutActive() const = 0;
    // Sends L1-L3 currents and flags to the EVSE driver.
    virtual Error SendMaxCurrent(const Setpoints& setpoints) = 0;
    virtual Error SetCharging(bool charging) = 0;
    virtual void SetCurrentMeasurement(const MeterReading& currents) = 0;
    virtual Error SetDbusInfo(const std::string& destination, const std::string& path) = 0;
    virtual Error SetEVSEInfo(const Information& info) = 0;
    virtual void SetEvParameters(const EvParameters& params) = 0;
    // Replaces the vehicle's maximum current alone, in one step: parameters
    // that probing stores meanwhile are kept.
    virtual void SetEvMaxCurrent(uint64_t maxCurrent) = 0;
    virtual void SetHwImax(std::optional<uint64_t> hwImax) = 0;
    virtual void SetPowerMeasurement(const MeterReading& power) = 0;
    virtual void SetProbingState(ProbingState state) = 0;
    virtual void SetState(State state) = 0;
    virtual Error SetStateOverride(bool override, State state) = 0;
};

using EVSEPtr = std::shared_ptr<EVSE>;
using EVSEList = std::vector<EVSEPtr>;

// The grid-connection reader. Every GetCurrentCons and GetCurrentProd advances
// its filter by one step.
class GridConnection {
public:
    virtual ~GridConnection() = default;

    virtual MeasurementValues GetCurrentCons() = 0;
    virtual MeasurementValues GetCurrentProd() = 0;
    virtual MeterReading GetVoltage() const = 0;
    virtual void ResetConsControlAlgorithm() = 0;
    virtual void ResetControlAlgorithm() = 0;
    virtual void ResetProdControlAlgorithm() = 0;
    virtual Error SetPvCurrentModifier(uint64_t modifier) = 0;
    // True while the smart meter has sent no usable record for the last
    // 10 s (or since the reader started): the currents above are old, so no
    // setpoint may rise until records arrive again. A cheap read, meant to be
    // asked once at the start of every control cycle.
    virtual bool SmartMeterStale() const = 0;
    // When the last usable smart-meter record arrived; the zero time before
    // the first.
    virtual Time LastRecordTime() const = 0;
};

// What the control core asks of the EVSE registry.
class EVSERegistry {
public:
    virtual ~EVSERegistry() = default;

    // The priority list, highest priority first; a snapshot safe to iterate.
    virtual EVSEList GetEVSEPrioList() = 0;
    // The known EVSE with this id, or null.
    virtual EVSEPtr GetEVSE(const std::string& id) = 0;
    // Whether the user has paused the EVSE with this id.
    virtual bool GetEvPausedState(const std::string& id) = 0;
    // Appends the EVSE unless its id is in the list already.
    virtual void AddEVSEToPrioList(const EVSEPtr& evse) = 0;
    // Removes the id from the list, sending its EVSE 0 mA first.
    virtual void RemoveEVSEFromPrioList(const std::string& id) = 0;
    // DisableProtectiveTimeout on every EVSE of the priority list.
    virtual void DisableEVSEProtectiveTimeout(bool userInput) = 0;
};

// (found, index of the first EVSE with this id); (false, 0) when none has it.
std::pair<bool, std::size_t> IsInSlice(const EVSEList& list, const std::string& id);

// Log text of an EVSE: its id.
void FormatValue(std::string& out, const EVSE& evse);
void FormatValue(std::string& out, const EVSEPtr& evse);

}  // namespace kor::emobility::types
