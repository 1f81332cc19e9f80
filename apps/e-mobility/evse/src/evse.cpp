/*
 * Implements the EVSE record: every field lives under mutex_, and any call to the driver copies
 * the client out under that lock and makes the call after releasing it. SendMaxCurrent also holds
 * sendMutex_ for the whole send. That lock is taken before mutex_, so sends of one record cannot
 * overtake each other. SetCurrentMeasurement feeds phase-usage detection, which may send back a
 * setpoint without the dropped phases. SetState and checkProtectiveTimeoutLocked start and end the
 * protective timeout. DbusClients adapts evsedbus::NewClient into the ClientFactory that
 * SetDbusInfo uses.
 */
#include "kor/emobility/evse/evse.hpp"

#include <utility>

#include "kor/log/log.hpp"

namespace kor::emobility::evse {

namespace evsestate = ::kor::evse::evsehandler;

namespace {

// Only the currents count, not the enabled phases, so kStopSetpoints (phases on, 0 mA) is a stop
// and still goes out while the record is unlisted.
bool isStop(const types::Setpoints& s) {
    return s.Currents.L1 == 0 && s.Currents.L2 == 0 && s.Currents.L3 == 0;
}

}  // namespace

ClientFactory DbusClients(std::chrono::milliseconds timeout) {
    return [timeout](const std::string& destination,
                     const std::string& path) -> Result<std::shared_ptr<DriverClient>> {
        // timeout is captured by value, so every client this factory makes bounds its calls by the
        // same timeout; a failure from NewClient is passed back unchanged.
        auto client = evsedbus::NewClient(destination, path, timeout);
        if (!client) return client.error();
        return std::shared_ptr<DriverClient>(std::move(client.value()));
    };
}

EVSE::EVSE(std::string id, const types::Clock& clock, ClientFactory factory,
           std::shared_ptr<const std::atomic<bool>> closing)
    : id_(std::move(id)),
      clock_(clock),
      factory_(std::move(factory)),
      closing_(std::move(closing)),
      currentsAt_(clock_.now()) {}

// Caller holds mutex_ exclusively. Protection ends once the vehicle charges or probes again, or
// once strictly more than 480 s have passed: started at t=0, it is still active at exactly 480 s
// and cleared just after.
void EVSE::checkProtectiveTimeoutLocked(types::State state) {
    if (!protectionActive_) return;
    if (state == evsestate::StateCharging || state == evsestate::StateProbing ||
        clock_.now() - protectiveStart_ > kProtectiveTimeout) {
        protectionActive_ = false;
        log::Debugf("De-activate protective timeout for: %+v", id_);
    }
}

void EVSE::CheckProtectiveTimeout(types::State state) {
    std::unique_lock lock(mutex_);
    checkProtectiveTimeoutLocked(state);
}

// Setting userInputActive_ makes the next SetState skip starting the timeout once, because
// SetState clears that flag on every call.
void EVSE::DisableProtectiveTimeout(bool userInput) {
    std::unique_lock lock(mutex_);
    userInputActive_ = userInput;
    protectionActive_ = false;
}

types::MeterReading EVSE::GetCurrentMeasurement() const {
    std::shared_lock lock(mutex_);
    return currents_;
}

types::TimedReading EVSE::GetCurrentSample() const {
    std::shared_lock lock(mutex_);
    return {currents_, currentsAt_};
}

types::Terminals EVSE::GetTerminals() const {
    std::shared_lock lock(mutex_);
    return phasesUsedTiming_.Known();
}

void EVSE::AssumeOneTerminal(bool one) {
    std::unique_lock lock(mutex_);
    phasesUsedTiming_.AssumeOneTerminal(one);
}

void EVSE::RuleOutOneTerminal(bool ruledOut) {
    std::unique_lock lock(mutex_);
    phasesUsedTiming_.RuleOutOneTerminal(ruledOut);
}

std::string EVSE::GetDbusDestination() const {
    std::shared_lock lock(mutex_);
    return dbusInterfaceName_;
}

types::Information EVSE::GetEVSEInfo() const {
    std::shared_lock lock(mutex_);
    return information_;
}

types::EvParameters EVSE::GetEvParameters() const {
    std::shared_lock lock(mutex_);
    return evParameters_;
}

std::optional<uint64_t> EVSE::GetHwImax() const {
    std::shared_lock lock(mutex_);
    return hwImax_;
}

types::MeterReading EVSE::GetPowerMeasurement() const {
    std::shared_lock lock(mutex_);
    return power_;
}

types::ProbingState EVSE::GetProbingState() const {
    std::shared_lock lock(mutex_);
    return probingState_;
}

// Takes the exclusive lock, not a shared one, because the check may clear protectionActive_.
types::State EVSE::GetState() {
    std::unique_lock lock(mutex_);
    checkProtectiveTimeoutLocked(state_);
    return state_;
}

bool EVSE::IsCharging() {
    std::shared_lock lock(mutex_);
    return state_ == evsestate::StateCharging;
}

bool EVSE::ProtectiveTimeoutActive() const {
    std::shared_lock lock(mutex_);
    return protectionActive_;
}

Error EVSE::SendMaxCurrent(const types::Setpoints& setpoints) {
    std::lock_guard send(sendMutex_);
    std::shared_ptr<DriverClient> client;
    {
        // A rejected setpoint is not recorded. An accepted one is recorded before the shutdown and
        // client checks, so GetSetpoints reports it even when the bus call below never happens.
        std::unique_lock lock(mutex_);
        if (!listed_ && !isStop(setpoints)) {
            return Error("EVSE " + id_ + " is not in the priority list");
        }
        currentSetpoints_ = setpoints;
        client = dbusClient_;
    }
    log::Infof("SendMaxCurrent to ID %s with setpoints: %+v", id_, setpoints);
    if (closing_ && closing_->load()) return Error("shutting down");
    if (!client) return Error("no D-Bus client for EVSE " + id_);
    const types::Setpoints& s = setpoints;
    return client->SetMaxChargingCurrent(id_, s.Currents.L1, s.Currents.L2, s.Currents.L3,
                                         s.UsedPhases.L1, s.UsedPhases.L2, s.UsedPhases.L3);
}

Error EVSE::SetStateOverride(bool override, types::State state) {
    std::shared_ptr<DriverClient> client;
    {
        std::shared_lock lock(mutex_);
        client = dbusClient_;
    }
    log::Infof("SendState to ID %s with state %d and override %t", id_, state, override);
    if (closing_ && closing_->load()) return Error("shutting down");
    if (!client) return Error("no D-Bus client for EVSE " + id_);
    // The double cast keeps the low 32 bits of state and widens them without sign extension.
    return client->SetStateOverride(id_, override,
                                    static_cast<uint64_t>(static_cast<uint32_t>(state)));
}

// The local state changes only after the driver accepted every call. On a pause, a failed stop
// means no override is sent and the state stays as it was.
Error EVSE::SetCharging(bool charging) {
    if (charging) {
        if (Error err = SetStateOverride(false, evsestate::StateOther)) return err;
        SetState(evsestate::StateOther);
        return {};
    }
    // 0 mA on enabled phases: a wallbox told to use no phase may keep charging.
    if (Error err = SendMaxCurrent(kStopSetpoints)) return err;
    if (Error err = SetStateOverride(true, evsestate::StatePaused)) return err;
    SetState(evsestate::StatePaused);
    return {};
}

void EVSE::SetCurrentMeasurement(const types::MeterReading& currents) {
    types::PhaseUsageTiming::Outcome outcome;
    {
        std::unique_lock lock(mutex_);
        // Update compares the new currents with the vehicle parameters and the last setpoints.
        // When it finds phases no longer used, it reports Changed together with the setpoint to
        // send.
        outcome =
            phasesUsedTiming_.Update(evParameters_, currents, currentSetpoints_, clock_.now());
        if (outcome.Detected) {
            log::Infof("Detected changed phase usage: %+v, %+v, %+v", id_, evParameters_, currents);
        }
        currents_ = currents;
        currentsAt_ = clock_.now();
    }
    // The setpoint without the dropped phases goes out after the lock is released.
    if (outcome.Changed) (void)SendMaxCurrent(outcome.Send);
}

Error EVSE::SetDbusInfo(const std::string& destination, const std::string& path) {
    {
        std::unique_lock lock(mutex_);
        // Re-announcing the same destination and path keeps the existing client and makes no new
        // one.
        if (destination == dbusInterfaceName_ && path == dbusPathName_) return {};
        dbusInterfaceName_ = destination;
        dbusPathName_ = path;
        // Dropping the old client at once means no later call reaches the previous driver while
        // the new client is being made without the lock.
        dbusClient_.reset();
    }
    Result<std::shared_ptr<DriverClient>> client =
        factory_ ? factory_(destination, path)
                 : Result<std::shared_ptr<DriverClient>>(Error("no D-Bus client factory"));
    std::unique_lock lock(mutex_);
    // Only the EVSE-message thread binds records; still, a newer binding wins.
    if (destination != dbusInterfaceName_ || path != dbusPathName_) return {};
    if (!client) return client.error();
    dbusClient_ = std::move(client.value());
    return {};
}

Error EVSE::SetEVSEInfo(const types::Information& info) {
    std::unique_lock lock(mutex_);
    information_ = info;
    return {};
}

void EVSE::SetEvParameters(const types::EvParameters& params) {
    std::unique_lock lock(mutex_);
    evParameters_ = params;
}

void EVSE::SetEvMaxCurrent(uint64_t maxCurrent) {
    std::unique_lock lock(mutex_);
    evParameters_.MaxCurrentPerPhase = maxCurrent;
}

void EVSE::SetHwImax(std::optional<uint64_t> hwImax) {
    std::unique_lock lock(mutex_);
    hwImax_ = hwImax;
}

void EVSE::SetPowerMeasurement(const types::MeterReading& power) {
    std::unique_lock lock(mutex_);
    power_ = power;
}

void EVSE::SetProbingState(types::ProbingState state) {
    std::unique_lock lock(mutex_);
    probingState_ = state;
}

void EVSE::SetState(types::State state) {
    std::unique_lock lock(mutex_);
    // A charging vehicle that stopped drawing without the user changing the
    // settings stays out of the distribution for a while.
    if (!userInputActive_ && state == evsestate::StateConnected && !protectionActive_ &&
        state_ == evsestate::StateCharging) {
        log::Debugf("Activate protective timeout for: %+v", id_);
        protectiveStart_ = clock_.now();
        protectionActive_ = true;
    }
    userInputActive_ = false;
    state_ = state;
}

bool EVSE::ReportLimits(uint64_t min, uint64_t max) {
    std::unique_lock lock(mutex_);
    const std::pair<uint64_t, uint64_t> limits{min, max};
    // The first report after construction or ForgetVehicle is always new: (6000, 16000) returns
    // true, and the same pair again returns false.
    if (reportedLimits_ == limits) return false;
    reportedLimits_ = limits;
    return true;
}

// Setpoints, state, protection and the driver binding survive; only what describes the vehicle is
// cleared.
void EVSE::ForgetVehicle() {
    std::unique_lock lock(mutex_);
    evParameters_ = {};
    reportedLimits_.reset();
    phasesUsedTiming_.Forget();
}

types::Setpoints EVSE::GetSetpoints() const {
    std::shared_lock lock(mutex_);
    return currentSetpoints_;
}

void EVSE::SetListed(bool listed) {
    std::unique_lock lock(mutex_);
    listed_ = listed;
}

bool EVSE::HasClient() const {
    std::shared_lock lock(mutex_);
    return dbusClient_ != nullptr;
}

}  // namespace kor::emobility::evse
