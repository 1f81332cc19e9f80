#pragma once

// The supervisor: once per second its control thread turns the state of the
// EVSEs, the grid currents and the configuration into one setpoint per EVSE
// (charge mode, overload protection, probing, distribution, sending rules;
// see cycle::ControlCycle). Between cycles it takes the EVSEs where a new
// charging process began and queues their vehicles for probing. It answers
// GET "/state" and exports the D-Bus interface through which other device
// services change the charge mode and the overload protection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "kor/config/fields.hpp"
#include "kor/emobility/evse/queue.hpp"
#include "kor/emobility/probinginterface/probing.hpp"
#include "kor/emobility/types/interfaces.hpp"
#include "kor/rest/rest.hpp"

namespace kor::mqtt {
class Client;
}
namespace kor::dbus {
class Service;
}
namespace kor::notification {
class Client;
}
namespace kor::emobility::config {
class Handler;
}
namespace kor::emobility::evse {
class Handler;
}
namespace kor::emobility::cycle {
class ControlCycle;
}
namespace kor::emobility::currentcontrolalgorithms {
class Handler;
}

namespace kor::emobility::supervisor {

inline constexpr const char* kObjectPath = "/com/vela_group/vela_kor/e_mobility1";
inline constexpr const char* kConfigInterface = "com.vela_group.vela_kor.e_mobility1.Config";
inline constexpr Nanos kCyclePeriod = std::chrono::seconds(1);

// The answer of GET "/state".
struct State {
    types::MeterReading EvChargingPower;      // sum over the known EVSEs, mW
    types::MeterReading CurtailmentSetpoint;  // sum of the last sent setpoints, mA
    bool OverloadProtectionActive = false;

    static constexpr auto fields = std::tuple{
        ::kor::config::field("EvChargingPower", &State::EvChargingPower),
        ::kor::config::field("CurtailmentSetpoint", &State::CurtailmentSetpoint),
        ::kor::config::field("OverloadProtectionActive", &State::OverloadProtectionActive)};
};

struct Options {
    Nanos period = kCyclePeriod;
    // Receives the probing lines ("probingSetpoints: ...", "Error: ...").
    probinginterface::LineSink probingLines = probinginterface::StdoutSink();
};

class Supervisor {
public:
    // Creates the grid-connection reader (on mqtt, with its D-Bus method
    // recorded on service), the current-control handler, the control cycle
    // and the control thread, and
    // records the Config interface on service; both become callable when the
    // program serves D-Bus. Every argument must outlive the supervisor.
    Supervisor(mqtt::Client& mqtt, config::Handler& config, evse::Handler& evses,
               evse::NewChargingQueue& newChargingProcess, dbus::Service& service,
               notification::Client& notifier, const types::Clock& clock, Options options = {});
    // Ends the control thread (a running cycle completes first), then
    // releases the grid-connection reader.
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    State GetState() const;
    rest::Response GetStateHTTP(const rest::Request& req) const;

    // Cycles run so far; lets tests step the fake clock cycle by cycle.
    uint64_t Cycles() const;
    // Waits (real time, bounded) until at least n cycles have run.
    bool AwaitCycles(uint64_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    types::GridConnection& Grid() { return *grid_; }

private:
    void run(std::stop_token stop);
    void runCycle();

    config::Handler& config_;
    evse::Handler& evses_;
    evse::NewChargingQueue& newChargingProcess_;
    const types::Clock& clock_;
    const Options options_;
    std::unique_ptr<types::GridConnection> grid_;
    std::unique_ptr<currentcontrolalgorithms::Handler>
        currCtlAlgoHandler_;  // not used by the cycle
    std::unique_ptr<cycle::ControlCycle> cycle_;

    // What GET "/state" reads, published at the end of each cycle.
    mutable std::mutex stateMutex_;
    mutable std::condition_variable cycleDone_;
    types::MeterReading curtailmentSetpoint_;
    bool opActive_ = false;
    uint64_t cycles_ = 0;

    std::jthread thread_;
};

}  // namespace kor::emobility::supervisor
