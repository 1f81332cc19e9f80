// One full computation of the control core for 32 EVSEs: charge mode,
// overload protection, probing, distribution and the sending decisions.

#include <benchmark/benchmark.h>

#include <string>

#include "kor/emobility/cycle/cycle.hpp"
#include "kor/emobility/testing/fakes.hpp"

namespace kor::emobility {
namespace {

using namespace std::chrono_literals;

// Time that moves only when told, as the tests' fake clock.
class StepClock final : public Clock {
public:
    MonoTime now() const override { return mono; }
    WallTime wallNow() const override { return WallTime(mono.time_since_epoch()); }
    bool sleepUntil(MonoTime, std::stop_token) const override { return true; }
    void advance(Nanos d) { mono += d; }
    MonoTime mono = MonoTime(std::chrono::hours(1000));
};

struct Installation {
    Installation(const std::string& mode, bool probing, bool singlePhase) {
        cfg.ChargeMode.Mode = mode;
        cfg.OverloadProtection.MainFuse = {250000, 250000, 250000};
        if (singlePhase) cfg.OverloadProtection = {1, {750000, 0, 0}, false};
        for (int i = 0; i < 32; ++i) {
            // Identifiers as long as the drivers' UUIDs.
            auto e = reg.Add("0f8e9a3c-5b7d-4e21-9c6a-" + std::to_string(100000000000 + i));
            e->params =
                testing::Vehicle(6000, 16000, i % 4 == 0 ? testing::kL1 : testing::kAllPhases);
            e->currents = {0, 6000, 6000, 6000};
            e->state = evse::evsehandler::StateCharging;
        }
        grid.SetNet(60000, 50000, 40000);
        grid.rawProd = {30000, 10000, 10000, 10000};
        if (probing) {
            auto e = reg.prio.back();
            static_cast<testing::FakeEVSE&>(*e).params = {};
            static_cast<testing::FakeEVSE&>(*e).probingState = types::ProbingStateInitial;
            cycle.NewChargingProcess(e->GetID());
        }
    }

    StepClock clock;
    testing::FakeRegistry reg;
    testing::FakeGrid grid;
    types::Configuration cfg = types::DefaultConfiguration();
    cycle::ControlCycle cycle{reg, grid, clock, cfg, [](std::string_view) {}};
};

void BM_Cycle32(benchmark::State& state, const char* mode, bool probing, bool singlePhase = false) {
    Installation inst(mode, probing, singlePhase);
    for (auto _ : state) {
        inst.clock.advance(1s);
        // Fresh values and a fresh meter record every second, as on a site.
        for (auto& [id, e] : inst.reg.known) e->currentsAt = inst.clock.now();
        inst.grid.recordAt = inst.clock.now();
        inst.cycle.DetermineAndSendSetpoints(inst.cfg);
        // The fakes keep every sent setpoint; keep them small.
        for (auto& [id, e] : inst.reg.known) e->sent.clear();
    }
}
BENCHMARK_CAPTURE(BM_Cycle32, grid, "grid", false);
BENCHMARK_CAPTURE(BM_Cycle32, pv, "pv", false);
BENCHMARK_CAPTURE(BM_Cycle32, hybrid_probing, "hybrid", true);
// Every wallbox on L1, the vehicles' terminals counted there.
BENCHMARK_CAPTURE(BM_Cycle32, grid_single_phase, "grid", false, true);

}  // namespace
}  // namespace kor::emobility

BENCHMARK_MAIN();
