/*
 * Turns logging arguments into text. vformat reads a printf-like format, parses each directive
 * into a Spec and passes it, with the next unused argument, to formatOne. formatOne dispatches on
 * the argument's kind to the integer, float, string or bool writers, which build the text and let
 * pad apply the width. vprint and vprintln instead join the arguments in the plain form from
 * appendArgDefault, which also supplies the values inside the inline markers written for bad
 * verbs, missing arguments and surplus arguments. appendDurationNanos renders a signed nanosecond
 * count with units.
 */
#include "kor/log/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "kor/base/decimal.hpp"
#include "kor/base/utf8.hpp"

namespace kor::log::detail {
namespace {

// One parsed directive. Width and precision are -1 when absent, and vformat sets each flag as it
// appears, so a repeated flag changes nothing.
struct Spec {
    bool minus = false;
    bool plus = false;
    bool space = false;
    bool zero = false;
    bool sharp = false;
    bool plusV = false;  // %+v: member names, no sign
    int width = -1;
    int prec = -1;
    char verb = 'v';
};

// Counts code points by counting the bytes that are not UTF-8 continuation bytes (10xxxxxx), so
// "é", two bytes, counts as 1.
std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Appends text padded to the width: spaces on the left, or on the right with
// '-', or zeros on the left with '0'.
void pad(std::string& out, std::string_view text, const Spec& s) {
    // Width is measured in code points, not bytes: width 5 with "ab" gives "   ab", or "ab   "
    // with '-'. Text already as wide as the width is appended unchanged, never cut.
    const std::size_t len = runeCount(text);
    const std::size_t w = s.width > 0 ? static_cast<std::size_t>(s.width) : 0;
    if (w <= len) {
        out.append(text);
        return;
    }
    if (s.minus) {
        out.append(text);
        out.append(w - len, ' ');
    } else {
        out.append(w - len, s.zero ? '0' : ' ');
        out.append(text);
    }
}

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

void appendEscapedRune(std::string& out, std::uint32_t r, char quote) {
    switch (r) {
        case '\a':
            out.append("\\a");
            return;
        case '\b':
            out.append("\\b");
            return;
        case '\f':
            out.append("\\f");
            return;
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        case '\t':
            out.append("\\t");
            return;
        case '\v':
            out.append("\\v");
            return;
        case '\\':
            out.append("\\\\");
            return;
        default:
            break;
    }
    if (r == static_cast<unsigned char>(quote)) {
        out.push_back('\\');
        out.push_back(quote);
    } else if (r < 0x20 || r == 0x7F) {
        out.append("\\x");
        out.push_back(kHexLower[r >> 4]);
        out.push_back(kHexLower[r & 0xF]);
    } else if (r >= 0x80 && r < 0xA0) {
        out.append("\\u00");
        out.push_back(kHexLower[r >> 4]);
        out.push_back(kHexLower[r & 0xF]);
    } else {
        utf8::Append(out, r);
    }
}

// Wraps s in double quotes, escaping each decoded code point. When Decode consumes nothing, the
// single byte at i is written as \xNN and scanning resumes at the next byte, so malformed input
// still reaches the end.
std::string quote(std::string_view s) {
    std::string q;
    q.reserve(s.size() + 2);
    q.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t r = 0;
        const std::size_t n = utf8::Decode(s, i, r);
        if (n == 0) {
            const auto b = static_cast<unsigned char>(s[i]);
            q.append("\\x");
            q.push_back(kHexLower[b >> 4]);
            q.push_back(kHexLower[b & 0xF]);
            ++i;
            continue;
        }
        appendEscapedRune(q, r, '"');
        i += n;
    }
    q.push_back('"');
    return q;
}

// Writes the magnitude u with the sign passed separately. Verbs x, X, o and b choose the base, and
// v and d fall through to base 10.
void fmtInteger(std::string& out, std::uint64_t u, bool neg, const Spec& s) {
    int base = 10;
    bool upper = false;
    switch (s.verb) {
        case 'x':
            base = 16;
            break;
        case 'X':
            base = 16, upper = true;
            break;
        case 'o':
            base = 8;
            break;
        case 'b':
            base = 2;
            break;
        default:
            break;
    }
    // 72 bytes hold the longest case, 64 binary digits. Digits are written backwards from the end.
    char buf[72];
    char* end = buf + sizeof buf;
    char* p = end;
    // Precision 0 with value 0 prints no digits at all, so %.0d of 0 yields an empty string before
    // padding.
    if (!(s.prec == 0 && u == 0)) {
        const char* digits = upper ? kHexUpper : kHexLower;
        do {
            *--p = digits[u % static_cast<unsigned>(base)];
            u /= static_cast<unsigned>(base);
        } while (u != 0);
    }
    std::string text;
    if (neg) {
        text.push_back('-');
    } else if (s.plus) {
        text.push_back('+');
    } else if (s.space) {
        text.push_back(' ');
    }
    if (s.sharp) {
        if (base == 16) text.append(upper ? "0X" : "0x");
        // Octal adds a leading '0' only when the digits do not already start with one, so %#o of 8
        // gives "010" and of 0 stays "0".
        if (base == 8 && (p == end || *p != '0')) text.push_back('0');
        if (base == 2) text.append("0b");
    }
    auto ndigits = static_cast<int>(end - p);
    // Zero fill goes between the sign or prefix and the digits. A precision sets the minimum digit
    // count; otherwise the '0' flag fills to the width less the sign and prefix. For %06d of -42,
    // text is "-", want is 5 and there are two digits, giving "-00042". A precision or '-' turns
    // the '0' flag off.
    int want = 0;
    if (s.prec > 0) {
        want = s.prec;
    } else if (s.zero && !s.minus && s.width > 0 && s.prec < 0) {
        want = s.width - static_cast<int>(text.size());
    }
    if (want > ndigits) text.append(static_cast<std::size_t>(want - ndigits), '0');
    text.append(p, end);
    // The zeros are already in text, so pad must only add spaces.
    Spec plain = s;
    plain.zero = false;
    pad(out, text, plain);
}

// The shortest text that reads back as the same number, as %v and %g write
// it: exponent form below 1e-4 and from 1e+06 on, plain form between.
void appendShortestFloat(std::string& text, double v, bool isFloat32) {
    const ShortestDecimal d = Shortest(v, isFloat32);
    AppendDecimal(text, d, d.exponent < -4 || d.exponent >= 6, true);
}

// Writes a float64 or float32 value. NaN and infinities get fixed words padded with spaces; v, and
// g/G without a precision, use the shortest round-trip text; every other case goes to snprintf.
void fmtFloat(std::string& out, double v, bool isFloat32, const Spec& s) {
    std::string text;
    if (std::isnan(v) || std::isinf(v)) {
        if (std::isnan(v)) {
            // NaN takes '+' or ' ' from the flags. Infinity always carries a sign, with ' '
            // replacing '+' only when the plus flag is absent.
            text = s.plus ? "+NaN" : (s.space ? " NaN" : "NaN");
        } else {
            text = v < 0 ? "-Inf" : (s.space && !s.plus ? " Inf" : "+Inf");
        }
        Spec plain = s;
        plain.zero = false;
        pad(out, text, plain);
        return;
    }
    const char verb = s.verb == 'v' ? 'g' : s.verb;
    if ((verb == 'g' || verb == 'G') && s.prec < 0) {
        // signbit is used rather than v < 0, so negative zero prints as "-0".
        if (std::signbit(v)) {
            text.push_back('-');
        } else if (s.plus) {
            text.push_back('+');
        } else if (s.space) {
            text.push_back(' ');
        }
        const std::size_t signLen = text.size();
        appendShortestFloat(text, v, isFloat32);
        if (verb == 'G') {
            for (char& c : text) {
                if (c == 'e') c = 'E';
            }
        }
        const auto len = static_cast<int>(text.size());
        // Zeros go after the sign: for %08v of -1.5 the text "-1.5" is four wide, so it becomes
        // "-00001.5".
        if (s.zero && !s.minus && s.width > len) {
            text.insert(signLen, static_cast<std::size_t>(s.width - len), '0');
        }
        Spec plain = s;
        plain.zero = false;
        pad(out, text, plain);
        return;
    }
    // Builds a C format such as "%-+ 0#*.*g" from the flags, with width and precision passed as *
    // arguments. The longest form is 11 bytes with its terminator, and F becomes f.
    char cfmt[32];
    char* p = cfmt;
    *p++ = '%';
    if (s.minus) *p++ = '-';
    if (s.plus) *p++ = '+';
    if (s.space) *p++ = ' ';
    if (s.zero) *p++ = '0';
    if (s.sharp) *p++ = '#';
    *p++ = '*';
    *p++ = '.';
    *p++ = '*';
    *p++ = verb == 'F' ? 'f' : verb;
    *p = '\0';
    const int width = s.width > 0 ? s.width : 0;
    // Precision defaults to 6, as in C.
    const int prec = s.prec >= 0 ? s.prec : 6;
    // The first call only measures. The buffer is grown by one for the terminator snprintf writes,
    // then trimmed, so out gains exactly n characters.
    const int n = std::snprintf(nullptr, 0, cfmt, width, prec, v);
    // On a negative result or empty text, nothing is appended.
    if (n <= 0) return;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, cfmt, width, prec, v);
    out.resize(at + static_cast<std::size_t>(n));
}

