#pragma once

// Protobuf wire primitives shared by the codec's translation units.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kor::gdr::wire {

enum WireType : uint32_t {
    WireVarint = 0,
    WireFixed64 = 1,
    WireBytes = 2,
    WireStartGroup = 3,
    WireEndGroup = 4,
    WireFixed32 = 5,
};

constexpr uint8_t Tag(uint32_t field, WireType type) {
    return static_cast<uint8_t>(field << 3 | type);
}

inline size_t VarintSize(uint64_t v) {
    return (static_cast<size_t>(std::bit_width(v | 1)) * 9 + 64) / 64;
}
// Enums and int32 fields are sign-extended to 64 bits: a negative number
// takes ten bytes.
inline uint64_t FromInt32(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
inline uint32_t ZigZag32(int32_t v) {
    return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
inline int32_t UnZigZag32(uint32_t v) { return static_cast<int32_t>((v >> 1) ^ (0u - (v & 1))); }

inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
    return p;
}

inline uint8_t* PutBytes(uint8_t* p, const std::string& s) {
    p = PutVarint(p, s.size());
    if (!s.empty()) {
        std::memcpy(p, s.data(), s.size());
    }
    return p + s.size();
}

// Size of a length-delimited payload of n bytes with its length prefix.
inline size_t Delimited(size_t n) { return VarintSize(n) + n; }

}  // namespace kor::gdr::wire
