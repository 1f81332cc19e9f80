/*
 * Starts the ABL wallbox service and keeps it running until SIGINT or SIGTERM. Run parses the
 * arguments, then builds the notification client, D-Bus service, MQTT client, e-mobility and
 * configuration handlers, serial client, smart meter, wallbox registry and custom handler in that
 * order, each handed to the ones built after it. It then serves the REST routes from Routes and
 * starts D-Bus serving. Every component lives in one Program value on Run's stack, so each early
 * return and the normal end go through its destructor, which tears down only what was built. The
 * main thread then only waits for a signal.
 */
#include "kor/evseabl/service/service.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "kor/base/paths.hpp"
#include "kor/dbus/service.hpp"
#include "kor/evse/configuration/handler.hpp"
#include "kor/evse/emobilityconfig/emobilityconfig.hpp"
#include "kor/evse/evsehandler/handler.hpp"
#include "kor/evseabl/customhandler/customhandler.hpp"
#include "kor/evseabl/evse/evse.hpp"
#include "kor/evseabl/evse/smartmeter.hpp"
#include "kor/evseabl/service/options.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"
#include "kor/serial/serial.hpp"

namespace kor::evseabl::service {
namespace {

namespace configuration = kor::evse::configuration;
namespace emobilityconfig = kor::evse::emobilityconfig;
namespace evsehandler = kor::evse::evsehandler;

// The directories above a UNIX socket, which /run loses at every boot.
void makeSocketDirectory(const std::string& path) {
    // Only the part before the last slash is created; a path with no slash, or whose only slash is
    // the leading one such as "/socket", needs no directory.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    // Each prefix ending just before a slash is made in turn, and the whole parent when i reaches
    // slash: for "/run/kor/apps/evse-abl/socket" that is /run, /run/kor, /run/kor/apps and
    // /run/kor/apps/evse-abl. Starting at 1 skips the root. mkdir results are ignored, so existing
    // directories are fine, and a failure shows only when the server later cannot listen, as with
    // a plain file where a directory should be.
    for (size_t i = 1; i <= slash; ++i) {
        if (i == slash || path[i] == '/') (void)::mkdir(path.substr(0, i).c_str(), 0755);
    }
}

// The components in the order they are built; torn down in reverse, after
// the two ways in (REST and D-Bus) have stopped taking requests.
struct Program {
    // The destructor body releases these in reverse; whatever it leaves is destroyed afterwards in
    // reverse declaration order, so serialClient, mqttClient and notification outlive everything
    // built after them.
    std::unique_ptr<notification::Client> notification;
    std::unique_ptr<dbus::Service> dbusService;
    std::unique_ptr<mqtt::Client> mqttClient;
    std::shared_ptr<emobilityconfig::Handler> emobility;
    std::unique_ptr<configuration::Handler> config;
    std::unique_ptr<serial::Client> serialClient;
    // Set only once NewSmartMeterInstance has run, so a start that fails earlier does not delete
    // an instance that was never made.
    bool smartMeter = false;
    // Owns the wallboxes; the REST closures hold a reference to it and the custom handler a raw
    // pointer, so it is reset only after both are done.
    std::unique_ptr<evsehandler::Handler> registry;
    std::unique_ptr<customhandler::CustomHandler> custom;
    std::unique_ptr<rest::Server> server;

