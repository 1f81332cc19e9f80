#pragma once

// The program kor-app-e-mobility: start-up in dependency order, serving until
// SIGINT or SIGTERM, and an orderly shutdown.

#include <string>
#include <vector>

#include "kor/rest/rest.hpp"

namespace kor::emobility::config {
class Handler;
}
namespace kor::emobility::evse {
class Handler;
}
namespace kor::emobility::supervisor {
class Supervisor;
}
namespace kor::emobility::branding {
class Handler;
}

namespace kor::emobility::app {

inline constexpr const char* kAppName = "e-mobility";
inline constexpr const char* kBusName = "com.vela_group.vela_kor.e_mobility1";
inline constexpr const char* kBasePath = "/api/e-mobility";
// The version text is empty: "-version" prints an empty line.
inline constexpr const char* kVersion = "";

// The REST routes in the order of the program's table; the probing routes
// only with the branding flag "AdvancedSettingsEnable".
std::vector<rest::Route> Routes(config::Handler& config, evse::Handler& evses,
                                supervisor::Supervisor& supervisor,
                                const branding::Handler& branding);

// Runs the program; returns its exit status.
int Main(int argc, char** argv);

}  // namespace kor::emobility::app
