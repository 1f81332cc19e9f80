/*
 * Decodes and encodes single UTF-8 sequences. Decoding rejects overlong forms, surrogates and code
 * points above U+10FFFF, while encoding replaces the last two with U+FFFD.
 */
#include "kor/base/utf8.hpp"

namespace kor::utf8 {

std::size_t Decode(std::string_view s, std::size_t i, std::uint32_t& r) {
    // Reads s[i] without a bounds check, so callers must pass i < s.size().
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t min;
    if (b0 < 0x80) {
        r = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2, r = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, r = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, r = b0 & 0x07, min = 0x10000;
    } else {
        // Continuation bytes (10xxxxxx) and lead bytes from 0xF8 up start no sequence.
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        r = (r << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: the bytes C0 80 decode to 0, which is below 0x80, so 0 is
    // returned.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return n;
}

void Append(std::string& out, std::uint32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        // Code points from 0x10000 to 0x10FFFF take four bytes, and the lead byte carries the top
        // 3 bits.
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

}  // namespace kor::utf8
