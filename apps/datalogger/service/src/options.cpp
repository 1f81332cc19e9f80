/*
 * Turns the program's arguments into a CommandLine in two passes. tokenize reads each word against
 * the kSpecs table, finding long names with findLong and short letters with findShort, and returns
 * the options with their values, or nothing when a word cannot be read. ParseCommandLine then
 * picks the action in a fixed order (unreadable option, help, version, stray argument, repeated
 * option) before copying the values into Options. Parsing never reads kUsage, so the table and the
 * text must be kept in step by hand.
 */
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kor/datalogger/service.hpp"

namespace kor::datalogger::service {

const char* const kUsage =
    "Datalogger Service\n"
    "\t\n"
    "Usage:\n"
    "  kor-app-datalogger [--loglevel LEVEL] [--logconsole] [--broker HOST] [--broker-port PORT] "
    "[--config FILE] [-p PROTO] [-l ADDR] [-g GROUP]\n"
    "  kor-app-datalogger -h | --help\n"
    "  kor-app-datalogger --version\n"
    "\n"
    "Options:\n"
    "  -h --help                         Show this screen.\n"
    "  --version                         Show version.\n"
    "  --loglevel LEVEL                  Set log level. Available level: debug, info, warning, "
    "error, panic, fatal. [default: error]\n"
    "  --logconsole                      Write logs to STDOUT instead of syslog.\n"
    "  -b HOST --broker HOST             Set the MQTT broker host. [default: 127.0.0.1]\n"
    "  -bp PORT --broker-port PORT       Set the MQTT broker port. [default: 1883]\n"
    "  -l ADDR --listen ADDR             Set the REST API listening address. [default: "
    "/run/kor/apps/datalogger/socket]\n"
    "  -p PROTO --listenprotocol PROTO   Set the REST API listening protocol. [default: unix]\n"
    "  -g GROUP --listengroup GROUP      User group of unix socket. [default: www]\n"
    "  -c FILE --config FILE             Configuration file. [default: config.json]\n";

namespace {

// The values index the seen array in ParseCommandLine, so there must be exactly as many as kSpecs
// has entries, numbered from 0.
enum class Opt {
    Help,
    Version,
    Loglevel,
    Logconsole,
    Broker,
    BrokerPort,
    Listen,
    Protocol,
    Group,
    Config
};

// One row of the option table; an empty shortName means the option has only a long form.
struct Spec {
    Opt opt;
    // The short form as the options section writes it: "-bp" can never be
    // typed, since a word "-bp" reads as "-b" with the value "p".
    std::string_view shortName;
    std::string_view longName;
    // When true, the value is taken after "=", from the rest of a short word, or from the next
    // word.
    bool takesValue;
};

// Order matters only to findShort, which returns the first two-character short name with the
// letter.
constexpr std::array<Spec, 10> kSpecs = {{
    {Opt::Help, "-h", "--help", false},
    {Opt::Version, "", "--version", false},
    {Opt::Loglevel, "", "--loglevel", true},
    {Opt::Logconsole, "", "--logconsole", false},
    {Opt::Broker, "-b", "--broker", true},
    {Opt::BrokerPort, "-bp", "--broker-port", true},
    {Opt::Listen, "-l", "--listen", true},
    {Opt::Protocol, "-p", "--listenprotocol", true},
    {Opt::Group, "-g", "--listengroup", true},
    {Opt::Config, "-c", "--config", true},
}};

// An exact long name, else the one long name it is a prefix of.
const Spec* findLong(std::string_view name) {
    const Spec* prefixOf = nullptr;
    int prefixes = 0;
    for (const Spec& s : kSpecs) {
        // An exact name wins even when it is also a prefix of longer names: "--listen" picks
        // --listen, not --listenprotocol or --listengroup.
        if (s.longName == name) return &s;
        if (s.longName.starts_with(name)) {
            prefixOf = &s;
            ++prefixes;
        }
    }
    // No match and several prefix matches both fail: "--log" fits --loglevel and --logconsole and
    // gives nullptr.
    return prefixes == 1 ? prefixOf : nullptr;
}

const Spec* findShort(char c) {
    for (const Spec& s : kSpecs) {
        // The size check skips "-bp", so 'b' finds Broker and BrokerPort has no short form that
        // works.
        if (s.shortName.size() == 2 && s.shortName[1] == c) return &s;
    }
    return nullptr;
}

// Go's strconv.Atoi on the device (32-bit int): 0 when it fails.
int atoiOrZero(std::string_view s) {
    // from_chars rejects a leading "+", so it is dropped first: "+1884" gives 1884.
    if (s.starts_with('+')) s.remove_prefix(1);
    int32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Empty text, a non-number, trailing characters or a value beyond int32_t all give 0: "1884x"
    // and "4294967297" both become 0.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
    return v;
}

// One option as read: its table row and its value, which is empty for options that take none.
struct Given {
    const Spec* spec;
    std::string value;
};

// Every option of the words, or none when one cannot be read.
std::optional<std::vector<Given>> tokenize(const std::vector<std::string>& args, bool& stray) {
    std::vector<Given> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // "--" ends option reading, and any word after it counts as stray: "--" alone is accepted,
        // but "--", "x" is not.
        if (word == "--") {
            stray = stray || i + 1 < args.size();
            break;
        }
        if (word.starts_with("--")) {
            const auto eq = word.find('=');
            // substr with npos keeps the whole word, so a word without "=" is looked up whole.
            const Spec* spec = findLong(std::string_view(word).substr(0, eq));
            if (spec == nullptr) return std::nullopt;
            if (!spec->takesValue) {
                // A flag given a value, as in "--logconsole=1", makes the line unreadable.
                if (eq != std::string::npos) return std::nullopt;
                out.push_back({spec, ""});
            } else if (eq != std::string::npos) {
                out.push_back({spec, word.substr(eq + 1)});
            } else if (i + 1 < args.size() && args[i + 1] != "--") {
                out.push_back({spec, args[++i]});
            } else {
                return std::nullopt;
            }
            continue;
        }
        // A lone "-" fails this test and becomes a stray argument.
        if (word.starts_with('-') && word.size() > 1) {
            // Flags may be stacked in one word; the first letter that takes a value swallows the
            // rest of the word, or else the next word.
            for (std::size_t k = 1; k < word.size(); ++k) {
                const Spec* spec = findShort(word[k]);
                if (spec == nullptr) return std::nullopt;
                if (!spec->takesValue) {
                    out.push_back({spec, ""});
                    continue;
                }
                // "-l/tmp/s" gives "/tmp/s", and "-bp" gives -b the value "p".
                if (k + 1 < word.size()) {
                    out.push_back({spec, word.substr(k + 1)});
                } else if (i + 1 < args.size() && args[i + 1] != "--") {
                    out.push_back({spec, args[++i]});
                } else {
                    return std::nullopt;
                }
                // The value used up the word, so no further letters are read.
                break;
            }
            continue;
        }
        // A stray word does not stop the reading, so a later -h or --version still wins over it.
        stray = true;  // an argument: the usage has none
    }
    return out;
}

}  // namespace

