#include <benchmark/benchmark.h>

#include <string>

#include "kor/log/log.hpp"

namespace {

// A debug line with the threshold at info; the threshold is read anew in every
// iteration, as it is in a real loop that also writes memory.
void BM_DisabledDebug(benchmark::State& state) {
    kor::log::InitLogger("info", true);
    const std::string name = "wallbox-1";
    int value = 0;
    for (auto _ : state) {
        kor::log::Debug("setpoint for", name, "is", value, "mA");
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_DisabledDebug);

void BM_DisabledDebugf(benchmark::State& state) {
    kor::log::InitLogger("info", true);
    const std::string name = "wallbox-1";
    int value = 0;
    for (auto _ : state) {
        kor::log::Debugf("setpoint for %s is %d mA", name, value);
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_DisabledDebugf);

void BM_Sprintf(benchmark::State& state) {
    const std::string host = "localhost";
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            kor::log::Sprintf("Unable to connect to MQTT broker %s:%d", host, 1883));
    }
}
BENCHMARK(BM_Sprintf);

}  // namespace

BENCHMARK_MAIN();
