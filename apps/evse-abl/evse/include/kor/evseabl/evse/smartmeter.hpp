#pragma once

// The smart-meter voltage listener: keeps the latest three phase voltages of
// the grid connection, which the wallboxes' power estimate needs. One for the
// whole program, on an MQTT connection of its own.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kor/mqtt/client.hpp"

namespace kor::evseabl::evse {

inline constexpr const char* kSmartMeterClientId = "kor-app-evse-abl-voltage";

class SmartMeter {
public:
    // L1, L2, L3 in mV, as received; all 0 before the first message.
    std::array<std::uint64_t, 3> getVoltages() const;
    void setVoltages(std::uint64_t l1, std::uint64_t l2, std::uint64_t l3);

    // One message of "gdr/local/values/smart-meter": a gdr.GDRs whose
    // "smart-meter" record carries the voltages (an absent phase reads 0).
    // Undecodable payloads and messages without that record are logged at
    // error level and leave the voltages as they were.
    void HandleMessage(std::string_view topic, std::span<const std::uint8_t> payload);

private:
    mutable std::mutex mutex_;
    std::array<std::uint64_t, 3> voltages_{};
};

// Creates the program's listener and its MQTT client (client id
// kSmartMeterClientId) and subscribes it. When the broker cannot be reached
// the listener stays without client and its voltages stay 0.
void NewSmartMeterInstance(const std::string& host, int port, const mqtt::Options& options = {});
// Closes the listener's client and forgets the listener.
void DeleteSmartMeterInstance();
// The program's listener; null before NewSmartMeterInstance and after
// DeleteSmartMeterInstance.
std::shared_ptr<SmartMeter> SmartMeterInstance();

}  // namespace kor::evseabl::evse