std::string UsageLines() {
    const std::string_view text(kUsage);
    const auto from = text.find("Usage:");
    // Cuts from "Usage:" up to the first blank line, without the last usage line's newline;
    // main.cpp adds one when it prints.
    const auto to = text.find("\n\n", from);
    return std::string(text.substr(from, to - from));
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    bool stray = false;
    const auto given = tokenize(args, stray);
    // An unreadable option beats everything, even a -h given before it.
    if (!given) {
        cl.action = CommandLine::Action::Usage;
        return cl;
    }
    // Help is searched over all options before Version, so "--version --help" gives Help.
    for (const Given& g : *given) {
        if (g.spec->opt == Opt::Help) {
            cl.action = CommandLine::Action::Help;
            return cl;
        }
    }
    for (const Given& g : *given) {
        if (g.spec->opt == Opt::Version) {
            cl.action = CommandLine::Action::Version;
            return cl;
        }
    }
    // Stray arguments count only once neither help nor version was asked for.
    if (stray) {
        cl.action = CommandLine::Action::Usage;
        return cl;
    }
    // Repeats are checked only here, after help and version, so "-c a -c b --version" still prints
    // the version.
    std::array<bool, kSpecs.size()> seen{};
    Options& o = cl.options;
    for (const Given& g : *given) {
        bool& once = seen[static_cast<std::size_t>(g.spec->opt)];
        if (once) {
            cl.action = CommandLine::Action::Usage;
            return cl;
        }
        once = true;
        switch (g.spec->opt) {
            case Opt::Loglevel:
                o.loglevel = g.value;
                break;
            case Opt::Logconsole:
                o.logconsole = true;
                break;
            case Opt::Broker:
                o.broker = g.value;
                break;
            case Opt::BrokerPort:
                // A port that is not a 32-bit integer is stored as 0, not rejected.
                o.brokerPort = atoiOrZero(g.value);
                break;
            case Opt::Listen:
                o.listen = g.value;
                break;
            case Opt::Protocol:
                o.listenprotocol = g.value;
                break;
            case Opt::Group:
                o.listengroup = g.value;
                break;
            case Opt::Config:
                o.config = g.value;
                break;
            // Never reached with these: any Help or Version has already returned above.
            case Opt::Help:
            case Opt::Version:
                break;
        }
    }
    return cl;
}

}  // namespace kor::datalogger::service
