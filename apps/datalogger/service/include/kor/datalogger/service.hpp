#pragma once

// The program kor-app-datalogger: its command line, its REST route table and
// its start-up and shutdown. main.cpp only calls these.

#include <memory>
#include <string>
#include <vector>

#include "kor/rest/rest.hpp"

namespace kor::cron {
class Handler;
}
namespace kor::datalogger::aggregator {
struct HandlerDesc;
}
namespace kor::datalogger::csvexport {
class Handler;
}
namespace kor::datalogger::schedule {
class Handler;
}

namespace kor::datalogger::service {

inline constexpr const char* kVersion = "v1.0.0";
inline constexpr const char* kBaseURL = "/api/datalogger";

// The help text, which is also the grammar of the command line.
extern const char* const kUsage;

struct Options {
    std::string loglevel = "error";
    bool logconsole = false;
    std::string broker = "127.0.0.1";
    int brokerPort = 1883;
    std::string listen = "/run/kor/apps/datalogger/socket";
    std::string listenprotocol = "unix";
    std::string listengroup = "www";
    std::string config = "config.json";
};

// What the command line asks for.
struct CommandLine {
    enum class Action {
        Run,
        Help,     // print kUsage to standard output, status 0
        Version,  // print kVersion and a newline, status 0
        Usage,    // no match: print the usage lines to standard error, status 1
    };
    Action action = Action::Run;
    Options options;
};

// Reads the arguments (without the program name) as the usage text defines
// them: long options take their value as the next word or after "=", and may
// be shortened to a unique prefix; short options may be joined ("-l/tmp/s",
// "-bp" is "-b" with the value "p"). "-h"/"--help" or "--version" anywhere
// win over everything but an unreadable option. Each option at most once, no
// arguments. "--broker-port" that is no integer gives port 0.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The "Usage:" lines of kUsage.
std::string UsageLines();

// Makes the REST server under "/api/datalogger" with the routes of the data
// logger, logs where it listens, opens the listener (a UNIX socket path is a
// device path; missing parent directories are made) and serves on a thread of
// the server. A listener that cannot be opened ends the program (log::Panic).
// The handlers must outlive the server; shut it down before they go.
std::unique_ptr<rest::Server> StartRestAPI(const std::string& address, const std::string& protocol,
                                           const std::string& group,
                                           const std::vector<aggregator::HandlerDesc>& sources,
                                           csvexport::Handler& csv, schedule::Handler& exports,
                                           cron::Handler& timers, rest::Limits limits = {});

// Starts everything, waits for SIGINT or SIGTERM and tears everything down;
// the program's exit status. Blocks SIGINT and SIGTERM in the calling thread
// first, before any other thread exists.
int Run(const Options& options);

}  // namespace kor::datalogger::service