// Type names for the markers. Custom has none, so its marker holds the value alone.
const char* typeName(const Arg& a) {
    switch (a.kind) {
        case Arg::Kind::Int:
            return "int";
        case Arg::Kind::Uint:
            return "uint";
        case Arg::Kind::Float:
            return "float64";
        case Arg::Kind::Float32:
            return "float32";
        case Arg::Kind::Bool:
            return "bool";
        case Arg::Kind::String:
            return "string";
        case Arg::Kind::Custom:
            break;
    }
    return nullptr;
}

// Marker for a verb the argument's kind does not take: %d of true gives "%!d(bool=true)".
void badVerb(std::string& out, char verb, const Arg& a) {
    out.append("%!");
    out.push_back(verb);
    out.push_back('(');
    if (const char* t = typeName(a)) {
        out.append(t);
        out.push_back('=');
    }
    appendArgDefault(out, a);
    out.push_back(')');
}

// Writes two hex digits per byte, upper case for X, so "hi" gives "6869". The whole spec, the '0'
// flag included, applies to the padding.
void appendHexBytes(std::string& out, std::string_view bytes, const Spec& s) {
    const char* digits = s.verb == 'X' ? kHexUpper : kHexLower;
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0xF]);
    }
    pad(out, text, s);
}

// String verbs: v and s write the text, cut to the precision in code points; q writes it quoted; x
// and X write it in hex; any other verb gives a marker.
void fmtString(std::string& out, std::string_view str, const Arg& a, const Spec& s) {
    switch (s.verb) {
        case 'v':
        case 's': {
            if (s.prec >= 0) {
                std::size_t i = 0;
                for (int runes = 0; i < str.size(); ++i) {
                    // Stops at the first byte of the code point after the first prec ones, so
                    // "héllo" with %.2s keeps "hé". Continuation bytes never stop the loop, so a
                    // code point is never split.
                    if ((static_cast<unsigned char>(str[i]) & 0xC0) != 0x80 && runes++ == s.prec) {
                        break;
                    }
                }
                str = str.substr(0, i);
            }
            pad(out, str, s);
            return;
        }
        case 'q':
            pad(out, quote(str), s);
            return;
        case 'x':
        case 'X':
            appendHexBytes(out, str, s);
            return;
        default:
            badVerb(out, s.verb, a);
            return;
    }
}

