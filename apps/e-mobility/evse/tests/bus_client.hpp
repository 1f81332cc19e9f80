#pragma once

// Binds EVSE records to their driver over the test's bus.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "kor/dbus/connection.hpp"
#include "kor/emobility/evse/client.hpp"

namespace kor::emobility::evse {

class BusClient final : public DriverClient {
public:
    BusClient(const std::string& destination, const std::string& path,
              std::chrono::milliseconds timeout)
        : target_{destination, path, destination + ".MaxChargingCurrent", timeout} {}

    Error SetMaxChargingCurrent(const std::string& id, uint64_t l1, uint64_t l2, uint64_t l3,
                                bool e1, bool e2, bool e3) override {
        return dbus::Call<>(target_, "SetMaxChargingCurrent", id, l1, l2, l3, e1, e2, e3).error();
    }
    Error SetStateOverride(const std::string& id, bool on, uint64_t state) override {
        return dbus::Call<>(target_, "SetStateOverride", id, on, state).error();
    }

private:
    dbus::Target target_;
};

// Counts the clients it made.
inline ClientFactory BusClients(std::shared_ptr<std::atomic<int>> made = nullptr,
                                std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    return [made, timeout](const std::string& destination,
                           const std::string& path) -> Result<std::shared_ptr<DriverClient>> {
        if (destination.empty() || path.empty()) return Error("no D-Bus destination");
        if (made) ++*made;
        return std::shared_ptr<DriverClient>(
            std::make_shared<BusClient>(destination, path, timeout));
    };
}

}  // namespace kor::emobility::evse
