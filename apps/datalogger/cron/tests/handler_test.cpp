// The timer handler: its jobs on the fake clock against recording aggregation
// handlers (whose failures are set by the test), notifications through the
// platform stand-in, and the logging switch.

#include "kor/cron/handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kor/cron/aggregation_jobs.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/datalogger/configuration.hpp"
#include "kor/datalogger/database.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"
#include "times.hpp"

namespace kor::cron {
namespace {

namespace agg = datalogger::aggregator;
namespace configuration = datalogger::configuration;
using testing::at;
using testing::show;
using namespace std::chrono_literals;

// One temporary directory is the device root for the whole test program; it is created on first
// use and shared by every test.
testsupport::TempDir& root() {
    static testsupport::TempDir dir("kor-dl-timers");
    return dir;
}
// Runs during static initialization, so KOR_DEVICE_ROOT points into the temporary directory before
// main starts any test.
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

// What the aggregation handlers were asked to do, as "source call [now]".
class Calls {
public:
    // Calls arrive from scheduler threads, so each addition is made under the lock and wakes every
    // waiter.
    void add(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }
    // Returns all calls once at least n have arrived, or whatever is there after 10 s, so the
    // caller's expectation shows any shortfall.
    std::vector<std::string> await(std::size_t n) {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
        return calls_;
    }
    // Waits until n calls end with the text.
    bool awaitEnding(const std::string& text, std::size_t n) {
        std::unique_lock lock(mu_);
        // The count must equal n exactly; a surplus keeps the predicate false until the 10 s run
        // out.
        return changed_.wait_for(lock, 10s, [&] {
            return static_cast<std::size_t>(
                       std::count_if(calls_.begin(), calls_.end(),
                                     [&](const std::string& c) { return c.ends_with(text); })) == n;
        });
    }
    // Empties the record, so later waits count only new calls.
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(calls_, {});
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// Each aggregation and switch method records its call as "source call [time]", and the two failing
// ones return the error the test set. The read methods return empty results.
class RecordingAggregator final : public agg::Handler {
public:
    RecordingAggregator(std::string source, Calls& calls)
        : source_(std::move(source)), calls_(calls) {}

    // now is printed with show, so expectations compare text such as 2026-01-05T10:15:30Z.
    Error Aggregate15Min(int64_t now) override {
        calls_.add(source_ + " 15min " + show(WallTime(std::chrono::seconds(now))));
        return fail15;
    }
    Error Aggregate1Min() override {
        calls_.add(source_ + " 1min");
        // The call is recorded before the wait, so a test can see that the run has started while
        // it is still held at the gate.
        std::unique_lock lock(gateMutex_);
        gateChanged_.wait(lock, [&] { return gateOpen_; });
        return fail1;
    }
    Error AggregateOneDay(int64_t now) override {
        calls_.add(source_ + " day " + show(WallTime(std::chrono::seconds(now))));
        return Error::none();
    }
    std::optional<rest::Response> GetEnergyValuesHTTP(const rest::Request&) override {
        return std::nullopt;
    }
    Result<agg::StoredConfig> ReadConfig(const std::string&) override {
        return agg::StoredConfig{};
    }
    Result<agg::EnergyRows> ReadEnergyValues(const datalogger::database::AggrInterval&, int64_t,
                                             int64_t) override {
        return agg::EnergyRows{};
    }
    agg::FirstConfig ReadFirstConfig(const datalogger::database::AggrInterval&, int64_t,
                                     int64_t) override {
        return {};
    }
    Result<agg::FullRows> ReadFull(const datalogger::database::AggrInterval&, int64_t, int64_t,
                                   int64_t) override {
        return agg::FullRows{};
    }
    Result<agg::EnergyRows> ReadLastEnergyValue(const datalogger::database::AggrInterval&, int64_t,
                                                int64_t) override {
        return agg::EnergyRows{};
    }
    Result<agg::LiveRows> ReadLiveValues(const datalogger::database::AggrInterval&, int64_t,
                                         int64_t) override {
        return agg::LiveRows{};
    }
    // Records " on" or " off" after the source name, as the logging switch tests expect.
    void SetEnableLogging(bool enable) override { calls_.add(source_ + (enable ? " on" : " off")); }

