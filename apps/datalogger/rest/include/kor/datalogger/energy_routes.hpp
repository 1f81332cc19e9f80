#pragma once

// The energy routes of the data logger's REST API. (Namespace restapi: a
// nested "rest" would hide the REST library's namespace in the data logger.)

#include <vector>

#include "kor/datalogger/aggregator.hpp"
#include "kor/rest/rest.hpp"

namespace kor::datalogger::restapi {

// Base path of every route of the data logger.
inline constexpr const char* kBaseURL = "/api/datalogger";

// GET "/energy/<source>/{interval}/{start}/{end}" for each source, in the
// order of the table, role "user", answered by the source's handler. The
// handlers must outlive the server that serves the routes.
std::vector<kor::rest::Route> EnergyRoutes(const std::vector<aggregator::HandlerDesc>& sources);

}  // namespace kor::datalogger::restapi
