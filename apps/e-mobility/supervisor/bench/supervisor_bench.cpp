// The charging controller as a service:
//  - OverloadToSetpoint: from a smart-meter record that shows an overload to
//    the reduced setpoint arriving at the driver, with the real 1 s cycle
//    (wall time per record);
//  - Cycle32: CPU time of one control cycle over 32 EVSE records of the
//    registry, bound to a driver on the bus, with and without sends;
//  - ProgramMemory: the resident memory of kor-app-e-mobility after a minute
//    of one driver with two wallboxes and a smart meter publishing.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "kor/dbus/service.hpp"
#include "kor/emobility/branding/branding.hpp"
#include "kor/emobility/config/config.hpp"
#include "kor/emobility/cycle/cycle.hpp"
#include "kor/emobility/evse/registry.hpp"
#include "kor/emobility/supervisor/supervisor.hpp"
#include "kor/emobility/testing/fakes.hpp"
#include "kor/emobility/testing/simdriver.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::emobility {
namespace {

using namespace std::chrono_literals;
namespace st = ::kor::evse::evsehandler;
using Steady = std::chrono::steady_clock;

// One bus, stand-in and broker for the whole run.
struct Peers {
    testsupport::PrivateBus bus;
    testsupport::PlatformStandin platform;
    testsupport::MosquittoBroker broker;
};
Peers& peers() {
    static Peers p;
    return p;
}

constexpr types::UsedPhases kAll{false, true, true, true};

// Makes a record probed, charging and listed, as after its probing.
void Charging(evse::Handler& reg, const std::string& id, testing::SimDriver& driver) {
    evse::RecordPtr e = reg.EVSEs().AddEVSE(id);
    (void)e->SetDbusInfo(driver.BusName(), driver.ObjectPath());
    types::Information info;
    info.ID = info.Label = id;
    (void)e->SetEVSEInfo(info);
    e->SetEvParameters({6000, 16000, kAll, true});
    e->SetProbingState(types::ProbingStateDone);
    e->SetState(st::StateCharging);
    e->SetHwImax(32000);
    reg.AddEVSEToPrioList(e);
}

uint64_t lastL1(const testing::SimDriver& d, const std::string& id) {
    auto s = d.Setpoints(id);
    return s.empty() ? 0 : s.back().l1;
}

void BM_OverloadToSetpoint(benchmark::State& state) {
    Peers& p = peers();
    testing::SimDriver driver(p.broker.host(), p.broker.port());
    testing::SimSmartMeter meter(p.broker.host(), p.broker.port());
    testsupport::TempDir dir("kor-bench");
    auto mqtt = mqtt::NewClient(p.broker.host(), p.broker.port(), "e-mobility");
    auto notifier = notification::NewClient("e-mobility");
    auto service = dbus::NewService("com.vela_group.vela_kor.e_mobility1");
    if (!mqtt || !notifier || !service) {
        state.SkipWithError("set-up failed");
        return;
    }
    const Clock& clock = SystemClock::instance();
    auto branding = branding::NewHandler(branding::Flags{});
    auto cfg = config::NewHandler((dir / "config.json").string(), **notifier, *mqtt, *branding);
    evse::NewChargingQueue queue(evse::kNewChargingQueueCapacity);
    auto reg = std::make_unique<evse::Handler>(mqtt.get(), queue, clock, evse::DbusClients());
    supervisor::Options o;
    o.probingLines = [](std::string_view) {};
    auto sup = std::make_unique<supervisor::Supervisor>(*mqtt, *cfg, *reg, queue, **service,
                                                        **notifier, clock, o);
    Charging(*reg, "a", driver);

    // The site: the vehicle draws what it was offered; the meter sees it with
    // the house load, once a second (and at once when the load steps).
    std::atomic<uint64_t> house{2000};
    std::mutex publishMutex;
    auto publish = [&] {
        std::lock_guard lock(publishMutex);
        const uint64_t ev = std::min<uint64_t>(lastL1(driver, "a"), 16000);
        // Charging throughout: a stop would start its protective timeout.
        (void)driver.Publish("a", {.state = 10, .l1 = ev, .l2 = ev, .l3 = ev, .hwImax = 32000});
        const auto net = static_cast<int64_t>(house + ev);
        (void)meter.Publish(net, net, net);
    };
    std::jthread feeder([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            publish();
            clock.sleepFor(1s, stop);
        }
    });

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> phase(0, 999);
    double worst = 0, sum = 0;
    int n = 0;
    for (auto _ : state) {
        house = 2000;
        publish();
        if (!testsupport::waitFor([&] { return lastL1(driver, "a") >= 12000; }, 60s)) {
            state.SkipWithError("the setpoint did not recover");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
        const std::size_t before = driver.Setpoints("a").size();
        house = 7000;  // 19.4 A on each phase: over the 14.4 A limit
        const auto t0 = Steady::now();
        publish();
        Steady::time_point t1;
        const bool reduced = driver.WaitFor(
            [&](const std::vector<testing::DriverCall>& calls) {
                for (std::size_t i = 0, k = 0; i < calls.size(); ++i) {
                    if (calls[i].method != "SetMaxChargingCurrent" || calls[i].id != "a") continue;
                    if (k++ >= before && calls[i].l1 <= 7400) {
                        t1 = calls[i].at;
                        return true;
                    }
                }
                return false;
            },
            5s);
        if (!reduced) {
            state.SkipWithError("no reduced setpoint");
            break;
        }
        const double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        worst = std::max(worst, s);
        sum += s;
        ++n;
    }
    state.counters["worst_s"] = worst;
    state.counters["mean_s"] = n > 0 ? sum / n : 0;
    feeder.request_stop();
    feeder.join();
    reg->Close();
    service->reset();
    sup.reset();
    reg.reset();
    cfg.reset();
    mqtt->Close();
}
BENCHMARK(BM_OverloadToSetpoint)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Time that moves only when told: one control cycle per second.
class StepClock final : public Clock {
public:
    MonoTime now() const override { return mono; }
    WallTime wallNow() const override { return WallTime(mono.time_since_epoch()); }
    bool sleepUntil(MonoTime, std::stop_token) const override { return true; }
    MonoTime mono = MonoTime(std::chrono::hours(1000));
};

// 32 charging vehicles on large fuses; each cycle either keeps every
// setpoint (nothing sent) or moves every one by 1 A (32 calls on the bus).
// Every second the drivers' values and a meter record arrive.
void BM_Cycle32(benchmark::State& state) {
    const bool sending = state.range(0) != 0;
    Peers& p = peers();
    testing::SimDriver driver("", 0);
    StepClock clock;
    evse::NewChargingQueue queue(evse::kNewChargingQueueCapacity);
    evse::Handler reg(nullptr, queue, clock, evse::DbusClients());
    for (int i = 0; i < 32; ++i) {
        const std::string id = "0f8e9a3c-5b7d-4e21-9c6a-" + std::to_string(100000000000 + i);
        Charging(reg, id, driver);
    }
    const types::EVSEList all = reg.GetEVSEPrioList();
    testing::FakeGrid grid;
    grid.SetNet(10000, 10000, 10000);
    types::Configuration cfg = types::DefaultConfiguration();
    // 90 % of the fuse less the house: 8 A or 9 A per vehicle.
    const uint64_t fuse8 = 295556, fuse9 = 331112;
    cfg.OverloadProtection.MainFuse.assign(3, fuse8);
    cycle::ControlCycle cycle(reg, grid, clock, cfg, [](std::string_view) {});
    auto second = [&] {
        clock.mono += 1s;
        for (const types::EVSEPtr& e : all) e->SetCurrentMeasurement({0, 0, 0, 0});
        grid.recordAt = clock.now();
    };
    for (int i = 0; i < 30; ++i) {  // settle
        second();
        cycle.DetermineAndSendSetpoints(cfg);
    }
    bool high = false;
    for (auto _ : state) {
        state.PauseTiming();
        second();
        state.ResumeTiming();
        if (sending) {
            // The fuse moves the limit by 32 A per phase: 1 A per vehicle.
            high = !high;
            cfg.OverloadProtection.MainFuse.assign(3, high ? fuse9 : fuse8);
            grid.ResetControlAlgorithm();
        }
        cycle.DetermineAndSendSetpoints(cfg);
    }
    state.counters["calls"] = static_cast<double>(driver.Calls().size());
    (void)p;
}
BENCHMARK(BM_Cycle32)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

std::map<std::string, long> statusKb(pid_t pid) {
    std::map<std::string, long> out;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    std::string unit;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        if (in >> key >> value && (key == "VmRSS:" || key == "RssAnon:" || key == "RssFile:")) {
            out[key.substr(0, key.size() - 1)] = value;
        }
    }
    return out;
}

