// The closed loop on a simulated device: the smart meter measures what the
// simulated wallboxes draw, the controller sends setpoints to the driver, the
// driver writes them on the wallbox line, the data logger stores the meter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "device.hpp"
#include "kor/gdr/obis.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::systemtest {
namespace {

using namespace std::chrono_literals;
using testsupport::waitFor;

constexpr double kLimit = 14.4;  // 90 % of the default 16 A main fuse
// From the meter's first record of a new house load until the vehicles have
// followed the cut: the controller's next cycle (up to 1 s), the driver's
// write (up to a poll), the car's ramp (about 1 s) and the meter's next record.
constexpr auto kGrace = 5s;
// What the controller cannot resolve, per vehicle: the wallbox reports its
// currents in 0.1 A steps and sets them in 60 mA steps below the setpoint, so
// a house load taken from its readings or its setpoint can be off by that.
constexpr double kWallboxStep = 0.1;
// The current a wallbox applies moves in steps of its duty cycle (0.1 %).
constexpr int64_t kDutyStep = 60;  // mA

// Every entry of a ZIP archive, one after another (unzip).
std::string unzipped(const std::filesystem::path& archive) {
    std::string out;
    FILE* p = ::popen(("unzip -p '" + archive.string() + "'").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The offers the controller sent (the sum of its last setpoints per phase, as
// GET /state reports them), sampled every 50 ms while this lives: a cycle
// sends at most one a second.
class OfferLog {
public:
    struct Offer {
        Steady::time_point at;
        std::array<int64_t, 3> ma{};
    };

    explicit OfferLog(const Device& d)
        : thread_([this, &d](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  auto r = d.http(Program::Controller, "GET", "/state");
                  const auto j = nlohmann::json::parse(r ? r->body : "", nullptr, false);
                  if (j.is_object() && j.contains("CurtailmentSetpoint")) {
                      const auto& c = j["CurtailmentSetpoint"];
                      const Offer o{Steady::now(),
                                    {c.value("l1", int64_t{0}), c.value("l2", int64_t{0}),
                                     c.value("l3", int64_t{0})}};
                      std::lock_guard lock(mutex_);
                      if (offers_.empty() || offers_.back().ma != o.ma) offers_.push_back(o);
                  }
                  std::this_thread::sleep_for(50ms);
              }
          }) {}

    // The offer in force at t, then every change since.
    std::vector<Offer> since(Steady::time_point t) const {
        std::lock_guard lock(mutex_);
        std::vector<Offer> out;
        for (const Offer& o : offers_) {
            if (o.at <= t) out = {o};
            if (o.at > t) out.push_back(o);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Offer> offers_;
    std::jthread thread_;  // last: stopped before the offers go
};

// How often an offer turns, counted as the controller's tests count it: by
// moves beyond the 500 mA a setpoint must move before it is sent (one that
// lowers an overloaded phase goes out however small).
int Turns(const std::vector<int64_t>& offers) {
    std::vector<int64_t> moves;
    for (int64_t o : offers) {
        if (moves.empty() || std::abs(o - moves.back()) > 500) moves.push_back(o);
    }
    int turns = 0;
    for (std::size_t k = 2; k < moves.size(); ++k) {
        if ((moves[k] > moves[k - 1]) != (moves[k - 1] > moves[k - 2])) ++turns;
    }
    return turns;
}

class System : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canRunPrograms()) GTEST_SKIP() << "built programs cannot be started here";
    }

    // What the vehicle on a wallbox draws on its first phase, in A.
    double drawn(int slave) const {
        auto w = device->wallbox(slave);
        return w ? static_cast<double>(w->drawnMa[0]) / 1000 : -1;
    }
    // The controller's limit, passed by no more than it cannot resolve
    // (kWallboxStep for each vehicle plugged in).
    double limitWithSteps() const {
        int vehicles = 0;
        for (int slave : {1, 2}) {
            auto w = device->wallbox(slave);
            if (w && w->state != "A1") ++vehicles;
        }
        return kLimit + kWallboxStep * vehicles + 0.0005;
    }
    bool underLimit() {
        const double limit = limitWithSteps();
        for (double a : device->grid()) {
            if (std::fabs(a) > limit) return false;
        }
        return true;
    }
    // The meter's first record since the moment (after a change of the
    // house load: the first that can show it).
    Steady::time_point firstRecordSince(Steady::time_point t) {
        std::vector<GridSample> s;
        EXPECT_TRUE(waitFor([&] { return !(s = device->gridSince(t)).empty(); }, 5s));
        return s.empty() ? t : s.front().at;
    }
    // Every record of the meter since the moment is within the limit on
    // every phase (no retry: one record over it fails the case).
    void everyRecordUnderLimitSince(Steady::time_point t, const std::string& what) {
        const double limit = limitWithSteps();
        int n = 0;
        std::string over;
        for (const GridSample& s : device->gridSince(t)) {
            ++n;
            for (std::size_t x = 0; x < 3; ++x) {
                if (std::fabs(s.amps[x]) <= limit) continue;
                over +=
                    " L" + std::to_string(x + 1) + " " + std::to_string(s.amps[x]) + " A at " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(s.at - t).count()) +
                    " ms;";
            }
        }
        EXPECT_GT(n, 0) << what;
        EXPECT_EQ(over, "") << what << ": records over the limit in the window\n" << why();
    }
    // A new house load: the records from the first that shows it, after the
    // grace time, until the vehicles settled and some seconds more.
    template <class Settled>
    void houseStep(const std::string& command, double l1, Settled settled,
                   const std::string& what) {
        const Steady::time_point before = Steady::now();
        device->meter(command);
        houseMeasured(l1);
        const Steady::time_point window = firstRecordSince(before) + kGrace;
        ASSERT_TRUE(waitFor(settled, 60s)) << what << "\n" << why();
        std::this_thread::sleep_for(std::max<Steady::duration>(window - Steady::now(), 0s) + 8s);
        everyRecordUnderLimitSince(window, what);
    }
    // Waits until the meter has measured this house load (PV) on L1.
    void houseMeasured(double l1) {
        ASSERT_TRUE(
            waitFor([&] { return std::fabs(device->measurement()["house"][0] - l1) < 0.01; }, 5s));
    }
    void pvMeasured(double l1) {
        ASSERT_TRUE(
            waitFor([&] { return std::fabs(device->measurement()["pv"][0] - l1) < 0.01; }, 5s));
    }
    // The device; a harness that failed to start (a peer or program that did
    // not come up on a loaded machine) is started once more. Nothing else is
    // ever retried: a case that fails its checks fails.
    static std::unique_ptr<Device> startDevice(DeviceOptions options) {
        try {
            return std::make_unique<Device>(options);
        } catch (const std::runtime_error& e) {
            std::cerr << "the device did not start, once more: " << e.what() << "\n";
        }
        return std::make_unique<Device>(std::move(options));
    }

    // The controller's log and the wallboxes as the simulator shows them.
    std::string why() const {
        if (!device) return "";
        return device->log(Program::Controller) +
               "\nwallboxes: " + testsupport::readFile(device->root() / "sim/abl.json");
    }

    // The controller's view of a wallbox's vehicle.
    nlohmann::json evParameters(const char* box) const {
        auto r = device->http(Program::Controller, "GET", "/evparameterlist");
        const auto j = nlohmann::json::parse(r ? r->body : "", nullptr, false);
        return j.is_object() && j.contains(box) ? j[box] : nlohmann::json::object();
    }
    // A probed car charging at full current beside 2 A of house load.
    void charging() {
        device = startDevice(DeviceOptions{.meter = {"--house", "2"}});
        ASSERT_TRUE(
            waitFor([&] { return evParameters(kBox1).value("probing_successful", false); }, 60s))
            << why();
        ASSERT_TRUE(waitFor([&] { return std::fabs(drawn(1) - 12.4) < 0.5; }, 30s)) << why();
    }
    // The loop works: a new house load moves the car to what is left.
    void follows(int house) {
        const double left = std::min(kLimit - house, 16.0);
        houseStep(
            "house " + std::to_string(house), house,
            [&] { return std::fabs(drawn(1) - left) < 0.8; }, "house " + std::to_string(house));
    }

    std::unique_ptr<Device> device;
};

TEST_F(System, AnOverloadBringsEveryPhaseUnderTheLimit) {
    device = startDevice(DeviceOptions{.meter = {"--house", "2"}});
    // Probed, the car charges from the grid as far as the fuse allows.
    ASSERT_TRUE(waitFor([&] { return std::fabs(drawn(1) - 12.4) < 0.5; }, 60s)) << why();
    ASSERT_TRUE(underLimit());
    // It follows the cut and keeps charging.
    houseStep(
        "house 7,5,3", 7, [&] { return drawn(1) >= 7.4 - 0.6 && drawn(1) < 7.9; }, "house 7,5,3");
    // It settles within what a setpoint must move before it is sent (0.5 A)
    // and one step of the duty cycle (0.1 A) below what is left: the first
    // cut may come from readings of different moments and be the lower one.
    EXPECT_GE(drawn(1), 7.4 - 0.6) << why();
    // Too little left for the car's minimum: it stops, the grid stays within.
    houseStep(
        "house 10", 10, [&] { return drawn(1) == 0; }, "house 10");
}

// One car on 3 x 16 A with a real site's timing: the wallbox measures a poll
// late (its values show what the car drew a second before), and the meter
// measures half a second after the driver polls. The house load steps to 7,
// 5, 3 A, falls to 2 A and rises to 5 A: after each step every offer turns at
// most once (the car is not swung up and down on a load that no longer
// moves), ends at what the fuse leaves on its phase (less no more than what
// the wallbox's values cannot show of the car's current), and the grid is
// within the limit once the car followed the cut.
TEST_F(System, AfterAHouseLoadStepEachOfferTurnsAtMostOnceAndEndsAtTheRoom) {
    device =
        startDevice(DeviceOptions{.meter = {"--house", "2"}, .abl = {"--measure-lag", "1000"}});
    ASSERT_TRUE(
        waitFor([&] { return evParameters(kBox1).value("probing_successful", false); }, 60s))
        << why();
    ASSERT_TRUE(waitFor([&] { return std::fabs(drawn(1) - 12.4) < 0.5; }, 30s)) << why();
    device->meterAfterPoll(500ms);
    const OfferLog offers(*device);
    struct Step {
        std::string command;
        double l1;                    // the house load on L1, A
        std::array<int64_t, 3> room;  // what the fuse leaves, mA
        std::chrono::seconds hold;    // until the offers have settled
    } steps[] = {{"house 7,5,3", 7, {7400, 9400, 11400}, 12s},
                 {"house 2", 2, {12400, 12400, 12400}, 20s},
                 {"house 5", 5, {9400, 9400, 9400}, 12s}};
    for (const Step& step : steps) {
        const Steady::time_point before = Steady::now();
        device->meter(step.command);
        houseMeasured(step.l1);
        const Steady::time_point window = firstRecordSince(before) + kGrace;
        std::this_thread::sleep_until(before + step.hold);
        const std::vector<OfferLog::Offer> seen = offers.since(before);
        ASSERT_FALSE(seen.empty()) << step.command;
        std::ostringstream shown;
        for (const OfferLog::Offer& o : seen) {
            shown << ' '
                  << std::chrono::duration_cast<std::chrono::milliseconds>(o.at - before).count()
                  << " ms: " << o.ma[0] << ',' << o.ma[1] << ',' << o.ma[2];
        }
        for (std::size_t x = 0; x < 3; ++x) {
            std::vector<int64_t> phase;
            for (const OfferLog::Offer& o : seen) phase.push_back(o.ma[x]);
            const std::string what =
                step.command + ", L" + std::to_string(x + 1) + ":" + shown.str();
            EXPECT_LE(Turns(phase), 1) << what;
            // Within what the wallbox's values cannot show (its duty step
            // and the 0.1 A they cut): a lower offer costs the car more, a
            // higher one is more than the fuse leaves.
            EXPECT_LE(phase.back(), step.room[x]) << what;
            EXPECT_GT(phase.back(), step.room[x] - kDutyStep - 100) << what;
        }
        everyRecordUnderLimitSince(window, step.command);
    }
}

TEST_F(System, PvSurplusChargingFollowsAFallingProfile) {
    device = startDevice(DeviceOptions{.meter = {"--house", "1", "--pv", "12"}});
    auto r = device->http(Program::Controller, "PUT", "/config/chargemode", R"({"mode":"pv"})");
    ASSERT_TRUE(r && r->status / 100 == 2) << (r ? r->body : "no answer");
    // 11 A of surplus on each phase.
    ASSERT_TRUE(waitFor([&] { return std::fabs(drawn(1) - 11) < 0.7; }, 60s)) << drawn(1) << "\n"
                                                                              << why();
    for (int pv : {9, 8}) {
        device->meter("pv " + std::to_string(pv));
        pvMeasured(pv);
        // The filters take some twenty cycles to settle; a loaded machine
        // stretches the cycles.
        ASSERT_TRUE(waitFor([&] { return std::fabs(drawn(1) - (pv - 1)) < 0.7; }, 40s))
            << "pv " << pv << ": " << drawn(1) << "\n"
            << why();
    }
    // Below the car's minimum the controller holds the last offer that
    // sufficed for a while (minutes, before it stops): where the falling
    // filter stands then depends on the cycles' timing, so the car settles
    // anywhere from its minimum up to what it drew before.
    const double was = drawn(1);
    const Steady::time_point before = Steady::now();
    device->meter("pv 4");
    pvMeasured(4);
    double last = -1;
    Steady::time_point since = Steady::now();
    ASSERT_TRUE(waitFor(
        [&] {
            const double now = drawn(1);
            if (now != last) {
                last = now;
                since = Steady::now();
            }
            return now > 5.7 && now < was + 0.3 && Steady::now() - since >= 5s;
        },
        40s))
        << drawn(1) << " after " << was << "\n"
        << why();
    everyRecordUnderLimitSince(before, "pv");
}

TEST_F(System, TwoCarsShareTheFuseTheLowestPriorityIsDroppedFirst) {
    device = startDevice(DeviceOptions{.meter = {"--house", "0"}});
    ASSERT_TRUE(waitFor([&] { return std::fabs(drawn(1) - kLimit) < 0.5; }, 60s)) << why();
    // The second car joins last: it has the lower priority. The first makes
    // room for its probing, then both share the fuse.
    device->abl("plug 2 3 6000 16000");
    ASSERT_TRUE(waitFor([&] { return drawn(1) >= 5.9 && drawn(2) >= 5.9 && underLimit(); }, 90s))
        << drawn(1) << " " << drawn(2) << "\n"
        << why();
    // 11.4 A left: not enough for both minimums; the second car stops and the
    // first keeps charging (the cut must not stop it too, into its
    // protective timeout).
    houseStep(
        "house 3", 3, [&] { return drawn(2) == 0 && drawn(1) > 10.5; }, "house 3");
    EXPECT_GT(drawn(1), 10.5) << why();
}

TEST_F(System, ProbingFindsASinglePhaseCarsMinimumAndMaximum) {
    device = startDevice(DeviceOptions{.wallboxes = {"id=1", "id=2,vehicle=1:6000:13000"},
                                       .meter = {"--house", "1"}});
    auto params = [&] { return evParameters(kBox2); };
    ASSERT_TRUE(waitFor([&] { return params().value("probing_successful", false); }, 60s)) << why();
    const nlohmann::json ev = params();
    EXPECT_EQ(ev["min_current"], 6000) << ev;
    EXPECT_GE(ev["max_current"].get<int>(), 13000) << ev;
    // Slave 2 is wired L2, L3, L1: its first phase is the grid's L2.
    EXPECT_EQ(ev["phases_used"],
              nlohmann::json::parse(R"({"total":false,"l1":false,"l2":true,"l3":false})"))
        << ev;
}

// The energy counter of a minute of the charging session, as the logger
// answers it and as its download holds it in a CSV line, is what the meter
// published in that minute.
TEST_F(System, TheLoggerShowsTheSessionsEnergy) {
    device = startDevice(DeviceOptions{.meter = {"--house", "1"}});
    auto unixNow = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const int64_t from = unixNow() - 120;
    ASSERT_TRUE(waitFor([&] { return drawn(1) > 6; }, 60s)) << why();
    const int64_t charging = unixNow();
    const std::string range = "/1/" + std::to_string(from) + "/" + std::to_string(from + 600);
    const std::string counter = std::to_string(gdr::OBISCode{1, 0, 1, 8, 0, 255}.Encode());

    // A minute row stamped while the car draws (written as the next minute
    // begins).
    int64_t t = 0;
    uint64_t energy = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            auto r = device->http(Program::Logger, "GET", "/energy/smart-meter" + range);
            if (!r || r->status != 200) return false;
            const auto rows = nlohmann::json::parse(r->body, nullptr, false);
            if (!rows.is_array()) return false;
            for (const auto& row : rows) {
                if (!row.is_object()) continue;
                const auto values = row.value("/energy/smart-meter"_json_pointer, nlohmann::json());
                const int64_t stamp = row.value("timestamp", int64_t{0});
                if (stamp >= charging && values.contains(counter)) {
                    t = stamp;
                    energy = values[counter].get<uint64_t>();
                    return true;
                }
            }
            return false;
        },
        130s))
        << device->log(Program::Logger);
    // The minute's newest record, rounded to the row's minute, carried it.
    bool published = false;
    for (const GridSample& s : device->gridSince(Steady::time_point{})) {
        published |= s.time >= t - 30 && s.time < t + 30 && s.importMwh == energy;
    }
    EXPECT_TRUE(published) << "row " << t << ": " << energy << " mWh";
    EXPECT_GT(energy, 0u);

    // The download: a ZIP archive whose CSV line of that minute shows the
    // counter in Wh.
    auto zip = device->http(Program::Logger, "GET", "/csv" + range);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->status, 200);
    const testsupport::TempDir dir("kor-system-csv");
    dir.write("export.zip", zip->body);
    const std::string csv = unzipped(dir / "export.zip");
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ';');) cells.push_back(cell);
        lines.push_back(std::move(cells));
    }
    ASSERT_GT(lines.size(), 3u) << csv;
    const auto& codes = lines[0];
    const auto column = std::find(codes.begin(), codes.end(), "1-0:1.8.0*255");
    ASSERT_NE(column, codes.end()) << csv;
    const auto at = static_cast<std::size_t>(column - codes.begin());
    char wh[32];
    std::snprintf(wh, sizeof wh, "%llu.%03llu", static_cast<unsigned long long>(energy / 1000),
                  static_cast<unsigned long long>(energy % 1000));
    int found = 0;
    for (const auto& cells : lines) {
        if (cells.size() <= at || cells[1] != std::to_string(t)) continue;
        ++found;
        EXPECT_EQ(cells[at], wh) << csv;
    }
    EXPECT_EQ(found, 1) << csv;
}

