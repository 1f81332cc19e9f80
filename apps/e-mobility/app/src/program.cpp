/*
 * Starts the controller: it parses the options, creates the notification client, the D-Bus service
 * and the MQTT client, then the branding, configuration, EVSE and supervisor objects built on
 * them, and serves REST routes until SIGINT or SIGTERM. The EVSE handler and the supervisor share
 * one charging queue, and the routes reach the handlers through references, so after the wait
 * everything is torn down callers-first. A failed start-up ends with status 1; the command line
 * ends it with 0 or 2.
 */
#include "kor/emobility/app/program.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>

#include "kor/base/clock.hpp"
#include "kor/dbus/service.hpp"
#include "kor/emobility/app/options.hpp"
#include "kor/emobility/branding/branding.hpp"
#include "kor/emobility/config/config.hpp"
#include "kor/emobility/evse/registry.hpp"
#include "kor/emobility/probinginterface/probing.hpp"
#include "kor/emobility/supervisor/supervisor.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"

namespace kor::emobility::app {

namespace {

// Wraps a member function as a route handler; h is captured by reference, so the handler object
// must outlive the server's use of the route.
template <class H, class F>
rest::Handler bind(H& h, F fn) {
    return [&h, fn](const rest::Request& r) -> std::optional<rest::Response> { return (h.*fn)(r); };
}

// Picks the config handler's own route by method and pattern; a pair it does not provide yields an
// empty Route, which Routes drops at the end.
rest::Route configRoute(const std::vector<rest::Route>& routes, std::string_view method,
                        std::string_view pattern) {
    for (const rest::Route& r : routes) {
        if (r.Method == method && r.Pattern == pattern) return r;
    }
    return {};
}

}  // namespace

std::vector<rest::Route> Routes(config::Handler& config, evse::Handler& evses,
                                supervisor::Supervisor& supervisor,
                                const branding::Handler& branding) {
    // Fetched once so that every configRoute lookup scans the same list.
    const std::vector<rest::Route> cfg = config.Routes();
    // Entries keep this order; only setcharging carries "admin" in the third field, and the tests
    // see a user-only token refused there.
    std::vector<rest::Route> routes{
        configRoute(cfg, "GET", "/config/overloadprotection"),
        configRoute(cfg, "PUT", "/config/overloadprotection"),
        configRoute(cfg, "GET", "/config/chargemode"),
        configRoute(cfg, "PUT", "/config/chargemode"),
        {"GET", "/evses", "user", bind(evses, &evse::Handler::GetEVSEsHTTP)},
        {"GET", "/evselist", "user", bind(evses, &evse::Handler::GetEVSEListHTTP)},
        {"GET", "/evse/{ID}/ev", "user", bind(evses, &evse::Handler::GetEvParametersHTTP)},
        {"GET", "/evparameterlist", "user", bind(evses, &evse::Handler::GetAllEvParametersHTTP)},
        configRoute(cfg, "GET", "/evselimit"),
        {"GET", "/state", "user", bind(supervisor, &supervisor::Supervisor::GetStateHTTP)},
        {"GET", "/evse/{ID}/ischarging", "user", bind(evses, &evse::Handler::IsEvChargingHTTP)},
        {"PUT", "/evse/{ID}/setcharging", "admin", bind(evses, &evse::Handler::SetEvChargingHTTP)},
    };
    // The probing routes are appended after all the others, and only with the branding flag;
    // without it, requests to them get 404.
    if (branding.IsSet(branding::AdvancedSettingsEnable)) {
        routes.push_back({"GET", "/probing/currentsteps", "user",
                          [](const rest::Request&) -> std::optional<rest::Response> {
                              // Captures nothing and builds a fresh JSON body on every request.
                              return rest::Response{"application/json", 200,
                                                    probinginterface::CurrentStepsJSON()};
                          }});
        routes.push_back(configRoute(cfg, "GET", "/config/probingparameters"));
        routes.push_back(configRoute(cfg, "PUT", "/config/probingparameters"));
    }
    // Removes the config routes that configRoute could not find, so the server never receives a
    // route without a handler.
    std::erase_if(routes, [](const rest::Route& r) { return !r.Handler; });
    return routes;
}

int Main(int argc, char** argv) {
    // argv[0] names the program in the usage text; with an empty argv a fixed name is used and no
    // argument is skipped.
    const std::string program = argc > 0 ? argv[0] : "kor-app-e-mobility";
    std::string err;
    const ParseResult parsed = ParseOptions(
        std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), program, err);
    // Both "-h" (status 0) and an invalid command line (status 2) end here, with the collected
    // text written to stderr.
    if (parsed.exitCode) {
        std::fputs(err.c_str(), stderr);
        return *parsed.exitCode;
    }
    const Options& o = parsed.options;
    // Logging is set up before -version and -help, which are checked in that order, so "-version
    // -help" prints only the empty version line to stdout.
    log::InitLogger(o.LogLevel, o.LogConsole);
    if (o.Version) {
        std::printf("%s\n", kVersion);
        return 0;
    }
    // -help prints the usage to stderr and exits with 0, like "-h".
    if (o.Help) {
        std::fputs(Usage(program).c_str(), stderr);
        return 0;
    }

