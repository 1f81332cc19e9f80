/*
 * Builds the data logger's REST server, opens its listener and starts it. Routes are added in a
 * fixed order: the energy routes made from the source table, the CSV download, the export schedule
 * routes, and the logging switch. The lambdas capture the csv and timers handlers by reference, so
 * those handlers must outlive the server.
 */
#include <filesystem>
#include <system_error>

#include "kor/base/paths.hpp"
#include "kor/cron/handler.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/datalogger/csvexport.hpp"
#include "kor/datalogger/energy_routes.hpp"
#include "kor/datalogger/schedule.hpp"
#include "kor/datalogger/service.hpp"
#include "kor/log/log.hpp"

namespace kor::datalogger::service {

std::unique_ptr<rest::Server> StartRestAPI(const std::string& address, const std::string& protocol,
                                           const std::string& group,
                                           const std::vector<aggregator::HandlerDesc>& sources,
                                           csvexport::Handler& csv, schedule::Handler& exports,
                                           cron::Handler& timers, rest::Limits limits) {
    // Every route pattern below is relative to kBaseURL; clients call "/api/datalogger" followed
    // by the pattern.
    auto server = std::make_unique<rest::Server>(kBaseURL, rest::PathMatching::Decoded, limits);

    // The route table, in this order.
    // 1 to 3: GET "/energy/<source>/{interval}/{start}/{end}", role "user".
    for (const rest::Route& r : restapi::EnergyRoutes(sources)) {
        server->AddAuthRoute(r.Method, r.Pattern, r.Role, r.Handler);
    }
    // 4: the CSV download, written by its handler.
    server->AddHandlerWithWriter("GET", "/csv/{interval}/{start}/{end}", "user",
                                 [&csv](rest::ResponseWriter& w, const rest::Request& r) {
                                     // This route writes its own response through w, such as the
                                     // zip body of the download.
                                     return csv.GetCsvDatabase(w, r);
                                 });
    // 5 to 7: the export schedule.
    for (const rest::Route& r : schedule::Routes(exports)) {
        server->AddAuthRoute(r.Method, r.Pattern, r.Role, r.Handler);
    }
    // 8, 9: the logging switch.
    server->AddHandler("GET", "/logging", "user",
                       [&timers](const rest::Request& r) { return timers.GetCronStatus(r); });
    // Same path as the GET, but with the admin role: reading and switching need different roles.
    server->AddHandler("PUT", "/logging", "admin",
                       [&timers](const rest::Request& r) { return timers.SetCronStatus(r); });

    // For "unix" the device path is both logged and opened; any other protocol uses the address as
    // given, such as ":8080" for tcp.
    const std::string where = protocol == "unix" ? devicePath(address) : address;
    log::Info("Listening on: " + protocol + ":" + where + " with URI: " + kBaseURL);
    if (protocol == "unix") {
        // /run is empty after a boot.
        std::error_code ec;
        const auto parent = std::filesystem::path(where).parent_path();
        // Errors go into ec and are ignored here; if the directory is still missing, Listen below
        // fails.
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    }
    auto listener = rest::Listen(protocol, where, group);
    if (!listener) {
        // Ends the program; in the program test a blocked socket path ends it with SIGABRT.
        log::Panic(listener.error().message());
    }
    // The server takes ownership of the listener and serves on its own thread, so this returns at
    // once.
    server->Start(std::move(listener.value()));
    return server;
}

}  // namespace kor::datalogger::service
