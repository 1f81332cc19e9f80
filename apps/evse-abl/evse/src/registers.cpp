/*
 * Pure conversions between wallbox register contents and handler values, with no shared state. It
 * maps the raw state byte to a handler state and derives active power from per-phase voltages and
 * currents; both serve the poll and the state query. A strict decimal parser turns the slave
 * address into a bus id and a phase rotation. Identification and serial blocks are decoded into
 * readable strings.
 */
#include "kor/evseabl/evse/registers.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "kor/log/format.hpp"

namespace kor::evseabl::evse {

// The checks run in order. An override replaces only the connected and drawing states. A drawing
// wallbox that is paused reports Connected instead of Charging.
evsehandler::State ConvertState(ablevses::EvseStatus b, bool override,
                                evsehandler::State overrideState, bool paused) {
    if (b == ablevses::StatusA1) {
        return evsehandler::StateNoVehicle;
    }
    if (b == ablevses::StatusB1 || b == ablevses::StatusB2) {
        return override ? overrideState : evsehandler::StateConnected;
    }
    if (ablevses::IsDrawing(b)) {
        if (override) {
            return overrideState;
        }
        return paused ? evsehandler::StateConnected : evsehandler::StateCharging;
    }
    if (b == ablevses::StatusE0) {
        return evsehandler::StateE0;
    }
    if (b >= 0xF1 && b <= 0xFB) {
        return evsehandler::StateError;
    }
    if (b == ablevses::StatusNoCommunication) {
        return evsehandler::StateNoCommunication;
    }
    return evsehandler::StateOther;
}

// Accepts an optional sign followed only by digits, with no blanks, so "" and "+" fail. Digits are
// accumulated negatively so that "-9223372036854775808" fits, while its positive form is rejected
// as out of range.
Result<std::int64_t> ParseDecimal(std::string_view text) {
    auto fail = [&](const char* why) { return Error(log::Sprintf("parsing %q: %s", text, why)); };
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) {
        return fail("invalid syntax");
    }
    // Accumulated as a negative number, which reaches the int64 minimum.
    std::int64_t v = 0;
    bool range = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return fail("invalid syntax");
        }
        const int d = c - '0';
        // v * 10 - d would fall below the minimum. Scanning continues, so a later non-digit still
        // reports invalid syntax instead of range.
        if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
            range = true;
        } else {
            v = v * 10 - d;
        }
    }
    if (range || (!negative && v == std::numeric_limits<std::int64_t>::min())) {
        return fail("value out of range");
    }
    return negative ? v : -v;
}

// Only the low 8 bits are kept. For example, "257" gives 1 and "-1" gives 255.
Result<std::uint8_t> SlaveId(std::string_view slaveAddr) {
    auto n = ParseDecimal(slaveAddr);
    if (!n) {
        return Error("Invalid Slave Address");
    }
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(*n) & 0xFF);
}

// A single-phase wallbox is never rotated. Otherwise the address modulo 3 picks the rotation: 3
// gives {1, 2, 0}, 4 gives the identity, and 5 or -1 gives {2, 0, 1}.
Result<configuration::PhaseMapping> PhaseRotation(std::uint8_t phases, std::string_view slaveAddr) {
    if (phases == 1) {
        return configuration::PhaseMapping{0, 1, 2};
    }
    auto n = ParseDecimal(slaveAddr);
    if (!n) {
        return n.error();
    }
    switch (*n % 3) {
        case 0:
            return configuration::PhaseMapping{1, 2, 0};
        case 1:
            return configuration::PhaseMapping{0, 1, 2};
        default:  // 2, or a negative remainder
            return configuration::PhaseMapping{2, 0, 1};
    }
}

// Each phase's product is clamped to the uint64 maximum, then scaled by the power factor. The
// float sum is in tenths of mW and is divided by 10, so a product of 1000 becomes 950 tenths and
// then 95 mW.
Power ActivePower(const std::array<std::uint64_t, 3>& voltages,
                  const std::array<std::uint32_t, 3>& currents) {
    constexpr float kPowerFactor = 0.95F;
    static_assert(std::bit_cast<std::uint32_t>(kPowerFactor) == 0x3F733333);
    std::array<float, 3> p{};
    for (std::size_t i = 0; i < 3; ++i) {
        std::uint64_t product = 0;
        if (__builtin_mul_overflow(voltages[i], std::uint64_t{currents[i]}, &product)) {
            product = std::numeric_limits<std::uint64_t>::max();
        }
        p[i] = static_cast<float>(product) * kPowerFactor;
    }
    const float sum = (p[0] + p[1]) + p[2];
    // 0.1 mW; 2^32 is exact in single precision.
    if (sum >= 4294967296.0F) {
        return Power{std::numeric_limits<std::uint32_t>::max() / 10, true};
    }
    // The sum is non-negative and below 2^32 here, so both integer conversions stay in range.
    const auto tenths = static_cast<std::uint32_t>(static_cast<std::int64_t>(sum));
    return Power{tenths / 10, false};
}

// Returns false when the block is shorter than four bytes.
bool MeasuresCurrents(std::span<const std::uint8_t> identification) {
    return identification.size() >= 4 && (identification[3] & 0x20) != 0;
}

// The high nibble of byte 2 is the major number and the low nibble the minor, so 0x12 gives
// "V01.02".
std::string FirmwareVersion(std::span<const std::uint8_t> identification) {
    if (identification.size() < 3) {
        return {};
    }
    const std::uint8_t b = identification[2];
    return log::Sprintf("V%02d.%02d", b >> 4, b & 0x0F);
}

std::string HardwareName(std::span<const std::uint8_t> identification) {
    if (identification.size() < 2) {
        return {};
    }
    // The top two bits of byte 1 select the name; the value 3 gives an empty string.
    switch (identification[1] >> 6) {
        case 0:
            return "PCBA 141215";
        case 1:
            return "PCBA 160307";
        case 2:
            return "PCBA 170725";
        default:
            return {};
    }
}

std::string SerialNumber(std::span<const std::uint8_t> block) {
    if (block.size() < 3) {
        return {};
    }
    if (block[2] == 0xFF) {
        return "-";
    }
    std::size_t end = std::min<std::size_t>(block.size(), 16);
    // A serial shorter than its field is padded with NULs or blanks.
    while (end > 2 && (block[end - 1] == 0x00 || block[end - 1] == ' ')) {
        --end;
    }
    std::string s;
    for (std::size_t i = 2; i < end; ++i) {
        const std::uint8_t c = block[i];
        s.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?');
    }
    return s;
}

}  // namespace kor::evseabl::evse
