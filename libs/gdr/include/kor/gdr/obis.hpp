#pragma once

#include <cstdint>
#include <string>

namespace kor::gdr {

// An OBIS code A-B:C.D.E*F. Packed into the 64-bit keys of GDR.values and
// GCR.codes as the six bytes big-endian in the low 48 bits.
struct OBISCode {
    uint8_t Media = 0;       // A
    uint8_t Channel = 0;     // B
    uint8_t Indicator = 0;   // C
    uint8_t Mode = 0;        // D
    uint8_t Quantities = 0;  // E
    uint8_t Storage = 0;     // F

    // The packed key; the groups are widened before shifting, as a byte
    // shifted by 40 would not fit an int.
    constexpr uint64_t Encode() const {
        return uint64_t{Media} << 40 | uint64_t{Channel} << 32 | uint64_t{Indicator} << 24 |
               uint64_t{Mode} << 16 | uint64_t{Quantities} << 8 | uint64_t{Storage};
    }

    // "A-B:C.D.E*F" in decimal.
    std::string String() const;

    friend constexpr bool operator==(const OBISCode&, const OBISCode&) = default;
};

// The inverse of OBISCode::Encode; bits 48 to 63 of the key are ignored.
constexpr OBISCode DecodeOBISCode(uint64_t key) {
    return OBISCode{static_cast<uint8_t>(key >> 40), static_cast<uint8_t>(key >> 32),
                    static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                    static_cast<uint8_t>(key >> 8),  static_cast<uint8_t>(key)};
}

}  // namespace kor::gdr
