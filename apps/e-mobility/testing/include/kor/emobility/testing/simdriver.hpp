#pragma once

// Simulated peers of the charging controller for its tests: an EVSE driver
// that owns its bus name and setpoint object on the test's bus, records every
// call and can fail, hang or vanish, and publishes descriptions and values of
// its EVSEs; and a smart meter that publishes the grid currents.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kor/base/error.hpp"
#include "kor/mqtt/client.hpp"

namespace kor::dbus {
class Service;
}

namespace kor::emobility::testing {

// One call the driver received.
struct DriverCall {
    std::string method;  // "SetMaxChargingCurrent" or "SetStateOverride"
    std::string id;
    uint64_t l1 = 0, l2 = 0, l3 = 0;
    bool e1 = false, e2 = false, e3 = false;
    bool override = false;
    uint64_t state = 0;
    std::chrono::steady_clock::time_point at;
};

// What one value message says about an EVSE.
struct EvseValues {
    int64_t state = 1;
    uint64_t l1 = 0, l2 = 0, l3 = 0;  // mA
    std::optional<int64_t> hwImax = std::nullopt;
    std::optional<int64_t> evImaxDefault = std::nullopt;
    std::optional<int64_t> evImax = std::nullopt;
    std::optional<int64_t> evImin = std::nullopt;
    // Added to the total power (mW), so that a test can tell that this very
    // message was taken when the currents stay the same.
    uint64_t mark = 0;
};

class SimDriver {
public:
    // The driver of the given manufacturer: bus name
    // "com.vela_group.vela_kor.evse_<m>1", object "/com/vela_group/vela_kor/evse_<m>1",
    // topics "gdr/local/{config,values}/<m>/evse". Owns and serves the name
    // on the system bus of the process at once. Port 0: no broker (nothing
    // is published).
    SimDriver(const std::string& brokerHost, int brokerPort, std::string manufacturer = "abl");
    ~SimDriver();
    SimDriver(const SimDriver&) = delete;
    SimDriver& operator=(const SimDriver&) = delete;

    const std::string& BusName() const { return busName_; }
    const std::string& ObjectPath() const { return path_; }
    std::string ConfigTopic() const;
    std::string ValuesTopic() const;

    // Behaviour of the next calls: answer, fail with the text (only calls of
    // method when one is given; the others are answered), or hang until
    // Release (or until the driver vanishes).
    void Answer();
    void Fail(const std::string& text, const std::string& method = "");
    void Hang();
    void Release();
    // Answers each call after this long (a slow driver).
    void Delay(std::chrono::milliseconds delay);
    // Gives up the bus name (calls fail at once), and takes it again.
    void Vanish();
    void Return();

    // Publishes the description of these EVSEs (retained, QoS 2), meta keys
    // as the driver sets them; no D-Bus keys when withDbus is false.
    Error Announce(const std::vector<std::string>& ids, bool withDbus = true);
    // Publishes one value message with an entry per EVSE.
    Error Publish(const std::vector<std::pair<std::string, EvseValues>>& entries);
    Error Publish(const std::string& id, const EvseValues& values) {
        return Publish({{id, values}});
    }

    // The payloads of Announce and Publish.
    std::vector<uint8_t> Description(const std::vector<std::string>& ids,
                                     bool withDbus = true) const;
    static std::vector<uint8_t> Values(
        const std::vector<std::pair<std::string, EvseValues>>& entries);

    std::vector<DriverCall> Calls() const;
    void ClearCalls();
    // Setpoint calls for one EVSE, in arrival order.
    std::vector<DriverCall> Setpoints(const std::string& id) const;
    std::vector<DriverCall> Overrides(const std::string& id) const;
    // Waits (bounded, real time) until the calls satisfy the condition.
    bool WaitFor(const std::function<bool(const std::vector<DriverCall>&)>& condition,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

private:
    Error handle(DriverCall call);
    void own();

    std::string manufacturer_;
    std::string busName_;
    std::string path_;
    std::unique_ptr<mqtt::Client> mqtt_;
    std::unique_ptr<dbus::Service> service_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<DriverCall> calls_;
    enum class Mode { Answer, Fail, Hang } mode_ = Mode::Answer;
    std::chrono::milliseconds delay_{0};
    std::string failText_;
    std::string failMethod_;  // empty: every method
    uint64_t releases_ = 0;
};

// The device service that publishes the smart meter's measurements.
class SimSmartMeter {
public:
    SimSmartMeter(const std::string& brokerHost, int brokerPort);

    // Net current per phase in mA: positive is drawn from the grid, negative
    // fed into it (then the phase's export power is above 0). The voltage of
    // L1 is 230 V plus mark mV, so a test can tell when a record arrived.
    Error Publish(int64_t l1, int64_t l2, int64_t l3, uint64_t mark = 0);

private:
    std::unique_ptr<mqtt::Client> mqtt_;
};

}  // namespace kor::emobility::testing
