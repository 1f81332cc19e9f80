#pragma once

// The register map of an ABL wallbox and the pure conversions of the driver:
// state bytes to EVSE states, the phase rotation, the active-power estimate
// and the manufacturer data.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kor/base/error.hpp"
#include "kor/evse/configuration/records.hpp"
#include "kor/evse/evsehandler/types.hpp"
#include "kor/evseabl/evse/ablevses/ablevses.hpp"

namespace kor::evseabl::evse {

namespace configuration = kor::evse::configuration;
namespace evsehandler = kor::evse::evsehandler;

// Holding registers (two bytes each, high byte first).
inline constexpr std::uint16_t RegisterIdentification = 0x0001;  // 2: hardware, firmware, measuring
inline constexpr std::uint16_t IdentificationCount = 2;
inline constexpr std::uint16_t RegisterSerial = 0x0050;  // 8: serial number from byte 2
inline constexpr std::uint16_t SerialCount = 8;
inline constexpr std::uint16_t RegisterState = 0x002E;  // 5: state byte and phase currents
inline constexpr std::uint16_t StateCount = 5;
inline constexpr std::uint16_t RegisterCurrentLimit = ablevses::RegisterCurrentLimit;
inline constexpr std::uint16_t RegisterTransition = 0x0008;  // B1 to B2
inline constexpr std::uint16_t TransitionAllowed = 0x0011;
inline constexpr std::uint16_t TransitionForbidden = 0x0000;

// Duties below this pause charging.
inline constexpr std::uint64_t PauseThreshold = 80;

// The state reported for a state byte. The override replaces the B and C
// states; the pause flag turns a charging wallbox into "connected".
evsehandler::State ConvertState(ablevses::EvseStatus stateByte, bool override,
                                evsehandler::State overrideState, bool paused);

// A decimal integer with an optional sign, as the configuration holds the
// slave address. Errors read `parsing "x": invalid syntax` or
// `parsing "x": value out of range`.
Result<std::int64_t> ParseDecimal(std::string_view text);
// The slave id of a slave address: the low 8 bits of the number ("300" is
// 44, "-1" is 255); "Invalid Slave Address" for text that is no number.
Result<std::uint8_t> SlaveId(std::string_view slaveAddr);

// Which of the wallbox's three currents is reported as grid phase L1, L2, L3:
// the wallboxes of a three-phase installation are connected with their phases
// rotated by the slave address, so that they load the grid evenly.
Result<configuration::PhaseMapping> PhaseRotation(std::uint8_t phases, std::string_view slaveAddr);

// Active power in mW from the grid voltages (mV) and the rotated currents
// (0.1 A), with a power factor of 0.95 in single precision. Beyond the
// 32-bit range the result saturates (and says so) instead of wrapping.
struct Power {
    std::uint32_t milliwatts = 0;
    bool saturated = false;
};
Power ActivePower(const std::array<std::uint64_t, 3>& voltages,
                  const std::array<std::uint32_t, 3>& currents);

// Registers 0x0001-0x0002 (4 bytes).
bool MeasuresCurrents(std::span<const std::uint8_t> identification);
// "V%02d.%02d" from byte 2 (0x23 gives "V02.03").
std::string FirmwareVersion(std::span<const std::uint8_t> identification);
// The board of byte 1, bits 7-6; empty for the unused code 3.
std::string HardwareName(std::span<const std::uint8_t> identification);
// The serial number of registers 0x0050-0x0057 (16 bytes): "-" when byte 2 is
// 0xFF, otherwise bytes 2 to 15 without trailing NULs and blanks, each byte
// outside printable ASCII as '?' so that the text is safe in every bus message.
std::string SerialNumber(std::span<const std::uint8_t> block);

}  // namespace kor::evseabl::evse
