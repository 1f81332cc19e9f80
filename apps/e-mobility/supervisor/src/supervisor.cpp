/*
 * Runs the charging controller's periodic control cycle on its own thread and publishes each
 * cycle's outcome to readers. The constructor builds the grid connection and the control cycle,
 * then starts the thread, which on each tick of the injected clock first hands queued new charging
 * processes to the cycle and then runs it. Each cycle's curtailment setpoint, overload-protection
 * flag and cycle count are shared under one mutex, and a condition variable wakes callers of
 * AwaitCycles. GetState combines these with the EVSEs' summed power for the HTTP state response.
 */
#include "kor/emobility/supervisor/supervisor.hpp"

#include "kor/dbus/service.hpp"
#include "kor/emobility/config/config.hpp"
#include "kor/emobility/currentcontrolalgorithms/currentcontrol.hpp"
#include "kor/emobility/cycle/cycle.hpp"
#include "kor/emobility/evse/registry.hpp"
#include "kor/emobility/gridcurrent/gridcurrent.hpp"
#include "kor/log/log.hpp"
#include "kor/rest/json.hpp"

namespace kor::emobility::supervisor {

Supervisor::Supervisor(mqtt::Client& mqtt, config::Handler& config, evse::Handler& evses,
                       evse::NewChargingQueue& newChargingProcess, dbus::Service& service,
                       notification::Client& notifier, const types::Clock& clock, Options options)
    : config_(config),
      evses_(evses),
      newChargingProcess_(newChargingProcess),
      clock_(clock),
      options_(std::move(options)) {
    grid_ = gridcurrent::NewGridConnection(mqtt, &service, notifier, clock);
    currCtlAlgoHandler_ = std::make_unique<currentcontrolalgorithms::Handler>();
    cycle_ = std::make_unique<cycle::ControlCycle>(
        evses_, *grid_, clock_, config_.GetConfiguration(), options_.probingLines);
    // Started only after grid_ and cycle_ exist, because run uses both.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    service.Export(kObjectPath, kConfigInterface, config_.ConfigMethods());
}

Supervisor::~Supervisor() {
    thread_.request_stop();
    // The thread must end before the members it uses are destroyed.
    if (thread_.joinable()) thread_.join();
    currCtlAlgoHandler_.reset();
    // cycle_ was built from *grid_, so it goes before grid_.
    cycle_.reset();
    // The reader releases its subscription before its thread ends.
    grid_.reset();
}

void Supervisor::run(std::stop_token stop) {
    MonoTime next = clock_.now() + options_.period;
    // Gets the stop token, so the loop ends once sleepUntil returns false.
    while (clock_.sleepUntil(next, stop)) {
        // New charging processes, in the order they began, before the cycle
        // that may start probing them.
        while (auto id = newChargingProcess_.TryPop()) cycle_->NewChargingProcess(*id);
        runCycle();
        next += options_.period;
        // A cycle that ran long delays the next one; missed ticks are not
        // made up.
        if (const MonoTime now = clock_.now(); next < now) next = now;
    }
}

void Supervisor::runCycle() {
    const types::Configuration cfg = config_.GetConfiguration();
    cycle_->DetermineAndSendSetpoints(cfg, grid_->SmartMeterStale());
    // Taken only after the setpoints are sent, so GetState is not blocked for the length of a
    // cycle.
    std::lock_guard lock(stateMutex_);
    curtailmentSetpoint_ = cycle_->CurtailmentSetpoint();
    opActive_ = cycle_->OverloadProtectionActive();
    ++cycles_;
    cycleDone_.notify_all();
}

State Supervisor::GetState() const {
    State s;
    // EVSE power is read outside the lock; only the cycle's results need it.
    for (const auto& [id, evse] : evses_.GetEVSEList()) {
        const types::MeterReading p = evse->GetPowerMeasurement();
        s.EvChargingPower.Total += p.Total;
        s.EvChargingPower.L1 += p.L1;
        s.EvChargingPower.L2 += p.L2;
        s.EvChargingPower.L3 += p.L3;
    }
    std::lock_guard lock(stateMutex_);
    s.CurtailmentSetpoint = curtailmentSetpoint_;
    s.OverloadProtectionActive = opActive_;
    return s;
}

rest::Response Supervisor::GetStateHTTP(const rest::Request&) const {
    return rest::NewJSONResponse(GetState());
}

uint64_t Supervisor::Cycles() const {
    std::lock_guard lock(stateMutex_);
    return cycles_;
}

bool Supervisor::AwaitCycles(uint64_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(stateMutex_);
    // n is an absolute count: after 3 cycles, AwaitCycles(4) waits for one more. Returns false if
    // bound passes first.
    return cycleDone_.wait_for(lock, bound, [&] { return cycles_ >= n; });
}

}  // namespace kor::emobility::supervisor
