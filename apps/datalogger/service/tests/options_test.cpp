/*
 * Pins the command line to its grammar. One test checks kUsage and UsageLines against the exact
 * text. The other runs a table of argument lists through ParseCommandLine and checks the action
 * and, for Run only, each Options field against the defaults as a lambda changed them. The cases
 * cover precedence (unreadable, then help, then version, then stray words and repeats), shortened
 * long names, joined short options, the "-bp" trap, ports that become 0, and the handling of "--".
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kor/datalogger/service.hpp"

namespace kor::datalogger::service {
namespace {

using Action = CommandLine::Action;

// The whole text is compared, so any change to kUsage must also be made in expected, including the
// tab line and the empty line.
TEST(CommandLine, UsageTextIsExact) {
    const std::vector<std::string> expected = {
        "Datalogger Service",
        "\t",
        "Usage:",
        "  kor-app-datalogger [--loglevel LEVEL] [--logconsole] [--broker HOST] [--broker-port "
        "PORT] [--config FILE] [-p PROTO] [-l ADDR] [-g GROUP]",
        "  kor-app-datalogger -h | --help",
        "  kor-app-datalogger --version",
        "",
        "Options:",
        "  -h --help                         Show this screen.",
        "  --version                         Show version.",
        "  --loglevel LEVEL                  Set log level. Available level: debug, info, "
        "warning, error, panic, fatal. [default: error]",
        "  --logconsole                      Write logs to STDOUT instead of syslog.",
        "  -b HOST --broker HOST             Set the MQTT broker host. [default: 127.0.0.1]",
        "  -bp PORT --broker-port PORT       Set the MQTT broker port. [default: 1883]",
        "  -l ADDR --listen ADDR             Set the REST API listening address. [default: "
        "/run/kor/apps/datalogger/socket]",
        "  -p PROTO --listenprotocol PROTO   Set the REST API listening protocol. [default: unix]",
        "  -g GROUP --listengroup GROUP      User group of unix socket. [default: www]",
        "  -c FILE --config FILE             Configuration file. [default: config.json]",
    };
    std::string text;
    // Each line gets a newline, so the text ends with one, as kUsage does.
    for (const auto& line : expected) text += line + "\n";
    EXPECT_EQ(std::string(kUsage), text);
    // expected[3] to [5] are the three usage lines; UsageLines leaves out the newline after the
    // last one.
    EXPECT_EQ(UsageLines(), "Usage:\n" + expected[3] + "\n" + expected[4] + "\n" + expected[5]);
}

TEST(CommandLine, ReadsTheOptionsOfTheUsage) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        Options want;  // for Run
    };
    // d holds the defaults of Options: it is what every non-Run case expects and the base that
    // each changed case starts from.
    const Options d;
    // with copies d and applies one change, so each case names only the fields it sets.
    auto with = [&](auto change) {
        Options o = d;
        change(o);
        return o;
    };
    const Case cases[] = {
        {{}, Action::Run, d},
        {{"--version"}, Action::Version, d},
        {{"-h"}, Action::Help, d},
        {{"--help"}, Action::Help, d},
        {{"--he"}, Action::Help, d},
        {{"--loglevel", "x", "--help"}, Action::Help, d},
        {{"--version", "--help"}, Action::Help, d},
        {{"--version", "stray"}, Action::Version, d},
        {{"-c", "a", "-c", "b", "--version"}, Action::Version, d},
        {{"--bogus", "--help"}, Action::Usage, d},
        // The port: only the long form sets it; "-bp" is "-b" with "p".
        {{"--broker-port", "1884"}, Action::Run, with([](Options& o) { o.brokerPort = 1884; })},
        {{"--broker-port=+1884"}, Action::Run, with([](Options& o) { o.brokerPort = 1884; })},
        {{"--broker-p", "1884"}, Action::Run, with([](Options& o) { o.brokerPort = 1884; })},
        {{"--broker-port", "abc"}, Action::Run, with([](Options& o) { o.brokerPort = 0; })},
        {{"--broker-port", "1884x"}, Action::Run, with([](Options& o) { o.brokerPort = 0; })},
        {{"--broker-port", "4294967297"}, Action::Run, with([](Options& o) { o.brokerPort = 0; })},
        {{"-bp", "1884"}, Action::Usage, d},
        {{"-bp"}, Action::Run, with([](Options& o) { o.broker = "p"; })},
        {{"-b", "mqtt.local"}, Action::Run, with([](Options& o) { o.broker = "mqtt.local"; })},
        {{"-bmqtt.local"}, Action::Run, with([](Options& o) { o.broker = "mqtt.local"; })},
        {{"--broker=mqtt.local"}, Action::Run, with([](Options& o) { o.broker = "mqtt.local"; })},
        {{"--broker", "-x"}, Action::Run, with([](Options& o) { o.broker = "-x"; })},
        {{"--loglevel", "debug", "--logconsole", "-l/tmp/s", "-p", "tcp", "-g", "", "-c", "x.json"},
         Action::Run,
         with([](Options& o) {
             // "-l/tmp/s" is a joined short option, and -g followed by "" sets an empty group
             // rather than the default "www".
             o.loglevel = "debug";
             o.logconsole = true;
             o.listen = "/tmp/s";
             o.listenprotocol = "tcp";
             o.listengroup = "";
             o.config = "x.json";
         })},
        {{"--listenp", "tcp", "--listeng", "staff", "--listen", ":8080"},
         Action::Run,
         with([](Options& o) {
             // "--listenp" and "--listeng" are unique prefixes, while "--listen" is taken as its
             // own exact name even though it prefixes both.
             o.listenprotocol = "tcp";
             o.listengroup = "staff";
             o.listen = ":8080";
         })},
        {{"--log", "x"}, Action::Usage, d},  // --loglevel or --logconsole
        {{"--listen"}, Action::Usage, d},
        {{"-c"}, Action::Usage, d},
        {{"--config", "--", "x"}, Action::Usage, d},
        {{"-c", "a", "--config", "b"}, Action::Usage, d},
        {{"--logconsole", "--logconsole"}, Action::Usage, d},
        {{"--logconsole=1"}, Action::Usage, d},
        {{"extra"}, Action::Usage, d},
        {{"-"}, Action::Usage, d},
        {{"--"}, Action::Run, d},
        {{"--", "x"}, Action::Usage, d},
        {{"-x"}, Action::Usage, d},
        {{"-v"}, Action::Usage, d},
    };
    for (const auto& c : cases) {
        std::ostringstream name;
        for (const auto& a : c.args) name << "[" << a << "]";
        // Each argument is shown in brackets so that empty words and "--" stay visible in a
        // failing case's name.
        SCOPED_TRACE(name.str());
        const CommandLine cl = ParseCommandLine(c.args);
        EXPECT_EQ(cl.action, c.action);
        // Options are only compared for Run: a Usage from a repeat can leave some fields already
        // set, as "-c a --config b" sets config to "a".
        if (c.action != Action::Run) continue;
        const Options& o = cl.options;
        // Compared field by field, since Options declares no equality operator and a failure then
        // names the field.
        EXPECT_EQ(o.loglevel, c.want.loglevel);
        EXPECT_EQ(o.logconsole, c.want.logconsole);
        EXPECT_EQ(o.broker, c.want.broker);
        EXPECT_EQ(o.brokerPort, c.want.brokerPort);
        EXPECT_EQ(o.listen, c.want.listen);
        EXPECT_EQ(o.listenprotocol, c.want.listenprotocol);
        EXPECT_EQ(o.listengroup, c.want.listengroup);
        EXPECT_EQ(o.config, c.want.config);
    }
}

}  // namespace
}  // namespace kor::datalogger::service
