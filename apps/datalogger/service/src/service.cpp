#include "kor/datalogger/service.hpp"

#include <signal.h>
#include <sqlite3.h>

#include <stop_token>

#include "kor/cron/handler.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/datalogger/configuration.hpp"
#include "kor/datalogger/csvexport.hpp"
#include "kor/datalogger/database.hpp"
#include "kor/datalogger/schedule.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"

namespace kor::datalogger::service {

namespace {

constexpr const char* kOpenDBErrorKey = "datalogger.notifications.opendberror";

// What the program has built, torn down in reverse order of creation.
struct Program {
    std::unique_ptr<mqtt::Client> mqtt;
    std::unique_ptr<notification::Client> notifications;
    std::unique_ptr<configuration::Handler> config;
    std::vector<aggregator::HandlerDesc> sources = aggregator::SourceTable();
    std::vector<std::unique_ptr<aggregator::Handler>> aggregators;
    std::unique_ptr<csvexport::Handler> csv;
    std::unique_ptr<cron::Handler> timers;
    std::unique_ptr<schedule::Handler> exports;
    std::unique_ptr<rest::Server> rest;
    // Ends the deliveries in progress: a slow server must not hold up the
    // shutdown until a service manager kills the program.
    std::stop_source cancelDeliveries;

    ~Program() {
        cancelDeliveries.request_stop();
        // Requests in progress finish, and the jobs that run, before the
        // handlers they use go away.
        if (rest) rest->Shutdown();
        rest.reset();
        exports.reset();  // its job goes, its runs end
        if (timers) timers->Shutdown();
        timers.reset();
        csv.reset();
        while (!aggregators.empty()) aggregators.pop_back();
        config.reset();  // rewrites the file
        if (mqtt) mqtt->Close();
        notifications.reset();
        mqtt.reset();
    }
};

}  // namespace

int Run(const Options& options) {
    log::InitLogger(options.loglevel, options.logconsole);
    // Pages as they are needed: SQLite would otherwise set aside 20 pages
    // (87 kB) per database at its first read, a quarter MB for three small
    // files. Only before SQLite's first use.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);

    // One thread takes the signals: blocked here, before any other thread
    // exists, so every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Program p;
    p.mqtt = mqtt::NewClient(options.broker, options.brokerPort, "datalogger");
    if (!p.mqtt) {
        return 1;  // logged by the client
    }
    auto notifications = notification::NewClient("datalogger");
    if (!notifications) {
        log::Fatal("error creating notification client: " + notifications.error().message());
    }
    p.notifications = std::move(*notifications);
    p.config = configuration::NewHandler(options.config);
    const bool enabled = p.config->GetCronConfig().Enabled;

    for (aggregator::HandlerDesc& desc : p.sources) {
        auto db = database::NewDBHandler(desc.Source, desc.DBVersion);
        if (!db) {
            log::Error(db.error().message());
            if (Error err = p.notifications->Send(notification::Severity::Error, kOpenDBErrorKey,
                                                  db.error().message())) {
                log::Warning(std::string("Cannot send notification ") + kOpenDBErrorKey + ": " +
                             err.message());
            }
            return 0;  // what was built is torn down
        }
        p.aggregators.push_back(
            aggregator::NewHandler(*p.mqtt, std::move(*db), desc.Source, enabled));
        desc.CurHandler = p.aggregators.back().get();
    }

    p.csv = csvexport::NewHandler(p.sources);
    p.timers = cron::NewHandler(*p.config, p.sources, *p.notifications);
    schedule::Environment exportsEnv;
    exportsEnv.ftp.cancel = p.cancelDeliveries.get_token();
    exportsEnv.smtp.cancel = p.cancelDeliveries.get_token();
    p.exports = schedule::NewHandler(*p.config, *p.csv, p.timers->GetCronContext(),
                                     *p.notifications, exportsEnv);
    p.rest = StartRestAPI(options.listen, options.listenprotocol, options.listengroup, p.sources,
                          *p.csv, *p.exports, *p.timers);

    log::Info("SIGINT or SIGTERM to terminate the program");
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    log::Warning("exiting");
    return 0;
}

}  // namespace kor::datalogger::service
