// The CSV export over real SQLite files read through real aggregation
// handlers, and the ZIP download over a UNIX socket, checked with unzip.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "http_client.hpp"
#include "kor/base/paths.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/datalogger/csvexport.hpp"
#include "kor/datalogger/database.hpp"
#include "kor/datalogger/zip.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::datalogger::csvexport {
namespace {

namespace fs = std::filesystem;
namespace agg = aggregator;
using namespace std::chrono_literals;
using testsupport::TempDir;

// One directory for the whole test binary, made on first use and shared by every test. The device
// root lives here, so SetUp only clears the data subtree.
TempDir& root() {
    static TempDir dir("kor-dl-export");
    return dir;
}
// The identity library reads its file once: a serial number with characters
// that must not reach file names.
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    // The expected download names carry this serial as 12345, with the slash and the space gone.
    root().write("etc/boardident.conf", "serial=12/3 45\n");
    // The zone that GetCsvDatabase uses for the times in file names and for the Timestamp column;
    // the expected texts are local times in it.
    root().write("cfglog/system/timezone.json", "\"Europe/Berlin\"\n");
    // cells() and the expected texts rely on semicolon cells and dot decimals.
    root().write("cfglog/system/csv.json",
                 R"({"csvseparator":"semicolon","decimalseparator":"dot","bomutf8":false})");
    return true;
}();

// Builds the encoded code 1-0:C.D.0*255. D 4 is the average a live set holds, and the export adds
// D 3 and D 6 beside it.
constexpr uint64_t code(int c, int d) {
    return gdr::OBISCode{1, 0, static_cast<uint8_t>(c), static_cast<uint8_t>(d), 0, 255}.Encode();
}
constexpr uint64_t kPower = code(1, 4);      // Active power+
constexpr uint64_t kEnergy = code(1, 8);     // Active energy+
constexpr uint64_t kEnergyOut = code(2, 8);  // Active energy-

// 2020-09-13 12:00:00 UTC, 14:00:00 in Berlin.
constexpr int64_t T0 = 1599998400;

// One device of a description. Its id is the key in the energy and live maps; its label and serial
// appear in the Device ID cells of every line.
struct Device {
    std::string id;
    std::string label;
    std::string serial;
    std::vector<uint64_t> codes;
};

// A stored description under that uuid, with one GCR per device keyed by id. A serial is stored
// only when it is given, so otherwise its cell stays empty.
gdr::GCRs description(const std::string& uuid, const std::vector<Device>& devices) {
    gdr::GCRs out;
    out.config_uuid = uuid;
    for (const auto& d : devices) {
        auto gcr = std::make_unique<gdr::GCR>();
        gcr->id = d.id;
        gcr->label = d.label;
        gcr->codes = d.codes;
        if (!d.serial.empty()) gcr->meta["serial"] = d.serial;
        out.gcrs[d.id] = std::move(gcr);
    }
    return out;
}

// One database row: the time, the uuid of its description, and the energy and live sets the
// aggregation handlers decode.
struct Row {
    int64_t t = 0;
    std::string uuid;
    agg::Energy energy;
    agg::Live live;
};

// Puts every counter into the energy set and every live point into the live set, under one device.
// With no live points the live set stays empty, which leaves that line's power cells empty.
Row row(int64_t t, const std::string& uuid, const std::string& device,
        std::map<uint64_t, uint64_t> counters, std::map<uint64_t, agg::LiveDatapoint> live = {}) {
    Row r{t, uuid, {}, {}};
    for (const auto& [c, v] : counters) r.energy.EnergyMap[device].DataMap[c] = v;
    for (const auto& [c, p] : live) r.live.LiveMap[device].DataMap[c] = p;
    return r;
}

