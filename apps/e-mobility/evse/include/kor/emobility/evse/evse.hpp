#pragma once

// The controller's record of one charging station and its vehicle: what the
// driver announced and measured, what is known about the vehicle, the last
// setpoints, the probing state, the detection of phases the vehicle stopped
// using and the protective timeout. It reaches its driver through a
// DriverClient; no lock of the record is held while a call is on the bus.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "kor/emobility/evse/client.hpp"
#include "kor/emobility/types/interfaces.hpp"
#include "kor/emobility/types/vehicle.hpp"

namespace kor::emobility::evse {

// The protective timeout keeps a vehicle that stopped charging out of the
// distribution for this long unless it charges again.
inline constexpr Nanos kProtectiveTimeout = std::chrono::seconds(480);

// The setpoint that stops a wallbox: 0 mA with L1, L2 and L3 enabled.
inline constexpr types::Setpoints kStopSetpoints{{}, {false, true, true, true}};

class EVSE final : public types::EVSE {
public:
    // closing: set by the registry at shutdown; from then on nothing is sent.
    EVSE(std::string id, const types::Clock& clock, ClientFactory factory,
         std::shared_ptr<const std::atomic<bool>> closing = nullptr);

    const std::string& GetID() const override { return id_; }

    void CheckProtectiveTimeout(types::State state) override;
    void DisableProtectiveTimeout(bool userInput) override;
    types::MeterReading GetCurrentMeasurement() const override;
    types::TimedReading GetCurrentSample() const override;
    types::Terminals GetTerminals() const override;
    void AssumeOneTerminal(bool one) override;
    void RuleOutOneTerminal(bool ruledOut) override;
    std::string GetDbusDestination() const override;
    types::Information GetEVSEInfo() const override;
    types::EvParameters GetEvParameters() const override;
    std::optional<uint64_t> GetHwImax() const override;
    types::MeterReading GetPowerMeasurement() const override;
    types::ProbingState GetProbingState() const override;
    types::State GetState() override;
    bool IsCharging() override;
    bool ProtectiveTimeoutActive() const override;
    // Only 0 mA reaches the driver while the record is out of the priority
    // list: a cycle that read the list before a pause or removal must not
    // restart the wallbox after its stop. Sends of one record go out in the
    // order they were made.
    Error SendMaxCurrent(const types::Setpoints& setpoints) override;
    Error SetCharging(bool charging) override;
    void SetCurrentMeasurement(const types::MeterReading& currents) override;
    Error SetDbusInfo(const std::string& destination, const std::string& path) override;
    Error SetEVSEInfo(const types::Information& info) override;
    void SetEvParameters(const types::EvParameters& params) override;
    void SetEvMaxCurrent(uint64_t maxCurrent) override;
    void SetHwImax(std::optional<uint64_t> hwImax) override;
    void SetPowerMeasurement(const types::MeterReading& power) override;
    void SetProbingState(types::ProbingState state) override;
    void SetState(types::State state) override;
    Error SetStateOverride(bool override, types::State state) override;

    // The vehicle left or cannot be served: its parameters, the limits it
    // reported and the phases it was seen drawing on are forgotten.
    void ForgetVehicle();

    // The vehicle reported these limits over the bus: true when they differ
    // from those it reported last (a probing that fails clears the
    // parameters, not these).
    bool ReportLimits(uint64_t min, uint64_t max);

    // The setpoints last passed to SendMaxCurrent.
    types::Setpoints GetSetpoints() const;

    // Set by the registry as the record joins and leaves its priority list.
    void SetListed(bool listed);
    bool HasClient() const;

private:
    void checkProtectiveTimeoutLocked(types::State state);

    const std::string id_;
    const types::Clock& clock_;
    const ClientFactory factory_;
    const std::shared_ptr<const std::atomic<bool>> closing_;

    mutable std::shared_mutex mutex_;  // guards the fields below
    types::Information information_;
    types::MeterReading currents_;
    types::Time currentsAt_;
    types::MeterReading power_;
    types::State state_ = 0;
    std::string dbusInterfaceName_;
    std::string dbusPathName_;
    std::shared_ptr<DriverClient> dbusClient_;
    types::EvParameters evParameters_;
    std::optional<std::pair<uint64_t, uint64_t>> reportedLimits_;  // min, max
    types::PhaseUsageTiming phasesUsedTiming_;
    std::optional<uint64_t> hwImax_;
    types::Setpoints currentSetpoints_;
    types::ProbingState probingState_ = types::ProbingStateInitial;
    types::Time protectiveStart_{};
    bool protectionActive_ = false;
    bool userInputActive_ = false;
    bool listed_ = false;

    // Held across a setpoint call (never with mutex_), so that the stop sent
    // on leaving the list is the last setpoint the driver receives.
    std::mutex sendMutex_;
};

}  // namespace kor::emobility::evse
