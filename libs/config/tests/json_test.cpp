/*
 * Exercises Marshal and Unmarshal on records described by fields tuples, on standard containers,
 * optionals, unique pointers and enums, on raw Json values, and on a type with its own EncodeJSON
 * and DecodeJSON. The checks cover string escaping, number layout and its thresholds, and decoding
 * that keeps missing members, ignores unknown keys and matches keys without regard to case. They
 * also cover error texts that name only the first mismatch, and write-read-write round trips that
 * must keep signed zeros and small exponents byte for byte.
 */
#include "kor/config/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace demo {

struct Wallbox {
    std::string uuid;
    std::string label;
    int slave_addr = 0;
    // An empty optional is written as null, and a number in the input fills it.
    std::optional<double> limit;
    static constexpr auto fields = std::tuple{
        kor::config::field("uuid", &Wallbox::uuid), kor::config::field("label", &Wallbox::label),
        kor::config::field("slave_addr", &Wallbox::slave_addr),
        kor::config::field("limit", &Wallbox::limit)};
};

// Written as its underlying number: L2 comes out as 2.
enum class Phase : std::uint8_t { L1 = 1, L2 = 2 };

// With kOmitEmpty, an empty note is left out of the output; the null spare pointer is still
// written as null.
struct Site {
    std::string name;
    std::vector<Wallbox> wallboxes;
    std::map<std::string, int> counters;
    std::unique_ptr<Wallbox> spare;
    bool enabled = false;
    std::uint64_t main_fuse = 0;
    float factor = 0;
    Phase phase = Phase::L1;
    std::string note;
    static constexpr auto fields =
        std::tuple{kor::config::field("name", &Site::name),
                   kor::config::field("wallboxes", &Site::wallboxes),
                   kor::config::field("counters", &Site::counters),
                   kor::config::field("spare", &Site::spare),
                   kor::config::field("enabled", &Site::enabled),
                   kor::config::field("main_fuse", &Site::main_fuse),
                   kor::config::field("factor", &Site::factor),
                   kor::config::field("phase", &Site::phase),
                   kor::config::field("note", &Site::note, kor::config::kOmitEmpty)};
};

// A type with its own JSON form.
struct Mode {
    int v = 0;
};
// A free function beside the type: Marshal writes through it instead of a fields tuple. v of 1
// gives "fast", and any other v gives "off".
void EncodeJSON(std::string& out, const Mode& m) {
    kor::config::AppendJSONString(out, m.v == 1 ? "fast" : "off");
}
// Its own Error comes back from Unmarshal unchanged (see "mode: not a string"). Any string other
// than "fast" sets v to 0.
kor::Error DecodeJSON(const kor::config::Json& j, Mode& m) {
    if (!j.is_string()) return kor::Error("mode: not a string");
    m.v = j.get<std::string>() == "fast" ? 1 : 0;
    return {};
}

// The shape of the JSON fuzz target's record, with a float beside the double.
struct Sample {
    struct Inner {
        std::string label;
        // An optional uint8, so values outside 0 to 255 would be a mismatch.
        std::optional<std::uint8_t> small;
        static constexpr auto fields = std::tuple{kor::config::field("label", &Inner::label),
                                                  kor::config::field("small", &Inner::small)};
    };
    std::string uuid;
    std::int64_t n = 0;
    double f = 0;
    float g = 0;
    bool b = false;
    std::vector<Inner> list;
    std::map<std::string, int> map;
    // Holds any JSON value as parsed and writes it back as it is, which is how negative zero
    // survives in "raw".
    kor::config::Json raw;
    static constexpr auto fields = std::tuple{
        kor::config::field("uuid", &Sample::uuid), kor::config::field("n", &Sample::n),
        kor::config::field("f", &Sample::f),       kor::config::field("g", &Sample::g),
        kor::config::field("b", &Sample::b),       kor::config::field("list", &Sample::list),
        kor::config::field("map", &Sample::map),   kor::config::field("raw", &Sample::raw)};
};

}  // namespace demo

