#pragma once

// The command line of kor-app-e-mobility: flag style, each option written
// with one or two leading dashes and followed by its value (as the next
// argument or after "="); boolean options are set by their name alone.
// Parsing stops at the first argument that is not an option, or after "--".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kor::emobility::app {

struct Options {
    std::string LogLevel = "info";
    bool LogConsole = false;
    bool Version = false;
    bool Help = false;
    std::string Broker = "127.0.0.1";
    int64_t BrokerPort = 1883;
    std::string Config = "config.json";
    std::string Listen = ":5060";
    std::string ListenProtocol = "tcp";
    std::string ListenGroup;
};

struct ParseResult {
    Options options;
    // Set when the program ends at once: 0 for "-h" (usage printed), 2 for
    // an invalid command line (error and usage printed).
    std::optional<int> exitCode;
};

// Parses args (without the program name); the error text and the usage go
// to errOut.
ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& program,
                         std::string& errOut);

// "Usage of <program>:" and one entry per option, in name order, with its
// help text and default.
std::string Usage(const std::string& program);

}  // namespace kor::emobility::app
