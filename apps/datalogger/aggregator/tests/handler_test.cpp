// The aggregation handler against a real broker and real database files.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <thread>

#include "kor/datalogger/aggregation.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/datalogger/timezone.hpp"
#include "kor/device/device.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"
#include "obis_codes.hpp"

namespace {

namespace agg = kor::datalogger::aggregator;
namespace database = kor::datalogger::database;
namespace gdr = kor::gdr;
using kor::testsupport::TempDir;

TempDir& root() {
    static TempDir dir("kor-dl-agg");
    return dir;
}
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

const database::AggrInterval kMin(database::kMin);
const database::AggrInterval kMin15(database::kMin15);
const database::AggrInterval kDay(database::kDay);

constexpr int64_t kT = 1'700'006'400;  // 2023-11-15 00:00:00 UTC

std::optional<std::string> cli(const std::string& file, const std::string& sql) {
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) return std::nullopt;
    TempDir dir;
    const auto script = dir.write("script.sql", sql + "\n");
    const auto out = dir / "out";
    const std::string cmd =
        "sqlite3 -batch '" + file + "' < '" + script.string() + "' > '" + out.string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) return "failed: " + kor::testsupport::readFile(out);
    return kor::testsupport::readFile(out);
}

gdr::GDRs Message(const std::string& id, int64_t seconds, gdr::ValuesMap values) {
    gdr::GDRs m;
    auto r = std::make_unique<gdr::GDR>();
    r->id = id;
    r->timestamp = std::make_unique<gdr::Timestamp>(gdr::Timestamp{seconds, 0});
    r->values = std::move(values);
    m.gdrs[id] = std::move(r);
    m.config_uuid = "ignored";
    return m;
}

gdr::GCRs Description(const std::string& uuid, const std::string& label) {
    gdr::GCRs m;
    m.config_uuid = uuid;
    auto r = std::make_unique<gdr::GCR>();
    r->id = "meter";
    r->label = label;
    r->codes = {kVoltage, kImport};
    m.gcrs["meter"] = std::move(r);
    return m;
}