// Dispatches one argument by kind, then by verb. A verb the kind does not know gets a badVerb
// marker rather than a conversion.
void formatOne(std::string& out, const Arg& a, const Spec& s) {
    switch (a.kind) {
        case Arg::Kind::Int:
        case Arg::Kind::Uint: {
            const bool neg = a.kind == Arg::Kind::Int && a.i < 0;
            // The magnitude is negated in unsigned arithmetic, where the most negative int64 gives
            // 2^63 without signed overflow.
            const std::uint64_t mag = a.kind == Arg::Kind::Uint ? a.u
                                      : neg ? 0 - static_cast<std::uint64_t>(a.i)
                                            : static_cast<std::uint64_t>(a.i);
            switch (s.verb) {
                case 'v':
                case 'd':
                case 'x':
                case 'X':
                case 'o':
                case 'b':
                    fmtInteger(out, mag, neg, s);
                    return;
                case 'c': {
                    std::string text;
                    // c writes the code point as UTF-8; a negative value becomes U+FFFD.
                    utf8::Append(text, neg ? 0xFFFD : static_cast<std::uint32_t>(mag));
                    pad(out, text, s);
                    return;
                }
                case 'q': {
                    std::string text = "'";
                    // q writes a single-quoted character literal, using U+FFFD for negative values
                    // and for those past 0x10FFFF. 65 gives 'A' and 10 gives '\n'.
                    appendEscapedRune(text, neg || mag > 0x10FFFF ? 0xFFFD : std::uint32_t(mag),
                                      '\'');
                    text.push_back('\'');
                    pad(out, text, s);
                    return;
                }
                default:
                    badVerb(out, s.verb, a);
                    return;
            }
        }
        case Arg::Kind::Float:
        case Arg::Kind::Float32:
            switch (s.verb) {
                case 'v':
                case 'f':
                case 'F':
                case 'e':
                case 'E':
                case 'g':
                case 'G':
                    fmtFloat(out, a.f, a.kind == Arg::Kind::Float32, s);
                    return;
                default:
                    badVerb(out, s.verb, a);
                    return;
            }
        case Arg::Kind::Bool:
            if (s.verb == 'v' || s.verb == 't') {
                pad(out, a.b ? "true" : "false", s);
            } else {
                badVerb(out, s.verb, a);
            }
            return;
        case Arg::Kind::String:
            fmtString(out, std::string_view(a.s.data, a.s.size), a, s);
            return;
        // Custom values take only the string verbs. The callback writes their text, with member
        // names when the directive was %+v, and that text then goes through fmtString with the
        // same spec.
        case Arg::Kind::Custom: {
            if (s.verb != 'v' && s.verb != 's' && s.verb != 'q' && s.verb != 'x' && s.verb != 'X') {
                badVerb(out, s.verb, a);
                return;
            }
            std::string text;
            a.c.fn(text, a.c.ptr, s.plusV);
            fmtString(out, text, a, s);
            return;
        }
    }
}

}  // namespace

