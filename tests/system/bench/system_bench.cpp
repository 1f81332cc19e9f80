// The whole device on this machine, with the programs as built:
//  - OverloadToDuty: from the smart meter's record that shows an overload to
//    the lower duty written on the wallbox line (median and worst of the runs);
//  - ProgramsAfterPv: resident memory and CPU of each program after the PV
//    scenario ran for KOR_PV_MINUTES (default 10) minutes, beside a bare
//    mosquitto_sub client subscribed to every topic for the same time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "device.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::systemtest {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testsupport::readFile;
using testsupport::waitFor;

double drawn(const Device& d) {
    auto w = d.wallbox(1);
    return w ? static_cast<double>(w->drawnMa[0]) / 1000 : -1;
}

void BM_OverloadToDuty(benchmark::State& state) {
    Device device(DeviceOptions{.meter = {"--house", "2"}});
    std::vector<double> ms;
    for (auto _ : state) {
        // Settled at full current beside 2 A of house load.
        if (!waitFor([&] { return std::abs(drawn(device) - 12.4) < 0.3; }, 120s)) {
            state.SkipWithError("the car did not settle");
            break;
        }
        const int dutyBefore = device.wallbox(1)->duty;
        const Steady::time_point before = Steady::now();
        device.meter("house 7,5,3");
        // The first record with the overload, as it reached the broker.
        Steady::time_point published{}, written{};
        for (const auto deadline = Steady::now() + 30s; Steady::now() < deadline;) {
            const Steady::time_point now = Steady::now();
            if (published == Steady::time_point{}) {
                for (const GridSample& g : device.gridSince(before)) {
                    if (g.amps[0] > 14.4) {
                        published = g.at;
                        break;
                    }
                }
            }
            if (published != Steady::time_point{} && device.wallbox(1)->duty < dutyBefore) {
                written = now;
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        if (written == Steady::time_point{}) {
            state.SkipWithError("no lower duty");
            break;
        }
        const double d = std::chrono::duration<double>(written - published).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1000);
        // The car follows the cut before the house load falls back.
        (void)waitFor([&] { return drawn(device) < 8; }, 30s);
        device.meter("house 2");
    }
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["worst_ms"] = ms.back();
        state.counters["best_ms"] = ms.front();
    }
}
BENCHMARK(BM_OverloadToDuty)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// One whole-device scenario with cars that ramp (the driver's values then lag
// the meter by up to a poll, as on a real site), judged on every record of the
// smart meter: per run the worst excess over 90 % of the fuse and the seconds
// spent over it, from the first record of each house-load step (first_*) and
// from 5 s after it (after_*, once the cycle that sees the step and the ramp
// have passed). Arg 0: one car through house-load steps; arg 1: a second car
// joins, then the house leaves room for one. Run it many times side by side:
//   system_bench --benchmark_filter='BM_Overrun/0'
void BM_Overrun(benchmark::State& state) {
    constexpr double kLimit = 14.4;
    for (auto _ : state) {
        const bool twoCars = state.range(0) == 1;
        Device device(DeviceOptions{.meter = {"--house", twoCars ? "0" : "2"}});
        const double full = twoCars ? kLimit : 12.4;
        if (!waitFor([&] { return std::abs(drawn(device) - full) < 0.5; }, 120s)) {
            state.SkipWithError("the car did not settle");
            break;
        }
        double firstWorst = 0, afterWorst = 0, firstOver = 0, afterOver = 0;
        auto step = [&](const std::string& command, Steady::duration hold) {
            const Steady::time_point before = Steady::now();
            device.meter(command);
            std::this_thread::sleep_for(hold);
            const std::vector<GridSample> s = device.gridSince(before);
            if (s.empty()) return;
            const Steady::time_point after = s.front().at + 5s;
            for (const GridSample& g : s) {
                double excess = 0;
                for (double a : g.amps) excess = std::max(excess, std::fabs(a) - kLimit);
                if (excess <= 0.0005) continue;
                firstWorst = std::max(firstWorst, excess);
                firstOver += 1;
                if (g.at >= after) {
                    afterWorst = std::max(afterWorst, excess);
                    afterOver += 1;
                }
            }
        };
        if (twoCars) {
            device.abl("plug 2 3 6000 16000");
            std::this_thread::sleep_for(70s);  // probed, both share
            step("house 3", 40s);
        } else {
            for (const char* house : {"house 7,5,3", "house 2", "house 5", "house 2"}) {
                step(house, 30s);
            }
        }
        state.counters["first_worst_mA"] = firstWorst * 1000;
        state.counters["first_over_s"] = firstOver;
        state.counters["after_worst_mA"] = afterWorst * 1000;
        state.counters["after_over_s"] = afterOver;
    }
}
BENCHMARK(BM_Overrun)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// VmRSS, RssAnon in kB and CPU seconds (user + system) of a process.
struct Usage {
    double vmRss = 0, rssAnon = 0, rssFile = 0, cpu = 0;
};
Usage usage(pid_t pid) {
    Usage u;
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        auto value = [&](const char* key, double& out) {
            if (line.rfind(key, 0) == 0) out = std::atof(line.c_str() + std::strlen(key));
        };
        value("VmRSS:", u.vmRss);
        value("RssAnon:", u.rssAnon);
        value("RssFile:", u.rssFile);
    }
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    u.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return u;
}

void BM_ProgramsAfterPv(benchmark::State& state) {
    const char* env = std::getenv("KOR_PV_MINUTES");
    const double minutes = env ? std::atof(env) : 10;
    for (auto _ : state) {
        Device device(DeviceOptions{.meter = {"--house", "1.5,0.8,0.4", "--pv-day", "10",
                                              "--day-start", "06:00", "--speed", "60"}});
        auto r = device.http(Program::Controller, "PUT", "/config/chargemode", R"({"mode":"pv"})");
        if (!r || r->status / 100 != 2) state.SkipWithError("no charge mode pv");
        // The shortest honest path to the same messages: a bare subscriber.
        testsupport::ChildProcess::Options o;
        o.argv = {"mosquitto_sub",
                  "-h",
                  "127.0.0.1",
                  "-p",
                  std::to_string(device.broker().port()),
                  "-t",
                  "#"};
        o.stdoutFile = "/dev/null";
        testsupport::ChildProcess sub(std::move(o));
        const Steady::time_point start = Steady::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(minutes * 60));
        const double wall = std::chrono::duration<double>(Steady::now() - start).count();
        auto report = [&](const std::string& name, pid_t pid) {
            const Usage u = usage(pid);
            state.counters[name + "_VmRSS_kB"] = u.vmRss;
            state.counters[name + "_RssAnon_kB"] = u.rssAnon;
            state.counters[name + "_RssFile_kB"] = u.rssFile;
            state.counters[name + "_CPU_pct"] = 100 * u.cpu / wall;
        };
        report("driver", device.process(Program::Driver).pid());
        report("controller", device.process(Program::Controller).pid());
        report("logger", device.process(Program::Logger).pid());
        report("mosquitto_sub", sub.pid());
        state.counters["minutes"] = wall / 60;
        state.counters["car_A"] = drawn(device);
    }
}
BENCHMARK(BM_ProgramsAfterPv)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kor::systemtest

BENCHMARK_MAIN();