namespace {

using kor::config::Json;
using kor::config::Marshal;
using kor::config::Unmarshal;

// Records a failure and returns an empty string when Marshal fails, so one case's failure does not
// stop the others.
std::string marshal(const auto& v) {
    auto r = Marshal(v);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::string();
}

TEST(Json, EncodesRecordsInMemberOrderAndMapsInKeyOrder) {
    demo::Site s;
    s.name = "a<b>&c";
    s.wallboxes = {{"u1", "left", 1, std::nullopt}, {"u2", "right", 2, 16.5}};
    // Inserted as b then a, but written in key order, a before b.
    s.counters = {{"b", 2}, {"a", 1}};
    s.enabled = true;
    // The largest uint64 is written in full, not as a double.
    s.main_fuse = 18446744073709551615ULL;
    // A float is written with its own shortest digits, "0.1", not those of its double widening.
    s.factor = 0.1F;
    s.phase = demo::Phase::L2;
    EXPECT_EQ(marshal(s),
              R"({"name":"a\u003cb\u003e\u0026c","wallboxes":[{"uuid":"u1","label":"left",)"
              R"("slave_addr":1,"limit":null},{"uuid":"u2","label":"right","slave_addr":2,)"
              R"("limit":16.5}],"counters":{"a":1,"b":2},"spare":null,"enabled":true,)"
              R"("main_fuse":18446744073709551615,"factor":0.1,"phase":2})");

    // Integer keys become text and are sorted as text, so "10" comes before "9".
    std::unordered_map<int, bool> byNumber{{10, true}, {9, false}};
    EXPECT_EQ(marshal(byNumber), R"({"10":true,"9":false})");  // keys sorted as text
    EXPECT_EQ(marshal(demo::Mode{1}), R"("fast")");
    // A Json value keeps its own member order: z is written before a.
    EXPECT_EQ(marshal(Json::parse(R"({"z":1,"a":[true,null,"x"]})")),
              R"({"z":1,"a":[true,null,"x"]})");
}

TEST(Json, StringEscapes) {
    // '/' is not escaped, 0x7F is copied as a raw byte, and valid multibyte UTF-8 is copied byte
    // for byte.
    const std::pair<std::string, std::string> cases[] = {
        {"a<b", R"("a\u003cb")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\x01\x1f\x7f", "\"\\n\\r\\t\\u0001\\u001f\x7f\""},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},
        {"\xe2\x80\xa8", R"("\u2028")"},
        // Invalid UTF-8 (a cut sequence, a stray continuation byte, an
        // overlong form) is replaced, never an error.
        {"a\xc3", R"("a\ufffd")"},
        {"\x80x", R"("\ufffdx")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(marshal(in), want);
    }
}

TEST(Json, Numbers) {
    // The layout switches to exponent form below 1e-6 and from 1e21 on, which is why 1e20 and 1e-6
    // are plain but 1e21 and 1e-7 are not.
    const std::pair<double, std::string> cases[] = {
        {1.0, "1"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {100000.0, "100000"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {0.0, "0"},
        {123.456, "123.456"},
    };
    for (const auto& [v, want] : cases) {
        EXPECT_EQ(marshal(v), want) << v;
    }
    // The smallest int64 is written exactly.
    EXPECT_EQ(marshal(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
    EXPECT_EQ(marshal(3.5F), "3.5");

    // One bad element makes the whole Marshal fail with the "unsupported value" prefix.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        auto r = Marshal(std::vector<double>{1, bad});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message().rfind("json: unsupported value: ", 0), 0u);
    }
}

TEST(Json, DecodeKeepsMissingIgnoresUnknownAndRoundTrips) {
    demo::Site s;
    s.name = "kept";
    s.counters = {{"old", 7}};
    s.main_fuse = 32;
    s.spare = std::make_unique<demo::Wallbox>();
    // The unknown nested key is skipped. "WallBoxes" fills wallboxes, and "counters" adds to the
    // existing map, so "old" remains. A null "spare" resets the pointer, and "phase" is read as a
    // number. name and main_fuse are absent and keep their values.
    ASSERT_FALSE(Unmarshal(R"({"unknown":{"deep":[1,2]},"WallBoxes":[{"uuid":"x","limit":6}],)"
                           R"("counters":{"new":1},"spare":null,"enabled":null,"phase":2})",
                           s));
    EXPECT_EQ(s.name, "kept");
    ASSERT_EQ(s.wallboxes.size(), 1u);  // matched ignoring case
    EXPECT_EQ(s.wallboxes[0].uuid, "x");
    EXPECT_EQ(s.wallboxes[0].limit, 6.0);
    EXPECT_EQ(s.counters, (std::map<std::string, int>{{"new", 1}, {"old", 7}}));
    EXPECT_EQ(s.spare, nullptr);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.main_fuse, 32u);
    EXPECT_EQ(s.phase, demo::Phase::L2);

    // A non-empty note and a set spare make the round trip cover both the kOmitEmpty field and a
    // nested pointer.
    s.note = "n";
    s.spare = std::make_unique<demo::Wallbox>(demo::Wallbox{"s", "l", 3, 1.25});
    const std::string text = marshal(s);
    demo::Site back;
    ASSERT_FALSE(Unmarshal(text, back));
    EXPECT_EQ(marshal(back), text);

    demo::Mode m;
    EXPECT_FALSE(Unmarshal(R"("fast")", m));
    EXPECT_EQ(m.v, 1);
    EXPECT_EQ(Unmarshal("5", m).message(), "mode: not a string");
}

// Reads a text, writes it, reads that and writes again: the two writes must
// be the same bytes.
std::string writeReadWrite(const std::string& text) {
    demo::Sample first;
    EXPECT_FALSE(Unmarshal(text, first)) << text;
    const std::string written = marshal(first);
    demo::Sample back;
    EXPECT_FALSE(Unmarshal(written, back)) << written;
    EXPECT_EQ(marshal(back), written) << text;
    return written;
}

TEST(Json, SignedZerosAndTinyExponentsReadBackAsWritten) {
    // The fuzz target's finding: "-0e-7" in a raw value was written as "-0",
    // which read back as the integer 0.
    EXPECT_EQ(writeReadWrite(R"({"u":-4,"f":0.5e-7,"b":true,"list":[{"label":"x","small":7}],)"
                             R"("mp":{"k":1},"raw":{"z":-0e-7,"b":[1,null]}})"),
              R"({"uuid":"","n":0,"f":5e-8,"g":0,"b":true,"list":[{"label":"x","small":7}],)"
              R"("map":{},"raw":{"z":-0,"b":[1,null]}})");

    struct Case {
        const char* in;
        const char* f;  // as a double
        const char* g;  // as a float
    };
    // f is a double and g a float. Values below the smallest float, such as 5e-324, become 0 in g
    // but keep their digits in f, and a negative one keeps its sign as "-0". 1.4e-45 as a float
    // reads back as the smallest float denormal, written "1e-45".
    const Case cases[] = {
        {"-0", "-0", "-0"},
        {"-0.0", "-0", "-0"},
        {"-0e-7", "-0", "-0"},
        {"-0E+3", "-0", "-0"},
        {"0", "0", "0"},
        {"0e-7", "0", "0"},
        {"0.5e-7", "5e-8", "5e-8"},
        {"1e-7", "1e-7", "1e-7"},
        {"0.000001", "0.000001", "0.000001"},
        {"2.2250738585072014e-308", "2.2250738585072014e-308", "0"},
        {"5e-324", "5e-324", "0"},
        {"-5e-324", "-5e-324", "-0"},
        {"1e-400", "0", "0"},  // below the smallest double: zero, keeping its sign
        {"-1e-400", "-0", "-0"},
        {"1.4e-45", "1.4e-45", "1e-45"},
        {"-1e-46", "-1e-46", "-0"},
    };
    for (const auto& c : cases) {
        const std::string in = c.in;
        // The raw value keeps the double as it is.
        EXPECT_EQ(writeReadWrite(R"({"f":)" + in + R"(,"g":)" + in + R"(,"raw":[)" + in + "]}"),
                  std::string(R"({"uuid":"","n":0,"f":)") + c.f + R"(,"g":)" + c.g +
                      R"(,"b":false,"list":[],"map":{},"raw":[)" + c.f + "]}")
            << c.in;
    }

    // As an integer, "-0" is 0; negative zero in a raw value stays "-0".
    std::int64_t n = 5;
    // An integer target takes "-0" as plain 0.
    EXPECT_FALSE(Unmarshal("-0", n));
    EXPECT_EQ(n, 0);
    Json raw;
    EXPECT_FALSE(Unmarshal("-0", raw));
    EXPECT_TRUE(raw.is_number_float() && std::signbit(raw.get<double>()));
    EXPECT_EQ(marshal(raw), "-0");
    // A value built in code from the integer 0 is still written "0".
    EXPECT_EQ(marshal(Json{{"z", 0}}), R"({"z":0})");
}

// Each case shows only the first mismatch in the message. 1.5 is not an integer, and 4294967296 is
// outside int32. An array given to a record has no field path, so it is named "value". In the
// first case, "label" is still filled after the mismatch.
TEST(Json, DecodeErrorsNameTheFirstMismatchAndGoOn) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"slave_addr":"5","label":"set"})",
         "json: cannot unmarshal string into field slave_addr of type int32"},
        {R"({"slave_addr":1.5})",
         "json: cannot unmarshal number 1.5 into field slave_addr of type int32"},
        {R"({"slave_addr":4294967296})",
         "json: cannot unmarshal number 4294967296 into field slave_addr of type int32"},
        {R"([1])", "json: cannot unmarshal array into value of type struct"},
    };
    for (const auto& c : cases) {
        demo::Wallbox w;
        EXPECT_EQ(Unmarshal(c.text, w).message(), c.error) << c.text;
        if (std::string(c.text).find("set") != std::string::npos) {
            EXPECT_EQ(w.label, "set");  // decoding went on after the mismatch
        }
    }
    std::uint8_t small = 0;
    // A negative number does not fit uint8 and is reported with its value.
    EXPECT_EQ(Unmarshal("-1", small).message(),
              "json: cannot unmarshal number -1 into value of type uint8");
    std::string str;
    // Unlike ReadJSON, Unmarshal rejects text after the value; empty text is an error as well.
    EXPECT_FALSE(Unmarshal("1 2", str).isNone());  // trailing text
    EXPECT_FALSE(Unmarshal("", str).isNone());
}

}  // namespace