// Plain text of one argument with no spec, used by vprint, vprintln and the markers. Floats use
// the default spec, so the shortest form; custom values use their callback without member names.
void appendArgDefault(std::string& out, const Arg& a) {
    switch (a.kind) {
        case Arg::Kind::Custom:
            a.c.fn(out, a.c.ptr, false);
            return;
        case Arg::Kind::String:
            out.append(a.s.data, a.s.size);
            return;
        case Arg::Kind::Bool:
            out.append(a.b ? "true" : "false");
            return;
        case Arg::Kind::Int: {
            // 24 bytes cover the 20 digits of the largest 64-bit value plus a sign.
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, a.i);
            out.append(buf, r.ptr);
            return;
        }
        case Arg::Kind::Uint: {
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, a.u);
            out.append(buf, r.ptr);
            return;
        }
        case Arg::Kind::Float:
        case Arg::Kind::Float32: {
            Spec s;
            fmtFloat(out, a.f, a.kind == Arg::Kind::Float32, s);
            return;
        }
    }
}

// Below one second, uses the largest unit that fits; from one second on, uses h, m and s. Trailing
// zeros are dropped: 1500 gives "1.5µs", 90e9 gives "1m30s", 3600e9 gives "1h0m0s".
void appendDurationNanos(std::string& out, std::int64_t ns) {
    if (ns == 0) {
        out.append("0s");
        return;
    }
    const bool neg = ns < 0;
    // Unsigned negation also covers the most negative value, whose text
    // "-2562047h47m16.854775808s" is 25 bytes and fits the buffer.
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    // Built from the right: the unit, the fraction, then the whole part.
    char buf[40];
    char* end = buf + sizeof buf;
    char* p = end;
    auto putText = [&p](std::string_view t) {
        // Copies the bytes in reverse, which keeps the two bytes of "µ" in their order.
        for (auto it = t.rbegin(); it != t.rend(); ++it) *--p = *it;
    };
    auto putInt = [&p](std::uint64_t v) {
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
    };
    // Writes the fraction of v / 10^prec without trailing zeros and returns
    // the whole part.
    auto putFrac = [&p](std::uint64_t v, int prec) {
        bool print = false;
        for (int i = 0; i < prec; ++i) {
            const auto digit = static_cast<char>(v % 10);
            // Trailing zeros are the low digits, so they are seen first; once a nonzero digit
            // appears, every later one is kept. 1500 with prec 3 writes ".5" and returns 1.
            print = print || digit != 0;
            if (print) *--p = static_cast<char>('0' + digit);
            v /= 10;
        }
        if (print) *--p = '.';
        return v;
    };
    if (u < 1'000'000'000ULL) {
        int prec = 0;
        if (u < 1'000ULL) {
            putText("ns");
        } else if (u < 1'000'000ULL) {
            prec = 3;
            putText("\u00b5s");
        } else {
            prec = 6;
            putText("ms");
        }
        u = putFrac(u, prec);
        putInt(u);
    } else {
        putText("s");
        u = putFrac(u, 9);
        // Seconds and minutes wrap at 60, but hours are not split further, so 100 hours print as
        // "100h0m0s".
        putInt(u % 60);
        u /= 60;
        if (u > 0) {
            putText("m");
            putInt(u % 60);
            u /= 60;
            if (u > 0) {
                putText("h");
                putInt(u);
            }
        }
    }
    if (neg) *--p = '-';
    out.append(p, end);
}

