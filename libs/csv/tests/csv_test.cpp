/*
 * Tests the CSV converter: the OBIS header table against a golden file, column order and the three
 * header lines, separators and quoting, the time columns, the csv.json settings file, buffering
 * and sink errors, rows given in encoded form, and SafeSerial. Helpers build device description
 * sets from Dev lists, run a whole stream through Open, AddObisData and Close into a StringSink,
 * and split the text into lines. Every test shares one temporary device root, exported as
 * KOR_DEVICE_ROOT during static initialization; the Settings fixture places csv.json under that
 * root and deletes it around each test.
 */
#include "kor/csv/csv.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace {

using kor::Error;
using kor::csv::ColType;
using kor::csv::Config;
using kor::csv::ObisData;
using kor::csv::Options;
using kor::testsupport::readFile;
using kor::testsupport::TempDir;

// Every test of this binary sees one device root, set before anything reads
// a device path.
const TempDir& root() {
    // Function-local static: the directory is created on the first call and then shared by every
    // test in the binary.
    static const TempDir dir("kor-csv-root");
    return dir;
}
// Runs during static initialization, before main and so before any test reads a device path; the
// final argument 1 replaces any value inherited from the environment.
[[maybe_unused]] const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

// The defaults e=0 and f=255 give the 1-0:C.D.0*255 form the header table holds, so obis(1, 0, 1,
// 8) is the code of 1-0:1.8.0*255.
constexpr uint64_t obis(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e = 0,
                        uint8_t f = 255) {
    return kor::gdr::OBISCode{a, b, c, d, e, f}.Encode();
}

// One device for set(); label and serial default to empty, and an empty serial leaves no "serial"
// key in the description.
struct Dev {
    std::string id;
    std::vector<uint64_t> codes;
    std::string label = {};
    std::string serial = {};
};

// Builds a description set keyed by id. A repeated id replaces the earlier entry, and the serial
// goes into meta only when it is non-empty.
kor::gdr::GCRs set(const std::vector<Dev>& devs) {
    kor::gdr::GCRs s;
    for (const Dev& d : devs) {
        auto g = std::make_unique<kor::gdr::GCR>();
        g->id = d.id;
        g->label = d.label;
        g->codes = d.codes;
        if (!d.serial.empty()) g->meta["serial"] = d.serial;
        s.gcrs[d.id] = std::move(g);
    }
    return s;
}

// Semicolon separator, dot as decimal mark, no byte-order mark; the Buffer tests turn the mark on
// by setting the third field to true.
const Config kPlain{"semicolon", "dot", false};

// Used where the expected text shows Berlin local time, e.g. 1600000000 as 14:26:40 instead of the
// UTC 12:26:40.
const date::time_zone* berlin() { return date::locate_zone("Europe/Berlin"); }

// The three sets in the order Open takes them. A default-constructed Stream has no devices, which
// leaves only the two time columns.
struct Stream {
    kor::gdr::GCRs meter, sensors, groups;
};

// The whole stream of one converter over a string.
std::string render(const Stream& s, const Config& cfg, const std::vector<ObisData>& rows,
                   const date::time_zone* zone = nullptr, bool nano = false) {
    // Collects everything the converter writes, so the returned string is the complete stream,
    // byte-order mark included when configured.
    kor::csv::StringSink sink;
    Options o;
    o.config = cfg;
    o.zone = zone;
    o.useNanoPrec = nano;
    // When Open fails, the EXPECT records the message and an empty string comes back, so the
    // caller's comparison fails too.
    auto conv = kor::csv::Open(s.meter, s.sensors, s.groups, o, sink);
    EXPECT_TRUE(conv.ok()) << conv.error().message();
    if (!conv.ok()) return "";
    // AddObisData and Close return an Error that converts to false on success.
    for (const auto& r : rows) EXPECT_FALSE((*conv)->AddObisData(r));
    EXPECT_FALSE((*conv)->Close());
    return sink.data;
}

// Splits on '\n' and drops it. A final newline adds no empty element: "a\nb\n" gives {"a", "b"},
// so a header-only stream gives exactly three lines. Text without a final newline keeps its last
// piece, because substr with npos takes the rest.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// ---- the OBIS header table ---------------------------------------------------

