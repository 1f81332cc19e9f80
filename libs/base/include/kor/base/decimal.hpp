#pragma once

#include <string>

namespace kor {

// The shortest decimal digits that read back as the same number: the value
// is 0.d1d2d3... x 10^(exponent+1), i.e. d1.d2d3... x 10^exponent.
struct ShortestDecimal {
    std::string digits;
    int exponent = 0;
    bool negative = false;
};

// Shortest digits of a finite value, as a double or as a float.
ShortestDecimal Shortest(double v, bool asFloat32);

// Appends the digits without sign: "d.ddde+XX" in exponent form, else plain
// ("0.000123", "1500", "2.5"). The exponent has at least two digits when it
// is positive, and also when negative if padNegativeExponent is set.
void AppendDecimal(std::string& out, const ShortestDecimal& d, bool exponentForm,
                   bool padNegativeExponent);

}  // namespace kor
