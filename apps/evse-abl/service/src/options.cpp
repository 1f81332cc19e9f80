/*
 * Turns command-line words into Options using one table of flags, each tying a long name and an
 * optional letter to an Options member by pointer-to-member. ParseArgs finds a long word by name
 * and a short word letter by letter, takes the value from "=", from the rest of the word or from
 * the next word, and hands it to set, where the member's type picks the parser. Error texts follow
 * strconv.ParseBool and ParseInt wording. Usage lists the same table sorted by name, with defaults
 * taken from a default Options.
 */
#include "kor/evseabl/service/options.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <variant>

namespace kor::evseabl::service {
namespace {

// One option: its names, help text and where its value goes.
struct Flag {
    std::string name;
    char shorthand = 0;
    std::string help;
    // The member's type decides how set parses the value and whether the flag needs one: bool
    // flags take no following word.
    std::variant<std::string Options::*, int Options::*, bool Options::*> target;
};

// Built once on first call; byName and byShorthand return pointers into this static vector, which
// stay valid for the rest of the run.
const std::vector<Flag>& flags() {
    static const std::vector<Flag> all = {
        {"loglevel", 0,
         "Set log level. Available level: debug, info, warning, error, panic, fatal.",
         &Options::loglevel},
        {"logconsole", 0, "Write logs to STDOUT instead of syslog", &Options::logconsole},
        {"version", 'v', "Show version.", &Options::version},
        {"broker", 'b', "MQTT broker host", &Options::broker},
        {"broker-port", 'm', "MQTT broker port", &Options::brokerPort},
        {"listen", 'l', "Set the REST API listening address", &Options::listen},
        {"listenprotocol", 'p', "Set the REST API listening protocol.", &Options::listenprotocol},
        {"listengroup", 'g', "User group of unix socket.", &Options::listengroup},
        {"config", 'c', "Path to configuration file.", &Options::config},
    };
    return all;
}

bool isBool(const Flag& f) { return std::holds_alternative<bool Options::*>(f.target); }

// Escapes quote and backslash with a backslash: a"b becomes "a\"b" with the surrounding quotes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Gives "-b, --broker", or just "--loglevel" for a flag without a letter.
std::string flagNames(const Flag& f) {
    std::string s;
    if (f.shorthand != 0) s = std::string("-") + f.shorthand + ", ";
    return s + "--" + f.name;
}

// Sets the option from its text; the error text as the parser of that type
// words it.
std::string set(const Flag& f, Options& o, const std::string& value) {
    // Example: "--broker-port=x" gives: invalid argument "x" for "-m, --broker-port" flag:
    // strconv.ParseInt: parsing "x": invalid syntax.
    auto invalid = [&](const std::string& why) {
        return "invalid argument " + quoted(value) + " for " + quoted(flagNames(f)) +
               " flag: " + why;
    };
    if (auto s = std::get_if<std::string Options::*>(&f.target)) {
        o.*(*s) = value;
    } else if (auto b = std::get_if<bool Options::*>(&f.target)) {
        // Only these spellings count; "yes" or "on" is an error.
        static const std::vector<std::string> yes = {"1", "t", "T", "true", "TRUE", "True"};
        static const std::vector<std::string> no = {"0", "f", "F", "false", "FALSE", "False"};
        if (std::find(yes.begin(), yes.end(), value) != yes.end()) {
            o.*(*b) = true;
        } else if (std::find(no.begin(), no.end(), value) != no.end()) {
            o.*(*b) = false;
        } else {
            return invalid("strconv.ParseBool: parsing " + quoted(value) + ": invalid syntax");
        }
    } else {
        const auto i = std::get<int Options::*>(f.target);
        errno = 0;
        char* end = nullptr;
        // Base 0 accepts prefixes, so "0x10" gives 16 and "010" gives 8; an empty value never
        // reaches strtoll, and the check below tests empty first, so end is not read while still
        // null.
        const long long v = value.empty() ? 0 : std::strtoll(value.c_str(), &end, 0);
        // strtoll skips leading blanks itself, so " 5" is rejected here explicitly; *end catches
        // trailing text such as "5x".
        if (value.empty() || *end != '\0' || value.front() == ' ' || value.front() == '\t') {
            return invalid("strconv.ParseInt: parsing " + quoted(value) + ": invalid syntax");
        }
        // ERANGE covers values beyond long long; the bounds catch values that fit long long but
        // not int, e.g. 3000000000.
        if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
            return invalid("strconv.ParseInt: parsing " + quoted(value) + ": value out of range");
        }
        o.*i = static_cast<int>(v);
    }
    // An empty text means the value was stored.
    return {};
}

const Flag* byName(std::string_view name) {
    for (const Flag& f : flags()) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

const Flag* byShorthand(char c) {
    for (const Flag& f : flags()) {
        if (f.shorthand == c) return &f;
    }
    return nullptr;
}

}  // namespace

Parsed ParseArgs(const std::vector<std::string>& args) {
    Parsed p;
    // Returns a copy with ok still false, holding the options set before the failure.
    auto fail = [&p](std::string error) {
        p.error = std::move(error);
        return p;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") break;  // the rest are arguments, which the program takes none of
        // A bare "-" and words without a leading dash are skipped.
        if (a.size() < 2 || a[0] != '-') continue;
        if (a[1] == '-') {
            const size_t eq = a.find('=');
            const std::string name =
                a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            // Rejects words such as "---x" and "--=x".
            if (name.empty() || a[2] == '-' || a[2] == '=') return fail("bad flag syntax: " + a);
            // An empty error makes the caller print only the usage.
            if (name == "help") return fail("");
            const Flag* f = byName(name);
            if (f == nullptr) return fail("unknown flag: --" + name);
            std::string value;
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
            } else if (isBool(*f)) {
                value = "true";
            } else if (i + 1 < args.size()) {
                // The next word is taken as the value even if it starts with a dash.
                value = args[++i];
            } else {
                return fail("flag needs an argument: " + a);
            }
            if (auto err = set(*f, p.options, value); !err.empty()) return fail(err);
            continue;
        }
        // One or more shorthands; a shorthand with a value takes the rest of
        // the word or the next word.
        const std::string shorthands = a.substr(1);
        // For "-vm 1884": 'v' is a bool and becomes true, 'm' has no rest in the word and takes
        // "1884" from the next word.
        for (size_t k = 0; k < shorthands.size(); ++k) {
            const char c = shorthands[k];
            // 'h' is tested before the table, which has no 'h'.
            if (c == 'h') return fail("");
            const Flag* f = byShorthand(c);
            if (f == nullptr) {
                return fail(std::string("unknown shorthand flag: '") + c + "' in -" + shorthands);
            }
            std::string value;
            const std::string rest = shorthands.substr(k + 1);
            if (!rest.empty() && rest[0] == '=') {
                value = rest.substr(1);
                // Setting k to the end stops the loop: the value used up the rest of the word.
                k = shorthands.size();
            } else if (isBool(*f)) {
                value = "true";
            } else if (!rest.empty()) {
                // "-m1884" takes "1884" from the same word.
                value = rest;
                k = shorthands.size();
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return fail(std::string("flag needs an argument: '") + c + "' in -" + shorthands);
            }
            if (auto err = set(*f, p.options, value); !err.empty()) return fail(err);
        }
    }
    // Reached only when no word failed, including after "--".
    p.ok = true;
    return p;
}