    // Holds the minute runs until opened again.
    void closeGate() {
        std::lock_guard lock(gateMutex_);
        gateOpen_ = false;
    }
    void openGate() {
        std::lock_guard lock(gateMutex_);
        gateOpen_ = true;
        gateChanged_.notify_all();
    }

    // The errors Aggregate1Min and Aggregate15Min return; the tests set them to make one source
    // fail.
    Error fail1;
    Error fail15;

private:
    std::string source_;
    Calls& calls_;
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool gateOpen_ = true;
};

class Timers : public ::testing::Test {
protected:
    // If the standin program cannot run, setup stops here and bus stays null, which makes SetUp
    // skip every test.
    static void SetUpTestSuite() {
        ASSERT_TRUE(kRootSet);
        if (!testsupport::canRunBuiltProgram("standins/platform/kor-platform-standin")) {
            return;
        }
        // The process's one bus connection reaches the first bus it sees.
        bus = new testsupport::PrivateBus();
        standin = new testsupport::PlatformStandin();
        // value() expects the client to be created; it is released into a raw pointer that
        // TearDownTestSuite deletes.
        notifications = notification::NewClient("datalogger").value().release();
    }
    static void TearDownTestSuite() {
        // Deleted in reverse order of creation, the notification client before the standin and the
        // bus.
        delete notifications;
        delete standin;
        delete bus;
    }

    void SetUp() override {
        if (bus == nullptr) {
            GTEST_SKIP() << "built programs cannot be started here";
        }
        // Each test starts without a zone file or configuration left under the shared root.
        std::filesystem::remove_all(root().path() / "cfglog");
        // Three recording sources in a fixed order; the expected call lists rely on that order.
        for (const char* source : {"smart-meter", "sensors", "groups"}) {
            aggregators.push_back(std::make_unique<RecordingAggregator>(source, calls));
            sources.push_back({source, 1, "", aggregators.back().get()});
        }
        log::InitLogger("error", true);
    }

    void TearDown() override {
        // Gates are opened first, because a run held at a closed gate could otherwise keep the
        // handler's teardown waiting.
        for (auto& a : aggregators) a->openGate();
        // The timer handler goes before the configuration handler it was built on.
        timers.reset();
        config.reset();
    }

    void setZone(const std::string& json) { root().write("cfglog/system/timezone.json", json); }

    // The handler on a fake clock that starts at start, with the configuration
    // file holding text (or missing).
    void make(const std::string& start, std::optional<std::string> text = std::nullopt) {
        if (text) {
            std::filesystem::create_directories(configFile.parent_path());
            std::ofstream(configFile) << *text;
        }
        clock = std::make_unique<testsupport::FakeClock>(at(start));
        config = configuration::NewHandler(configFile.string());
        timers = NewHandler(*config, sources, *notifications, {clock.get(), {}});
        // The planner sleeps on the clock once it has planned.
        ASSERT_TRUE(clock->awaitSleepers(1));
    }

    void advanceTo(const std::string& t) {
        // Advances by the difference to t and waits until the planner sleeps again. Runs it
        // started may still be going, so tests then wait on calls.
        clock->advance(at(t) - clock->wallNow());
        ASSERT_TRUE(clock->awaitSleepers(1));
    }

    // Moves the clock on to t and waits until the scheduler has acted on it,
    // then for the runs it started. A running scheduler says when it has
    // handled t; a stopped one has nothing to handle and is back asleep (a
    // planner that wrongly went on would have started its runs by then).
    void settleAt(const std::string& t) {
        clock->advance(at(t) - clock->wallNow());
        const Scheduler& scheduler = timers->GetCronContext();
        ASSERT_TRUE(testsupport::waitFor([&] {
            return scheduler.Running() ? scheduler.HandledUntil() >= at(t) : clock->sleepers() == 1;
        }));
        ASSERT_TRUE(testsupport::waitFor([&] { return scheduler.ActiveRuns() == 0; }));
    }

