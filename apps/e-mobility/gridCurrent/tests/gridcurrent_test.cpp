#include "kor/emobility/gridcurrent/gridcurrent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>

#include "kor/dbus/service.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/gdr/smartmeter.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::emobility::gridcurrent {
namespace {

namespace sm = gdr::smartmeter;
using testsupport::waitFor;
using types::MeterReading;
using namespace std::chrono_literals;

// ---- The arithmetic, without threads ----

TEST(GridSplit, PhasesThatExportCarryProductionTheOthersConsumption) {
    const Split s = SplitRecord(Record{.Currents = {10000, 5000, 0},
                                       .Voltages = {230000, 231000, 229000},
                                       .ExportPower = {2000, 0, 0}});
    EXPECT_EQ(s.Production, (MeterReading{10000, 10000, 0, 0}));
    EXPECT_EQ(s.Consumption, (MeterReading{5000, 0, 5000, 0}));
    EXPECT_EQ(s.Voltage, (MeterReading{0, 230000, 231000, 229000}));
}

TEST(GridFilters, OneStepPerReadFromTheStoredRawValues) {
    struct Case {
        uint64_t prev;      // filtered value before the step (via a reset)
        uint64_t raw;       // raw current on L1
        uint64_t modifier;  // production only
        uint64_t prod;      // production after one step
        uint64_t cons;      // consumption after one step
    };
    const Case cases[] = {
        {0, 10000, 0, 1110, 1660},
        {1110, 10000, 0, 2096, 1110 + 8890 * 166 / 1000},
        {1000, 1005, 0, 1000, 1000},  // the step truncates to 0
        {10000, 0, 0, 8890, 8340},
        {0, 0, 3000, 111, 0},  // a third of the modifier on the phase
        {0, 0, kMaxPvCurrentModifier, 1110000, 0},
    };
    for (const Case& c : cases) {
        Filters f;
        f.Store(SplitRecord(Record{.Currents = {c.prev, 0, 0}, .ExportPower = {1, 0, 0}}));
        f.ResetProduction();
        f.Store(SplitRecord(Record{.Currents = {c.prev, 0, 0}}));
        f.ResetConsumption();
        f.Store(SplitRecord(Record{.Currents = {c.raw, 0, 0}, .ExportPower = {1, 0, 0}}));
        const auto prod = f.StepProduction(c.modifier);
        f.Store(SplitRecord(Record{.Currents = {c.raw, 0, 0}}));
        const auto cons = f.StepConsumption();
        EXPECT_EQ(prod.ControledValues.L1, c.prod) << c.prev << " " << c.raw;
        EXPECT_EQ(cons.ControledValues.L1, c.cons) << c.prev << " " << c.raw;
        // The raw values come without the modifier; totals are the sums.
        EXPECT_EQ(prod.RawValues.L1, c.raw);
        EXPECT_EQ(prod.ControledValues.Total,
                  prod.ControledValues.L1 + prod.ControledValues.L2 + prod.ControledValues.L3);
        EXPECT_EQ(prod.ControledValues.L2, c.modifier / 3 * 111 / 1000);
    }
}

TEST(PvModifier, IsCutAndLapsesTenSecondsAfterTheLastCall) {
    const MonoTime t0(std::chrono::hours(5));
    PvModifier m;
    EXPECT_EQ(m.Get(t0), 0u);
    EXPECT_EQ(m.Set(3000, t0), 0u);
    EXPECT_EQ(m.Get(t0 + 9999ms), 3000u);
    EXPECT_EQ(m.Get(t0 + 10s), 0u);
    EXPECT_EQ(m.Set(4000, t0 + 5s), 3000u);
    EXPECT_EQ(m.Get(t0 + 14s), 4000u);
    EXPECT_EQ(m.Get(t0 + 15s), 0u);
    m.Set(std::numeric_limits<uint64_t>::max(), t0 + 20s);
    EXPECT_EQ(m.Get(t0 + 20s), 30'000'000u);
    m.Set(30'000'001, t0 + 20s);
    EXPECT_EQ(m.Get(t0 + 20s), 30'000'000u);
    EXPECT_EQ(m.Set(0, t0 + 29s), 30'000'000u);
    EXPECT_EQ(m.Get(t0 + 29s), 0u);
}

// ---- The reader on a broker and a bus ----

// One bus and platform stand-in per process (the bus connection is the
// process's), started by the first test that needs them.
class Environment : public ::testing::Environment {
public:
    static void Start() {
        if (bus || !testsupport::canRunBuiltProgram("standins/platform/kor-platform-standin")) {
            return;
        }
        log::InitLogger("debug", true);
        bus = std::make_unique<testsupport::PrivateBus>();
        standin = std::make_unique<testsupport::PlatformStandin>();
    }
    void TearDown() override {
        standin.reset();
        bus.reset();
    }
    static inline std::unique_ptr<testsupport::PrivateBus> bus;
    static inline std::unique_ptr<testsupport::PlatformStandin> standin;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// (severity, key) of every notification so far.
std::vector<std::pair<int, std::string>> notifications() {
    std::vector<std::pair<int, std::string>> out;
    for (const std::string& line : Environment::standin->records()) {
        auto j = nlohmann::json::parse(line);
        if (j["method"] == "Send") out.emplace_back(j["args"][1], j["args"][2]);
    }
    return out;
}

struct Phases {
    uint64_t l1, l2, l3;
};

class GridTest : public ::testing::Test {
protected:
    void SetUp() override {
        Environment::Start();
        if (!Environment::standin) GTEST_SKIP() << "built programs cannot be started here";
        mqttClient = mqtt::NewClient(broker.host(), broker.port(), "e-mobility");
        meter = mqtt::NewClient(broker.host(), broker.port(), "smart-meter");
        ASSERT_TRUE(mqttClient && meter);
        auto n = notification::NewClient("e-mobility", clock);
        ASSERT_TRUE(n) << n.error().message();
        notifier = std::move(*n);
    }
    void TearDown() override {
        grid.reset();
        service.reset();
    }

