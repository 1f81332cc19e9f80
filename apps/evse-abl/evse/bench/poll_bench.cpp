// One poll round of N wallboxes on one simulated line at wire timing, as a
// share of what the wire allows: 48 characters (17 request, 31 answer) of
// 11 bits at 38400 baud per read of the five state registers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "kor/ablsim/line.hpp"
#include "kor/evseabl/evse/evse.hpp"
#include "kor/log/log.hpp"
#include "kor/testsupport/temp_dir.hpp"

using namespace std::chrono_literals;
namespace evse = kor::evseabl::evse;

namespace {

// Wire time of one read: 48 characters × 11 bits / 38400 baud = 0.01375 s.
constexpr double kWireSeconds = 48.0 * 11.0 / 38400.0;

kor::testsupport::TempDir& root() {
    static kor::testsupport::TempDir dir("kor-evseabl-bench");
    return dir;
}
// Runs during static initialisation, before BENCHMARK_MAIN, so the device root points at the temp
// dir before any wallbox opens its port.
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

void BM_PollRound(benchmark::State& state) {
    kor::log::InitLogger("error", true);
    const int n = static_cast<int>(state.range(0));
    kor::ablsim::LineOptions options;
    options.wireTiming = true;
    options.turnaround = std::chrono::microseconds(state.range(1));
    kor::ablsim::Line line(options);
    // link returns an error when the simulated line cannot be placed at dev/ttyAPP1 under the
    // root, which is the port the APP1 wallboxes open.
    if (!kRootSet || line.link(root() / "dev/ttyAPP1")) {
        state.SkipWithError("no line");
        return;
    }
    kor::evse::evsehandler::RS485Lock rs485;
    std::vector<std::shared_ptr<evse::Evse>> boxes;
    for (int id = 1; id <= n; ++id) {
        kor::ablsim::WallboxConfig c;
        c.slaveId = static_cast<std::uint8_t>(id);
        c.vehicle = kor::ablsim::Vehicle{};
        c.duty = 266;
        line.addWallbox(c);
        kor::evse::configuration::EVSEConfig cfg;
        cfg.SlaveAddr = std::to_string(id);
        cfg.ModbusInterface = "APP1";
        auto e = evse::NewEVSEWith(cfg, &rs485, {});
        if (e->Connect()) {
            state.SkipWithError("connect failed");
            return;
        }
        boxes.push_back(e);
    }
    const auto begin = std::chrono::steady_clock::now();
    // One iteration is one poll round: a state read of each wallbox in turn, all sharing one RS485
    // lock as on one line.
    for (auto _ : state) {
        for (auto& e : boxes) {
            auto r = e->ReadDataAndStatus();
            benchmark::DoNotOptimize(r);
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    // of_wire_limit is the ideal wire time over the real time. For example, 4 wallboxes over 100
    // rounds allow 5.5 s, and 11 s measured gives 0.5.
    const double wire = kWireSeconds * n * static_cast<double>(state.iterations());
    state.counters["of_wire_limit"] = wire / elapsed.count();
    for (auto& e : boxes) {
        e->Close();
    }
}
// Every combination of 1, 4 or 16 wallboxes with a turnaround of 0 or 1000 µs: six runs of at
// least 2 s each.
BENCHMARK(BM_PollRound)
    ->ArgsProduct({{1, 4, 16}, {0, 1000}})
    ->ArgNames({"wallboxes", "turnaround_us"})
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