TEST(HeaderTable, MatchesGolden) {
    // Blank lines and lines starting with '#' are skipped, so the golden file can carry notes.
    std::ifstream in(kor::testsupport::sourceDir() / "libs/csv/tests/golden/header_table.txt");
    ASSERT_TRUE(in);
    std::vector<std::string> golden;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l[0] != '#') golden.push_back(l);
    }
    const auto table = kor::csv::HeaderTable();
    // 135 entries: six quantities with counters, over four phases with four D values (96); three
    // per-phase quantities without counters (3*4*3 = 36); and the single-phase frequency (3).
    ASSERT_EQ(golden.size(), 135u);
    ASSERT_EQ(table.size(), golden.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& e = table[i];
        // Each golden line has the form code|label|unit, in the sorted order of the table.
        EXPECT_EQ(e.obisCode.String() + "|" + e.line2 + "|" + e.line3, golden[i]);
        EXPECT_EQ(e.definition, ColType::Value);
        // The lookup must return a pointer into the same table, so identity is compared, not equal
        // content.
        EXPECT_EQ(kor::csv::FindHeaderEntry(e.obisCode.Encode()), &e);
    }
    // Only the full 64-bit code finds an entry.
    for (uint64_t code : {obis(1, 1, 1, 4), obis(1, 0, 1, 4, 0, 0), obis(1, 0, 14, 8),
                          obis(1, 0, 34, 4), uint64_t{1} << 48 | obis(1, 0, 1, 4), uint64_t{0}}) {
        // Each code differs from a table entry in one way: group B, group F, D=8 on the frequency
        // (which has no counter), the phase offset 34 on the single-phase frequency, a bit above
        // the six fields, or zero.
        EXPECT_EQ(kor::csv::FindHeaderEntry(code), nullptr) << code;
    }
}

// ---- column order, header lines and cells ------------------------------------

// Smart meter records in id order, sensors and groups by the number after
// their first letter; tables found and not found; every kind of cell.
Stream mixed() {
    // a-meter sorts before smart-meter by id, and z-empty and s5 contribute no columns because
    // they have no codes. Sensors sort by number, with sx (no number, 0) before s2 and s10. The
    // codes 1-1:1.4 of the smart meter and 1-0:99.4 of g1 are not in the table.
    return Stream{
        set({{"smart-meter", {obis(1, 0, 1, 4), obis(1, 0, 1, 8), obis(1, 1, 1, 4)}},
             {"a-meter", {obis(1, 0, 32, 4)}},
             {"z-empty", {}}}),
        set({{"s10", {obis(1, 0, 31, 4)}, "Heat pump", "HP-10"},
             {"s2", {obis(1, 0, 1, 8)}, " Garage", "S;2"},
             {"sx", {obis(1, 0, 14, 4)}, "X", ""},
             {"s5", {}, "no codes", "S5"}}),
        set({{"g1", {obis(1, 0, 21, 4), obis(1, 0, 99, 4)}, "House", "never shown"}}),
    };
}

ObisData mixedRow() {
    ObisData r;
    // Values are whole thousandths and print with three decimals: 230123 becomes 230.123 and 5
    // becomes 0.005.
    r.Timestamp = 1600000000;
    r.Values["a-meter"] = {{obis(1, 0, 32, 4), 230123}};
    r.Values["smart-meter"] = {{obis(1, 0, 1, 4), 5}, {obis(1, 0, 1, 8), 12345}};
    r.Values["s2"] = {{obis(1, 0, 1, 8), 0}};
    r.Values["s10"] = {{obis(1, 0, 31, 4), 1234567}};
    r.Values["g1"] = {{obis(1, 0, 21, 4), 1000}};
    return r;
}

TEST(Layout, ColumnOrderHeaderAndCells) {
    // An unknown code gets the header code 0-0:0.0.0*0 with an empty label and unit; in a group
    // its label is only " (Group)", which is quoted for its leading space. Each sensor or group
    // gets three Device ID columns (label, serial, then an empty one), and g1's serial is not
    // printed.
    const std::string out = render(mixed(), kPlain, {mixedRow()}, berlin());
    const std::string expected =
        // line 1: codes, group B replaced per device
        "Timestamp;UNIX-Timestamp;1-0:32.4.0*255;1-0:1.4.0*255;1-0:1.8.0*255;0-0:0.0.0*0;"
        "0-1:96.1.0*255;0-1:96.1.1*255;0-1:96.1.2*255;1-1:14.4.0*255;"
        "0-3:96.1.0*255;0-3:96.1.1*255;0-3:96.1.2*255;1-3:1.8.0*255;"
        "0-11:96.1.0*255;0-11:96.1.1*255;0-11:96.1.2*255;1-11:31.4.0*255;"
        "0-101:96.1.0*255;0-101:96.1.1*255;0-101:96.1.2*255;1-101:21.4.0*255;0-101:0.0.0*0\n"
        // line 2: labels
        "Timestamp;UNIX-Timestamp;Voltage (L1);Active power+;Active energy+;;"
        "Device ID 1;Device ID 2;Device ID 3;Supply frequency;"
        "Device ID 1;Device ID 2;Device ID 3;Active energy+;"
        "Device ID 1;Device ID 2;Device ID 3;Current (L1);"
        "Device ID 1;Device ID 2;Device ID 3;Active power+ (L1) (Group);\" (Group)\"\n"
        // line 3: units
        ";;V;W;Wh;;(unitless);(unitless);(unitless);Hz;(unitless);(unitless);(unitless);Wh;"
        "(unitless);(unitless);(unitless);A;(unitless);(unitless);(unitless);W;\n"
        // sx has no values in the row, nor has 1-1:1.4.0*255 of the smart
        // meter or g1's unknown code: empty cells, not 0.000
        "2020-09-13 14:26:40;1600000000;230.123;0.005;12.345;;X;;;;\" Garage\";\"S;2\";;0.000;"
        "Heat pump;HP-10;;1234.567;House;;;1.000;\n";
    EXPECT_EQ(out, expected);
}