    void start(dbus::Service* s = nullptr) {
        grid = NewGridConnection(*mqttClient, s, *notifier, clock);
    }

    // One record of the grid connection (or under another key); each carries
    // voltages of its own, returned in volts, so that a test can tell which
    // record the reader stored.
    gdr::GDRs record(Phases currents, Phases exportPower, MeterReading& volts,
                     const std::string& key = "smart-meter") {
        ++seq;
        volts = {0, 230000 + seq, 231000 + seq, 232000 + seq};
        gdr::GDRs msg;
        auto r = std::make_unique<gdr::GDR>();
        r->id = key;
        const uint64_t c[] = {currents.l1, currents.l2, currents.l3};
        const uint64_t e[] = {exportPower.l1, exportPower.l2, exportPower.l3};
        for (int i = 0; i < 3; ++i) {
            if (c[i] != 0) r->values[sm::Currents[i]] = c[i];
            if (e[i] != 0) r->values[sm::ExportPowers[i]] = e[i];
            r->values[sm::Voltages[i]] = types::Phase(volts, i + 1);
        }
        msg.gdrs[key] = std::move(r);
        return msg;
    }

    // Publishes one record and waits until the reader has stored it.
    void publish(Phases currents, Phases exportPower) {
        MeterReading volts;
        const gdr::GDRs msg = record(currents, exportPower, volts);
        ASSERT_FALSE(meter->Publish(std::string(sm::ValuesTopic), 0, false, msg));
        ASSERT_TRUE(waitFor([&] { return grid->GetVoltage() == volts; }));
    }

