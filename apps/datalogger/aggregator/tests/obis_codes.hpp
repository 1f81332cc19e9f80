#pragma once

#include <cstdint>

// OBIS codes of the values the tests record, as the meters send them.
inline constexpr uint64_t kVoltage = 0x0100200400FF;  // 1-0:32.4.0*255
inline constexpr uint64_t kCurrent = 0x01001F0400FF;  // 1-0:31.4.0*255
inline constexpr uint64_t kPower = 0x0100100700FF;    // 1-0:16.7.0*255
inline constexpr uint64_t kImport = 0x0100010800FF;   // 1-0:1.8.0*255, a counter