TEST(Layout, ColumnDefinitions) {
    kor::csv::StringSink sink;
    Options o;
    o.config = kPlain;
    const Stream s = mixed();
    auto conv = kor::csv::Open(s.meter, s.sensors, s.groups, o, sink);
    ASSERT_TRUE(conv.ok());
    const auto& cols = (*conv)->Columns();
    // 2 time columns, 4 for the meter devices (3 known codes plus 1 unknown), 4 each for sx, s2
    // and s10, and 5 for g1 (3 IDs, 21.4 and 99.4) make 23.
    ASSERT_EQ(cols.size(), 23u);
    using C = kor::csv::ColumnDefinition;
    EXPECT_EQ(cols[0], (C{ColType::Timestamp, "", 0}));
    EXPECT_EQ(cols[1], (C{ColType::UnixTimestamp, "", 0}));
    // The code as delivered, not the one the header shows.
    EXPECT_EQ(cols[5], (C{ColType::Value, "smart-meter", obis(1, 1, 1, 4)}));
    EXPECT_EQ(cols[6], (C{ColType::DeviceID1, "sx", obis(0, 0, 96, 1, 0)}));
    EXPECT_EQ(cols[7], (C{ColType::DeviceID2, "sx", obis(0, 0, 96, 1, 1)}));
    EXPECT_EQ(cols[8], (C{ColType::DeviceID3, "sx", obis(0, 0, 96, 1, 2)}));
    EXPECT_EQ(cols[21], (C{ColType::Value, "g1", obis(1, 0, 21, 4)}));
}

TEST(Layout, EmptyDescriptionsGiveTheTimeColumnsOnly) {
    ObisData r;
    r.Timestamp = 60;
    // With no descriptions the smart meter's value has no column and is dropped, and the unit line
    // is a lone separator between the two empty time cells.
    r.Values["smart-meter"] = {{obis(1, 0, 1, 8), 1}};
    EXPECT_EQ(render({}, kPlain, {r}),
              "Timestamp;UNIX-Timestamp\nTimestamp;UNIX-Timestamp\n;\n1970-01-01 00:01:00;60\n");
}

TEST(Layout, ValueGroupBOfSensorsAndGroups) {
    struct Case {
        const char* id;
        int b;
    };
    // The number after the first letter as a signed 8-bit decimal: clamped
    // when out of range (also when a stray letter follows an overflow), 0 when
    // no number; sensors add 1, groups 100, modulo 256.
    for (const Case& c : std::vector<Case>{{"s0", 1},
                                           {"s2", 3},
                                           {"sx", 1},
                                           {"s", 1},
                                           {"s+7", 8},
                                           {"s-1", 0},
                                           {"s200", 128},
                                           {"s-200", 129},
                                           {"s99x", 1},
                                           {"s999x", 128},
                                           {"g0", 100},
                                           {"g155", 227},
                                           {"g-100", 0},
                                           {"g-128", 228}}) {
        // Worked examples: s200 clamps to 127, and 127+1 gives 128; s-200 clamps to -128, and -127
        // mod 256 gives 129; g-128 gives -28, which mod 256 is 228; g155 clamps to 127, and
        // 127+100 gives 227.
        const bool group = c.id[0] == 'g';
        Stream s;
        (group ? s.groups : s.sensors) = set({{c.id, {obis(1, 0, 1, 8)}}});
        // No rows are added, so the output is the three header lines only.
        const auto head = lines(render(s, kPlain, {}));
        ASSERT_EQ(head.size(), 3u);
        const std::string b = std::to_string(c.b);
        EXPECT_EQ(head[0], "Timestamp;UNIX-Timestamp;0-" + b + ":96.1.0*255;0-" + b +
                               ":96.1.1*255;0-" + b + ":96.1.2*255;1-" + b + ":1.8.0*255")
            << c.id;
    }
}

