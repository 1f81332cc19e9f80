#include "kor/base/base64.hpp"

#include <array>
#include <cstdint>

namespace kor::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v =
            static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
            static_cast<unsigned char>(data[i + 2]);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
        if (rest == 2)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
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
                v <<= 6 * (4 - n);
                out.push_back(static_cast<char>(v >> 16));
                if (n == 3) out.push_back(static_cast<char>(v >> 8 & 0xFF));
                return Error();
            }
            const std::int8_t d = kValues[static_cast<unsigned char>(c)];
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