class Aggregator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kRootSet);
        std::filesystem::remove_all(root() / "data");
        std::filesystem::remove_all(root() / "cfglog");
        std::filesystem::remove_all(root() / "run");
        client = kor::mqtt::NewClient(broker.host(), broker.port(), "datalogger", options());
        publisher = kor::mqtt::NewClient(broker.host(), broker.port(), "publisher", options());
        ASSERT_TRUE(client && publisher);
    }
    void TearDown() override {
        handler.reset();
        witness.reset();
        if (client) client->Close();
        if (publisher) publisher->Close();
    }

    static kor::mqtt::Options options() {
        kor::mqtt::Options o;
        o.ackTimeout = std::chrono::seconds(5);
        return o;
    }

    void start(bool enabled = true, const std::string& source = "smart-meter",
               std::shared_ptr<const kor::device::BasicInfo> device = nullptr) {
        source_ = source;
        auto db = database::NewDBHandler(source, 1);
        ASSERT_TRUE(db) << db.error().message();
        handler =
            agg::NewHandler(*client, std::move(*db), source, enabled, {&clock, std::move(device)});
        rows = database::NewDBHandler(source, 1).value();
    }

    // Counts messages on the values topic through the handler's own client.
    // Callbacks of one client run one after another, in the order of
    // subscription: once the witness has seen a message, so has the handler.
    void watch() {
        auto sub =
            client->Subscribe(std::string(gdr::ValuesTopicPrefix) + source_,
                              [this](std::string_view, std::span<const uint8_t>) { ++seen; });
        ASSERT_TRUE(sub);
        witness = std::move(*sub);
    }

    // After the handler subscribed anew, its callback runs after the
    // witness's: subscribe the witness again behind it.
    void rewatch() {
        witness.reset();
        watch();
    }

    void publishValues(const gdr::GDRs& m) {
        const int before = seen;
        ASSERT_FALSE(
            publisher->Publish(std::string(gdr::ValuesTopicPrefix) + source_, 1, false, m));
        ASSERT_TRUE(kor::testsupport::waitFor([&] { return seen > before; }));
    }
    void publishRaw(const std::string& bytes) {
        const int before = seen;
        ASSERT_FALSE(publisher->PublishRaw(
            std::string(gdr::ValuesTopicPrefix) + source_, 1, false,
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
        ASSERT_TRUE(kor::testsupport::waitFor([&] { return seen > before; }));
    }
    // A description; waits until a minute row shows it arrived.
    void publishDescription(const gdr::GCRs& m, bool retain = false) {
        ASSERT_FALSE(
            publisher->Publish(std::string(gdr::ConfigTopicPrefix) + source_, 1, retain, m));
    }

    // Writes rows through a second connection, as earlier runs would have.
    void writeRow(const database::AggrInterval& table, int64_t t, const agg::Energy& e,
                  const agg::Live& l, const std::string& uuid = "u") {
        const auto sets = agg::encodeSetToBytes(e, l);
        ASSERT_FALSE(rows->Write(table, t, uuid, sets.energy, sets.live)) << t;
    }
    // Many rows in one transaction through SQLite itself (one synced
    // transaction per row would take seconds).
    struct Row {
        const char* table;
        int64_t t;
        agg::Energy e;
        agg::Live l;
        std::string uuid = "u";
    };
    void writeRows(const std::vector<Row>& list) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(database::DatabasePath(source_).c_str(), &db,
                                  SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const Row& r : list) {
            const auto sets = agg::encodeSetToBytes(r.e, r.l);
            sqlite3_stmt* stmt = nullptr;
            const std::string sql = std::string("INSERT INTO ") + r.table + " VALUES (?, ?, ?, ?)";
            sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
            sqlite3_bind_int64(stmt, 1, r.t);
            sqlite3_bind_text(stmt, 2, r.uuid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(stmt, 3, sets.energy.data(), static_cast<int>(sets.energy.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_blob(stmt, 4, sets.live.data(), static_cast<int>(sets.live.size()),
                              SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << r.table << " " << r.t;
            sqlite3_finalize(stmt);
        }
        EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    agg::FullRows all(const database::AggrInterval& table) {
        auto r = handler->ReadFull(table, INT64_MIN, INT64_MAX, -1);
        EXPECT_TRUE(r);
        return r ? std::move(*r) : agg::FullRows{};
    }

    void setZone(const std::string& name) {
        root().write("cfglog/system/timezone.json", "\"" + name + "\"\n");
    }
    void setClockValid(bool valid) {
        const auto marker = root() / "run/kor/system/time-invalid";
        if (valid) {
            std::filesystem::remove(marker);
        } else {
            root().write("run/kor/system/time-invalid", "");
        }
    }

    kor::testsupport::MosquittoBroker broker;
    kor::testsupport::FakeClock clock{kor::WallTime(std::chrono::seconds(kT + 3600))};
    std::unique_ptr<kor::mqtt::Client> client;
    std::unique_ptr<kor::mqtt::Client> publisher;
    std::unique_ptr<agg::Handler> handler;
    std::unique_ptr<database::DBHandler> rows;
    std::unique_ptr<kor::mqtt::Subscription> witness;
    std::atomic<int> seen{0};
    std::string source_ = "smart-meter";
};

agg::Energy EnergyOf(
    std::initializer_list<std::pair<const std::string, std::unordered_map<uint64_t, uint64_t>>> m) {
    agg::Energy e;
    for (const auto& [id, values] : m) e.EnergyMap[id].DataMap = values;
    return e;
}
agg::Live LiveOf(const std::string& id, std::unordered_map<uint64_t, agg::LiveDatapoint> m) {
    agg::Live l;
    l.LiveMap[id].DataMap = std::move(m);
    return l;
}

TEST_F(Aggregator, MinuteRowsFromPublishedMessages) {
    start();
    watch();

    // Nothing arrived: no row.
    EXPECT_FALSE(handler->Aggregate1Min());
    EXPECT_TRUE(all(kMin).timestamps.empty());

    publishValues(Message("meter", kT + 5, {{kVoltage, 10}, {kImport, 1000}}));
    publishValues(Message("meter", kT + 20, {{kVoltage, 20}, {kImport, 1005}}));
    kor::log::InitLogger("error", true);
    ::testing::internal::CaptureStderr();
    publishRaw("\x0a\x05");  // cut short: logged and dropped
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, "Error reading protobuf: unexpected EOF\n");
    publishValues(Message("meter", kT + 29, {{kVoltage, 40}}));
    EXPECT_FALSE(handler->Aggregate1Min());

    // Counters only, and a late record that is older than the newest one.
    publishValues(Message("wallbox", kT + 60 + 30, {{kImport, 77}}));
    publishValues(Message("wallbox", kT + 60 + 10, {{kImport, 78}}));
    EXPECT_FALSE(handler->Aggregate1Min());

    const auto r = all(kMin);
    ASSERT_EQ(r.timestamps, (std::vector<int64_t>{kT, kT + 120}));  // :29 rounds down, :30 up
    EXPECT_EQ(r.uuids, (std::vector<std::string>{"emptyInitial", "emptyInitial"}));
    EXPECT_EQ(r.energy[0], EnergyOf({{"meter", {{kImport, 1005}}}}));
    EXPECT_EQ(r.live[0], LiveOf("meter", {{kVoltage, {23, 10, 40}}}));
    EXPECT_EQ(r.energy[1], EnergyOf({{"wallbox", {{kImport, 78}}}}));
    EXPECT_EQ(r.live[1], LiveOf("wallbox", {}));

    if (auto text =
            cli(database::DatabasePath("smart-meter"),
                "SELECT timestamp, config_uuid, length(energy) > 0, length(live) > 0 FROM min;")) {
        EXPECT_EQ(*text, std::to_string(kT) + "|emptyInitial|1|1\n" + std::to_string(kT + 120) +
                             "|emptyInitial|1|1\n");
    }
}

TEST_F(Aggregator, DescriptionsAreStoredOnceBeforeTheirRows) {
    // Retained before the handler exists, as the device services publish it.
    publishDescription(Description("cfg-1", "first"), true);
    start();
    watch();
    // The broker sends the retained description on subscribing, ahead of
    // the value message published afterwards.
    publishValues(Message("meter", kT + 10, {{kVoltage, 1}}));
    EXPECT_FALSE(handler->Aggregate1Min());
    auto cfg = handler->ReadConfig("cfg-1");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->timestamp, (kT + 3600) * 1'000'000'000);
    gdr::GCRs stored;
    ASSERT_FALSE(stored.Decode(cfg->payload));
    EXPECT_EQ(stored.gcrs.at("meter")->label, "first");
    EXPECT_EQ(all(kMin).uuids, (std::vector<std::string>{"cfg-1"}));

    // The same uuid again stores nothing; two new ones within a minute store
    // only the later payload.
    publishDescription(Description("cfg-1", "same"));
    publishDescription(Description("cfg-2", "second"));
    publishDescription(Description("cfg-3", "third"), true);
    // A description is not a value message: wait for it through the rows.
    clock.advance(std::chrono::seconds(60));
    int64_t t = kT + 60;
    ASSERT_TRUE(kor::testsupport::waitFor([&] {
        publishValues(Message("meter", t += 60, {{kVoltage, 2}}));
        handler->Aggregate1Min();
        const auto u = all(kMin).uuids;
        return u.back() == "cfg-3";
    }));
    EXPECT_TRUE(handler->ReadConfig("cfg-2")->payload.empty());
    EXPECT_FALSE(handler->ReadConfig("cfg-3")->payload.empty());
    if (auto text = cli(database::DatabasePath("smart-meter"),
                        "SELECT uuid FROM config ORDER BY timestamp;")) {
        EXPECT_EQ(*text, "cfg-1\ncfg-3\n");
    }

    // A restarted handler stamps its rows with the newest stored uuid.
    handler.reset();
    witness.reset();
    start();
    watch();
    publishValues(Message("meter", kT + 600, {{kVoltage, 3}}));
    EXPECT_FALSE(handler->Aggregate1Min());
    EXPECT_EQ(all(kMin).uuids.back(), "cfg-3");
}

TEST_F(Aggregator, AFailedDescriptionWriteKeepsTheMinuteAndIsRetried) {
    start();
    watch();
    // Occupy the description table's key that the next write will use.
    ASSERT_FALSE(rows->WriteGCRs("other", (kT + 3600) * 1'000'000'000, {}));
    publishDescription(Description("cfg-9", "x"));
    int64_t t = kT;
    ASSERT_TRUE(kor::testsupport::waitFor([&] {
        publishValues(Message("meter", t += 60, {{kVoltage, 1}}));
        const kor::Error err = handler->Aggregate1Min();
        return err.message() == "UNIQUE constraint failed: config.timestamp";
    }));
    EXPECT_EQ(all(kMin).uuids.back(), "cfg-9");  // the row is there
    EXPECT_TRUE(handler->ReadConfig("cfg-9")->payload.empty());

    clock.advance(std::chrono::seconds(60));
    publishValues(Message("meter", t + 60, {{kVoltage, 1}}));
    EXPECT_FALSE(handler->Aggregate1Min());
    EXPECT_FALSE(handler->ReadConfig("cfg-9")->payload.empty());
}

TEST_F(Aggregator, LoggingSwitchAndInvalidClock) {
    setClockValid(false);
    start();
    watch();
    // The clock is not valid: not subscribed, nothing folded, also not after
    // a minute run.
    publishValues(Message("meter", kT + 5, {{kVoltage, 10}}));
    EXPECT_FALSE(handler->Aggregate1Min());
    EXPECT_TRUE(all(kMin).timestamps.empty());

    // Once the clock is valid, the minute run subscribes.
    setClockValid(true);
    EXPECT_FALSE(handler->Aggregate1Min());
    rewatch();
    publishValues(Message("meter", kT + 10, {{kVoltage, 10}}));
    // Off keeps what was folded and folds nothing more.
    handler->SetEnableLogging(false);
    publishValues(Message("meter", kT + 20, {{kVoltage, 1000}}));
    handler->SetEnableLogging(true);
    rewatch();
    publishValues(Message("meter", kT + 30, {{kVoltage, 20}}));
    EXPECT_FALSE(handler->Aggregate1Min());
    auto r = all(kMin);
    ASSERT_EQ(r.timestamps, (std::vector<int64_t>{kT + 60}));
    EXPECT_EQ(r.live[0], LiveOf("meter", {{kVoltage, {15, 10, 20}}}));

    // Switching while messages stream in finishes every time (the network
    // thread never waits for a switch that waits for the network thread).
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const auto bytes = Message("meter", kT + 100, {{kVoltage, 1}}).Encode();
        while (!stop) {
            publisher->PublishRaw(std::string(gdr::ValuesTopicPrefix) + source_, 0, false, bytes);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    for (int i = 0; i < 20; ++i) {
        handler->SetEnableLogging(i % 2 == 1);
    }
    stop = true;
    flood.join();
}

// The clock validity as the device reads it, with a hook in every check: a
// test holds a subscription attempt there.
class HookedDevice final : public kor::device::BasicInfo {
public:
    std::string GetFirmwareVersion() const override { return ""; }
    std::string GetHardwareRevision() const override { return ""; }
    std::string GetIP() const override { return ""; }
    std::string GetMac() const override { return ""; }
    std::string GetProductName() const override { return ""; }
    std::string GetSerial() const override { return ""; }
    std::pair<std::string, kor::Error> GetTimezone() const override { return {"", {}}; }
    bool GetTimestampValidity() const override {
        if (hook) hook();
        return kor::device::GetTimestampValidity();
    }
    std::function<void()> hook;  // set while no handler checks
};

// Logging switched off while the minute run retries a subscription that had
// to wait for a valid clock: off it stays, nothing is folded any more.
TEST_F(Aggregator, LoggingOffDuringTheSubscriptionRetryStaysOff) {
    setClockValid(false);
    auto device = std::make_shared<HookedDevice>();
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false, armed = false;
    device->hook = [&] {
        std::unique_lock lock(m);
        if (!armed) return;
        armed = false;
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    start(true, "smart-meter", device);  // waits for a valid clock
    watch();
    setClockValid(true);
    {
        std::unique_lock lock(m);
        armed = true;
    }
    // The retry is held in its clock check while the switch goes off.
    std::thread minute([&] { EXPECT_FALSE(handler->Aggregate1Min()); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    std::thread off([&] { handler->SetEnableLogging(false); });
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    minute.join();
    off.join();

    // Not folded, and not subscribed again by the next minute runs.
    for (int run = 0; run < 2; ++run) {
        publishValues(Message("meter", kT + 10, {{kVoltage, 10}}));
        publishValues(Message("meter", kT + 11, {{kVoltage, 10}}));  // the first reached all
        EXPECT_FALSE(handler->Aggregate1Min());
    }
    EXPECT_TRUE(all(kMin).timestamps.empty());

    // The same race left to the threads, many times: no subscription attempt
    // may follow the switch off.
    std::atomic<bool> offDone{false}, lateAttempt{false};
    device->hook = [&] { lateAttempt = lateAttempt || offDone; };
    for (int i = 0; i < 300 && !lateAttempt; ++i) {
        setClockValid(false);
        offDone = false;
        handler->SetEnableLogging(true);  // waits for a valid clock again
        setClockValid(true);
        std::latch go(2);
        std::thread a([&] {
            go.arrive_and_wait();
            handler->Aggregate1Min();
        });
        std::thread b([&, i] {
            go.arrive_and_wait();
            // Later and later behind the retry's start, round after round.
            volatile int spun = 0;
            while (spun < i % 100 * 40) spun = spun + 1;
            handler->SetEnableLogging(false);
            offDone = true;
        });
        a.join();
        b.join();
    }
    EXPECT_FALSE(lateAttempt);
    device->hook = nullptr;
}

TEST_F(Aggregator, QuarterHourRows) {
    start();
    // Window (12:00, 12:15]: the minute row stamped 12:00 belongs to the
    // quarter before, the one stamped 12:15 to this one.
    const int64_t q = kT + 12 * 3600;
    writeRow(kMin15, q, {}, {});
    writeRow(kMin, q, EnergyOf({{"meter", {{kImport, 1}}}}),
             LiveOf("meter", {{kVoltage, {999, 999, 999}}}));
    writeRow(kMin, q + 60, EnergyOf({{"meter", {{kImport, 10}}}, {"pv", {{kImport, 5}}}}),
             LiveOf("meter", {{kVoltage, {10, 8, 12}}, {kPower, {4, 4, 4}}}), "old");
    writeRow(kMin, q + 120, EnergyOf({{"meter", {{kImport, 20}}}}), LiveOf("meter", {}), "old");
    writeRow(kMin, q + 900, EnergyOf({{"meter", {{kImport, 30}}}}),
             LiveOf("meter", {{kVoltage, {20, 5, 30}}}), "new");
    writeRow(kMin, q + 960, EnergyOf({{"meter", {{kImport, 40}}}}), {}, "newest");

    EXPECT_FALSE(handler->Aggregate15Min(q + 900 + 30));
    auto r = all(kMin15);
    ASSERT_EQ(r.timestamps, (std::vector<int64_t>{q, q + 900}));
    EXPECT_EQ(r.uuids[1], "newest");  // of the newest minute row
    EXPECT_EQ(r.energy[1], EnergyOf({{"meter", {{kImport, 30}}}, {"pv", {{kImport, 5}}}}));
    // Averages over the rows that hold the code.
    EXPECT_EQ(r.live[1], LiveOf("meter", {{kVoltage, {15, 5, 30}}, {kPower, {4, 4, 4}}}));

    // The next quarter's window has a row; the one after that has none:
    // nothing written, no error.
    EXPECT_FALSE(handler->Aggregate15Min(q + 1800 + 30));
    EXPECT_FALSE(handler->Aggregate15Min(q + 2700 + 30));
    EXPECT_EQ(all(kMin15).timestamps, (std::vector<int64_t>{q, q + 900, q + 1800}));

    // A newest row ahead of the clock (clock set back): logged once, no error
    // for the timer to notify.
    kor::log::InitLogger("error", true);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(handler->Aggregate15Min(q - 86400));
    EXPECT_FALSE(handler->Aggregate15Min(q - 86400 + 900));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(agg::kErrAhead) + "\n");
}

TEST_F(Aggregator, PruningAlsoWhenAggregationFails) {
    start();
    // More minute rows than kept, the newest window holding a damaged blob.
    std::vector<Row> list;
    for (int64_t i = 0; i < 2900; ++i) list.push_back({"min", kT + i * 60, {}, {}});
    list.push_back({"min15", kT + 2880 * 60, {}, {}});
    writeRows(list);
    sqlite3* db = nullptr;
    sqlite3_open(database::DatabasePath(source_).c_str(), &db);
    const std::string damage =
        "UPDATE min SET energy = x'0a05' WHERE timestamp = " + std::to_string(kT + 2890 * 60);
    ASSERT_EQ(sqlite3_exec(db, damage.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    kor::log::InitLogger("error", true);
    ::testing::internal::CaptureStderr();
    const kor::Error err = handler->Aggregate15Min(kT + 2895 * 60 + 30);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unexpected EOF\n");
    EXPECT_EQ(err.message(), agg::kErrReadEnergy);
    EXPECT_EQ(handler->ReadLiveValues(kMin, INT64_MIN, INT64_MAX)->timestamps.size(), 2880u);
    EXPECT_EQ(all(kMin15).timestamps.size(), 1u);
}

// Day rows end at local midnights, whatever the zone and its switches.
TEST_F(Aggregator, DayRowsInZones) {
    struct Case {
        const char* zone;
        int64_t from;  // a UTC time some days before the interesting ones
        int days;
    };
    const Case cases[] = {
        {"UTC", 1711670400, 3},            // 2024-03-29
        {"Europe/Berlin", 1711670400, 4},  // across 2024-03-31 (23 h)
        {"Europe/Berlin", 1729900800, 4},  // across 2024-10-27 (25 h)
        {"Europe/London", 1711670400, 4}, {"Asia/Kolkata", 1717027200, 3},
        {"Pacific/Apia", 1325030400, 4},  // across 2011-12-30, which Samoa skipped
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        handler.reset();
        setZone(c.zone);
        start(false, "z" + std::to_string(n++));
        const agg::Zone zone = agg::Zone::Named(c.zone);
        ASSERT_EQ(zone.Name(), c.zone);

        // The first local midnight, with a day row there as the last run left.
        int64_t midnight = zone.NextDayStart(c.from);
        std::vector<Row> list{{"day", midnight, {}, {}}};
        // Quarter rows every 15 minutes for the following days; each carries
        // its own time as the counter reading.
        int64_t end = midnight;
        for (int d = 0; d < c.days; ++d) end = zone.NextDayStart(end);
        for (int64_t t = midnight + 900; t <= end; t += 900) {
            list.push_back({"min15", t,
                            EnergyOf({{"meter", {{kImport, static_cast<uint64_t>(t)}}}}),
                            LiveOf("meter", {{kVoltage, {static_cast<uint64_t>(t % 7), 0, 9}}})});
        }
        writeRows(list);
        // The daily timer runs at 00:01:30 local time.
        std::vector<int64_t> expected{midnight};
        for (int64_t day = zone.NextDayStart(midnight); day <= end; day = zone.NextDayStart(day)) {
            ASSERT_FALSE(handler->AggregateOneDay(day + 90));
            expected.push_back(day);
        }
        const auto r = all(kDay);
        ASSERT_EQ(r.timestamps, expected);
        for (size_t i = 1; i < r.timestamps.size(); ++i) {
            // Each day holds exactly its own quarters: the newest is at its end.
            EXPECT_EQ(r.energy[i].EnergyMap.at("meter").DataMap.at(kImport),
                      static_cast<uint64_t>(r.timestamps[i]));
            uint64_t sum = 0, count = 0;
            for (int64_t t = r.timestamps[i - 1] + 900; t <= r.timestamps[i]; t += 900) {
                sum += static_cast<uint64_t>(t % 7);
                ++count;
            }
            EXPECT_EQ(r.live[i].LiveMap.at("meter").DataMap.at(kVoltage).Avg, sum / count);
        }
    }
}

TEST_F(Aggregator, CatchUpAfterThreeHoursAndThreeDays) {
    setZone("Europe/Berlin");
    // Ran until 10:07 UTC on 2024-10-26, down for three hours.
    const int64_t day0 = 1729893600;  // 2024-10-26 00:00 CEST
    const int64_t stop = day0 + 8 * 3600 + 7 * 60;
    source_ = "smart-meter";
    ASSERT_TRUE(database::NewDBHandler(source_, 1));
    std::vector<Row> list{{"day", day0, {}, {}}};
    for (int64_t t = day0 + 60; t <= stop; t += 60) {
        list.push_back(
            {"min", t, EnergyOf({{"meter", {{kImport, static_cast<uint64_t>(t)}}}}), {}, "m"});
        if (t % 900 == 0) {
            list.push_back({"min15",
                            t,
                            EnergyOf({{"meter", {{kImport, static_cast<uint64_t>(t)}}}}),
                            {},
                            "q"});
        }
    }
    writeRows(list);
    const int64_t lastQuarter = stop - stop % 900;
    clock.setWall(kor::WallTime(std::chrono::seconds(stop + 3 * 3600)));
    start(false);
    // One quarter, the one right after the newest quarter row.
    auto q = all(kMin15);
    EXPECT_EQ(q.timestamps.back(), lastQuarter + 900);
    EXPECT_EQ(q.uuids.back(), "q");
    EXPECT_EQ(q.energy.back().EnergyMap.at("meter").DataMap.at(kImport),
              static_cast<uint64_t>(stop));
    // The next regular run covers the rest of the gap with what came since.
    const int64_t back = stop + 3 * 3600;
    writeRow(kMin, back + 60, EnergyOf({{"meter", {{kImport, 1}}}}), {}, "m");
    EXPECT_FALSE(handler->Aggregate15Min(back + 900));
    q = all(kMin15);
    EXPECT_EQ(q.timestamps.back(), agg::QuarterStart(back + 900));
    EXPECT_EQ(q.energy.back().EnergyMap.at("meter").DataMap.at(kImport), 1u);
    EXPECT_EQ(all(kDay).timestamps, (std::vector<int64_t>{day0}));  // the day is not over

    // Down for three days from there, over the switch back to winter time:
    // the first missed day is caught up and ends at local midnight (25 h).
    handler.reset();
    const agg::Zone berlin = agg::Zone::Named("Europe/Berlin");
    const int64_t day1 = berlin.NextDayStart(day0);
    const int64_t day2 = berlin.NextDayStart(day1);
    ASSERT_EQ(day2 - day1, 25 * 3600);
    clock.setWall(kor::WallTime(std::chrono::seconds(back + 3 * 86400)));
    start(false);
    EXPECT_EQ(all(kDay).timestamps, (std::vector<int64_t>{day0, day1}));

    // With an invalid clock at start nothing is caught up until the clock is
    // valid; then the minute run does it.
    handler.reset();
    setClockValid(false);
    writeRow(kMin15, day2 - 900, {}, {});
    clock.setWall(kor::WallTime(std::chrono::seconds(day2 + 5 * 86400)));
    start(false);
    EXPECT_EQ(all(kDay).timestamps.size(), 2u);
    EXPECT_FALSE(handler->Aggregate1Min());
    EXPECT_EQ(all(kDay).timestamps.size(), 2u);
    setClockValid(true);
    EXPECT_FALSE(handler->Aggregate1Min());
    EXPECT_EQ(all(kDay).timestamps, (std::vector<int64_t>{day0, day1, day2}));
}

TEST_F(Aggregator, DecodedReads) {
    start(false);
    EXPECT_TRUE(handler->ReadEnergyValues(kMin, 0, INT64_MAX)->sets.empty());
    auto first = handler->ReadFirstConfig(kMin, 0, INT64_MAX);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(first.uuid, "");
    EXPECT_FALSE(first.timestamp);

    writeRow(kMin, kT, {}, {}, "nowhere");
    writeRow(kMin, kT + 60, EnergyOf({{"m", {{kImport, 1}}}}), {}, "cfg");
    ASSERT_FALSE(rows->WriteGCRs("cfg", 1, Description("cfg", "stored").Encode()));
    // The oldest row's uuid has no stored description: an empty record.
    first = handler->ReadFirstConfig(kMin, 0, INT64_MAX);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(first.uuid, "nowhere");
    EXPECT_TRUE(first.gcrs.gcrs.empty());
    first = handler->ReadFirstConfig(kMin, kT + 1, INT64_MAX);
    EXPECT_EQ(first.uuid, "cfg");
    EXPECT_EQ(first.timestamp, kT + 60);
    EXPECT_EQ(first.gcrs.gcrs.at("meter")->label, "stored");

    auto newest = handler->ReadLastEnergyValue(kMin, 0, INT64_MAX);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->timestamps, (std::vector<int64_t>{kT + 60}));
    EXPECT_EQ(newest->sets[0], EnergyOf({{"m", {{kImport, 1}}}}));
    auto live = handler->ReadLiveValues(kMin, 0, INT64_MAX);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->sets.size(), 2u);
    EXPECT_TRUE(live->sets[0].LiveMap.empty());
}

kor::rest::Request Query(std::string_view interval, std::string_view start, std::string_view end) {
    kor::rest::Request r;
    r.method = "GET";
    r.vars = {{"interval", interval}, {"start", start}, {"end", end}};
    return r;
}

TEST_F(Aggregator, EnergyQuery) {
    start(false);
    writeRow(kMin, kT + 60, EnergyOf({{"meter", {{kImport, 5}, {9, 1}}}, {"a<b", {{kImport, 6}}}}),
             {});
    writeRow(kMin, kT + 120, {}, {});
    writeRow(kMin, kT + 180, EnergyOf({{"meter", {{kImport, 7}}}}), {});
    writeRow(kMin15, kT + 900, EnergyOf({{"meter", {{kImport, 8}}}}), {});

    auto r = handler->GetEnergyValuesHTTP(Query("1", "0", "2000000000"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->ContentType, "application/json");
    // Keys in the order of their text: "1099528929535" before "9".
    const std::string t = std::to_string(kT);
    EXPECT_EQ(*r->Body, "[{\"timestamp\":" + std::to_string(kT + 60) +
                            ",\"energy\":{\"a\\u003cb\":{\"1099528929535\":6},\"meter\":{"
                            "\"1099528929535\":5,\"9\":1}}},"
                            "{\"timestamp\":" +
                            std::to_string(kT + 120) +
                            ",\"energy\":{}},"
                            "{\"timestamp\":" +
                            std::to_string(kT + 180) +
                            ",\"energy\":{\"meter\":{\"1099528929535\":7}}}]");
    r = handler->GetEnergyValuesHTTP(Query("+2", "-5", "+" + std::to_string(kT + 900)));
    EXPECT_EQ(*r->Body, "[{\"timestamp\":" + std::to_string(kT + 900) +
                            ",\"energy\":{\"meter\":{\"1099528929535\":8}}}]");
    r = handler->GetEnergyValuesHTTP(Query("3", "10", "5"));
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(*r->Body, "[]");

    struct Bad {
        std::string interval, start, end, logged;
    };
    const std::string unknown = "Invalid HTTP request: Unkown time interval\n";
    const std::string nonInt = "Invalid HTTP request: Found non-integer value\n";
    const Bad bad[] = {
        {"4", "0", "1", unknown},  {"0", "0", "1", unknown},
        {"-1", "0", "1", unknown}, {"300", "0", "1", unknown},
        {"x", "0", "1", unknown},  {"", "0", "1", unknown},
        {"1", "12a", "1", nonInt}, {"1", "0", "abc", nonInt},
        {"1", "", "1", nonInt},    {"1", "0x10", "1", nonInt},
        {"1", "+-1", "1", nonInt}, {"1", "0", "9223372036854775808", nonInt},
        {"1", " 1", "1", nonInt},  {"9", "a", "1", nonInt},
    };
    kor::log::InitLogger("error", true);
    for (const auto& b : bad) {
        ::testing::internal::CaptureStderr();
        r = handler->GetEnergyValuesHTTP(Query(b.interval, b.start, b.end));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), b.logged)
            << b.interval << " " << b.start;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Status, 400);
        EXPECT_EQ(*r->Body, "\"Invalid request format\"");
    }
    EXPECT_EQ(
        handler->GetEnergyValuesHTTP(Query("1", "-9223372036854775808", "9223372036854775807"))
            ->Status,
        200);

    // A table that cannot be read.
    if (cli(database::DatabasePath("smart-meter"), "DROP TABLE day;")) {
        ::testing::internal::CaptureStderr();
        r = handler->GetEnergyValuesHTTP(Query("3", "0", "1"));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no such table: day\n");
        EXPECT_EQ(r->Status, 500);
        EXPECT_EQ(*r->Body, "\"Database error\"");
    }
}

}  // namespace
