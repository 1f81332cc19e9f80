// What one period of the simulated meter costs apart from MQTT: measuring,
// counting energy, building and encoding the record, and reading a wallbox
// status file.
#include <benchmark/benchmark.h>

#include "kor/ablsim/status.hpp"
#include "kor/metersim/model.hpp"

namespace {

using namespace kor::metersim;

void BM_RecordOfOnePeriod(benchmark::State& state) {
    EnergyCounters counters;
    const kor::WallTime at{std::chrono::seconds(1'700'000'000)};
    for (auto _ : state) {
        const Reading r = measure({10000, 6000, 3000}, {16000, 0, 3000}, {15960, 15960, 15960},
                                  {230000, 229000, 231000});
        counters.add(r, std::chrono::seconds(1));
        auto bytes = makeRecord(r, counters, at, "6f1c2a4e-8d3b-4b7a-9e05-3c1d7f2a9b60").Encode();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RecordOfOnePeriod);

void BM_ParseWallboxStatus(benchmark::State& state) {
    const std::string text = kor::ablsim::formatStatus(
        {{1, 0xC2, 266, {15960, 15960, 15960}}, {2, 0xC3, 266, {15960, 0, 0}}});
    for (auto _ : state) {
        auto parsed = kor::ablsim::parseStatus(text);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseWallboxStatus);

}  // namespace

BENCHMARK_MAIN();