    // Every step tests for or tolerates a null member, so the destructor also serves a partial
    // start, as when NewServer fails and Run returns 1 with the wallboxes already running.
    ~Program() {
        if (server) server->Shutdown();
        dbusService.reset();  // running calls finish, later ones are refused
        // DestroyEvses runs while the registry it works on still exists.
        if (custom) custom->DestroyEvses();
        custom.reset();
        registry.reset();
        if (smartMeter) evse::DeleteSmartMeterInstance();
        config.reset();
        // Drops the global reference set in Run before the local one is reset.
        evse::SetEmobilityConfigHandler(nullptr);
        emobility.reset();
        // The connection is closed only after the handlers that publish through it are gone; the
        // client object itself is destroyed later with the Program.
        if (mqttClient) mqttClient->Close();
        // The server was shut down first so no request runs into the handlers torn down above; its
        // object is released last.
        server.reset();
    }
};

}  // namespace

// Builds the REST table: each entry has a method, a path pattern with a {uuid} placeholder, the
// role the caller's token must carry, and a handler. Reads need "user", changes need "admin", and
// both custom-handler routes need "admin", the GET of the measurement support included. The
// closures hold references to registry and custom, which must outlive the server.
std::vector<rest::Route> Routes(evsehandler::Handler& registry,
                                customhandler::CustomHandler& custom) {
    using R = rest::Request;
    // Wraps each typed lambda into the Route's handler type, copying fn into the closure and
    // returning its result as an optional response.
    auto route = [](std::string method, std::string pattern, const char* role, auto fn) {
        return rest::Route{std::move(method), std::move(pattern), role,
                           [fn](const R& req) -> std::optional<rest::Response> { return fn(req); }};
    };
    auto& h = registry;
    auto& c = custom;
    return {
        route("GET", "/device", "user", [&h](const R& r) { return h.GetSerialConfiguration(r); }),
        route("GET", "/evse", "user", [&h](const R& r) { return h.GetEVSEListHTTP(r); }),
        route("GET", "/evse/{uuid}/details", "user",
              [&h](const R& r) { return h.GetEVSEDetailsHTTP(r); }),
        route("GET", "/evse/{uuid}", "user", [&h](const R& r) { return h.GetEVSEConfigHTTP(r); }),
        route("PUT", "/evse/{uuid}", "admin", [&h](const R& r) { return h.UpdateEVSEHTTP(r); }),
        route("POST", "/evse", "admin", [&h](const R& r) { return h.AddEVSEHTTP(r); }),
        route("DELETE", "/evse/{uuid}", "admin", [&h](const R& r) { return h.DeleteEVSEHTTP(r); }),
        route("POST", "/evse/{uuid}/setPhaseInstallation", "admin",
              [&c](const R& r) { return c.SetHTTPhaseInstallation(r); }),
        route("GET", "/evse/{uuid}/getMeasSupport", "admin",
              [&c](const R& r) { return c.GetHTTPMeasSupport(r); }),
    };
}

// Returns 0 after a signal, 1 when a component cannot start, and 2 for bad arguments or help;
// --version prints and returns 0 before logging or any component starts.
int Run(const std::vector<std::string>& args) {
    // SIGINT and SIGTERM wait for the main thread from now on: every thread
    // started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A thread created before this line would keep the default mask and could take the signal
    // itself, whose default action ends the process without the ordered teardown.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // With no arguments at all the usage text still names the program; otherwise the first
    // argument is the name and only the rest are parsed.
    const std::string program = args.empty() ? "kor-app-evse-abl" : args[0];
    const Parsed parsed =
        ParseArgs(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    // --help and -h fail parsing with an empty error, so they print only the usage, and like every
    // parse error end with status 2.
    if (!parsed.ok) {
        if (!parsed.error.empty()) std::fprintf(stderr, "%s\n", parsed.error.c_str());
        std::fputs(Usage(program).c_str(), stderr);
        return 2;
    }
    const Options& opts = parsed.options;
    if (opts.version) {
        std::printf("%s\n", kVersion);
        return 0;
    }
    log::InitLogger(opts.loglevel, opts.logconsole);

    // Declared before the first component so that every return below destroys whatever has been
    // built so far, in order.
    Program p;
    auto notification = notification::NewClient(kAppName);
    if (!notification) log::Fatal("error creating notification client: ", notification.error());
    p.notification = std::move(*notification);

    auto dbusService = dbus::NewService(kBusName);
    // A second instance fails here because the bus name is taken; returning before the server
    // starts means it never creates its socket.
    if (!dbusService) {
        log::Error(dbusService.error().message());
        return 1;
    }
    p.dbusService = std::move(*dbusService);

    p.mqttClient = mqtt::NewClient(opts.broker, opts.brokerPort, kMqttClientId);
    if (!p.mqttClient) return 1;  // the client logged why

    p.emobility = emobilityconfig::NewEmobilityConfigHandler(*p.mqttClient);
    // Registered globally before any wallbox exists; the destructor clears it again before the
    // handler is released.
    evse::SetEmobilityConfigHandler(p.emobility);
    p.config =
        configuration::NewHandler(opts.config, *p.notification, *p.mqttClient, kManufacturer);

    auto serialClient = serial::NewClient(kAppName);
    if (!serialClient) {
        log::Error(serialClient.error().message());
        return 1;
    }
    p.serialClient = std::move(*serialClient);

    evse::NewSmartMeterInstance(opts.broker, opts.brokerPort);
    p.smartMeter = true;
    // The registry receives evse::NewEVSE to make each wallbox, and the serial client and D-Bus
    // service as raw pointers, without ownership.
    p.registry =
        evsehandler::NewSerialEVSEHandler(*p.config, &evse::NewEVSE, *p.mqttClient,
                                          p.serialClient.get(), p.dbusService.get(), kManufacturer);
    p.custom = customhandler::NewCustomEVSEHandler(p.registry.get(), *p.notification);

    rest::ListenSettings listen{opts.listen, opts.listenprotocol, opts.listengroup};
    if (listen.Protocol == "unix") {
        listen.Address = devicePath(listen.Address);
        makeSocketDirectory(listen.Address);
    }
    // Routes is called only now that registry and custom exist; NewServer returns null when it
    // cannot listen, for instance when a parent of the socket path is a plain file.
    p.server = rest::NewServer(kBasePath, listen, Routes(*p.registry, *p.custom));
    if (!p.server) {
        log::Error("Unable to serve the REST API; exiting");
        return 1;  // the wallboxes are closed and the values saved on the way out
    }
    // REST starts before D-Bus is served; if Serve then fails, the return runs the destructor,
    // which shuts the server down again.
    p.server->Start();

    if (Error err = p.dbusService->Serve()) {
        log::Error(err.message());
        return 1;
    }
    log::Debug("Startet http server");
    // Logged only after both REST and D-Bus serve; the tests treat this exact text as the sign
    // that the program is ready.
    log::Info("SIGINT or SIGTERM to terminate the program");

    int signal = 0;
    // sigwait returns an error number instead of setting errno; the loop retries until one of the
    // two blocked signals is taken.
    while (sigwait(&signals, &signal) != 0) {
    }
    log::Warning("exiting");
    return 0;  // Program's destructor tears down in order
}

}  // namespace kor::evseabl::service
