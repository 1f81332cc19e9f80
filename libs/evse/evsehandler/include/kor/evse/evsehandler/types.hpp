#pragma once

// The state of one EVSE and the records the wallbox driver lists and polls.
// Shared by the wallbox driver and the charging controller.

#include <cstdint>
#include <string>
#include <tuple>

#include "kor/config/fields.hpp"

namespace kor::evse::evsehandler {

// State of one EVSE, as the driver reports it ("evse_status", the wallbox
// list) and as the charging controller sets it back by a state override.
using State = int32_t;

inline constexpr State StateOther = 0;             // a wallbox code without a row of its own
inline constexpr State StateNoVehicle = 1;         // A1
inline constexpr State StateCharging = 10;         // C2..C4, not held paused by the driver
inline constexpr State StateProbing = 11;          // override: the controller probes the vehicle
inline constexpr State StateConnected = 12;        // B1, B2, or C2..C4 held paused
inline constexpr State StateE0 = 13;               // E0
inline constexpr State StatePaused = 14;           // override: paused by the user
inline constexpr State StateError = 20;            // F1..FB
inline constexpr State StateNoCommunication = 21;  // failed read or connection

// States 1 to 19 count as ok, 20 and above as error (record status, light).
inline bool IsErrorState(State s) { return s >= 20; }

// A state as it travels on D-Bus (unsigned 64-bit): its low 32 bits.
inline State StateFromBus(uint64_t v) { return static_cast<State>(static_cast<uint32_t>(v)); }

// One wallbox as the driver's REST API and the charging controller list it.
struct API {
    std::string UUID;
    std::string Label;
    std::string IP;
    std::string SlaveAddr;
    std::string ModbusInterface;
    evsehandler::State State = StateOther;
    std::string Manufacturer;

    static constexpr auto fields =
        std::tuple{config::field("uuid", &API::UUID),
                   config::field("label", &API::Label),
                   config::field("ip", &API::IP),
                   config::field("slave_addr", &API::SlaveAddr),
                   config::field("modbus_interface", &API::ModbusInterface),
                   config::field("state", &API::State),
                   config::field("manufacturer", &API::Manufacturer)};
    friend bool operator==(const API&, const API&) = default;
};

// The manufacturer data of one wallbox.
struct Details {
    std::string Serial;
    std::string Model;
    std::string Version;
    std::string Hardware;

    static constexpr auto fields = std::tuple{
        config::field("serial", &Details::Serial), config::field("model", &Details::Model),
        config::field("version", &Details::Version), config::field("hardware", &Details::Hardware)};
    friend bool operator==(const Details&, const Details&) = default;
};

// The result of one poll (in memory only).
struct Values {
    uint64_t CurrentL1 = 0;          // mA
    uint64_t CurrentL2 = 0;          // mA
    uint64_t CurrentL3 = 0;          // mA
    uint64_t ActivePower = 0;        // mW
    uint64_t SessionEnergy = 0;      // mWh
    int64_t SessionDuration = 0;     // s
    uint64_t EvseHwImax = 0;         // mA
    int64_t StatusCode = 0;          // the wallbox's state byte
    int64_t ErrorCode = 0;           //
    uint64_t EvseHwImaxDefault = 0;  // mA

    friend bool operator==(const Values&, const Values&) = default;
};

}  // namespace kor::evse::evsehandler
