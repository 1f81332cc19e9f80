/*
 * Takes the shortest round-trip digits of a double or a float from scientific to_chars and splits
 * them into digits, exponent and sign. It then lays them out in exponent form or in plain form.
 */
#include "kor/base/decimal.hpp"

#include <charconv>
#include <string_view>

namespace kor {

ShortestDecimal Shortest(double v, bool asFloat32) {
    char buf[64];
    const auto r = asFloat32
                       ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                       std::chars_format::scientific)
                       : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    ShortestDecimal d;
    if (!sci.empty() && sci.front() == '-') {
        d.negative = true;
        sci.remove_prefix(1);
    }
    const std::size_t epos = sci.find('e');
    for (char c : sci.substr(0, epos)) {
        if (c != '.') d.digits.push_back(c);
    }
    // Reads the exponent after "e", skipping an explicit "+": "1.5e+03" gives digits "15" and
    // exponent 3.
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    d.exponent);
    return d;
}

void AppendDecimal(std::string& out, const ShortestDecimal& d, bool exponentForm,
                   bool padNegativeExponent) {
    const std::string& digits = d.digits;
    const int exp = d.exponent;
    if (exponentForm) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        const int e = exp < 0 ? -exp : exp;
        // A positive exponent always gets at least two digits, and a negative one only with
        // padNegativeExponent: 3 becomes "e+03".
        if (e < 10 && (exp >= 0 || padNegativeExponent)) out.push_back('0');
        out.append(std::to_string(e));
    } else if (exp < 0) {
        out.append("0.");
        // Exponent -4 with digits "123" puts 3 zeros after "0." and gives "0.000123".
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits);
    } else {
        const auto intLen = static_cast<std::size_t>(exp) + 1;
        // intLen digits go before the point: digits "15" with exponent 3 give "1500", and digits
        // "25" with exponent 0 give "2.5".
        if (digits.size() <= intLen) {
            out.append(digits);
            out.append(intLen - digits.size(), '0');
        } else {
            out.append(digits, 0, intLen);
            out.push_back('.');
            out.append(digits, intLen);
        }
    }
}

}  // namespace kor
