/*
 * Declares the encode, verify and decode steps that ASCIIPackager and ASCIIClientHandler both
 * forward to.
 */
#pragma once

#include <cstdint>
#include <string>

#include "kor/modbus/modbus.hpp"

namespace kor::modbus::detail {

std::string encodeASCII(std::uint8_t slaveId, const ProtocolDataUnit& pdu);
Error verifyASCII(const std::string& request, const std::string& response);
Result<ProtocolDataUnit> decodeASCII(const std::string& response);

}  // namespace kor::modbus::detail
