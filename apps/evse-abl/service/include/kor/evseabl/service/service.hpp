#pragma once

// The program kor-app-evse-abl: builds the driver's components in dependency
// order, serves the REST API and the setpoint D-Bus object, waits for SIGINT
// or SIGTERM and tears everything down in reverse order.

#include <string>
#include <vector>

#include "kor/rest/rest.hpp"

namespace kor::evse::evsehandler {
class Handler;
}
namespace kor::evseabl::customhandler {
class CustomHandler;
}

namespace kor::evseabl::service {

inline constexpr const char* kManufacturer = "abl";
inline constexpr const char* kAppName = "evse-abl";
inline constexpr const char* kBusName = "com.vela_group.vela_kor.evse_abl1";
inline constexpr const char* kMqttClientId = "kor-app-evse-abl";
inline constexpr const char* kBasePath = "/api/evse-abl";

// The REST routes, in the order they are registered.
std::vector<rest::Route> Routes(evse::evsehandler::Handler& registry,
                                customhandler::CustomHandler& custom);

// The whole program; args[0] is the program name. Returns the exit status.
int Run(const std::vector<std::string>& args);

}  // namespace kor::evseabl::service