    // Taken by sigwait below; blocked before any thread starts, so that every
    // thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked rather than handled, so the signals stay pending until sigwait takes them on this
    // thread.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Each of these start-up errors is fatal, and their order decides which one a broken
    // environment reports: with no bus at all, the notification client fails first.
    auto notifier = notification::NewClient(kAppName);
    if (!notifier) log::Fatal("error creating notification client: " + notifier.error().message());
    auto service = dbus::NewService(kBusName);
    if (!service) log::Fatal("error creating dbus service: " + service.error().message());
    // The client logs "Unable to connect to MQTT broker %s:%d"; without a
    // broker the controller cannot learn its EVSEs.
    std::unique_ptr<mqtt::Client> mqtt =
        mqtt::NewClient(o.Broker, static_cast<int>(o.BrokerPort), kAppName);
    // A failed MQTT client ends the program with 1 and no message of its own here.
    if (!mqtt) return 1;

    // One clock is shared by the configuration, the EVSE handler and the supervisor.
    const Clock& clock = SystemClock::instance();
    std::unique_ptr<branding::Handler> branding = branding::NewHandler();
    std::unique_ptr<config::Handler> config =
        config::NewHandler(o.Config, **notifier, *mqtt, *branding, clock);
    // The same queue is handed to the EVSE handler and to the supervisor; it lives on this stack
    // frame longer than both.
    evse::NewChargingQueue newChargingProcess(evse::kNewChargingQueueCapacity);
    auto evses =
        std::make_unique<evse::Handler>(mqtt.get(), newChargingProcess, clock, evse::DbusClients());
    auto supervisor = std::make_unique<supervisor::Supervisor>(
        *mqtt, *config, *evses, newChargingProcess, **service, **notifier, clock);

    // NewServer returns null when it cannot listen.
    std::unique_ptr<rest::Server> server =
        rest::NewServer(kBasePath, rest::ListenSettings{o.Listen, o.ListenProtocol, o.ListenGroup},
                        Routes(*config, *evses, *supervisor, *branding));
    int status = 0;
    if (server) {
        server->Start();
        // D-Bus serving starts only after the REST server has started; if it fails, the program
        // ends through Fatal.
        if (Error e = (*service)->Serve()) log::Fatal("error serving dbus service: " + e.message());
        // The tests wait for this line to know that both REST and D-Bus are ready.
        log::Info("CTRL+C to terminate the program");
        int sig = 0;
        // Returns on the first SIGINT or SIGTERM; the signal number is not used.
        sigwait(&signals, &sig);
        log::Debug("Exiting...");
    } else {
        // NewServer logged why it cannot listen.
        status = 1;
    }

    // Callers first: no REST request or D-Bus call may reach a handler that
    // is being destroyed. No record calls a driver any more, so a cycle that
    // waits for a hung driver ends at once.
    if (server) server->Shutdown();
    evses->Close();
    service->reset();
    // Handlers are destroyed in the reverse order of their construction: the supervisor uses evses
    // and config, and config uses branding.
    supervisor.reset();
    evses.reset();
    config.reset();
    branding.reset();
    // MQTT is closed last because config, the EVSE handler and the supervisor were all built on
    // it; status is still 1 if the server never started.
    mqtt->Close();
    return status;
}

}  // namespace kor::emobility::app