// Appends f with each directive replaced. A directive is '%', flags, an optional width, an
// optional '.' and precision, then one verb; each directive other than %% takes the next argument
// in order.
void vformat(std::string& out, std::string_view f, const Arg* args, std::size_t n) {
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < f.size()) {
        const std::size_t pct = f.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(f.substr(i));
            break;
        }
        out.append(f.substr(i, pct - i));
        i = pct + 1;
        Spec s;
        for (; i < f.size(); ++i) {
            const char c = f[i];
            if (c == '-') {
                s.minus = true;
            } else if (c == '+') {
                s.plus = true;
            } else if (c == ' ') {
                s.space = true;
            } else if (c == '0') {
                s.zero = true;
            } else if (c == '#') {
                s.sharp = true;
            } else {
                break;
            }
        }
        // Reads decimal digits at i. Once the value reaches a million, further digits are consumed
        // but not added. With no digits it stores 0, so "%.f" means precision 0.
        auto number = [&](int& into) {
            into = 0;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                if (into < 1000000) into = into * 10 + (f[i] - '0');
                ++i;
            }
        };
        // A width cannot start with '0', since the flag loop has already taken it.
        if (i < f.size() && f[i] >= '1' && f[i] <= '9') number(s.width);
        if (i < f.size() && f[i] == '.') {
            ++i;
            number(s.prec);
        }
        // A format ending inside a directive writes a marker and stops; unused arguments are still
        // reported below.
        if (i >= f.size()) {
            out.append("%!(NOVERB)");
            break;
        }
        s.verb = f[i++];
        // With v, '+' asks custom values for member names instead of a sign, and '#' is dropped.
        if (s.verb == 'v') {
            s.plusV = s.plus;
            s.plus = false;
            s.sharp = false;
        }
        // %% consumes no argument, and any flags or width before it are ignored.
        if (s.verb == '%') {
            out.push_back('%');
            continue;
        }
        // Errorf("%d %d", 1) gives "1 %!d(MISSING)".
        if (next >= n) {
            out.append("%!");
            out.push_back(s.verb);
            out.append("(MISSING)");
            continue;
        }
        formatOne(out, args[next++], s);
    }
    // Surplus arguments follow as one marker: Errorf("%d", 1, "x") gives "1%!(EXTRA string=x)".
    if (next < n) {
        out.append("%!(EXTRA ");
        for (std::size_t k = next; k < n; ++k) {
            if (k > next) out.append(", ");
            if (const char* t = typeName(args[k])) {
                out.append(t);
                out.push_back('=');
            }
            appendArgDefault(out, args[k]);
        }
        out.push_back(')');
    }
}

// Puts a space between two operands only when neither is a string, so ("n=", 3, 4) gives "n=3 4".
void vprint(std::string& out, const Arg* args, std::size_t n) {
    bool prevString = false;
    for (std::size_t k = 0; k < n; ++k) {
        const bool isString = args[k].kind == Arg::Kind::String;
        if (k > 0 && !isString && !prevString) out.push_back(' ');
        appendArgDefault(out, args[k]);
        prevString = isString;
    }
}

// Puts a space between every pair of operands, so ("n=", 3) gives "n= 3".
void vprintln(std::string& out, const Arg* args, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) out.push_back(' ');
        appendArgDefault(out, args[k]);
    }
}

}  // namespace kor::log::detail
