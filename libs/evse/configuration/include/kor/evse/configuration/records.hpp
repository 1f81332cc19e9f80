#pragma once

// One configured wallbox and the list of them, as the driver's configuration
// file, its REST API and every wallbox driver see them.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "kor/base/error.hpp"
#include "kor/config/fields.hpp"

namespace kor::evse::configuration {

// A point in time as the files carry it: RFC 3339 with nanoseconds. The
// default value is the zero time (0001-01-01T00:00:00Z), the value of a record
// that has no "last_change".
struct Time {
    static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01 in Unix seconds

    int64_t Seconds = kZeroSeconds;  // since 1970-01-01 UTC
    int32_t Nanos = 0;               // 0..999999999

    bool IsZero() const { return Seconds == kZeroSeconds && Nanos == 0; }
    friend bool operator==(const Time&, const Time&) = default;
};

// Written in UTC ("2024-05-01T10:00:00.5Z"); any zone offset is read.
std::string FormatTime(const Time& t);
Result<Time> ParseTime(std::string_view text);
void EncodeJSON(std::string& out, const Time& t);
Error DecodeJSON(const nlohmann::ordered_json& j, Time& t);

// Index of a measured phase (0..2).
using Phase = int32_t;

// Which measured phase feeds each reported phase.
struct PhaseMapping {
    Phase PhaseL1 = 0;
    Phase PhaseL2 = 0;
    Phase PhaseL3 = 0;

    static constexpr auto fields = std::tuple{config::field("PhaseL1", &PhaseMapping::PhaseL1),
                                              config::field("PhaseL2", &PhaseMapping::PhaseL2),
                                              config::field("PhaseL3", &PhaseMapping::PhaseL3)};
    friend bool operator==(const PhaseMapping&, const PhaseMapping&) = default;
};

struct EVSEConfig {
    std::string UUID;
    std::string Label;
    std::string IP;               // empty for a wallbox on RS485
    std::string SlaveAddr;        // decimal text
    std::string ModbusInterface;  // "APP1" or "APP2"
    Time LastChange;
    PhaseMapping PhaseRotation;

    static constexpr auto fields =
        std::tuple{config::field("uuid", &EVSEConfig::UUID),
                   config::field("label", &EVSEConfig::Label),
                   config::field("ip", &EVSEConfig::IP),
                   config::field("slave_addr", &EVSEConfig::SlaveAddr),
                   config::field("modbus_interface", &EVSEConfig::ModbusInterface),
                   config::field("last_change", &EVSEConfig::LastChange),
                   config::field("phase_rotation", &EVSEConfig::PhaseRotation)};
    friend bool operator==(const EVSEConfig&, const EVSEConfig&) = default;
};

// The content of the configuration file. An empty list is written as null.
struct Config {
    std::vector<EVSEConfig> EVSE;
    std::string UUID;  // identity of the list; empty until it changed once

    friend bool operator==(const Config&, const Config&) = default;
};

void EncodeJSON(std::string& out, const Config& c);
Error DecodeJSON(const nlohmann::ordered_json& j, Config& c);

}  // namespace kor::evse::configuration
