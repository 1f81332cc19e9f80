// The grid reader's work per smart-meter message and per control cycle.

#include <benchmark/benchmark.h>

#include "kor/emobility/gridcurrent/filters.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/gdr/obis.hpp"
#include "kor/gdr/smartmeter.hpp"

namespace {

namespace sm = kor::gdr::smartmeter;
using kor::emobility::gridcurrent::Filters;
using kor::emobility::gridcurrent::ReadRecord;
using kor::emobility::gridcurrent::SplitRecord;

// A message as a smart meter sends it: the grid connection's record with
// currents, voltages, powers and counters, beside a second record.
std::vector<uint8_t> message() {
    kor::gdr::GDRs msg;
    msg.config_uuid = "3f2b8c1e-0d6a-4f5e-9b7c-2a1d0e9f8c7b";
    for (const char* key : {"smart-meter", "sub-meter"}) {
        auto r = std::make_unique<kor::gdr::GDR>();
        r->id = key;
        r->timestamp = std::make_unique<kor::gdr::Timestamp>(
            kor::gdr::Timestamp{.seconds = 1'700'000'000, .nanos = 0});
        for (uint8_t c : {1, 2, 21, 22, 41, 42, 61, 62, 31, 51, 71, 32, 52, 72}) {
            r->values[kor::gdr::OBISCode{1, 0, c, 4, 0, 255}.Encode()] = 1000u * c;
        }
        for (uint8_t c : {1, 2}) {
            r->values[kor::gdr::OBISCode{1, 0, c, 8, 0, 255}.Encode()] = 123'456'789u;
        }
        msg.gdrs[key] = std::move(r);
    }
    return msg.Encode();
}

void BM_ReadAndSplitRecord(benchmark::State& state) {
    const std::vector<uint8_t> bytes = message();
    Filters f;
    for (auto _ : state) {
        auto rec = ReadRecord(bytes);
        f.Store(SplitRecord(*rec));
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadAndSplitRecord);

void BM_FilterStepsOfOneCycle(benchmark::State& state) {
    Filters f;
    auto rec = ReadRecord(message());
    f.Store(SplitRecord(*rec));
    for (auto _ : state) {
        // The charge modes read each filter at most twice per cycle.
        benchmark::DoNotOptimize(f.StepConsumption());
        benchmark::DoNotOptimize(f.StepConsumption());
        benchmark::DoNotOptimize(f.StepProduction(3000));
        benchmark::DoNotOptimize(f.StepProduction(3000));
    }
}
BENCHMARK(BM_FilterStepsOfOneCycle);

}  // namespace

BENCHMARK_MAIN();
