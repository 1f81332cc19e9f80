#pragma once

#include <string>
#include <string_view>

#include "kor/base/error.hpp"

namespace kor::base64 {

// Standard alphabet with "=" padding (RFC 4648).
std::string Encode(std::string_view data);
// The same, appended to out.
void AppendEncoded(std::string& out, std::string_view data);

// Decodes standard base64 with padding; CR and LF are skipped. On malformed
// input the error says where ("illegal base64 data at input byte 5") and
// `out` holds the bytes of the complete groups before the fault.
Error Decode(std::string_view text, std::string& out);

}  // namespace kor::base64
