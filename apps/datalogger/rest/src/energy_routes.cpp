/*
 * Turns the source table into one GET route per source under the "user" role, each a lambda that
 * forwards the request to that source's handler.
 */
#include "kor/datalogger/energy_routes.hpp"

namespace kor::datalogger::restapi {

std::vector<kor::rest::Route> EnergyRoutes(const std::vector<aggregator::HandlerDesc>& sources) {
    std::vector<kor::rest::Route> routes;
    for (const auto& desc : sources) {
        // The pointer is copied here, so setting desc.CurHandler after this call does not change
        // which handler the route reaches.
        aggregator::Handler* handler = desc.CurHandler;
        routes.push_back({"GET", "/energy/" + desc.Source + "/{interval}/{start}/{end}", "user",
                          [handler](const kor::rest::Request& request) {
                              return handler->GetEnergyValuesHTTP(request);
                          }});
    }
    return routes;
}

}  // namespace kor::datalogger::restapi