TEST(Layout, SensorsSortByNumber) {
    Stream s;
    s.sensors = set({{"s10", {obis(1, 0, 1, 8)}},
                     {"s2", {obis(1, 0, 1, 8)}},
                     {"s-3", {obis(1, 0, 1, 8)}},
                     {"s99999999999999999999", {obis(1, 0, 1, 8)}},
                     {"sx", {obis(1, 0, 1, 8)}}});
    kor::csv::StringSink sink;
    Options o;
    o.config = kPlain;
    auto conv = kor::csv::Open(s.meter, s.sensors, s.groups, o, sink);
    ASSERT_TRUE(conv.ok());
    std::vector<std::string> order;
    for (const auto& c : (*conv)->Columns()) {
        if (c.definition == ColType::Value) order.push_back(c.source);
    }
    // s-3 is -3, sx is 0, and the 20-digit number clamps to 127, so the huge id sorts last rather
    // than overflowing.
    EXPECT_EQ(order, (std::vector<std::string>{"s-3", "sx", "s2", "s10", "s99999999999999999999"}));
}

// ---- separators, decimal mark and quoting --------------------------------

TEST(Quoting, SeparatorAndDecimalMark) {
    Stream s;
    s.meter = set({{"smart-meter", {obis(1, 0, 1, 8)}}});
    // The label holds a semicolon and the serial a tab, to show that quoting follows the separator
    // in use.
    s.sensors = set({{"s1", {obis(1, 0, 1, 4)}, "L;1", "x\ty"}});
    ObisData r;
    r.Timestamp = 1600000000;
    r.Values["smart-meter"] = {{obis(1, 0, 1, 8), 1234567}};
    r.Values["s1"] = {{obis(1, 0, 1, 4), 5}};
    struct Case {
        Config cfg;
        const char* line;
    };
    for (const Case& c : std::vector<Case>{
             {{"semicolon", "dot", false},
              "2020-09-13 12:26:40;1600000000;1234.567;\"L;1\";x\ty;;0.005"},
             {{"semicolon", "comma", false},
              "2020-09-13 12:26:40;1600000000;1234,567;\"L;1\";x\ty;;0,005"},
             {{"comma", "comma", false},
              "2020-09-13 12:26:40,1600000000,\"1234,567\",L;1,x\ty,,\"0,005\""},
             {{"comma", "dot", false}, "2020-09-13 12:26:40,1600000000,1234.567,L;1,x\ty,,0.005"},
             {{"tab", "comma", false},
              "2020-09-13 12:26:40\t1600000000\t1234,567\tL;1\t\"x\ty\"\t\t0,005"},
             {{"", "", false}, "2020-09-13 12:26:40;1600000000;1234.567;\"L;1\";x\ty;;0.005"},
             {{"pipe", "point", false},
              "2020-09-13 12:26:40;1600000000;1234.567;\"L;1\";x\ty;;0.005"},
         }) {
        // The empty and "pipe"/"point" settings fall back to semicolon and dot. A comma decimal
        // value is quoted only under the comma separator, "L;1" only under semicolon, and "x\ty"
        // only under tab. Without a zone the time prints in UTC.
        const auto out = lines(render(s, c.cfg, {r}));
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[3], c.line) << c.cfg.CsvSeparator << "/" << c.cfg.DecimalSeparator;
    }
}