void BM_ProgramMemory(benchmark::State& state) {
    Peers& p = peers();
    testing::SimDriver driver(p.broker.host(), p.broker.port());
    testing::SimSmartMeter meter(p.broker.host(), p.broker.port());
    testsupport::TempDir dir("kor-bench-program");
    for (auto _ : state) {
        testsupport::ChildProcess::Options o;
        o.argv = {testsupport::builtProgram("apps/e-mobility/app/kor-app-e-mobility").string(),
                  "-logconsole",
                  "-loglevel",
                  "error",
                  "-bp",
                  std::to_string(p.broker.port()),
                  "-c",
                  (dir / "config.json").string(),
                  "-listenprotocol",
                  "unix",
                  "-listen",
                  (dir / "api.sock").string()};
        o.stderrFile = dir / "err.txt";
        o.stdoutFile = "/dev/null";
        o.extraEnv = {{"KOR_DEVICE_ROOT", dir.path().string()}};
        testsupport::ChildProcess program(o);
        std::this_thread::sleep_for(1s);
        (void)driver.Announce({"a", "b"});
        const auto end = Steady::now() + 60s;
        while (Steady::now() < end) {
            const uint64_t a = std::min<uint64_t>(lastL1(driver, "a"), 16000);
            (void)driver.Publish({{"a", {.state = a > 0 ? 10 : 12, .l1 = a, .l2 = a, .l3 = a}},
                                  {"b", {.state = 1}}});
            (void)meter.Publish(static_cast<int64_t>(2000 + a), 2000, 2000);
            std::this_thread::sleep_for(1s);
        }
        for (auto& [k, v] : statusKb(program.pid())) state.counters[k + "_kB"] = double(v);
        state.counters["setpoints"] = static_cast<double>(driver.Setpoints("a").size());
        program.stop();
    }
}
BENCHMARK(BM_ProgramMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kor::emobility

int main(int argc, char** argv) {
    kor::log::InitLogger("error", true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
