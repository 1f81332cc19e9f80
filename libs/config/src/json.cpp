/*
 * Writes JSON text and reads it back. Strings are escaped so that quotes, backslashes, control
 * bytes, '<', '>', '&', U+2028 and U+2029 become escapes, and invalid UTF-8 becomes U+FFFD instead
 * of an error. NaN and infinities are written as null and reported through a shared Error that
 * keeps only the first such failure, so a whole tree is still laid out. Parsing goes through a SAX
 * builder that reads "-0" as negative zero, so values the encoder wrote as "-0" keep their sign.
 * Decoder::mismatch records only the first type mismatch, with the field path joined by dots.
 */
#include "kor/config/json.hpp"

#include <cmath>

#include "kor/base/decimal.hpp"
#include "kor/base/utf8.hpp"

namespace kor::config::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned v) {
    out.append("\\u");
    out.push_back(kHex[(v >> 12) & 0xF]);
    out.push_back(kHex[(v >> 8) & 0xF]);
    out.push_back(kHex[(v >> 4) & 0xF]);
    out.push_back(kHex[v & 0xF]);
}

// Names the JSON kind of j for decode error messages; the integer, unsigned and float types, and
// any type not listed, fall to the default "number".
std::string jsonKind(const Json& j) {
    switch (j.type()) {
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        case Json::value_t::null:
            return "null";
        default:
            return "number";
    }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of characters that need no escape are copied at once.
        std::size_t run = i;
        while (run < s.size()) {
            const auto r = static_cast<unsigned char>(s[run]);
            // The stop set is control bytes, every non-ASCII byte, the quote, the backslash and
            // the three HTML-significant characters. 0x7F and '/' are not in it, so they are
            // copied as they are.
            if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || r == '<' || r == '>' ||
                r == '&') {
                break;
            }
            ++run;
        }
        if (run > i) {
            out.append(s.substr(i, run - i));
            i = run;
            continue;
        }
        // Here s[i] is a stop byte, because the run just found was empty.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '<':
                case '>':
                case '&':
                    appendEscape(out, c);
                    break;
                default:
                    if (c < 0x20) {
                        appendEscape(out, c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        std::uint32_t r = 0;
        const std::size_t n = utf8::Decode(s, i, r);
        if (n == 0) {
            // Bytes from the bus are not always UTF-8; never fail on them.
            out.append("\\ufffd");
            ++i;
        } else if (r == 0x2028 || r == 0x2029) {
            appendEscape(out, r);
            i += n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out.push_back('"');
}

// 24 bytes hold the longest int64 text, "-9223372036854775808", which is 20 characters.
void appendInt(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The largest uint64, 18446744073709551615, has 20 digits, which fits in 24 bytes.
void appendUint(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// JSON has no form for NaN or infinity. Such a value sets err only if it is still empty, so the
// first bad value is the one reported, and writes null so the rest of the output is still laid
// out. When isFloat32 is set, the shortest digits are those for the float, so 0.1F gives "0.1".
void appendFloat(std::string& out, double v, bool isFloat32, Error& err) {
    if (std::isnan(v) || std::isinf(v)) {
        if (!err) {
            err = Error(std::string("json: unsupported value: ") +
                        (std::isnan(v) ? "NaN" : (v < 0 ? "-Inf" : "+Inf")));
        }
        out.append("null");
        return;
    }
    // Shortest digits that read back as the same number, then laid out plain
    // unless the magnitude is below 1e-6 or from 1e21 on.
    const ShortestDecimal d = Shortest(v, isFloat32);
    if (d.negative) out.push_back('-');
    const double a = std::fabs(v);
    // Zero never takes exponent form. Otherwise, for a double, 1e20 is laid out plain and 1e21 as
    // "1e+21", while 1e-6 is laid out plain and 1e-7 as "1e-7". For a float, the bounds are
    // compared in float precision.
    const bool expForm =
        a != 0 && (isFloat32 ? (static_cast<float>(a) < 1e-6F || static_cast<float>(a) >= 1e21F)
                             : (a < 1e-6 || a >= 1e21));
    AppendDecimal(out, d, expForm, false);
}

// Recurses over the tree and passes the same err down, so a NaN deep inside still gives one error,
// and only the first. Discarded and binary values are written as null. Object members are written
// in the order the value iterates them, with keys escaped like strings.
void appendJson(std::string& out, const Json& j, Error& err) {
    switch (j.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:
            out.append("null");
            return;
        case Json::value_t::boolean:
            out.append(j.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::number_integer:
            appendInt(out, j.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            appendUint(out, j.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            appendFloat(out, j.get<double>(), false, err);
            return;
        case Json::value_t::string:
            appendString(out, j.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : j) {
                if (!first) out.push_back(',');
                first = false;
                appendJson(out, e, err);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                appendString(out, it.key());
                out.push_back(':');
                appendJson(out, it.value(), err);
            }
            out.push_back('}');
            return;
        }
    }
}

// Returns at once once first_ holds an error, so only the first mismatch is kept and decoding can
// go on. With path {"slave_addr"}, a string value and the type "int32", the message is "json:
// cannot unmarshal string into field slave_addr of type int32". When withNumber is set, the dumped
// value follows the kind, as in "number 1.5".
void Decoder::mismatch(const Json& j, std::string_view type, bool withNumber) {
    if (first_) return;
    std::string msg = "json: cannot unmarshal " + jsonKind(j);
    if (withNumber) {
        msg.push_back(' ');
        msg.append(j.dump());
    }
    if (path_.empty()) {
        msg.append(" into value");
    } else {
        msg.append(" into field ");
        for (std::size_t i = 0; i < path_.size(); ++i) {
            if (i > 0) msg.push_back('.');
            msg.append(path_[i]);
        }
    }
    msg.append(" of type ");
    msg.append(type);
    first_ = Error(std::move(msg));
}

// Case-insensitive equality for ASCII letters only; every other byte must match exactly, so
// "WallBoxes" matches "wallboxes" but non-ASCII letters must match byte for byte.
bool keyEqualsFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

// Builds the value as nlohmann's own parser does, except that "-0" becomes
// negative zero, as Go's encoding/json and JavaScript read it, instead of the
// integer 0: the encoder writes negative zero as "-0", which must read back
// with its sign. Only a literal with a minus sign reaches number_integer
// ("0" is unsigned), so 0 there is "-0".
class Builder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;

    bool number_integer(Json::number_integer_t v) {
        if (v == 0) return number_float(-0.0, "-0");
        return json_sax_dom_parser::number_integer(v);
    }
};

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest
// says what and where.
Error parseError(const std::exception& e) {
    std::string_view what = e.what();
    // The prefix is stripped only when the text starts with '[' and contains "] "; any other text
    // follows "json: " whole.
    if (const auto p = what.find("] "); !what.empty() && what.front() == '[' && p != what.npos) {
        what.remove_prefix(p + 2);
    }
    return Error("json: " + std::string(what));
}

// j starts as null and the builder fills it. When whole is set, text after the first value makes
// sax_parse throw. Any exception becomes an Error, so no exception leaves this function.
Result<Json> parseText(std::string_view text, bool whole) {
    Json j;
    Builder builder(j);
    try {
        // Not whole: one value, and what follows it is not examined.
        Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, whole);
    } catch (const std::exception& e) {
        return parseError(e);
    }
    return j;
}

}  // namespace

// The whole text must be one value, so "1 2" and "" are errors.
Result<Json> parse(std::string_view text) { return parseText(text, true); }

// Reads the leading value and ignores whatever follows it.
Result<Json> parseFirst(std::string_view text) { return parseText(text, false); }

}  // namespace kor::config::detail