// Straight into the file, many rows in one transaction.
class Database {
public:
    // Opens the same file the source's aggregation handler uses. The busy timeout lets inserts
    // wait for a handler that holds the database instead of failing at once.
    explicit Database(const std::string& source) {
        EXPECT_EQ(sqlite3_open(database::DatabasePath(source).c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Database() { sqlite3_close(db_); }

    // One transaction for all rows keeps thousands of inserts quick. Each row is encoded the way
    // the handlers store it.
    void rows(const std::string& table, const std::vector<Row>& rows) {
        exec("BEGIN");
        for (const Row& r : rows) {
            const auto sets = agg::encodeSetToBytes(r.energy, r.live);
            raw(table, r.t, r.uuid, std::string(sets.energy.begin(), sets.energy.end()),
                std::string(sets.live.begin(), sets.live.end()));
        }
        exec("COMMIT");
    }
    // Inserts the bytes as given, so a test can store a row whose sets cannot be decoded.
    void raw(const std::string& table, int64_t t, const std::string& uuid,
             const std::string& energy, const std::string& live) {
        sqlite3_stmt* st = nullptr;
        const std::string sql =
            "INSERT INTO " + table + " (timestamp, config_uuid, energy, live) VALUES (?,?,?,?)";
        ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_int64(st, 1, t);
        sqlite3_bind_text(st, 2, uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 3, energy.data(), static_cast<int>(energy.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 4, live.data(), static_cast<int>(live.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_finalize(st);
    }
    // Stores a description under its uuid. The usual descriptions use the default 1, and a
    // source's later description uses 2.
    void config(const gdr::GCRs& gcrs, int64_t nanos = 1) {
        const auto bytes = gcrs.Encode();
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db_, "INSERT INTO config (uuid, timestamp, gcr) VALUES (?,?,?)", -1,
                               &st, nullptr),
            SQLITE_OK);
        sqlite3_bind_text(st, 1, gcrs.config_uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, nanos);
        sqlite3_bind_blob(st, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_finalize(st);
    }

private:
    // An ASSERT in a void helper returns only from the helper, so the test itself goes on.
    void exec(const char* sql) {
        ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3* db_ = nullptr;
};

// The usual devices. The meter's D 4 code gets min and max columns, the sensor has a serial, and
// the group has only a counter.
const Device kMeter{"smart-meter", "Meter", "", {kPower, kEnergy}};
const Device kSensor{"s1", "Sensor 1", "S-1", {kPower}};
const Device kGroup{"g0", "PV", "", {kEnergyOut}};

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
    // Reads the whole standard output before pclose, so a long listing cannot block the child. A
    // status that is not a normal exit counts as -1.
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return {-1, ""};
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Splits on newlines. The CSV's first three lines are headers (codes, names, units), so data lines
// start at index 3.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Splits at every semicolon and keeps empty cells: a line ending in ';' gives a trailing empty
// cell, and a line with no ';' gives one cell.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const auto p = line.find(';', from);
        out.push_back(line.substr(from, p - from));
        if (p == std::string::npos) return out;
        from = p + 1;
    }
}

class Export : public ::testing::Test {
protected:
    // One broker and one MQTT client serve the whole suite, since every aggregation handler needs
    // a client. Both are raw pointers, freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        ASSERT_TRUE(kRootSet);
        broker = new testsupport::MosquittoBroker();
        client = mqtt::NewClient(broker->host(), broker->port(), "datalogger").release();
    }
    static void TearDownTestSuite() {
        client->Close();
        delete client;
        delete broker;
    }

    // Each test starts with empty databases: the data subtree goes, and every source gets a fresh
    // database and aggregation handler. The exporter is built last, because NewHandler takes the
    // handlers from sources and prepares the temporary directory.
    void SetUp() override {
        ASSERT_NE(client, nullptr);
        log::InitLogger("error", true);
        fs::remove_all(root().path() / "data");
        sources = agg::SourceTable();
        // CurHandler points into handlers, which must outlive the exporter.
        for (auto& desc : sources) {
            auto db = database::NewDBHandler(desc.Source, desc.DBVersion);
            ASSERT_TRUE(db) << db.error().message();
            handlers.push_back(agg::NewHandler(*client, std::move(*db), desc.Source, false));
            desc.CurHandler = handlers.back().get();
        }
        meter = std::make_unique<Database>("smart-meter");
        sensors = std::make_unique<Database>("sensors");
        groups = std::make_unique<Database>("groups");
        exporter = NewHandler(sources);
    }

    // The server goes first, because its route calls into the exporter. The exporter goes before
    // the aggregation handlers it points to.
    void TearDown() override {
        server.reset();
        exporter.reset();
        handlers.clear();
    }

    // The usual three descriptions, uuids m1, s1 and g1.
    void describe() {
        meter->config(description("m1", {kMeter}));
        sensors->config(description("s1", {kSensor}));
        groups->config(description("g1", {kGroup}));
    }

    // Always passes a line callback, so GenerateCsv calls it in every test; times collects only
    // when it is given.
    Part generate(const std::string& interval, int64_t start, int64_t end, std::string& out,
                  std::vector<int64_t>* times = nullptr) {
        csv::StringSink sink;
        Part p = exporter->GenerateCsv(interval, start, end, sink, [&](int64_t t) {
            if (times != nullptr) times->push_back(t);
        });
        out = sink.data;
        return p;
    }

    // The download route on a socket of its own.
    void serve(rest::Limits limits = {}) {
        server =
            std::make_unique<rest::Server>("/api/datalogger", rest::PathMatching::Decoded, limits);
        server->AddRouteWithWriter("GET", "/csv/{interval}/{start}/{end}",
                                   [this](rest::ResponseWriter& w, const rest::Request& r) {
                                       return exporter->GetCsvDatabase(w, r);
                                   });
        auto listener = rest::Listen("unix", sock, "");
        ASSERT_TRUE(listener) << listener.error().message();
        server->Start(std::move(listener.value()));
    }

    static inline testsupport::MosquittoBroker* broker = nullptr;
    static inline mqtt::Client* client = nullptr;

    std::vector<agg::HandlerDesc> sources;
    std::vector<std::unique_ptr<agg::Handler>> handlers;
    std::unique_ptr<Database> meter, sensors, groups;
    std::unique_ptr<Handler> exporter;
    // Declared before sock, which is built from its path; members are initialised in declaration
    // order.
    TempDir dir{"kor-dl-export-sock"};
    std::string sock = (dir / "api.sock").string();
    std::unique_ptr<rest::Server> server;
};

TEST_F(Export, OnePartWithMatchedRowsMinMaxColumnsAndEmptyCells) {
    describe();
    // An average of 500 shows as 0.500, and 100 and 900 as 0.100 and 0.900: values appear divided
    // by 1000, with three decimals.
    meter->rows("min",
                {row(T0, "m1", "smart-meter", {{kEnergy, 1000}}, {{kPower, {500, 100, 900}}}),
                 row(T0 + 60, "m1", "smart-meter", {{kEnergy, 2000}}, {{kPower, {500, 100, 900}}}),
                 // The power is missing from this row: its cells stay empty.
                 row(T0 + 120, "m1", "smart-meter", {{kEnergy, 3000}})});
    // T0+5 lies within 10 s of the first line and T0+69 within 10 s of the second. T0+130 is
    // exactly 10 s after the third line, so it matches none, and that line's sensor cells stay
    // empty.
    sensors->rows("min", {row(T0 + 5, "s1", "s1", {}, {{kPower, {2000, 1000, 3000}}}),
                          row(T0 + 69, "s1", "s1", {}, {{kPower, {4000, 3000, 5000}}}),
                          row(T0 + 130, "s1", "s1", {}, {{kPower, {6000, 6000, 6000}}})});
    // The group's only row meets the second line. The other lines show the group's label with an
    // empty value.
    groups->rows("min", {row(T0 + 60, "g1", "g0", {{kEnergyOut, 5000}})});

    std::string out;
    const Part p = generate("min", T0, T0 + 3600, out);
    EXPECT_FALSE(p.error) << p.error.message();
    EXPECT_FALSE(p.more);
    EXPECT_EQ(p.next, 0);
    EXPECT_EQ(out,
              "Timestamp;UNIX-Timestamp;1-0:1.4.0*255;1-0:1.3.0*255;1-0:1.6.0*255;1-0:1.8.0*255;"
              "0-2:96.1.0*255;0-2:96.1.1*255;0-2:96.1.2*255;1-2:1.4.0*255;1-2:1.3.0*255;"
              "1-2:1.6.0*255;0-100:96.1.0*255;0-100:96.1.1*255;0-100:96.1.2*255;1-100:2.8.0*255\n"
              "Timestamp;UNIX-Timestamp;Active power+;Active power+ min;Active power+ max;"
              "Active energy+;Device ID 1;Device ID 2;Device ID 3;Active power+;Active power+ min;"
              "Active power+ max;Device ID 1;Device ID 2;Device ID 3;Active energy- (Group)\n"
              ";;W;W;W;Wh;(unitless);(unitless);(unitless);W;W;W;(unitless);(unitless);"
              "(unitless);Wh\n"
              "2020-09-13 14:00:00;1599998400;0.500;0.100;0.900;1.000;Sensor 1;S-1;;2.000;1.000;"
              "3.000;PV;;;\n"
              "2020-09-13 14:01:00;1599998460;0.500;0.100;0.900;2.000;Sensor 1;S-1;;4.000;3.000;"
              "5.000;PV;;;5.000\n"
              "2020-09-13 14:02:00;1599998520;;;;3.000;Sensor 1;S-1;;;;;PV;;;\n");

    // start equal to end exports that instant; start after end, nothing.
    ASSERT_FALSE(generate("min", T0 + 60, T0 + 60, out).error);
    // Three header lines, then the one data line at T0+60.
    ASSERT_EQ(lines(out).size(), 4U);
    EXPECT_TRUE(lines(out)[3].starts_with("2020-09-13 14:01:00;1599998460;")) << out;
    // T0+61 holds no meter row, so only the three header lines remain.
    ASSERT_FALSE(generate("min", T0 + 61, T0 + 61, out).error);
    EXPECT_EQ(lines(out).size(), 3U);
    ASSERT_FALSE(generate("min", T0 + 120, T0, out).error);
    // With no row in the range, no source adds columns: only the two time columns remain, and the
    // units line has two empty cells.
    EXPECT_EQ(out, "Timestamp;UNIX-Timestamp\nTimestamp;UNIX-Timestamp\n;\n");
    // Another table, no rows.
    ASSERT_FALSE(generate("day", 0, T0 * 2, out).error);
    EXPECT_EQ(out, "Timestamp;UNIX-Timestamp\nTimestamp;UNIX-Timestamp\n;\n");
}

TEST_F(Export, SensorRowsMatchWithinTenSecondsAndOldRowsNeverStall) {
    struct Case {
        std::vector<int64_t> meterTimes;
        std::vector<int64_t> sensorTimes;
        std::string matched;  // per line: x with sensor values, - without
    };
    const Case cases[] = {
        {{0, 60, 120}, {9, 51, 130}, "xx-"},
        {{0, 60}, {10, 51}, "-x"},
        {{0, 60}, {10, 50}, "--"},
        {{0}, {-9}, "-"},  // before the range: not read
        // An unmatched older row does not hold back the rows after it.
        {{60, 120, 180}, {30, 120, 180}, "-xx"},
        {{60, 120, 180}, {0, 1, 2, 3, 121, 179}, "-xx"},
        // A row waits for a later line; each row is used once.
        {{0, 60, 120}, {115}, "--x"},
        {{0, 5, 60}, {3}, "x--"},
    };
    // Each case needs empty databases, so the fixture is torn down and set up again inside the
    // loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sensorTimes));
        TearDown();
        SetUp();
        describe();
        std::vector<Row> m, s;
        for (const int64_t t : c.meterTimes)
            m.push_back(row(T0 + t, "m1", "smart-meter", {{kEnergy, 1}}));
        for (const int64_t t : c.sensorTimes) {
            s.push_back(row(T0 + t, "s1", "s1", {}, {{kPower, {7000, 7000, 7000}}}));
        }
        meter->rows("min", m);
        sensors->rows("min", s);
        std::string out;
        ASSERT_FALSE(generate("min", T0, T0 + 3600, out).error);
        std::string matched;
        const auto ls = lines(out);
        // Cell 9 is the sensor's power average: it follows the two times, the meter's four columns
        // and the sensor's three Device ID cells.
        for (std::size_t i = 3; i < ls.size(); ++i) {
            // Without a sensor row in the range there are no sensor columns.
            const auto c = cells(ls[i]);
            matched += c.size() > 9 && c[9] == "7.000" ? 'x' : '-';
        }
        EXPECT_EQ(matched, c.matched) << out;
    }
}

// The sensors' oldest row in the range is too old for the first line, and the
// row that line uses has another description: the columns follow that one.
TEST_F(Export, TheHeaderFollowsTheRowsTheFirstLineUses) {
    describe();
    const Device renamed{"s2", "Sensor 2", "S-2", {kPower}};
    // A second sensor description under uuid s2, stored after s1.
    sensors->config(description("s2", {renamed}), 2);
    meter->rows("min", {row(T0 + 60, "m1", "smart-meter", {{kEnergy, 1000}}),
                        row(T0 + 120, "m1", "smart-meter", {{kEnergy, 2000}})});
    // The s1 row at T0 is 60 s before the first line, so it is too old for it. The s2 row at T0+61
    // is the one the first line uses, so its description sets the columns even though the s1 row
    // is older.
    sensors->rows("min", {row(T0, "s1", "s1", {}, {{kPower, {9000, 9000, 9000}}}),
                          row(T0 + 61, "s2", "s2", {}, {{kPower, {2000, 1000, 3000}}})});

    std::string out;
    const Part p = generate("min", T0, T0 + 3600, out);
    ASSERT_FALSE(p.error) << p.error.message();
    EXPECT_FALSE(p.more);
    const auto ls = lines(out);
    ASSERT_EQ(ls.size(), 5U) << out;
    EXPECT_EQ(ls[3], "2020-09-13 14:01:00;1599998460;;;;1.000;Sensor 2;S-2;;2.000;1.000;3.000")
        << out;
    // The second line finds no sensor row left, so the label and serial still show but the power
    // cells stay empty.
    EXPECT_EQ(ls[4], "2020-09-13 14:02:00;1599998520;;;;2.000;Sensor 2;S-2;;;;") << out;
    EXPECT_EQ(out.find("Sensor 1"), std::string::npos) << out;
}

TEST_F(Export, EverySourceIsReadInBatchesOfItsOwn) {
    describe();
    // 1200 sensor minutes, the meter's 600 only in the second half: read in
    // lockstep batches of 500, the meter's first batch would see no sensor row
    // it could match.
    std::vector<Row> m, s;
    // Sensor row i is at minute i with average i. Meter rows start only at minute 600, so meter
    // line k matches sensor row 600+k exactly.
    for (int64_t i = 0; i < 1200; ++i) {
        if (i >= 600)
            m.push_back(row(T0 + 60 * i, "m1", "smart-meter",
                            {{kEnergy, 1000 * static_cast<uint64_t>(i)}}));
        s.push_back(row(T0 + 60 * i, "s1", "s1", {}, {{kPower, {static_cast<uint64_t>(i), 0, 0}}}));
    }
    meter->rows("min", m);
    sensors->rows("min", s);
    std::string out;
    // The end is the last sensor minute, so every meter row from minute 600 to 1199 becomes a
    // line: 600 data lines after the headers.
    const Part p = generate("min", T0, T0 + 60 * 1199, out);
    ASSERT_FALSE(p.error) << p.error.message();
    const auto ls = lines(out);
    ASSERT_EQ(ls.size(), 3U + 600U);
    for (std::size_t i = 0; i < 600; ++i) {
        const auto c = cells(ls[3 + i]);
        char want[32];
        // Average i shows divided by 1000: 600 gives 0.600 and 1000 gives 1.000, which the two
        // formats build.
        std::snprintf(want, sizeof want, "0.%03zu", (600 + i) % 1000);
        if ((600 + i) >= 1000) std::snprintf(want, sizeof want, "1.%03zu", (600 + i) - 1000);
        ASSERT_EQ(c[9], want) << ls[3 + i];
        ASSERT_EQ(c[1], std::to_string(T0 + 60 * static_cast<int64_t>(600 + i)));
    }
}

TEST_F(Export, ADescriptionChangeOfAnySourceStartsANewPart) {
    for (const std::string source : {"smart-meter", "sensors", "groups"}) {
        SCOPED_TRACE(source);
        TearDown();
        SetUp();
        describe();
        // The chosen source's new description adds codes the old one lacks, so its columns differ
        // from the first part's.
        const Device wider{source == "smart-meter" ? "smart-meter"
                           : source == "sensors"   ? "s1"
                                                   : "g0",
                           "New",
                           "",
                           {kPower, kEnergy, kEnergyOut}};
        Database& db = source == "smart-meter" ? *meter : source == "sensors" ? *sensors : *groups;
        db.config(description("new", {wider}), 2);
        const std::string old = source == "smart-meter" ? "m1" : source == "sensors" ? "s1" : "g1";
        std::vector<Row> m, other;
        // Rows at minutes 0 and 1 carry the old uuid, and rows at minutes 2 and 3 carry the new
        // one. For sensors and groups, the meter keeps m1 throughout.
        for (int64_t i = 0; i < 4; ++i) {
            m.push_back(row(T0 + 60 * i, source == "smart-meter" && i >= 2 ? "new" : "m1",
                            "smart-meter", {{kEnergy, 1}}));
            if (source != "smart-meter") {
                other.push_back(
                    row(T0 + 60 * i, i >= 2 ? "new" : old, wider.id, {{kEnergyOut, 9}}));
            }
        }
        meter->rows("min", m);
        if (source == "sensors") sensors->rows("min", other);
        if (source == "groups") groups->rows("min", other);

        // Each part tells the times of its own lines.
        std::string first, second;
        std::vector<int64_t> firstTimes, secondTimes;
        // The first part stops at T0+120, the first row with the new uuid, and reports it as next.
        // Its two lines come before that row.
        Part p = generate("min", T0, T0 + 3600, first, &firstTimes);
        ASSERT_FALSE(p.error);
        EXPECT_TRUE(p.more);
        EXPECT_EQ(p.next, T0 + 120);
        // Each part has three header lines and two data lines.
        EXPECT_EQ(lines(first).size(), 5U);
        EXPECT_EQ(first.find("New"), std::string::npos);
        EXPECT_EQ(firstTimes, (std::vector<int64_t>{T0, T0 + 60}));
        p = generate("min", p.next, T0 + 3600, second, &secondTimes);
        ASSERT_FALSE(p.error);
        EXPECT_FALSE(p.more);
        EXPECT_EQ(lines(second).size(), 5U);
        EXPECT_EQ(secondTimes, (std::vector<int64_t>{T0 + 120, T0 + 180}));
        EXPECT_NE(lines(second)[3].find("1599998520"), std::string::npos) << second;
        // A new meter description adds 2.8.0 to the meter's columns. For the other sources, the
        // label New appears in a Device ID cell.
        EXPECT_NE(second.find(source == "smart-meter" ? "1-0:2.8.0*255" : "New"), std::string::npos)
            << second;
    }
}

TEST_F(Export, FailuresAreReturned) {
    describe();
    meter->rows("min", {row(T0, "m1", "smart-meter", {{kEnergy, 1}})});
    class Broken final : public csv::Sink {
    public:
        Error Write(std::string_view) override { return Error("write: No space left on device"); }
    } broken;
    // The sink's own error text comes back unchanged in the part.
    Part p = exporter->GenerateCsv("min", T0, T0 + 60, broken);
    EXPECT_EQ(p.error.message(), "write: No space left on device");

    // A row that cannot be decoded.
    meter->raw("min", T0 + 60, "m1", "\xff\xff\xff", "");
    std::string out;
    // The undecodable row lies inside the range, so the part ends with an error and more stays
    // false.
    p = generate("min", T0, T0 + 120, out);
    EXPECT_TRUE(p.error);
    EXPECT_FALSE(p.more);
}

// ---- the download

std::string target(int interval, int64_t start, int64_t end) {
    // The route's path: the interval as a number (the expected names show 1 as min and 3 as day),
    // then the range in Unix seconds.
    return "/api/datalogger/csv/" + std::to_string(interval) + "/" + std::to_string(start) + "/" +
           std::to_string(end);
}

TEST_F(Export, DownloadIsAZipOfEveryPart) {
    describe();
    // The sensors switch to this description after 30 minutes, which splits the download into two
    // parts.
    sensors->config(description("s2", {{"s1", "Sensor 1b", "S-1", {kPower}}}), 2);
    std::vector<Row> m, s;
    for (int64_t i = 0; i < 60; ++i) {
        m.push_back(row(1600000000 + 60 * i, "m1", "smart-meter", {{kEnergy, 1}}));
        s.push_back(
            row(1600000000 + 60 * i, i < 30 ? "s1" : "s2", "s1", {}, {{kPower, {1, 1, 1}}}));
    }
    meter->rows("min", m);
    sensors->rows("min", s);
    serve();

    // An hour from the first row, so all 60 rows fall inside the range.
    auto r = rest::testing::request(sock, "GET", target(1, 1600000000, 1600003600));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/zip");
    // The serial appears without its slash and space; start and end appear as local times in the
    // zone file's zone.
    EXPECT_EQ(r->header("content-disposition"),
              "attachment; filename=KOR-ManualCSVExport-SN12345-min-20200913142640-"
              "20200913152640.zip");
    const fs::path file = dir / "download.zip";
    std::ofstream(file, std::ios::binary) << r->body;
    // unzip -t checks every entry's CRC and sizes, which the streamed archive writes after each
    // entry's data.
    EXPECT_EQ(run("unzip -tq " + file.string() + " 2>&1").first, 0)
        << run("unzip -t " + file.string()).second;
    EXPECT_EQ(run("unzip -Z1 " + file.string()).second,
              "SN12345-min-20200913142640-20200913152640-000.csv\n"
              "SN12345-min-20200913142640-20200913152640-001.csv\n");

    // The entries are the parts as GenerateCsv writes them.
    std::string part0, part1;
    const Part p = generate("min", 1600000000, 1600003600, part0);
    ASSERT_TRUE(p.more);
    generate("min", p.next, 1600003600, part1);
    EXPECT_EQ(
        run("unzip -p " + file.string() + " SN12345-min-20200913142640-20200913152640-000.csv")
            .second,
        part0);
    EXPECT_EQ(
        run("unzip -p " + file.string() + " SN12345-min-20200913142640-20200913152640-001.csv")
            .second,
        part1);
    // Each part has three header lines, so both parts together hold 6 header lines and 60 data
    // lines.
    EXPECT_EQ(lines(part0).size() + lines(part1).size(), 6U + 60U);

    // A range without rows: one entry with the time columns alone.
    r = rest::testing::request(sock, "GET", target(3, 0, 100));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << r->body;
    // Even with no rows the download holds one part, because the first entry begins before any
    // line is known.
    EXPECT_EQ(run("unzip -Z1 " + file.string()).second,
              "SN12345-day-19700101010000-19700101010140-000.csv\n");
    EXPECT_EQ(run("unzip -p " + file.string()).second,
              "Timestamp;UNIX-Timestamp\nTimestamp;UNIX-Timestamp\n;\n");

    // Interval 4, a non-numeric start and an end beyond int64 are all refused before any header is
    // set, so no Content-Disposition goes out.
    for (const std::string bad : {"/api/datalogger/csv/4/0/100", "/api/datalogger/csv/1/x/100",
                                  "/api/datalogger/csv/1/0/99999999999999999999"}) {
        r = rest::testing::request(sock, "GET", bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_EQ(r->body, "\"Invalid request format\"");
        EXPECT_EQ(r->header("content-disposition"), std::nullopt);
    }
    // The outermost bounds are no trouble.
    r = rest::testing::request(sock, "GET",
                               "/api/datalogger/csv/2/-9223372036854775808/9223372036854775807");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// Rows whose archive is far larger than a socket holds.
std::vector<Row> noisyRows(int64_t from, int n) {
    std::vector<Row> rows;
    // Shift-and-xor steps give values that compress poorly, so the archive grows far beyond what
    // the socket buffers.
    uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < n; ++i) {
        Row r = row(from + 60 * i, "m1", "smart-meter", {});
        for (int c : {1, 2, 3, 4, 9, 10, 11, 12, 13, 14, 21, 22, 23, 24, 29, 30, 31, 32, 33, 41}) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Each of the 20 codes gets three different remainders as its average, minimum and
            // maximum, so every line differs from the one before.
            r.live.LiveMap["smart-meter"].DataMap[code(c, 4)] = {x % 1000000000, x % 999999,
                                                                 x % 99999999};
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

// The same 20 codes as noisyRows, all D 4, so the description gets min and max columns for each.
std::vector<uint64_t> noisyCodes() {
    std::vector<uint64_t> codes;
    for (int c : {1, 2, 3, 4, 9, 10, 11, 12, 13, 14, 21, 22, 23, 24, 29, 30, 31, 32, 33, 41}) {
        codes.push_back(code(c, 4));
    }
    return codes;
}

TEST_F(Export, AFailureBeforeTheFirstByteAnswers500AndOneAfterItCutsTheDownloadOff) {
    meter->config(description("m1", {{"smart-meter", "Meter", "", noisyCodes()}}));
    meter->rows("min", noisyRows(T0, 3000));
    // Undecodable rows: one at the start of a range, one far into it.
    meter->raw("min", T0 - 60, "m1", "\xff\xff\xff", "");
    meter->raw("min", T0 + 60 * 3000, "m1", "\xff\xff\xff", "");
    serve();
    testsupport::StderrCapture log;

    // The range starts at the undecodable row at T0-60, so the failure comes before any archive
    // byte reaches the socket. The answer is a JSON 500, and the headers already set stay on it.
    auto r = rest::testing::request(sock, "GET", target(1, T0 - 60, T0 + 600));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_TRUE(r->body.starts_with("\"Generating csv file failed!")) << r->body;
    EXPECT_NE(r->header("content-disposition"), std::nullopt);

    // A raw connection, so the test can see the chunked body end without its terminating
    // zero-length chunk.
    const int fd = rest::testing::connectUnix(sock);
    ASSERT_GE(fd, 0);
    // Reaching minute 3000 takes the export to the undecodable row at T0+60*3000, after more than
    // one 4096-byte block of the archive has gone out.
    ASSERT_TRUE(rest::testing::sendAll(
        fd, "GET " + target(1, T0, T0 + 60 * 4000) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string raw = rest::testing::readAll(fd);  // until the server closes
    ::close(fd);
    auto cut = rest::testing::parseResponse(raw);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 200);
    EXPECT_TRUE(cut->chunked);
    EXPECT_FALSE(raw.ends_with("\r\n0\r\n\r\n"));
    EXPECT_GT(cut->body.size(), 4096U);
    EXPECT_EQ(cut->body.find("Generating"), std::string::npos);
    const fs::path file = dir / "cut.zip";
    std::ofstream(file, std::ios::binary) << cut->body;
    // The cut body has no central directory, so unzip rejects it.
    EXPECT_NE(run("unzip -tq " + file.string() + " >/dev/null 2>&1").first, 0);
    // Both failures are logged with the same prefix.
    EXPECT_EQ(log.countPrefix("Generating csv file failed!"), 2U) << log.text();
}

TEST_F(Export, AStalledClientIsDroppedAndTheNextDownloadGoesOn) {
    meter->config(description("m1", {{"smart-meter", "Meter", "", noisyCodes()}}));
    meter->rows("min", noisyRows(T0, 3000));
    rest::Limits limits;
    // A short write timeout makes the server give up on the client that never reads, and the
    // handler sees that as a failed write.
    limits.writeTimeout = 300ms;
    serve(limits);
    testsupport::StderrCapture log;

    // Asks for everything and reads nothing.
    const int stalled = rest::testing::connectUnix(sock);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(rest::testing::sendAll(
        stalled, "GET " + target(1, T0, T0 + 60 * 3000) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The download holds the handler's lock until it fails, so the next request can run only after
    // the logged failure.
    ASSERT_TRUE(log.waitPrefix("Generating csv file failed!"));

    // Once the stalled download has released the lock, a short range gets a complete answer.
    auto r = rest::testing::request(sock, "GET", target(1, T0, T0 + 60));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The stalled connection was closed without the end of the answer.
    const std::string raw = rest::testing::readAll(stalled);
    ::close(stalled);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200"));
    EXPECT_FALSE(raw.ends_with("\r\n0\r\n\r\n"));
}

// ---- files of scheduled exports

TEST_F(Export, TemporaryDirectoryIsPrivateAndLeftoversGo) {
    // The device path of the default kTmpDir under the test root. The fixture's NewHandler has
    // already created it.
    const fs::path tmp = root().path() / "data/apps/datalogger/tmp";
    struct stat st {};
    ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);

    root().write("data/apps/datalogger/tmp/SN1-min-a-b-000.csv", "old");
    root().write("data/apps/datalogger/tmp/run-abc123/SN1-min-a-b-000.zip", "old");
    // A new handler empties the directory, removing loose files and leftover run directories
    // alike.
    exporter = NewHandler(sources);
    EXPECT_TRUE(fs::is_empty(tmp));

    std::string path;
    {
        auto first = ExportDir::Make();
        // Two exports running at once get different directories.
        auto second = ExportDir::Make();
        ASSERT_TRUE(first && second) << first.error().message();
        path = first->Path();
        EXPECT_NE(first->Path(), second->Path());
        EXPECT_EQ(fs::path(path).parent_path(), tmp);
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700U);

        auto fd = first->Create("SN12345-min-x-y-000.csv");
        ASSERT_TRUE(fd) << fd.error().message();
        ASSERT_EQ(::fstat(*fd, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600U);
        ::close(*fd);
        // O_EXCL refuses a second file of the same name. Names with a slash, and "..", are refused
        // before any open.
        EXPECT_FALSE(first->Create("SN12345-min-x-y-000.csv"));
        EXPECT_FALSE(first->Create("../escape.csv"));
        EXPECT_FALSE(first->Create(".."));

        // A part file written through the ZIP writer reads back.
        auto zipFd = first->Create("SN12345-min-x-y-000.zip");
        ASSERT_TRUE(zipFd);
        {
            // The writer lives in its own scope, so it is gone before the descriptor is closed.
            csv::FdSink sink(*zipFd);
            zip::Writer archive(sink);
            ASSERT_FALSE(archive.BeginEntry("SN12345-min-x-y-000.csv", T0));
            ASSERT_FALSE(archive.Entry().Write("a;b\n1;2\n"));
            ASSERT_FALSE(archive.Close());
        }
        ::close(*zipFd);
        EXPECT_EQ(run("unzip -p " + path + "/SN12345-min-x-y-000.zip").second, "a;b\n1;2\n");
    }
    // Leaving the scope destroys both ExportDirs, and each removes its directory along with its
    // files.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace kor::datalogger::csvexport