TEST(Quoting, Fields) {
    struct Case {
        std::string label;
        std::string cell;
    };
    // What the stream's readers have always been given: quotes around a field
    // with the separator, a quote, CR or LF, a leading Unicode space, or the
    // two characters \. alone.
    for (const Case& c : std::vector<Case>{
             {"plain", "plain"},
             {"", ""},
             {"trailing ", "trailing "},
             {" lead", "\" lead\""},
             {"\tlead", "\"\tlead\""},
             {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
             {"\xE3\x80\x80ideographic", "\"\xE3\x80\x80ideographic\""},
             {"\xE2\x80\x8Bzero-width", "\xE2\x80\x8Bzero-width"},
             {"a\"b", "\"a\"\"b\""},
             {"a\nb", "\"a\nb\""},
             {"a\rb", "\"a\rb\""},
             {"a;b", "\"a;b\""},
             {"a,b", "a,b"},
             {"\\.", "\"\\.\""},
             {"\\.x", "\\.x"},
             {"\xFF bad", "\xFF bad"},
         }) {
        Stream s;
        // The label under test is a sensor label with an empty serial; the default row prints
        // epoch 0.
        s.sensors = set({{"s1", {obis(1, 0, 1, 8)}, c.label, ""}});
        ObisData r;
        const std::string out = render(s, kPlain, {r});
        // After the label come the empty serial, the empty third ID column and the empty value
        // cell, since the row has no values.
        const std::string tail = "\n1970-01-01 00:00:00;0;" + c.cell + ";;;\n";
        EXPECT_TRUE(out.size() >= tail.size() && out.ends_with(tail)) << c.label << ": " << out;
    }
}

// ---- time columns -------------------------------------------------------------

TEST(Time, DeviceZoneAndUnixColumn) {
    struct Case {
        int64_t t;
        int32_t nano;
        const date::time_zone* zone;
        bool useNano;
        Config cfg;
        const char* line;
    };
    const Config commas{"comma", "comma", false};
    for (const Case& c : std::vector<Case>{
             {1600000000, 0, nullptr, false, kPlain, "2020-09-13 12:26:40;1600000000"},
             {1600000000, 0, berlin(), false, kPlain, "2020-09-13 14:26:40;1600000000"},
             // the last second of summer time and the first of winter time
             {1603587599, 0, berlin(), false, kPlain, "2020-10-25 02:59:59;1603587599"},
             {1603587600, 0, berlin(), false, kPlain, "2020-10-25 02:00:00;1603587600"},
             {1582934400, 0, nullptr, false, kPlain, "2020-02-29 00:00:00;1582934400"},
             {-1, 0, nullptr, false, kPlain, "1969-12-31 23:59:59;-1"},
             {1600000000, 5'999'999, nullptr, true, kPlain, "2020-09-13 12:26:40;1600000000.005"},
             {1600000000, 999'999'999, nullptr, true, commas,
              "2020-09-13 12:26:40,\"1600000000,999\""},
             {1600000000, 0, date::locate_zone("Asia/Kolkata"), false, kPlain,
              "2020-09-13 17:56:40;1600000000"},
         }) {
        ObisData r;
        r.Timestamp = c.t;
        r.Nano = c.nano;
        // An empty Stream leaves only the time columns. In Berlin 1603587599 and 1603587600 print
        // as 02:59:59 and then 02:00:00, so the local hour repeats and only the UNIX column tells
        // them apart. Nanoseconds are cut, not rounded: 5'999'999 shows as .005. With the comma
        // mark ",999" gets quotes.
        const auto out = lines(render({}, c.cfg, {r}, c.zone, c.useNano));
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[3], c.line) << c.t;
    }
}

// ---- settings file and byte-order mark --------------------------------------

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // The file's directory must exist for write(), and deleting any earlier csv.json makes
        // each test start without a file.
        std::filesystem::create_directories(root() / "cfglog/system");
        std::filesystem::remove_all(path());
    }
    void TearDown() override { std::filesystem::remove_all(path()); }
    static std::filesystem::path path() { return root() / "cfglog/system/csv.json"; }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before Read.
    static void write(const std::string& text) { std::ofstream(path()) << text; }

    // The stream of one row read with the settings file as it is now.
    static std::string stream() {
        Stream s;
        s.meter = set({{"smart-meter", {obis(1, 0, 1, 8)}}});
        ObisData r;
        r.Values["smart-meter"] = {{obis(1, 0, 1, 8), 1500}};
        kor::csv::StringSink sink;
        // Options{} carries no config. The expected streams below change with the file, so Open
        // takes its settings from csv.json here.
        auto conv = kor::csv::Open(s.meter, s.sensors, s.groups, Options{}, sink);
        EXPECT_TRUE(conv.ok());
        EXPECT_FALSE((*conv)->AddObisData(r));
        EXPECT_FALSE((*conv)->Close());
        return sink.data;
    }
};

