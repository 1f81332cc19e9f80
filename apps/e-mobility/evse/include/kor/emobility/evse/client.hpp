#pragma once

// What an EVSE record needs of its driver: the two setpoint methods of the
// driver's D-Bus object (evsedbus), and a way to bind a client to the
// destination and path the driver announced.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kor/base/error.hpp"
#include "kor/emobility/evsedbus/evsedbus.hpp"

namespace kor::emobility::evse {

using DriverClient = evsedbus::Client;

using ClientFactory = std::function<Result<std::shared_ptr<DriverClient>>(
    const std::string& destination, const std::string& path)>;

// Clients over the system bus (evsedbus::NewClient), each call bounded by
// timeout.
ClientFactory DbusClients(std::chrono::milliseconds timeout = evsedbus::kCallTimeout);

}  // namespace kor::emobility::evse