    // show prints an empty optional as "none", as the disabled-setup test expects.
    std::string next(EntryID id) { return show(timers->GetCronContext().NextRun(id)); }

    std::optional<rest::Response> put(const std::string& body) {
        // SetCronStatus is given a PUT and its body and nothing else.
        rest::Request r;
        r.method = "PUT";
        r.body = body;
        return timers->SetCronStatus(r);
    }
    // value() expects GetCronStatus to answer; an answer without a body compares as "".
    std::string get() { return timers->GetCronStatus(rest::Request{}).value().Body.value_or(""); }

    // Counts the standin's records that mention the key in quotes. Records of earlier tests
    // remain, so callers compare differences.
    std::size_t notified(const std::string& key) {
        std::size_t n = 0;
        for (const auto& line : standin->records()) {
            n += line.find("\"" + key + "\"") != std::string::npos;
        }
        return n;
    }

    static inline testsupport::PrivateBus* bus = nullptr;
    static inline testsupport::PlatformStandin* standin = nullptr;
    static inline notification::Client* notifications = nullptr;

    // Each test gets its own directory for the configuration file; the device root is the shared
    // one.
    testsupport::TempDir dir{"kor-dl-timers-cfg"};
    std::filesystem::path configFile = dir / "config.json";
    Calls calls;
    std::vector<std::unique_ptr<RecordingAggregator>> aggregators;
    std::vector<agg::HandlerDesc> sources;
    std::unique_ptr<testsupport::FakeClock> clock;
    std::unique_ptr<configuration::Handler> config;
    std::unique_ptr<Handler> timers;
};

// Each minute run calls the sources in order. The failing one gives one log line and one
// notification per run, so two runs give two of each.
TEST_F(Timers, MinuteJobCallsEveryHandlerAndReportsEachFailureOncePerRun) {
    testsupport::StderrCapture log;
    make("2026-01-05T10:00:30Z");
    aggregators[1]->fail1 = Error("Aggregation failed: disk gone");
    // Notifications from earlier tests stay in the standin's records, so only the increase is
    // checked.
    const std::size_t before = notified(kMinuteFailedKey);

    // From 10:00:30 to 10:01:00 one minute boundary is crossed, so exactly one minute run follows.
    advanceTo("2026-01-05T10:01:00Z");
    EXPECT_EQ(calls.await(3),
              (std::vector<std::string>{"smart-meter 1min", "sensors 1min", "groups 1min"}));
    advanceTo("2026-01-05T10:02:00Z");
    // The 10:02 run adds three more calls, six in all.
    EXPECT_EQ(calls.await(6).size(), 6U);

    const std::string line = "Cannot aggregate minute values: Aggregation failed: disk gone";
    ASSERT_TRUE(testsupport::waitFor([&] { return log.countLine(line) == 2; })) << log.text();
    EXPECT_EQ(notified(kMinuteFailedKey) - before, 2U);
    bool detail = false;
    for (const auto& record : standin->records()) {
        detail |= record.find(kMinuteFailedKey) != std::string::npos &&
                  record.find("Aggregation failed: disk gone") != std::string::npos &&
                  record.find("\"datalogger\"") != std::string::npos;
    }
    EXPECT_TRUE(detail);

    // The quarter-hour run hands all three the same time, taken at its start.
    aggregators[0]->fail15 =
        Error("Aggregation failed: Cannot read last timestamp of database table");
    calls.take();
    // From 10:02 to 10:15:30 the minute job catches up with a single run and the quarter job runs
    // once, six calls in all. Their order depends on the threads, so the calls are searched for.
    advanceTo("2026-01-05T10:15:30Z");
    const auto run = calls.await(6);
    EXPECT_NE(std::find(run.begin(), run.end(), "groups 15min 2026-01-05T10:15:30Z"), run.end());
    EXPECT_NE(std::find(run.begin(), run.end(), "smart-meter 15min 2026-01-05T10:15:30Z"),
              run.end());
    EXPECT_TRUE(
        log.waitPrefix("Cannot aggregate 15 minutes values: Aggregation failed: Cannot read"));
}

// Entry 3 is the day job. Each case starts 12 hours before its first run, then checks the run a
// day later.
TEST_F(Timers, DayJobRunsAt00_01_30InTheDevicesZone) {
    struct Case {
        std::optional<std::string> zoneFile;
        std::string firstRun;
        std::string afterDstChange;  // the run a day later
    };
    // Berlin is UTC+1 until 29 March 2026 and UTC+2 from then, so 00:01:30 local moves from
    // 23:01:30Z to 22:01:30Z. Kolkata stays at UTC+5:30, giving 18:31:30Z. The last two cases
    // expect UTC.
    const Case cases[] = {
        {std::nullopt, "2026-03-28T00:01:30Z", "2026-03-29T00:01:30Z"},
        {R"("Europe/Berlin")", "2026-03-27T23:01:30Z", "2026-03-28T23:01:30Z"},
        {R"("Europe/Berlin")", "2026-03-28T23:01:30Z", "2026-03-29T22:01:30Z"},
        {R"("Asia/Kolkata")", "2026-03-27T18:31:30Z", "2026-03-28T18:31:30Z"},
        // Not a zone of the database: UTC, and nothing outside it is read.
        {R"("../../../etc/passwd")", "2026-03-28T00:01:30Z", "2026-03-29T00:01:30Z"},
        {"17", "2026-03-28T00:01:30Z", "2026-03-29T00:01:30Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zoneFile.value_or("no zone file"));
        // Each case starts from a clean root, so one case's zone file does not reach the next.
        std::filesystem::remove_all(root().path() / "cfglog");
        if (c.zoneFile) setZone(*c.zoneFile);
        const WallTime first = at(c.firstRun);
        // The clock starts 12 hours before the expected first run, so the planner must pick that
        // day's run.
        make(show(first - 12h));
        EXPECT_EQ(next(3), c.firstRun);
        advanceTo(c.firstRun);
        // All three sources must have received the day call, each with that time.
        EXPECT_TRUE(calls.awaitEnding("day " + c.firstRun, 3));
        EXPECT_EQ(next(3), c.afterDstChange);
        // The handler is dropped and the calls cleared before the next case.
        timers.reset();
        calls.take();
    }
}

// A file that switches cron off leaves the scheduler stopped from the start, with no planned run
// and no calls even after five minutes.
TEST_F(Timers, SetupFollowsTheSwitchInTheFile) {
    make("2026-01-05T10:00:30Z", R"({"cron":{"enabled":false}})");
    EXPECT_FALSE(timers->GetCronContext().Running());
    EXPECT_EQ(next(1), "none");
    EXPECT_EQ(get(), R"({"enabled":false})");
    settleAt("2026-01-05T10:05:00Z");
    EXPECT_TRUE(calls.take().empty());
}

TEST_F(Timers, LoggingSwitch) {
    make("2026-01-05T10:00:30Z");
    EXPECT_TRUE(timers->GetCronContext().Running());
    EXPECT_EQ(get(), R"({"enabled":true})");

    // Unknown members are ignored: the extra "other" does not make the body invalid.
    auto r = put(R"({"enabled": false, "other": 1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 204);
    EXPECT_FALSE(r->Body);
    // Switching off tells each source to stop logging, in source order.
    EXPECT_EQ(calls.take(),
              (std::vector<std::string>{"smart-meter off", "sensors off", "groups off"}));
    EXPECT_FALSE(timers->GetCronContext().Running());
    EXPECT_NE(testsupport::readFile(configFile).find(R"("cron":{"enabled":false})"),
              std::string::npos);
    EXPECT_EQ(get(), R"({"enabled":false})");
    settleAt("2026-01-05T10:03:00Z");
    EXPECT_TRUE(calls.take().empty());

    // The same value again: 204, nothing switched, nothing written.
    std::filesystem::remove(configFile);
    // The file was just removed, so any write would show up as the file coming back.
    r = put(R"({"enabled":false})");
    EXPECT_EQ(r->Status, 204);
    EXPECT_FALSE(std::filesystem::exists(configFile));
    EXPECT_TRUE(calls.take().empty());

    // Bodies that are not such JSON change nothing.
    struct Bad {
        std::string body;
        std::string text;  // part of the decoder's text
    };
    // "[]" is valid JSON of the wrong kind; its empty expected text matches any message.
    const Bad bad[] = {
        {"", "unexpected end of input"},
        {R"({"enabled":"yes"})", "enabled"},
        {"[]", ""},
        {R"({"enabled":true)", "unexpected end of input"},
    };
    for (const auto& b : bad) {
        r = put(b.body);
        ASSERT_TRUE(r) << b.body;
        EXPECT_EQ(r->Status, 400) << b.body;
        EXPECT_EQ(r->ContentType, "application/json");
        // Errors come back as a JSON string whose text starts with json:.
        EXPECT_TRUE(r->Body && r->Body->starts_with("\"json: ")) << r->Body.value_or("");
        EXPECT_NE(r->Body.value_or("").find(b.text), std::string::npos) << r->Body.value_or("");
    }
    EXPECT_FALSE(std::filesystem::exists(configFile));
    EXPECT_EQ(get(), R"({"enabled":false})");
    EXPECT_TRUE(calls.take().empty());

    // On again: handlers first, then the scheduler, planned from now.
    r = put(R"({"enabled":true})");
    EXPECT_EQ(r->Status, 204);
    EXPECT_EQ(calls.take(),
              (std::vector<std::string>{"smart-meter on", "sensors on", "groups on"}));
    EXPECT_TRUE(timers->GetCronContext().Running());
    // After the last settleAt the clock stands at 10:03:00, so entry 1, the minute job, is next
    // due at 10:04:00 and not at a time missed while switched off.
    EXPECT_EQ(next(1), "2026-01-05T10:04:00Z");
    EXPECT_NE(testsupport::readFile(configFile).find(R"("cron":{"enabled":true})"),
              std::string::npos);

    // A missing "enabled" is false.
    r = put("{}");
    EXPECT_EQ(r->Status, 204);
    EXPECT_EQ(get(), R"({"enabled":false})");
    EXPECT_FALSE(timers->GetCronContext().Running());
}

// The groups source holds its first minute run. Shutdown must stop the scheduler at once, yet not
// return until that run ends.
TEST_F(Timers, ShutdownWaitsForTheRunInProgressAndStaysStopped) {
    make("2026-01-05T10:00:30Z");
    aggregators[2]->closeGate();
    advanceTo("2026-01-05T10:01:00Z");
    // All three minute calls have started, and the last one is held at the gate.
    calls.await(3);

    std::atomic<bool> done{false};
    std::thread stopper([&] {
        timers->Shutdown();
        done = true;
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return !timers->GetCronContext().Running(); }));
    // The held run is still going, so Shutdown has not returned.
    EXPECT_FALSE(done);
    aggregators[2]->openGate();
    stopper.join();
    EXPECT_EQ(timers->GetCronContext().ActiveRuns(), 0);

    // A switch after shutdown persists but starts nothing.
    put(R"({"enabled":false})");
    put(R"({"enabled":true})");
    EXPECT_FALSE(timers->GetCronContext().Running());
}

// The aggregation of a device whose clock was not valid at start starts with
// the first minute run after it became valid.
TEST_F(Timers, LoggingThatWaitedForAValidClockStartsWithTheMinuteJob) {
    // A real aggregation handler fed through a local MQTT broker, created while the time-invalid
    // marker exists.
    testsupport::MosquittoBroker broker;
    auto client = mqtt::NewClient(broker.host(), broker.port(), "datalogger");
    ASSERT_TRUE(client);
    std::filesystem::remove_all(root().path() / "data");
    // The marker is an empty file; removing it below is what the test treats as the clock becoming
    // valid.
    root().write("run/kor/system/time-invalid", "");

    clock = std::make_unique<testsupport::FakeClock>(at("2026-01-05T10:00:30Z"));
    auto db = datalogger::database::NewDBHandler("smart-meter", 1);
    ASSERT_TRUE(db) << db.error().message();
    auto meter =
        agg::NewHandler(*client, std::move(*db), "smart-meter", true, {clock.get(), nullptr});
    sources[0].CurHandler = meter.get();
    config = configuration::NewHandler(configFile.string());
    timers = NewHandler(*config, sources, *notifications, {clock.get(), {}});
    ASSERT_TRUE(clock->awaitSleepers(1));

    auto reader = datalogger::database::NewDBHandler("smart-meter", 1).value();
    // Counts rows in the minute table through a second handle on the same database.
    auto rows = [&] { return reader->ReadFull("min", 0, INT64_MAX, -1).value().timestamps.size(); };
    auto publish = [&] {
        gdr::GDRs message;
        auto record = std::make_unique<gdr::GDR>();
        record->id = "meter";
        record->timestamp = std::make_unique<gdr::Timestamp>();
        // The reading is timestamped with the fake clock's current time.
        record->timestamp->seconds =
            std::chrono::duration_cast<std::chrono::seconds>(clock->wallNow().time_since_epoch())
                .count();
        // One counter reading of 42 under its encoded code.
        record->values[gdr::OBISCode{1, 0, 1, 8, 0, 255}.Encode()] = 42;
        message.gdrs["meter"] = std::move(record);
        ASSERT_FALSE(client->Publish("gdr/local/values/smart-meter", 1, false, message));
    };
    // Moves to 10:MM:00 and waits until that minute's run has finished.
    auto minuteRun = [&](int minute) {
        char t[32];
        std::snprintf(t, sizeof t, "2026-01-05T10:%02d:00Z", minute);
        settleAt(t);
    };

    publish();
    minuteRun(1);
    // No row while the marker is present, even though a reading was published.
    EXPECT_EQ(rows(), 0U);

    std::filesystem::remove(root().path() / "run/kor/system/time-invalid");
    minuteRun(2);  // subscribes
    int minute = 3;
    // Publishes and runs minute by minute, up to 10:11, until a row shows up; the failure message
    // gives the minute reached.
    for (; minute < 12 && rows() == 0; ++minute) {
        publish();
        minuteRun(minute);
    }
    EXPECT_GT(rows(), 0U) << "no minute row by 10:" << minute;
    timers.reset();
    meter.reset();
    client->Close();
}

// After the process stalled across midnight, the minute, quarter-hour and day
// jobs start together: whichever starts first, the quarter row holds the
// minute row of its end, and the day row that quarter row.
TEST_F(Timers, CoarseRowsHoldTheRowOfTheirEndWhicheverJobStartsFirst) {
    testsupport::MosquittoBroker broker;
    auto client = mqtt::NewClient(broker.host(), broker.port(), "datalogger");
    ASSERT_TRUE(client);
    const uint64_t counter = gdr::OBISCode{1, 0, 1, 8, 0, 255}.Encode();
    // Midnight in Unix seconds, the timestamp every table's single row must carry.
    const int64_t midnight = at("2026-01-06T00:00:00Z").time_since_epoch() / 1s;
    std::unique_ptr<agg::Handler> meter;
    std::unique_ptr<mqtt::Subscription> witness;
    std::atomic<int> seen{0};

    // A meter with one reading folded at 23:59:50.
    auto begin = [&] {
        // The old handler and witness go first, before their data directory is removed; each round
        // then has a fresh database.
        meter.reset();
        witness.reset();
        std::filesystem::remove_all(root().path() / "data");
        clock = std::make_unique<testsupport::FakeClock>(at("2026-01-05T23:59:50Z"));
        auto db = datalogger::database::NewDBHandler("smart-meter", 1);
        ASSERT_TRUE(db) << db.error().message();
        meter =
            agg::NewHandler(*client, std::move(*db), "smart-meter", true, {clock.get(), nullptr});
        // Messages reach the handler before the witness, subscribed after it.
        auto sub = client->Subscribe("gdr/local/values/smart-meter",
                                     [&](std::string_view, std::span<const uint8_t>) { ++seen; });
        ASSERT_TRUE(sub);
        witness = std::move(*sub);
        gdr::GDRs message;
        auto record = std::make_unique<gdr::GDR>();
        record->id = "meter";
        // The reading is stamped ten seconds before midnight, with 0 as the second timestamp
        // member.
        record->timestamp = std::make_unique<gdr::Timestamp>(gdr::Timestamp{midnight - 10, 0});
        record->values[counter] = 42;
        message.gdrs["meter"] = std::move(record);
        const int before = seen;
        ASSERT_FALSE(client->Publish("gdr/local/values/smart-meter", 1, false, message));
        // Once the witness has seen the message, the handler has it too, before any job runs.
        ASSERT_TRUE(testsupport::waitFor([&] { return seen > before; }));
    };
    // Each of the three tables must hold exactly one row, at midnight, with the reading 42.
    auto expectRows = [&] {
        for (const char* table : {"min", "min15", "day"}) {
            SCOPED_TRACE(table);
            auto rows = meter->ReadFull(table, 0, INT64_MAX, -1);
            ASSERT_TRUE(rows);
            ASSERT_EQ(rows->timestamps, std::vector<int64_t>{midnight});
            EXPECT_EQ(rows->energy[0].EnergyMap["meter"].DataMap[counter], 42U);
        }
    };

    using Run = void (AggregationJobs::*)();
    // The jobs are called directly through member pointers, without the scheduler.
    const std::pair<const char*, Run> runs[] = {{"minute", &AggregationJobs::Minute},
                                                {"quarter", &AggregationJobs::Quarter},
                                                {"day", &AggregationJobs::Day}};
    // Starting from sorted order, next_permutation walks all six orders of the three jobs before
    // it returns false.
    std::vector<int> order{0, 1, 2};
    do {
        std::string names;
        for (int i : order) names += std::string(runs[i].first) + " ";
        SCOPED_TRACE(names);
        begin();
        // A single step from 23:59:50 to 00:02:05 crosses the minute, quarter-hour and day
        // boundaries at once.
        clock->advance(at("2026-01-06T00:02:05Z") - clock->wallNow());  // the stall
        // The jobs are built after the jump, on the same fake clock.
        AggregationJobs jobs({{"smart-meter", 1, "", meter.get()}}, *notifications, *clock);
        for (int i : order) (jobs.*runs[i].second)();
        expectRows();
    } while (std::next_permutation(order.begin(), order.end()));

    // The same through the scheduler, whose threads start in any order.
    begin();
    // The real meter is the only source in the scheduler round.
    sources = {{"smart-meter", 1, "", meter.get()}};
    config = configuration::NewHandler(configFile.string());
    timers = NewHandler(*config, sources, *notifications, {clock.get(), {}});
    // The same jump makes the minute, quarter-hour and day entries due in one planning round.
    clock->advance(at("2026-01-06T00:02:05Z") - clock->wallNow());
    // The day row is the last to come.
    ASSERT_TRUE(testsupport::waitFor([&] {
        auto rows = meter->ReadFull("day", 0, INT64_MAX, -1);
        return rows && !rows->timestamps.empty();
    }));
    // Waits for the remaining runs to end before every table is read.
    ASSERT_TRUE(testsupport::waitFor([&] { return timers->GetCronContext().ActiveRuns() == 0; }));
    expectRows();
    timers.reset();
    meter.reset();
    witness.reset();
    client->Close();
}

}  // namespace
}  // namespace kor::cron