TEST_F(System, TheLoopRecoversAfterABrokerRestart) {
    charging();
    device->broker().stop();
    device->broker().start();
    follows(6);
}

TEST_F(System, EachProgramRestartsIntoAWorkingLoop) {
    charging();
    int house = 3;
    for (Program p : {Program::Driver, Program::Controller, Program::Logger}) {
        const int status = device->stop(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        device->start(p);
        follows(house++);
    }
    auto r = device->http(Program::Logger, "GET", "/logging");
    EXPECT_TRUE(r && r->status == 200);
}

// Writes that alternate between two settings while the program is killed;
// afterwards its file parses and holds one of them.
struct Writer {
    Writer(Device& d, Program p, std::string path, std::vector<std::string> bodies)
        : thread([&d, p, path, bodies, this] {
              for (std::size_t i = 0; !stop; ++i) {
                  auto r = d.http(p, "PUT", path, bodies[i % 2]);
                  if (r && r->status / 100 == 2) ++acked;
              }
          }) {}
    ~Writer() {
        stop = true;
        thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> acked{0};
    std::thread thread;
};

bool parses(const std::filesystem::path& file) {
    return !nlohmann::json::parse(testsupport::readFile(file), nullptr, false).is_discarded();
}

TEST_F(System, KillNineDuringFileWritesLosesNothingConfigured) {
    charging();
    struct Case {
        Program program;
        std::string path;
        std::vector<std::string> bodies;
        std::string get;
        std::vector<std::string> expect;  // one of them in the answer
    };
    const std::string box2 = std::string("/evse/") + kBox2;
    const std::vector<Case> cases = {
        {Program::Driver,
         box2,
         {R"({"label":"Yard","slave_addr":"2","modbus_interface":"APP1"})",
          R"({"label":"Shed","slave_addr":"2","modbus_interface":"APP1"})"},
         box2,
         {R"("label":"Yard")", R"("label":"Shed")"}},
        {Program::Controller,
         "/config/overloadprotection",
         {R"({"grid_type":3,"main_fuse":[17000,17000,17000],"deactivate_frontend_cfg":false})",
          R"({"grid_type":3,"main_fuse":[18000,18000,18000],"deactivate_frontend_cfg":false})"},
         "/config/overloadprotection",
         {"[17000,17000,17000]", "[18000,18000,18000]"}},
        {Program::Logger,
         "/logging",
         {R"({"enabled":false})", R"({"enabled":true})"},
         "/logging",
         {"false", "true"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        {
            Writer writer(*device, c.program, c.path, c.bodies);
            ASSERT_TRUE(waitFor([&] { return writer.acked >= 10; }, 20s));
            device->kill(c.program);
        }
        EXPECT_TRUE(parses(device->configFile(c.program)))
            << testsupport::readFile(device->configFile(c.program));
        device->start(c.program);
        auto r = device->http(c.program, "GET", c.get);
        ASSERT_TRUE(r && r->status == 200);
        EXPECT_TRUE(r->body.find(c.expect[0]) != std::string::npos ||
                    r->body.find(c.expect[1]) != std::string::npos)
            << r->body;
    }
    // Back to the 16 A fuses and logging on; the loop follows.
    auto r = device->http(Program::Controller, "PUT", "/config/overloadprotection",
                          R"({"grid_type":3,"main_fuse":[16000,16000,16000],)"
                          R"("deactivate_frontend_cfg":false})");
    ASSERT_TRUE(r && r->status / 100 == 2);
    ASSERT_TRUE(device->http(Program::Logger, "PUT", "/logging", R"({"enabled":true})"));
    follows(5);
    // The logger's database still answers.
    r = device->http(Program::Logger, "GET", "/energy/smart-meter/1/0/600");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");
}

TEST_F(System, AWallboxUnpluggedFromTheLineComesBack) {
    charging();
    // No answers from slave 1: the driver and the controller keep serving.
    device->abl("fault 1 no-answer -1");
    for (int i = 0; i < 5; ++i) {
        auto r = device->http(Program::Controller, "GET", "/state");
        ASSERT_TRUE(r && r->status == 200);
        r = device->http(Program::Driver, "GET", "/evse");
        ASSERT_TRUE(r && r->status == 200);
        ASSERT_TRUE(underLimit());
    }
    ASSERT_TRUE(waitFor([&] {
        return device->log(Program::Driver).find("timeout") != std::string::npos ||
               device->log(Program::Driver).find("Timeout") != std::string::npos;
    }));
    device->abl("fault 1 none");
    follows(5);
}

TEST_F(System, NoSetpointRisesWhileTheMeterIsSilent) {
    charging();
    device->meter("fault silent");
    // More room that nobody measures: the car keeps its current.
    device->meter("house 0");
    for (int i = 0; i < 10; ++i) {
        ASSERT_LT(drawn(1), 12.4 + 0.3) << i << "\n" << why();
        std::this_thread::sleep_for(500ms);  // observed for five cycles of the controller
    }
    device->meter("fault none");
    follows(1);
}

TEST_F(System, ADriverHungOnTheBusDoesNotHangTheController) {
    charging();
    device->process(Program::Driver).signal(SIGSTOP);
    // The controller's cycle and REST go on.
    for (int i = 0; i < 5; ++i) {
        auto r = device->http(Program::Controller, "GET", "/state");
        ASSERT_TRUE(r && r->status == 200);
        std::this_thread::sleep_for(1s);  // spans several calls that the driver leaves open
    }
    device->process(Program::Driver).signal(SIGCONT);
    follows(5);
}

}  // namespace
}  // namespace kor::systemtest
