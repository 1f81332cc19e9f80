/*
 * Checks ParseArgs and Usage against the exact command-line behaviour: defaults, long and
 * shorthand forms, error messages and the full help text. Parsed carries ok, an error string and
 * the options; help requests fail with an empty error, which Run turns into the usage text and
 * status 2.
 */
#include "kor/evseabl/service/options.hpp"

#include <gtest/gtest.h>

namespace kor::evseabl::service {
namespace {

// Without flags the defaults must match what the service relies on, including the UNIX socket
// below /run and a relative config.json.
TEST(EvseAblOptions, DefaultsLongShortAndCombinedForms) {
    Parsed p = ParseArgs({});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.options.loglevel, "error");
    EXPECT_FALSE(p.options.logconsole);
    EXPECT_EQ(p.options.broker, "127.0.0.1");
    EXPECT_EQ(p.options.brokerPort, 1883);
    EXPECT_EQ(p.options.listen, "/run/kor/apps/evse-abl/socket");
    EXPECT_EQ(p.options.listenprotocol, "unix");
    EXPECT_EQ(p.options.listengroup, "www");
    EXPECT_EQ(p.options.config, "config.json");

    p = ParseArgs({"--loglevel", "debug", "--logconsole", "-b=10.0.0.2", "-m", "1884", "-l",
                   "/tmp/s", "--listenprotocol=tcp", "-gadmin", "--config", "c.json", "x"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.loglevel, "debug");
    EXPECT_TRUE(p.options.logconsole);
    EXPECT_EQ(p.options.broker, "10.0.0.2");
    EXPECT_EQ(p.options.brokerPort, 1884);
    EXPECT_EQ(p.options.listen, "/tmp/s");
    EXPECT_EQ(p.options.listenprotocol, "tcp");
    EXPECT_EQ(p.options.listengroup, "admin");
    EXPECT_EQ(p.options.config, "c.json");

    // -vm groups two shorthands, the last taking the next argument, and the test expects the hex
    // text 0x75c to give the same 1884; --logconsole=false sets a boolean explicitly, and
    // everything after "--" is left unparsed, so --bogus is no error.
    p = ParseArgs({"-vm", "0x75c", "--logconsole=false", "--", "--bogus"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.options.version);
    EXPECT_EQ(p.options.brokerPort, 1884);
    EXPECT_FALSE(p.options.logconsole);
    EXPECT_TRUE(ParseArgs({"--version"}).options.version);
}

// Each case must fail with exactly this message, compared byte for byte, and with ok false.
TEST(EvseAblOptions, ErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // -vx names the unknown letter together with the whole group; 99999999999 does not fit the
    // port and is reported as out of range rather than bad syntax; three leading dashes are a
    // syntax error.
    const Case cases[] = {
        {{"--bogus"}, "unknown flag: --bogus"},
        {{"-x"}, "unknown shorthand flag: 'x' in -x"},
        {{"-vx"}, "unknown shorthand flag: 'x' in -vx"},
        {{"--broker"}, "flag needs an argument: --broker"},
        {{"-c"}, "flag needs an argument: 'c' in -c"},
        {{"-m", "abc"},
         "invalid argument \"abc\" for \"-m, --broker-port\" flag: strconv.ParseInt: parsing "
         "\"abc\": invalid syntax"},
        {{"--broker-port=99999999999"},
         "invalid argument \"99999999999\" for \"-m, --broker-port\" flag: strconv.ParseInt: "
         "parsing \"99999999999\": value out of range"},
        {{"--logconsole=maybe"},
         "invalid argument \"maybe\" for \"--logconsole\" flag: strconv.ParseBool: parsing "
         "\"maybe\": invalid syntax"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"--help"}, ""},
        {{"-h"}, ""},
    };
    // c.args[0] names the failing case; every case has at least one argument.
    for (const Case& c : cases) {
        Parsed p = ParseArgs(c.args);
        EXPECT_FALSE(p.ok) << c.args[0];
        EXPECT_EQ(p.error, c.error);
    }
}

// Options are listed sorted by long name, with the shorthand first where there is one, the value
// type after the name, columns padded to one width, and no default for --logconsole and --version,
// the two flags that take no value.
TEST(EvseAblOptions, UsageListsEveryOptionWithHelpAndDefault) {
    EXPECT_EQ(Usage("kor-app-evse-abl"),
              "Usage of kor-app-evse-abl:\n"
              "  -b, --broker string           MQTT broker host (default \"127.0.0.1\")\n"
              "  -m, --broker-port int         MQTT broker port (default 1883)\n"
              "  -c, --config string           Path to configuration file. (default "
              "\"config.json\")\n"
              "  -l, --listen string           Set the REST API listening address (default "
              "\"/run/kor/apps/evse-abl/socket\")\n"
              "  -g, --listengroup string      User group of unix socket. (default \"www\")\n"
              "  -p, --listenprotocol string   Set the REST API listening protocol. (default "
              "\"unix\")\n"
              "      --logconsole              Write logs to STDOUT instead of syslog\n"
              "      --loglevel string         Set log level. Available level: debug, info, "
              "warning, error, panic, fatal. (default \"error\")\n"
              "  -v, --version                 Show version.\n");
}

}  // namespace
}  // namespace kor::evseabl::service
