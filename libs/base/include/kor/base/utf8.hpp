#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kor::utf8 {

// Decodes the UTF-8 sequence at s[i] into its code point. Returns its length
// (1 for ASCII), or 0 when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and code points above U+10FFFF included).
std::size_t Decode(std::string_view s, std::size_t i, std::uint32_t& codePoint);

// Appends the code point in UTF-8; an invalid one becomes U+FFFD.
void Append(std::string& out, std::uint32_t codePoint);

}  // namespace kor::utf8
