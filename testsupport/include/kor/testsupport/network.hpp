#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kor::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Servers started on it retry with another port if it was taken.
uint16_t freeTcpPort();

// True when a TCP connection to host:port is accepted.
bool tcpAccepts(const std::string& host, uint16_t port);

}  // namespace kor::testsupport
