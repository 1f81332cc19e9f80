#pragma once

// What the programs rely on of the smart meter's messages: the topics, the
// entry key of the grid connection and the OBIS codes read from it. Values
// are in thousandths of their unit; an absent code reads as 0.

#include <array>
#include <cstdint>
#include <string_view>

#include "kor/gdr/obis.hpp"

namespace kor::gdr::smartmeter {

// Payload GDRs.
inline constexpr std::string_view ValuesTopic = "gdr/local/values/smart-meter";
// Payload GCRs, with a config_uuid.
inline constexpr std::string_view ConfigTopic = "gdr/local/config/smart-meter";
// The record of the grid connection in both messages.
inline constexpr std::string_view EntryKey = "smart-meter";

// Phase voltages in mV.
inline constexpr uint64_t VoltageL1 = OBISCode{1, 0, 32, 4, 0, 255}.Encode();
inline constexpr uint64_t VoltageL2 = OBISCode{1, 0, 52, 4, 0, 255}.Encode();
inline constexpr uint64_t VoltageL3 = OBISCode{1, 0, 72, 4, 0, 255}.Encode();
// Phase currents in mA.
inline constexpr uint64_t CurrentL1 = OBISCode{1, 0, 31, 4, 0, 255}.Encode();
inline constexpr uint64_t CurrentL2 = OBISCode{1, 0, 51, 4, 0, 255}.Encode();
inline constexpr uint64_t CurrentL3 = OBISCode{1, 0, 71, 4, 0, 255}.Encode();
// Active power fed into the grid per phase in mW.
inline constexpr uint64_t ExportPowerL1 = OBISCode{1, 0, 22, 4, 0, 255}.Encode();
inline constexpr uint64_t ExportPowerL2 = OBISCode{1, 0, 42, 4, 0, 255}.Encode();
inline constexpr uint64_t ExportPowerL3 = OBISCode{1, 0, 62, 4, 0, 255}.Encode();

// The same, indexed by phase (0 = L1).
inline constexpr std::array<uint64_t, 3> Voltages = {VoltageL1, VoltageL2, VoltageL3};
inline constexpr std::array<uint64_t, 3> Currents = {CurrentL1, CurrentL2, CurrentL3};
inline constexpr std::array<uint64_t, 3> ExportPowers = {ExportPowerL1, ExportPowerL2,
                                                         ExportPowerL3};

static_assert(VoltageL1 == 0x0100200400FF);

}  // namespace kor::gdr::smartmeter