TEST_F(Settings, FileRulesAndByteOrderMark) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string plain =
        "Timestamp;UNIX-Timestamp;1-0:1.8.0*255\nTimestamp;UNIX-Timestamp;Active energy+\n;;Wh\n"
        "1970-01-01 00:00:00;0;1.500\n";
    auto tabs = [](std::string s) {
        std::replace(s.begin(), s.end(), ';', '\t');
        return s;
    };
    // The defaults are semicolon and dot with the byte-order mark. An empty settings object gives
    // plain with no mark, because a missing bomutf8 reads as false.
    const std::string defaults = bom + plain;
    struct Case {
        const char* file;  // null: no file
        bool readError;
        std::string stream;
    };
    for (const Case& c : std::vector<Case>{
             // missing: the defaults, and no file appears
             {nullptr, false, defaults},
             // present keys only; a missing key is empty or false
             {R"({"csvseparator":"tab"})", false, tabs(plain)},
             {R"({"bomutf8":true,"csvseparator":"comma","decimalseparator":"comma"})", false,
              bom + "Timestamp,UNIX-Timestamp,1-0:1.8.0*255\nTimestamp,UNIX-Timestamp,Active "
                    "energy+\n,,Wh\n1970-01-01 00:00:00,0,\"1,500\"\n"},
             {R"({"decimalseparator":"comma"})", false,
              "Timestamp;UNIX-Timestamp;1-0:1.8.0*255\nTimestamp;UNIX-Timestamp;Active energy+\n"
              ";;Wh\n1970-01-01 00:00:00;0;1,500\n"},
             {R"({"CsvSeparator":"semicolon","BOMUTF8":true})", false, defaults},
             {"null", false, plain},
             // unreadable: the defaults, whatever was decoded before the fault
             {R"({"csvseparator":"comma","bomutf8":"yes"})", true, defaults},
             {R"({"csvseparator":)", true, defaults},
             {"", true, defaults},
             {"[1,2]", true, defaults},
         }) {
        // Each case starts from no file; remove_all on a missing path does nothing.
        std::filesystem::remove_all(path());
        if (c.file != nullptr) write(c.file);
        Config cfg;
        const Error err = cfg.Read();
        // An Error converts to true when set; a failed read resets cfg to the defaults, even when
        // some keys were decoded before the fault.
        EXPECT_EQ(bool(err), c.readError) << (c.file ? c.file : "missing") << ": " << err.message();
        if (c.readError) {
            EXPECT_EQ(cfg, Config::Defaults());
        }
        // With {"CsvSeparator":"semicolon","BOMUTF8":true} the mark appears, which it would not if
        // the key were missing, so key names match whatever their case. "null" sets no key and
        // yields plain.
        EXPECT_EQ(stream(), c.stream) << (c.file ? c.file : "missing");
        // The file is never created nor rewritten by reading it.
        if (c.file == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(path()));
        } else {
            EXPECT_EQ(readFile(path()), c.file);
        }
    }
}

TEST_F(Settings, ExistingButUnreadableIsLeftAlone) {
    // Read fails on a directory; cfg drops its comma settings for the defaults and the directory
    // is left as it was.
    std::filesystem::create_directories(path());  // a directory where the file should be
    Config cfg{"comma", "comma", false};
    const Error err = cfg.Read();
    EXPECT_TRUE(err);
    EXPECT_EQ(cfg, Config::Defaults());
    EXPECT_TRUE(std::filesystem::is_directory(path()));
}

TEST_F(Settings, WriteValidatesThenWrites) {
    struct Case {
        Config cfg;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {{"pipe", "dot", true}, "Invalid csv separator"},
             {{"pipe", "point", true}, "Invalid csv separator"},
             {{"", "dot", true}, "Invalid csv separator"},
             {{"comma", "point", true}, "Invalid decimal separator"},
             {{"Comma", "dot", true}, "Invalid csv separator"},
         }) {
        // Write accepts only exact lower-case names, unlike Read, which falls back on unknown
        // ones. The separator is checked first, so {"pipe", "point"} reports the separator.
        EXPECT_EQ(c.cfg.Write(), Error(c.error));
        // Nothing is written when validation fails.
        EXPECT_FALSE(std::filesystem::exists(path()));
    }
    // Each valid config survives a write and read unchanged; the file ends up holding the last one
    // written.
    for (const Config& cfg : {Config{"tab", "comma", true}, Config{"semicolon", "dot", false}}) {
        ASSERT_FALSE(cfg.Write());
        Config back;
        ASSERT_FALSE(back.Read());
        EXPECT_EQ(back, cfg);
    }
    // Keys are written in this order, as compact JSON followed by a newline.
    EXPECT_EQ(readFile(path()),
              R"({"csvseparator":"semicolon","decimalseparator":"dot","bomutf8":false})"
              "\n");
}

// ---- the buffer: threshold pushes and sink errors --------------------------

// Takes a given number of bytes, then fails every write.
class FailingSink final : public kor::csv::Sink {
public:
    explicit FailingSink(std::size_t budget) : budget_(budget) {}
    Error Write(std::string_view bytes) override {
        // Counts failed attempts too, so a test can check that nothing more was tried.
        ++writes;
        // A write larger than the remaining budget fails whole, appends nothing and sets the
        // budget to 0, so every later non-empty write fails as well.
        if (bytes.size() > budget_) {
            budget_ = 0;
            return Error("write /data/export.csv: no space left on device");
        }
        budget_ -= bytes.size();
        data.append(bytes);
        return Error();
    }
    std::string data;
    int writes = 0;

private:
    std::size_t budget_;
};