// Each head is "  -x, --name" or, without a letter, "--name" indented six spaces to line up, plus
// the type for string and int flags; help texts start three spaces after the widest head.
std::string Usage(const std::string& program) {
    struct Line {
        std::string head, help;
    };
    std::vector<const Flag*> sorted;
    for (const Flag& f : flags()) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    const Options defaults;
    std::vector<Line> lines;
    size_t width = 0;
    for (const Flag* f : sorted) {
        Line l;
        l.head = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" + f->name
                                   : "      --" + f->name;
        l.help = f->help;
        if (auto s = std::get_if<std::string Options::*>(&f->target)) {
            l.head += " string";
            // Empty string defaults and zero int defaults are not shown; bool flags never show
            // one.
            if (!(defaults.*(*s)).empty()) l.help += " (default " + quoted(defaults.*(*s)) + ")";
        } else if (auto i = std::get_if<int Options::*>(&f->target)) {
            l.head += " int";
            if (defaults.*(*i) != 0) l.help += " (default " + std::to_string(defaults.*(*i)) + ")";
        }
        width = std::max(width, l.head.size());
        lines.push_back(std::move(l));
    }
    std::string out = "Usage of " + program + ":\n";
    for (const Line& l : lines) {
        // width is at least this head's size, so the padding is never less than three spaces.
        out += l.head + std::string(width - l.head.size() + 3, ' ') + l.help + "\n";
    }
    return out;
}

}  // namespace kor::evseabl::service
