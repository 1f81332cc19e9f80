/*
 * Encodes and decodes standard base64 with "=" padding. Encoding writes straight into the output
 * string, turning each group of three bytes into four characters. Decoding reads four characters
 * at a time into a 24-bit value and stops at the first fault, naming its byte position.
 */
#include "kor/base/base64.hpp"

#include <array>
#include <cstdint>

namespace kor::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse lookup built at compile time: each alphabet character maps to its 6-bit value and every
// other byte to -1, which Decode treats as illegal.
constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i)
        v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return v;
}();

Error corrupt(std::size_t at) {
    return Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Encode(std::string_view data) {
    std::string out;
    AppendEncoded(out, data);
    return out;
}

void AppendEncoded(std::string& out, std::string_view data) {
    const std::size_t at = out.size();
    // Makes room for every group, the last one padded: 4 bytes give (4+2)/3*4 = 8 characters.
    out.resize(at + (data.size() + 2) / 3 * 4);
    char* o = out.data() + at;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v =
            std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        *o++ = kAlphabet[v >> 18 & 63];
        *o++ = kAlphabet[v >> 12 & 63];
        *o++ = kAlphabet[v >> 6 & 63];
        *o++ = kAlphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        // With 1 byte left, its 8 bits fill two characters and "==" follows; with 2 bytes left, 16
        // bits fill three characters and one "=" follows.
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
        *o++ = kAlphabet[v >> 18 & 63];
        *o++ = kAlphabet[v >> 12 & 63];
        *o++ = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        *o++ = '=';
    }
}

Error Decode(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() / 4 * 3);
    std::size_t i = 0;
    auto skipLineEnds = [&] {
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    };
    for (;;) {
        // One group of four characters; padding may end the last one.
        std::uint32_t v = 0;
        int n = 0;
        for (; n < 4; ++n) {
            skipLineEnds();
            if (i == text.size()) {
                if (n == 0) return Error();
                // Input that ends inside a group is reported at the group's first character:
                // "Zm9vY" fails at byte 4.
                return corrupt(i - static_cast<std::size_t>(n));
            }
            const char c = text[i];
            if (c == '=') {
                // "xx==" or "xxx=", and nothing after it.
                if (n < 2) return corrupt(i);
                ++i;
                if (n == 2) {
                    skipLineEnds();
                    if (i == text.size()) return corrupt(i);
                    if (text[i] != '=') return corrupt(i);
                    ++i;
                }
                skipLineEnds();
                if (i < text.size()) return corrupt(i);
                // Moves the partial bits into place in the 24-bit group: "Zg==" has n = 2, so v is
                // shifted by 12 and yields the one byte 'f'.
                v <<= 6 * (4 - n);
                out.push_back(static_cast<char>(v >> 16));
                if (n == 3) out.push_back(static_cast<char>(v >> 8 & 0xFF));
                return Error();
            }
            const std::int8_t d = kValues[static_cast<unsigned char>(c)];
            // Spaces and any other byte outside the alphabet end decoding here: "ab cd" fails at
            // byte 2.
            if (d < 0) return corrupt(i);
            v = v << 6 | static_cast<std::uint32_t>(d);
            ++i;
        }
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>(v >> 8 & 0xFF));
        out.push_back(static_cast<char>(v & 0xFF));
    }
}

}  // namespace kor::base64
