// kor-app-evse-abl on simulated wallboxes at wire speed (38400 baud 8E1):
// how long a D-Bus setpoint takes until the wallbox has its new current
// limit, and the program's resident memory with four wallboxes after a
// minute. Run a Release build:
//   evseabl_service_bench --benchmark_filter=Setpoint
//   evseabl_service_bench --benchmark_filter=Memory   (a minute)
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kor/ablsim/line.hpp"
#include "kor/dbus/connection.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = kor::testsupport;

// The device with the program serving wallboxes 1..n on APP1.
struct Rig {
    // Adds one wallbox per slave id 1..n to the simulated line, each with a vehicle, writes
    // config.json listing the same ids on APP1, then starts the program in the work directory; the
    // members already exist when this runs, so the broker's port and the device root are
    // available.
    explicit Rig(int wallboxes) {
        for (int id = 1; id <= wallboxes; ++id) {
            kor::ablsim::WallboxConfig c;
            c.slaveId = static_cast<uint8_t>(id);
            c.vehicle = kor::ablsim::Vehicle{};
            line.addWallbox(c);
        }
        (void)line.link(root / "dev/ttyAPP1");
        json list = json::array();
        for (int id = 1; id <= wallboxes; ++id) {
            // Wallbox 1 gets uuid u1, the uuid the setpoint call names; slave_addr is written as a
            // string.
            list.push_back({{"uuid", "u" + std::to_string(id)},
                            {"label", "wb" + std::to_string(id)},
                            {"slave_addr", std::to_string(id)},
                            {"modbus_interface", "APP1"}});
        }
        std::filesystem::create_directories(root / "work");
        std::ofstream(root / "work/config.json") << json{{"evse", list}, {"uuid", "b"}}.dump();
        ts::ChildProcess::Options o;
        o.argv = {ts::builtProgram("apps/evse-abl/service/kor-app-evse-abl").string(),
                  "--logconsole",
                  "-m",
                  std::to_string(broker.port()),
                  "-g",
                  "",
                  "-c",
                  "config.json",
                  "--loglevel",
                  "info"};
        o.extraEnv = {{"KOR_DEVICE_ROOT", root.path().string()}};
        o.workDir = root / "work";
        o.stderrFile = root / "program.log";
        program = std::make_unique<ts::ChildProcess>(o);
        // Waits up to 30 s for the start-up line in the program's stderr log; on timeout ready
        // stays false and the benchmark skips.
        ready = ts::waitFor(
            [&] {
                return ts::readFile(root / "program.log")
                           .find("SIGINT or SIGTERM to terminate the program") != std::string::npos;
            },
            30s);
    }

    // Declared before program, so these are built before it starts and, destroyed in reverse
    // order, outlive it.
    ts::TempDir root{"kor-evse-bench"};
    ts::PrivateBus bus;
    ts::PlatformStandin standin;
    ts::MosquittoBroker broker;
    kor::ablsim::Line line;  // wire timing
    std::unique_ptr<ts::ChildProcess> program;
    bool ready = false;
};

// Nearest rank by truncating p*(n-1): with 500 samples, p=0.5 picks index 249, p=0.99 index 494
// and p=1.0 the maximum at 499; callers pass only non-empty vectors, since size()-1 would wrap.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_SetpointToRegisterWrite(benchmark::State& state) {
    Rig rig(4);
    if (!rig.ready) {
        state.SkipWithError("program did not start");
        return;
    }
    std::mutex mutex;
    std::condition_variable written;
    kor::MonoTime lastWrite{};
    rig.line.onExchange([&](const kor::ablsim::Exchange& e) {
        // A write of the current-limit register 0x0014 of wallbox 1.
        if (e.request.size() >= 9 && e.request.substr(1, 8) == "01100014") {
            std::lock_guard lock(mutex);
            lastWrite = e.end;
            written.notify_all();
        }
    });
    const kor::dbus::Target target{"com.vela_group.vela_kor.evse_abl1",
                                   "/com/vela_group/vela_kor/evse_abl1",
                                   "com.vela_group.vela_kor.evse_abl1.MaxChargingCurrent", 5s};
    std::vector<double> micros;
    uint64_t ma = 16000;
    for (auto _ : state) {
        // Alternates between 15000 and 16000, starting with 15000, so each call asks for a value
        // different from the last.
        ma = ma == 16000 ? 15000 : 16000;
        // Taken before the call, so each sample covers the D-Bus round trip as well as the serial
        // exchange.
        const kor::MonoTime start = kor::MonoClock::now();
        auto r = kor::dbus::Call<>(target, "SetMaxChargingCurrent", std::string("u1"), ma, ma, ma,
                                   true, true, true);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        std::unique_lock lock(mutex);
        // Waits at most 2 s for a write that ended after this call began; e.end is when the
        // exchange finished, so the time the frame spends on the wire is included.
        written.wait_for(lock, 2s, [&] { return lastWrite > start; });
        micros.push_back(std::chrono::duration<double, std::micro>(lastWrite - start).count());
    }
    if (!micros.empty()) {
        state.counters["p50_us"] = percentile(micros, 0.5);
        state.counters["p99_us"] = percentile(micros, 0.99);
        state.counters["max_us"] = percentile(micros, 1.0);
    }
    // Clears the callback before the locals it captures go out of scope.
    rig.line.onExchange(nullptr);
}
BENCHMARK(BM_SetpointToRegisterWrite)->Iterations(500)->Unit(benchmark::kMicrosecond);

// VmRSS, RssAnon and RssFile of /proc/PID/status in kB.
std::map<std::string, double> memoryOf(pid_t pid) {
    std::map<std::string, double> out;
    std::istringstream in(ts::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string key;
    double value = 0;
    std::string unit;
    // The first word of each line is the key; only the listed keys read their number, with the
    // colon dropped, and the rest of the line, including the unit, is skipped.
    while (in >> key) {
        if (key == "VmRSS:" || key == "RssAnon:" || key == "RssFile:" || key == "Threads:") {
            in >> value;
            out[key.substr(0, key.size() - 1)] = value;
        }
        in.ignore(1 << 20, '\n');
    }
    return out;
}

void BM_MemoryWithFourWallboxesAfterAMinute(benchmark::State& state) {
    Rig rig(4);
    if (!rig.ready) {
        state.SkipWithError("program did not start");
        return;
    }
    for (auto _ : state) {
        // The single iteration only lets the program run with four wallboxes for a minute before
        // its memory is read.
        std::this_thread::sleep_for(60s);
    }
    for (const auto& [key, value] : memoryOf(rig.program->pid())) {
        // Threads keeps its name; the other keys get a _kB suffix, e.g. VmRSS_kB.
        state.counters[key == "Threads" ? key : key + "_kB"] = value;
    }
}
BENCHMARK(BM_MemoryWithFourWallboxesAfterAMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
