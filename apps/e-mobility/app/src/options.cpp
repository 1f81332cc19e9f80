/*
 * Parses the program's command line into Options and builds the usage text, both from one table,
 * kFlags, whose entries point at the Options member each flag sets. ParseOptions walks the
 * arguments left to right, looks each name up with find, converts the value by the flag's kind
 * with parseBool or parseInt, and writes it through the member pointer, so a flag given twice
 * keeps its last value. Usage lists the same table in its order and reads the defaults from a
 * default-constructed Options. quoted renders strings the same way in the usage and in error
 * messages.
 */
#include "kor/emobility/app/options.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace kor::emobility::app {

namespace {

// The kind decides how the value is parsed and which of the three member pointers in a Flag is
// read.
enum class Kind { Bool, String, Int };

// Each table entry sets only the member pointer that matches its kind and leaves the other two
// null; ParseOptions and Usage read only the pointer for that kind.
struct Flag {
    std::string_view name;
    Kind kind;
    std::string_view help;
    bool Options::*boolMember = nullptr;
    std::string Options::*stringMember = nullptr;
    int64_t Options::*intMember = nullptr;
};

// In name order, as the usage lists them.
const std::array<Flag, 10> kFlags{{
    {"b", Kind::String, "MQTT broker host", nullptr, &Options::Broker, nullptr},
    {"bp", Kind::Int, "MQTT broker port", nullptr, nullptr, &Options::BrokerPort},
    {"c", Kind::String, "Config dir", nullptr, &Options::Config, nullptr},
    {"help", Kind::Bool, "Print the help message.", &Options::Help, nullptr, nullptr},
    {"listen", Kind::String, "Set the listened host and port, or path in the case of UNIX sockets.",
     nullptr, &Options::Listen, nullptr},
    {"listengroup", Kind::String, "UNIX group for listen socket (UNIX sockets only)", nullptr,
     &Options::ListenGroup, nullptr},
    {"listenprotocol", Kind::String, "Set the listen protocol type, usually tcp or unix.", nullptr,
     &Options::ListenProtocol, nullptr},
    {"logconsole", Kind::Bool, "Log to console.", &Options::LogConsole, nullptr, nullptr},
    {"loglevel", Kind::String, "Set the log level.", nullptr, &Options::LogLevel, nullptr},
    {"version", Kind::Bool, "Print the version number.", &Options::Version, nullptr, nullptr},
}};

// Exact-name linear search that returns nullptr on a miss; "h" is not in the table, so
// ParseOptions handles it after the miss.
const Flag* find(std::string_view name) {
    for (const Flag& f : kFlags) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// A Go-style quoted string, as the usage shows string defaults.
std::string quoted(std::string_view s) {
    // Only '"' and backslash are escaped: a"b becomes "a\"b", with the surrounding quotes added.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

std::optional<bool> parseBool(std::string_view s) {
    // Only these exact spellings are accepted; anything else, such as "yes" or an empty value,
    // returns nullopt and becomes a parse error.
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (s == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (s == f) return false;
    }
    return std::nullopt;
}

// An integer of the device's int size (32 bits) in Go's literal forms: optional sign, then decimal,
// 0x/0X hex, 0o/0O or a leading 0 octal, 0b/0B binary; "_" between digits. Empty on a syntax error;
// "range" set when the value does not fit.
std::optional<int64_t> parseInt(std::string_view s, bool& range) {
    range = false;
    bool negative = false;
    // The sign is stripped first, so "-0x10" is read as negative hex.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare "+" or "-", or an empty value, is a syntax error.
    if (s.empty()) return std::nullopt;
    unsigned base = 10;
    bool prefixed = false;
    // A leading 0 selects a base only when another character follows, so a lone "0" stays decimal;
    // OR-ing with 0x20 lowercases the letter, so 0X, 0O and 0B match too.
    if (s.size() > 1 && s[0] == '0') {
        const char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x' || p == 'o' || p == 'b') {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            s.remove_prefix(2);
        } else {
            // A plain leading 0 means octal: "017" is 15, and "08" fails at the digit check
            // because 8 is not an octal digit.
            base = 8;
            s.remove_prefix(1);
        }
        prefixed = true;
    }
    // Underscores only between digits (or after a base prefix).
    bool lastUnderscore = !prefixed;
    bool anyDigit = false;
    // The magnitude limit is 2147483647 for positive values and 2147483648 for negative ones, so
    // -2147483648 is accepted but 2147483648 is not.
    const uint64_t limit =
        negative ? uint64_t{1} << 31 : static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    uint64_t value = 0;
    for (char c : s) {
        if (c == '_') {
            if (lastUnderscore) return std::nullopt;
            lastUnderscore = true;
            continue;
        }
        lastUnderscore = false;
        unsigned d;
        // Letters a-f are read for every base and rejected by the base check when too large, so
        // "1a" in decimal is a syntax error.
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        if (d >= base) return std::nullopt;
        anyDigit = true;
        // Once the value is out of range, the later characters are still checked, so
        // "99999999999x" reports a parse error rather than out of range.
        if (!range) {
            // This is value*base+d <= limit rearranged so it cannot overflow; for example, with
            // the positive limit, base 10, value 214748364 and d 8, (2147483647-8)/10 is
            // 214748363, so the range flag is set.
            if (value > (limit - d) / base) {
                range = true;
            } else {
                value = value * base + d;
            }
        }
    }
    // A trailing underscore after digits, as in "1_", is a syntax error.
    if (lastUnderscore && anyDigit) return std::nullopt;
    if (!anyDigit && !(prefixed && base == 8 && s.empty())) return std::nullopt;
    // Out of range is reported only after the whole string has passed the syntax checks.
    if (range) return std::nullopt;
    // The sign is applied to the magnitude, so the result lies between -2147483648 and 2147483647.
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

}  // namespace

std::string Usage(const std::string& program) {
    // Shown defaults come from a default-constructed Options, so changing a default in the header
    // changes the usage text too.
    const Options defaults;
    std::string out = "Usage of " + program + ":\n";
    for (const Flag& f : kFlags) {
        // Valued flags get a type word after the name; boolean flags get none.
        std::string line = "  -" + std::string(f.name);
        if (f.kind == Kind::String) line += " string";
        if (f.kind == Kind::Int) line += " int";
        // Only a one-letter boolean flag would leave the line at four characters ("  -x") and keep
        // its help on the same line; every entry in kFlags gets a new, tab-indented line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += f.help;
        // Empty string defaults and zero ints are not shown, as with listengroup; boolean flags
        // never show a default.
        if (f.kind == Kind::String && !(defaults.*f.stringMember).empty()) {
            line += " (default " + quoted(defaults.*f.stringMember) + ")";
        } else if (f.kind == Kind::Int && defaults.*f.intMember != 0) {
            line += " (default " + std::to_string(defaults.*f.intMember) + ")";
        }
        out += line + "\n";
    }
    return out;
}

ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& program,
                         std::string& errOut) {
    // errOut is appended to, never cleared; on success r holds the defaults overlaid with the
    // parsed values.
    ParseResult r;
    // Each failure appends the message and the full usage and returns status 2, together with
    // whatever options were already set.
    auto fail = [&](const std::string& message) {
        errOut += message + "\n" + Usage(program);
        r.exitCode = 2;
        return r;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-", or any argument that does not start with '-', ends parsing; the remaining
        // arguments are left unread.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the options
            dashes = 2;
        }
        std::string_view name = arg.substr(dashes);
        // Rejects "---c" and "-=x" as bad syntax.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + std::string(arg));
        }
        std::optional<std::string_view> value;
        // The value is everything after the first "=" and may be empty: "-c=" sets Config to "".
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Flag* f = find(name);
        if (!f) {
            // "-h" is recognised only after the lookup misses; it prints the usage alone and ends
            // with 0, even when written as "-h=1".
            if (name == "h") {
                errOut += Usage(program);
                r.exitCode = 0;
                return r;
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (f->kind == Kind::Bool) {
            // A boolean flag never takes the next argument: "-logconsole false" sets true and then
            // stops at "false".
            if (!value) {
                r.options.*f->boolMember = true;
                continue;
            }
            auto b = parseBool(*value);
            if (!b) {
                return fail("invalid boolean value " + quoted(*value) + " for -" +
                            std::string(name) + ": parse error");
            }
            r.options.*f->boolMember = *b;
            continue;
        }
        if (!value) {
            // Non-boolean flags take the next argument whatever it is, so "-bp -5" gives -5 and
            // "-c -b" sets Config to "-b".
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
            value = args[++i];
        }
        if (f->kind == Kind::String) {
            r.options.*f->stringMember = std::string(*value);
            continue;
        }
        // The range flag picks between the two error texts.
        bool range = false;
        auto n = parseInt(*value, range);
        if (!n) {
            return fail("invalid value " + quoted(*value) + " for flag -" + std::string(name) +
                        (range ? ": value out of range" : ": parse error"));
        }
        // The value goes into a 64-bit member, but parseInt has already limited it to the 32-bit
        // range.
        r.options.*f->intMember = *n;
    }
    return r;
}

}  // namespace kor::emobility::app
