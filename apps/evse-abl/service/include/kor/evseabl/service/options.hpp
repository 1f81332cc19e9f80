#pragma once

// The command line of kor-app-evse-abl, flag style: long options with two
// dashes, one-letter short forms with one dash, a value as the next word or
// after "=", short flags combinable ("-vm 1884"), "--" ends the options.

#include <string>
#include <vector>

#include "kor/base/error.hpp"

namespace kor::evseabl::service {

inline constexpr const char* kVersion = "1.4.3";

struct Options {
    std::string loglevel = "error";
    bool logconsole = false;
    bool version = false;
    std::string broker = "127.0.0.1";
    int brokerPort = 1883;
    std::string listen = "/run/kor/apps/evse-abl/socket";
    std::string listenprotocol = "unix";
    std::string listengroup = "www";
    std::string config = "config.json";
};

// What parsing gave: the options, or the text of the error (empty when help
// was asked for). Either way without options the program prints the error
// line, then the usage, and ends with status 2.
struct Parsed {
    bool ok = false;
    Options options;
    std::string error;
};

// The arguments without the program name.
Parsed ParseArgs(const std::vector<std::string>& args);

// "Usage of <program>:" and one line per option with its help text and
// default, options sorted by name.
std::string Usage(const std::string& program);

}  // namespace kor::evseabl::service
