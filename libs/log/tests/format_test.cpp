/*
 * Checks the text that Sprintf, Sprint and Sprintln build for built-in, library and user types.
 * The demo types cover the ways a user type gets formatted: a FormatValue overload, a String()
 * member, an enum class, and a static fields tuple of key and member-pointer pairs. Each table
 * entry is formatted when the table is built, and the loop then compares it with the expected
 * text.
 */
#include "kor/log/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace demo {
struct Point {
    int x;
    int y;
};
// Sprintf uses this overload for Point; it receives no flags, so %v and %+v both give "{1 2}".
void FormatValue(std::string& out, const Point& p) {
    out += kor::log::Sprintf("{%d %d}", p.x, p.y);
}
struct Named {
    // What %s and %v print for Named.
    std::string String() const { return "named"; }
};
// Prints as its underlying number, so Mode::A gives "3".
enum class Mode { A = 3 };
template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
};
struct Record {
    std::string name;
    std::vector<int> values;
    // The keys label the members only in %+v output, so Record{"c", {}} gives "{name:c v:[]}";
    // plain %v prints the values in order, giving "{a b [1 2]}".
    static constexpr auto fields =
        std::tuple{Field<Record, std::string>{"name", &Record::name},
                   Field<Record, std::vector<int>>{"v", &Record::values}};
};
}  // namespace demo

namespace {

using kor::log::Sprint;
using kor::log::Sprintf;
using kor::log::Sprintln;
using namespace std::chrono_literals;

TEST(Sprintf, Conversions) {
    struct Case {
        std::string got;
        std::string want;
    };
    // The 0 flag pads after the sign: "%05d" of -42 writes '-' and then 0042 to fill five
    // characters. %x on a string writes the hex of each byte, so "hi" gives 6869.
    const Case cases[] = {
        {Sprintf("Unable to connect to MQTT broker %s:%d", "localhost", 1883),
         "Unable to connect to MQTT broker localhost:1883"},
        {Sprintf("modbus: response length '%v' does not meet minimum '%v'", 3u, 7),
         "modbus: response length '3' does not meet minimum '7'"},
        {Sprintf("value %d", 5), "value 5"},
        {Sprintf("%t %v", true, false), "true false"},
        {Sprintf("%02d:%02d", 7, 45), "07:45"},
        {Sprintf("%5d|%-5d|%+d|% d", 42, 42, 42, 42), "   42|42   |+42| 42"},
        {Sprintf("%05d", -42), "-0042"},
        {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
        {Sprintf("%x", -255), "-ff"},
        {Sprintf("%.3d", 7), "007"},
        {Sprintf("%d", INT64_MIN), "-9223372036854775808"},
        {Sprintf("%d", UINT64_MAX), "18446744073709551615"},
        {Sprintf("%f %.1f %.0f %8.3f", 1.5, 2.25, 2.5, 3.14159), "1.500000 2.2 2    3.142"},
        {Sprintf("%e", 123456.0), "1.234560e+05"},
        {Sprintf("%v %v %v %v", 1.0, 0.1, 1e6, 123456.0), "1 0.1 1e+06 123456"},
        {Sprintf("%v %v %v", 1e-5, 0.0001, 2.5e-7), "1e-05 0.0001 2.5e-07"},
        {Sprintf("%v %v", 0.1f, -3.5), "0.1 -3.5"},
        {Sprintf("%g", 1.0 / 3), "0.3333333333333333"},
        {Sprintf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
        {Sprintf("%s|%5s|%-5s|%.2s", "abc", "ab", "ab", "abc"), "abc|   ab|ab   |ab"},
        {Sprintf("%x %X", "hi", "hi"), "6869 6869"},
        {Sprintf("100%%"), "100%"},
        {Sprintf("%c", 0x263A), "\u263A"},
        {Sprintf("%v %+v %s", demo::Point{1, 2}, demo::Point{3, 4}, demo::Named{}),
         "{1 2} {3 4} named"},
        {Sprintf("%v", demo::Mode::A), "3"},
        {Sprintf("%v|%+v|%+d|%+v", demo::Record{"a b", {1, 2}}, demo::Record{"c", {}}, 5, 5),
         "{a b [1 2]}|{name:c v:[]}|+5|5"},
        {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
        {Sprintf("%v", std::map<std::string, int>{{"a", 1}, {"b", 2}}), "map[a:1 b:2]"},
        {Sprintf("%v %v", std::optional<int>{}, std::optional<int>{4}), "<nil> 4"},
        {Sprintf("%v %v", kor::Error(), kor::Error("boom")), "<nil> boom"},
        {Sprintf("%v %v %v %v %v", 0ns, 1500ms, 90s, 1h, 250us), "0s 1.5s 1m30s 1h0m0s 250\u00b5s"},
        {Sprintf("%v", -2ms), "-2ms"},
        {Sprintf("%v", 'x'), "x"},
        {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
        // Mismatches are marked in the text, never a failure.
        {Sprintf("%d", "x"), "%!d(string=x)"},
        {Sprintf("%s", 5), "%!s(int=5)"},
        {Sprintf("%t", 1), "%!t(int=1)"},
        {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
        {Sprintf("%d", 1, "x", 2), "1%!(EXTRA string=x, int=2)"},
        {Sprintf("end %"), "end %!(NOVERB)"},
    };
    // EXPECT_EQ rather than an assertion, so one run reports every failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Sprint, SpacesOnlyBetweenNonStrings) {
    // A space goes only between two neighbouring operands that are both non-strings: "a",1 gets
    // none, 1,2 gets one, 3.5,true gets one.
    EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5, true), "a1 2bc3.5 true");
    // An Error does not count as a string: no space follows the string "failed:", but one goes
    // between Error("x") and 1.
    EXPECT_EQ(Sprint("failed:", kor::Error("x")), "failed:x");
    EXPECT_EQ(Sprint(kor::Error("x"), 1), "x 1");
    EXPECT_EQ(Sprint(), "");
    // Sprintln puts a space between every pair of operands and, by this expectation, adds no
    // newline.
    EXPECT_EQ(Sprintln("a", 1, 2, "b", "c"), "a 1 2 b c");
}

}  // namespace
