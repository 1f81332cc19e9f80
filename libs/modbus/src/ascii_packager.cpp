/*
 * Builds and checks Modbus ASCII frames. Encoding writes the start character, then slave id,
 * function code, data and LRC as uppercase hex pairs, then CR LF. verifyASCII checks a response's
 * shape and that its slave id equals the request's; decodeASCII parses the hex into a
 * ProtocolDataUnit and checks the LRC, so the LRC is checked only on decode.
 */
#include <array>
#include <cstdio>

#include "ascii_detail.hpp"
#include "kor/modbus/ascii.hpp"

namespace kor::modbus {

namespace {

constexpr char kHexTable[] = "0123456789ABCDEF";
constexpr const char* kCRLF = "\r\n";

// High nibble first, so 0x2E appends '2' then 'E'.
void appendHex(std::string& out, std::uint8_t b) {
    out.push_back(kHexTable[b >> 4]);
    out.push_back(kHexTable[b & 0x0F]);
}

// Accepts either case, though encoding writes only uppercase; -1 marks any other character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

Error invalidHex(char c) {
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "modbus: invalid hexadecimal character 0x%02X",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
    return Error(buf.data());
}

// Decodes the two hexadecimal digits at pos.
Result<std::uint8_t> hexByte(const std::string& s, std::size_t pos) {
    // The caller keeps pos + 1 inside s; no bounds are checked here.
    int hi = hexDigit(s[pos]);
    if (hi < 0) {
        return invalidHex(s[pos]);
    }
    int lo = hexDigit(s[pos + 1]);
    if (lo < 0) {
        return invalidHex(s[pos + 1]);
    }
    return static_cast<std::uint8_t>(hi << 4 | lo);
}

std::string v(std::size_t n) { return std::to_string(n); }

}  // namespace

std::uint8_t lrc(std::uint8_t slaveId, std::uint8_t functionCode, const Bytes& data) {
    // Sums in 8 bits with wraparound, then negates: slave 1, function 3 and data 00 2E 00 05 sum
    // to 0x37, and the LRC is 0xC9.
    std::uint8_t sum = slaveId + functionCode;
    for (std::uint8_t b : data) {
        sum += b;
    }
    return static_cast<std::uint8_t>(-sum);
}

namespace detail {

std::string encodeASCII(std::uint8_t slaveId, const ProtocolDataUnit& pdu) {
    std::string frame;
    // Nine characters of framing and two per data byte: four data bytes make a 17-character frame.
    frame.reserve(kASCIIMinSize + 2 * pdu.Data.size());
    frame.push_back(kASCIIRequestStart);
    appendHex(frame, slaveId);
    appendHex(frame, pdu.FunctionCode);
    for (std::uint8_t b : pdu.Data) {
        appendHex(frame, b);
    }
    appendHex(frame, lrc(slaveId, pdu.FunctionCode, pdu.Data));
    frame.append(kCRLF);
    return frame;
}

Error verifyASCII(const std::string& request, const std::string& response) {
    const std::size_t length = response.size();
    // Nine is a frame without data: start, slave id, function code, LRC and CR LF.
    if (length < kASCIIMinSize) {
        return Error("modbus: response length '" + v(length) + "' does not meet minimum '" +
                     v(kASCIIMinSize) + "'");
    }
    // Framing is one start character plus character pairs, so a valid length is odd.
    if (length % 2 != 1) {
        return Error("modbus: response length '" + v(length - 1) + "' is not an even number");
    }
    if (response[0] != kASCIIResponseStart) {
        return Error("modbus: response frame '" + response.substr(0, 1) +
                     "'... is not started with '" + std::string(1, kASCIIResponseStart) + "'");
    }
    if (response.compare(length - 2, 2, kCRLF) != 0) {
        return Error("modbus: response frame ...'" + response.substr(length - 2) +
                     "' is not ended with '" + kCRLF + "'");
    }
    auto responseId = hexByte(response, 1);
    if (!responseId) {
        return responseId.error();
    }
    // The request id is read at the same offset as the response's, so the request must reach index
    // 2.
    if (request.size() < 3) {
        return Error("modbus: request frame is too short");
    }
    auto requestId = hexByte(request, 1);
    if (!requestId) {
        return requestId.error();
    }
    if (*responseId != *requestId) {
        return Error("modbus: response slave id '" + v(*responseId) + "' does not match request '" +
                     v(*requestId) + "'");
    }
    return Error::none();
}

Result<ProtocolDataUnit> decodeASCII(const std::string& response) {
    const std::size_t length = response.size();
    // The client verifies first; this guard only keeps a direct call in bounds.
    if (length < kASCIIMinSize) {
        return Error("modbus: response length '" + v(length) + "' does not meet minimum '" +
                     v(kASCIIMinSize) + "'");
    }
    auto slaveId = hexByte(response, 1);
    if (!slaveId) {
        return slaveId.error();
    }
    auto functionCode = hexByte(response, 3);
    if (!functionCode) {
        return functionCode.error();
    }
    ProtocolDataUnit pdu;
    pdu.FunctionCode = *functionCode;
    // Data bytes lie between the function code and the LRC: a 17-character answer gives (17 - 9) /
    // 2 = 4 bytes from index 5, with the LRC at index 13.
    const std::size_t count = (length - kASCIIMinSize) / 2;
    pdu.Data.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto b = hexByte(response, 5 + 2 * i);
        if (!b) {
            return b.error();
        }
        pdu.Data.push_back(*b);
    }
    // The LRC pair sits just before CR LF, which decode itself does not check.
    auto received = hexByte(response, length - 4);
    if (!received) {
        return received.error();
    }
    // Recomputes the LRC from the decoded bytes; a mismatch rejects the whole frame.
    const std::uint8_t computed = lrc(*slaveId, pdu.FunctionCode, pdu.Data);
    if (*received != computed) {
        return Error("modbus: response lrc '" + v(*received) + "' does not match expected '" +
                     v(computed) + "'");
    }
    return pdu;
}

}  // namespace detail

// The packager's methods forward to the shared detail functions, and Encode uses this packager's
// SlaveId.
Result<ProtocolDataUnit> ASCIIPackager::Decode(const std::string& response) {
    return detail::decodeASCII(response);
}

Result<std::string> ASCIIPackager::Encode(const ProtocolDataUnit& pdu) {
    return detail::encodeASCII(SlaveId, pdu);
}

Error ASCIIPackager::Verify(const std::string& request, const std::string& response) {
    return detail::verifyASCII(request, response);
}

}  // namespace kor::modbus