TEST(Buffer, PushedAfterMoreThanMaxTmpEntriesLines) {
    FailingSink sink(SIZE_MAX);
    Options o;
    o.config = kPlain;
    auto conv = kor::csv::Open({}, {}, {}, o, sink);
    ASSERT_TRUE(conv.ok());
    // Open writes nothing yet: the three header lines wait in the buffer.
    EXPECT_EQ(sink.writes, 0);  // the header waits in the buffer
    ObisData r;
    r.Timestamp = 1600000000;
    for (int i = 1; i <= 1002; ++i) {
        ASSERT_FALSE((*conv)->AddObisData(r));
        const auto n = std::count(sink.data.begin(), sink.data.end(), '\n');
        // The push comes once more than 500 rows have gathered since the last one. After 500 and
        // 1001 rows part of the output is still buffered; after 501 and 1002 all of it, header
        // included, has reached the sink.
        if (i == 500 || i == 1001) {
            EXPECT_LT(n, 3 + i);
        }
        if (i == 501 || i == 1002) {
            EXPECT_EQ(n, 3 + i);
        }
    }
    // A push ends on a whole line, never in the middle of one.
    EXPECT_EQ(sink.data.back(), '\n');
    ASSERT_FALSE((*conv)->Close());
}

TEST(Buffer, SinkErrorsAreReportedAndStick) {
    const std::string disk = "write /data/export.csv: no space left on device";
    Options o;
    o.config = Config{"semicolon", "dot", true};
    ObisData r;
    r.Timestamp = 1600000000;  // 30 bytes a line
    Stream s;

    // At the byte-order mark, and at a header too long for the buffer.
    {
        // A budget of 2 cannot take the 3-byte mark, so Open fails.
        FailingSink sink(2);
        auto conv = kor::csv::Open({}, {}, {}, o, sink);
        ASSERT_FALSE(conv.ok());
        EXPECT_EQ(conv.error().message(), disk);
    }
    {
        // 300 columns make a header too long for the buffer, so it is written during Open and
        // exceeds the 1000-byte budget.
        std::vector<uint64_t> many;
        for (int c = 1; c <= 100; ++c) {
            for (uint8_t d : {3, 4, 6}) many.push_back(obis(1, 0, static_cast<uint8_t>(c), d));
        }
        s.meter = set({{"smart-meter", many}});
        FailingSink sink(1000);
        auto conv = kor::csv::Open(s.meter, s.sensors, s.groups, o, sink);
        ASSERT_FALSE(conv.ok());
        EXPECT_EQ(conv.error().message(), disk);
    }
    // In the middle of the rows: the line during which the buffer goes out
    // fails, and so does every later call.
    {
        // The mark and header take 55 bytes and each row 30, so the failing push comes once the
        // buffer fills, well before 500 rows.
        FailingSink sink(5000);
        auto conv = kor::csv::Open({}, {}, {}, o, sink);
        ASSERT_TRUE(conv.ok());
        int failedAt = 0;
        for (int i = 1; i <= 300 && failedAt == 0; ++i) {
            if (Error e = (*conv)->AddObisData(r)) {
                EXPECT_EQ(e.message(), disk);
                failedAt = i;
            }
        }
        EXPECT_GT(failedAt, 100);
        EXPECT_LT(failedAt, 300);
        const int writes = sink.writes;
        EXPECT_EQ((*conv)->AddObisData(r).message(), disk);
        EXPECT_EQ((*conv)->Close().message(), disk);
        // After the first error the converter returns that error without calling the sink again.
        EXPECT_EQ(sink.writes, writes);  // nothing more is tried
    }
    // At the push after maxTmpEntries lines.
    {
        // 3+52 header bytes plus three 30-byte rows make 145 bytes, more than 100, so the push
        // after the third row fails.
        FailingSink sink(100);
        Options few = o;
        few.maxTmpEntries = 2;
        auto conv = kor::csv::Open({}, {}, {}, few, sink);
        ASSERT_TRUE(conv.ok());
        EXPECT_FALSE((*conv)->AddObisData(r));
        EXPECT_FALSE((*conv)->AddObisData(r));
        EXPECT_EQ((*conv)->AddObisData(r).message(), disk);
    }
    // At Close: the whole stream fitted the buffer.
    {
        // No push happens before Close, so the single write of the whole stream is the one that
        // fails.
        FailingSink sink(10);
        auto conv = kor::csv::Open({}, {}, {}, o, sink);
        ASSERT_TRUE(conv.ok());
        EXPECT_FALSE((*conv)->AddObisData(r));
        EXPECT_EQ((*conv)->Close().message(), disk);
    }
}