    testsupport::MosquittoBroker broker;
    testsupport::FakeClock clock;
    std::unique_ptr<mqtt::Client> mqttClient, meter;
    std::unique_ptr<notification::Client> notifier;
    std::unique_ptr<dbus::Service> service;
    std::unique_ptr<types::GridConnection> grid;
    uint64_t seq = 0;
};

TEST_F(GridTest, SmartMeterRecordsAreSplitAndFilteredAndBrokenOnesChangeNothing) {
    testsupport::StderrCapture log;
    start();
    EXPECT_EQ(grid->GetCurrentCons().RawValues, MeterReading{});
    publish({10000, 5000, 0}, {2000, 0, 0});
    auto prod = grid->GetCurrentProd();
    EXPECT_EQ(prod.RawValues, (MeterReading{10000, 10000, 0, 0}));
    EXPECT_EQ(prod.ControledValues, (MeterReading{1110, 1110, 0, 0}));
    EXPECT_EQ(grid->GetCurrentProd().ControledValues.L1, 2096u);
    auto cons = grid->GetCurrentCons();
    EXPECT_EQ(cons.RawValues, (MeterReading{5000, 0, 5000, 0}));
    EXPECT_EQ(cons.ControledValues, (MeterReading{830, 0, 830, 0}));

    // The next record moves L1 to consumption; filters follow only by steps
    // and resets.
    publish({8000, 5000, 0}, {0, 0, 0});
    EXPECT_EQ(grid->GetCurrentProd().ControledValues.L1, 2096u - 2096u * 111 / 1000);
    grid->ResetControlAlgorithm();
    EXPECT_EQ(grid->GetCurrentCons().ControledValues, (MeterReading{13000, 8000, 5000, 0}));
    EXPECT_EQ(grid->GetCurrentProd().ControledValues, MeterReading{});

    // A record without the grid connection's entry, and bytes that are no
    // message, leave everything as it was.
    const MeterReading volts = grid->GetVoltage();
    gdr::GDRs other;
    other.gdrs["sensors"] = std::make_unique<gdr::GDR>();
    ASSERT_FALSE(meter->Publish(std::string(sm::ValuesTopic), 0, false, other));
    ASSERT_TRUE(log.waitPrefix("smart-meter gdrs not found"));
    const std::vector<uint8_t> junk = {0xff, 0xff, 0xff};
    ASSERT_TRUE(waitFor([&] {
        EXPECT_FALSE(meter->PublishRaw(std::string(sm::ValuesTopic), 0, false, junk));
        return waitFor([&] { return log.countLine("unexpected EOF") > 0; }, 200ms);
    }));
    EXPECT_EQ(grid->GetVoltage(), volts);
    EXPECT_EQ(grid->GetCurrentCons().RawValues, (MeterReading{13000, 8000, 5000, 0}));

    // A current beyond any fuse (2^64 - 1 is a wrapped -1) is cut to the
    // largest one, as the drivers' currents are.
    publish({std::numeric_limits<uint64_t>::max(), 5000, 0}, {0, 0, 0});
    EXPECT_EQ(grid->GetCurrentCons().RawValues, (MeterReading{10'005'000, 10'000'000, 5000, 0}));
}

TEST_F(GridTest, TenSecondsWithoutARecordMakeTheReadingsStaleOnceUntilRecordsReturn) {
    testsupport::StderrCapture log;
    const std::string warning = "No smart-meter record for 10 s";
    const size_t before = notifications().size();
    start();
    // The zeros before the first record are no measurement.
    EXPECT_TRUE(grid->SmartMeterStale());
    publish({1000, 0, 0}, {0, 0, 0});
    EXPECT_FALSE(grid->SmartMeterStale());
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(9999ms);
    EXPECT_FALSE(grid->SmartMeterStale());
    EXPECT_EQ(log.countPrefix(warning), 0u);
    clock.advance(1ms);
    EXPECT_TRUE(grid->SmartMeterStale());
    ASSERT_TRUE(log.waitPrefix(warning));
    ASSERT_TRUE(waitFor([&] { return notifications().size() == before + 1; }));
    EXPECT_EQ(notifications().back(), (std::pair<int, std::string>{1, kStaleKey}));

    // Still stale a minute later: no further warning or notification.
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(60s);
    ASSERT_TRUE(clock.awaitSleepers(1));

    // A record of another entry is no record of the grid connection.
    gdr::GDRs other;
    other.gdrs["sensors"] = std::make_unique<gdr::GDR>();
    ASSERT_FALSE(meter->Publish(std::string(sm::ValuesTopic), 0, false, other));
    ASSERT_TRUE(log.waitPrefix("smart-meter gdrs not found"));
    EXPECT_TRUE(grid->SmartMeterStale());

    publish({1000, 0, 0}, {0, 0, 0});
    EXPECT_FALSE(grid->SmartMeterStale());
    ASSERT_TRUE(log.waitPrefix("Smart-meter records arrive again"));
    EXPECT_EQ(log.countPrefix(warning), 1u);
    EXPECT_EQ(notifications().size(), before + 1);

    // A second spell is reported again.
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(10s);
    EXPECT_TRUE(grid->SmartMeterStale());
    ASSERT_TRUE(log.waitPrefix(warning, 2));
    ASSERT_TRUE(waitFor([&] { return notifications().size() == before + 2; }));
}

TEST_F(GridTest, OfRecordsThatArriveWhileTheReaderIsBusyTheNewestIsStoredNext) {
    start();
    publish({1000, 0, 0}, {0, 0, 0});
    const MeterReading first = grid->GetVoltage();

    // The reader is held busy reporting the silent meter to a health-check
    // service that does not answer.
    struct Release {
        ~Release() { Environment::standin->release(); }
    } release;
    Environment::standin->setBehaviour("Send", "stall");
    const size_t before = notifications().size();
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(10s);
    ASSERT_TRUE(waitFor([&] { return notifications().size() == before + 1; }));

    // A burst, then a message on another topic of the same client: the
    // network thread delivers in order, so once that one arrived every
    // record of the burst has been offered, and none waited for the reader.
    std::atomic<bool> fenced = false;
    auto fence = mqttClient->Subscribe(
        "test/fence", [&](std::string_view, std::span<const uint8_t>) { fenced = true; });
    ASSERT_TRUE(fence);
    MeterReading volts;
    for (uint64_t l1 = 2000; l1 <= 6000; l1 += 1000) {
        ASSERT_FALSE(meter->Publish(std::string(sm::ValuesTopic), 0, false,
                                    record({l1, 0, 0}, {0, 0, 0}, volts)));
    }
    ASSERT_FALSE(meter->PublishEmpty("test/fence", 0, false));
    ASSERT_TRUE(waitFor([&] { return fenced.load(); }));
    EXPECT_EQ(grid->GetVoltage(), first);

    Environment::standin->release();
    ASSERT_TRUE(waitFor([&] { return grid->GetVoltage() == volts; }));
    EXPECT_EQ(grid->GetCurrentCons().RawValues, (MeterReading{6000, 6000, 0, 0}));
    EXPECT_FALSE(grid->SmartMeterStale());
}

TEST_F(GridTest, ThePvModifierOverDbusRaisesProductionForTenSecondsAndIsCut) {
    testsupport::StderrCapture log;
    auto s = dbus::NewService("com.vela_group.vela_kor.e_mobility1");
    ASSERT_TRUE(s) << s.error().message();
    service = std::move(*s);
    start(service.get());
    ASSERT_FALSE(service->Serve());
    auto call = [&](uint64_t v) {
        auto r = dbus::Call<>("com.vela_group.vela_kor.e_mobility1", kObjectPath, kInterface,
                              "SetPvCurrentModifier", v);
        return r ? std::string() : r.error().message();
    };

    EXPECT_EQ(call(0), "");
    EXPECT_EQ(log.countPrefix("Received SetPvCurrentModifier:"), 0u);
    EXPECT_EQ(call(3000), "");
    EXPECT_EQ(log.countPrefix("Received SetPvCurrentModifier:"), 1u);
    EXPECT_EQ(grid->GetCurrentProd().ControledValues, (MeterReading{333, 111, 111, 111}));
    const auto second = grid->GetCurrentProd();
    EXPECT_EQ(second.RawValues, MeterReading{});
    EXPECT_EQ(second.ControledValues.L3, 111u + 889u * 111 / 1000);

    // Lapsed 10 s after the call: the filter heads back to 0.
    clock.advance(9999ms);
    EXPECT_EQ(grid->GetCurrentProd().ControledValues.L1, 209u + 791u * 111 / 1000);
    clock.advance(1ms);
    EXPECT_EQ(grid->GetCurrentProd().ControledValues.L1, 296u - 296u * 111 / 1000);

    // Cut at 3 x 10,000,000 mA, whatever a caller sends.
    EXPECT_EQ(call(std::numeric_limits<uint64_t>::max()), "");
    grid->ResetProdControlAlgorithm();
    EXPECT_EQ(grid->GetCurrentProd().ControledValues.L2, 1'110'000u);
    EXPECT_EQ(log.countPrefix("PV current modifier 18446744073709551615 mA is above the limit"),
              1u);
    EXPECT_EQ(call(0), "");
    EXPECT_EQ(log.countPrefix("Received SetPvCurrentModifier:"), 3u);

    // The service outlives the reader: a late call is answered, not crashed on.
    grid.reset();
    EXPECT_EQ(call(1000), "the grid reader has stopped");
}

}  // namespace
}  // namespace kor::emobility::gridcurrent
