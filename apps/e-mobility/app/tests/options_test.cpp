/*
 * Checks ParseOptions and Usage against exact expectations: the defaults, every way of writing an
 * option, the error text and status for each kind of invalid command line, and the whole usage
 * text. Parse wraps ParseOptions with a fixed program name and, when asked, hands back what was
 * written to the error output.
 */
#include "kor/emobility/app/options.hpp"

#include <gtest/gtest.h>

namespace kor::emobility::app {
namespace {

// err is optional; the error text is copied out only when a pointer is given.
ParseResult Parse(std::vector<std::string> args, std::string* err = nullptr) {
    std::string out;
    ParseResult r = ParseOptions(args, "kor-app-e-mobility", out);
    if (err) *err = out;
    return r;
}

TEST(Options, DefaultsAndTheFormsOfAnOption) {
    const ParseResult d = Parse({});
    EXPECT_FALSE(d.exitCode);
    EXPECT_EQ(d.options.LogLevel, "info");
    EXPECT_EQ(d.options.Broker, "127.0.0.1");
    EXPECT_EQ(d.options.BrokerPort, 1883);
    EXPECT_EQ(d.options.Config, "config.json");
    EXPECT_EQ(d.options.Listen, ":5060");
    EXPECT_EQ(d.options.ListenProtocol, "tcp");
    EXPECT_EQ(d.options.ListenGroup, "");
    EXPECT_FALSE(d.options.LogConsole || d.options.Version || d.options.Help);

    // Mixes one and two dashes and values after "=" or as the next argument; "rest" ends parsing,
    // so the final "-b ignored" has no effect, and "0x75b" is hex for 1883.
    const ParseResult r =
        Parse({"-b", "10.0.0.1", "--bp=0x75b", "-c=/tmp/c.json", "--listen", "/run/s",
               "-listenprotocol", "unix", "-listengroup=www", "-loglevel=debug", "-logconsole",
               "--version=false", "-help=1", "rest", "-b", "ignored"});
    ASSERT_FALSE(r.exitCode);
    EXPECT_EQ(r.options.Broker, "10.0.0.1");
    EXPECT_EQ(r.options.BrokerPort, 1883);
    EXPECT_EQ(r.options.Config, "/tmp/c.json");
    EXPECT_EQ(r.options.Listen, "/run/s");
    EXPECT_EQ(r.options.ListenProtocol, "unix");
    EXPECT_EQ(r.options.ListenGroup, "www");
    EXPECT_EQ(r.options.LogLevel, "debug");
    EXPECT_TRUE(r.options.LogConsole);
    EXPECT_FALSE(r.options.Version);
    EXPECT_TRUE(r.options.Help);

    // "-5" is taken as the value although it starts with a dash; "1_883" and the octal "0o3533"
    // both equal 1883.
    EXPECT_EQ(Parse({"-bp", "-5"}).options.BrokerPort, -5);
    EXPECT_EQ(Parse({"-bp", "1_883"}).options.BrokerPort, 1883);
    EXPECT_EQ(Parse({"-bp", "0o3533"}).options.BrokerPort, 1883);
    // After "--" nothing is read, so the broker keeps its default.
    EXPECT_EQ(Parse({"--", "-b", "x"}).options.Broker, "127.0.0.1");
}

TEST(Options, InvalidCommandLinesEndWithStatus2) {
    // Each case pairs the arguments with the single message line expected before the usage.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--broker", "h"}, "flag provided but not defined: -broker"},
        {{"-bp", "abc"}, "invalid value \"abc\" for flag -bp: parse error"},
        {{"-bp", "08"}, "invalid value \"08\" for flag -bp: parse error"},
        {{"-bp=99999999999"}, "invalid value \"99999999999\" for flag -bp: value out of range"},
        {{"-logconsole=yes"}, "invalid boolean value \"yes\" for -logconsole: parse error"},
        {{"-c"}, "flag needs an argument: -c"},
        {{"---c"}, "bad flag syntax: ---c"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    // Every error ends with a newline and the full usage; "--broker" is reported with one dash
    // because the message always adds a single "-".
    for (const Case& c : cases) {
        std::string err;
        const ParseResult r = Parse(c.args, &err);
        ASSERT_TRUE(r.exitCode) << c.error;
        EXPECT_EQ(*r.exitCode, 2) << c.error;
        EXPECT_EQ(err, c.error + "\n" + Usage("kor-app-e-mobility"));
    }
    std::string err;
    // "-h" ends with 0 and prints the usage alone, with no message line.
    const ParseResult h = Parse({"-h"}, &err);
    ASSERT_TRUE(h.exitCode);
    EXPECT_EQ(*h.exitCode, 0);
    EXPECT_EQ(err, Usage("kor-app-e-mobility"));
}

TEST(Options, UsageListsEveryOptionWithHelpAndDefault) {
    // Pins the layout: each help text on its own tab-indented line, string defaults quoted, and no
    // default for listengroup, help, logconsole or version.
    EXPECT_EQ(Usage("prog"),
              "Usage of prog:\n"
              "  -b string\n"
              "    \tMQTT broker host (default \"127.0.0.1\")\n"
              "  -bp int\n"
              "    \tMQTT broker port (default 1883)\n"
              "  -c string\n"
              "    \tConfig dir (default \"config.json\")\n"
              "  -help\n"
              "    \tPrint the help message.\n"
              "  -listen string\n"
              "    \tSet the listened host and port, or path in the case of UNIX sockets. "
              "(default \":5060\")\n"
              "  -listengroup string\n"
              "    \tUNIX group for listen socket (UNIX sockets only)\n"
              "  -listenprotocol string\n"
              "    \tSet the listen protocol type, usually tcp or unix. (default \"tcp\")\n"
              "  -logconsole\n"
              "    \tLog to console.\n"
              "  -loglevel string\n"
              "    \tSet the log level. (default \"info\")\n"
              "  -version\n"
              "    \tPrint the version number.\n");
}

}  // namespace
}  // namespace kor::emobility::app