// ---- rows in encoded form ---------------------------------------------------------

std::vector<uint8_t> encoded(const std::vector<std::pair<std::string, kor::gdr::ValuesMap>>& recs) {
    kor::gdr::GDRs m;
    for (const auto& [id, values] : recs) {
        auto g = std::make_unique<kor::gdr::GDR>();
        g->id = id;
        g->values = values;
        m.gdrs[id] = std::move(g);
    }
    return m.Encode();
}

TEST(RawData, DecodesAndWritesInOrder) {
    Stream s;
    s.meter = set({{"smart-meter", {obis(1, 0, 1, 8)}}, {"other", {obis(1, 0, 2, 8)}}});
    s.sensors = set({{"s1", {obis(1, 0, 1, 4)}, "one", ""}});
    s.groups = set({{"g1", {obis(1, 0, 1, 4)}, "all", ""}});
    std::vector<kor::csv::RawData> rows(3);
    rows[0].Timestamp = 60;
    // Only the record "smart-meter" of the smart meter's message counts.
    rows[0].Teridianpb =
        encoded({{"smart-meter", {{obis(1, 0, 1, 8), 7}}}, {"other", {{obis(1, 0, 2, 8), 9}}}});
    rows[0].Sensorpb = encoded({{"s1", {{obis(1, 0, 1, 4), 2500}}}});
    rows[0].Grouppb = encoded({{"g1", {{obis(1, 0, 1, 4), 3}}}});
    rows[1].Timestamp = 120;
    rows[1].Nano = 1;
    rows[1].Teridianpb = encoded({{"smart-meter", {{obis(1, 0, 1, 8), 8}}}});
    rows[2].Timestamp = 180;
    // The truncated bytes make AddRawData return the decode error, yet the two earlier rows are
    // still written.
    rows[2].Teridianpb = {0x0A, 0x05, 0x01};  // cut short

    kor::csv::StringSink sink;
    Options o;
    o.config = kPlain;
    auto conv = kor::csv::Open(s.meter, s.sensors, s.groups, o, sink);
    ASSERT_TRUE(conv.ok());
    EXPECT_EQ((*conv)->AddRawData(rows).message(), "unexpected EOF");
    ASSERT_FALSE((*conv)->Close());
    const auto out = lines(sink.data);
    ASSERT_EQ(out.size(), 5u);
    // The column of "other" sorts first and stays empty even though the message holds 9 for it. 7
    // and 2500 print as 0.007 and 2.500.
    EXPECT_EQ(out[3], "1970-01-01 00:01:00;60;;0.007;one;;;2.500;all;;;0.003");
    // Row 1 has no sensor or group message, so the labels appear but the values are empty. Nano 1
    // does not show, because useNanoPrec is off.
    EXPECT_EQ(out[4], "1970-01-01 00:02:00;120;;0.008;one;;;;all;;;");
}

TEST(RawData, WriteErrorsAreReported) {
    Options o;
    o.config = kPlain;
    // A budget of 0 still lets Open succeed, since the header only goes into the buffer.
    FailingSink sink(0);
    auto conv = kor::csv::Open({}, {}, {}, o, sink);
    ASSERT_TRUE(conv.ok());
    std::vector<kor::csv::RawData> rows(200);
    for (auto& r : rows) r.Teridianpb = encoded({{"smart-meter", {}}});
    // The failing write surfaces as an error from AddRawData itself, not only at Close.
    EXPECT_TRUE((*conv)->AddRawData(rows));
}

// ---- serial numbers in names ------------------------------------------------------

TEST(SafeSerial, KeepsOnlyNameCharacters) {
    // Only ASCII letters, digits, '-', '_' and '.' survive. Slashes, CR, LF, spaces, quotes, ':',
    // '=' and multibyte UTF-8 bytes are dropped, and empty input stays empty.
    EXPECT_EQ(kor::csv::SafeSerial("AB-12_3.x"), "AB-12_3.x");
    EXPECT_EQ(kor::csv::SafeSerial("../etc/passwd"), "..etcpasswd");
    EXPECT_EQ(kor::csv::SafeSerial("12\r\nSet-Cookie: a=b"), "12Set-Cookieab");
    EXPECT_EQ(kor::csv::SafeSerial("x\"; y\xC3\xA4"), "xy");
    EXPECT_EQ(kor::csv::SafeSerial(""), "");
}

}  // namespace
