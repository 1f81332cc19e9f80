// Our codec against libprotobuf's generated classes for the same schema, on
// the messages the device exchanges most. Prints each case's time ratio and
// the heap allocations per operation (global operator new is counted here).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

#include "../tests/reference.hpp"

namespace {
// Counts calls of the replaced global operator new, including array new, which forwards to it.
// Relaxed order is enough because only totals read between runs are used.
std::atomic<uint64_t> allocations{0};
}

// GCC cannot see that these replacements pair malloc with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// A zero-size request asks malloc for 1 byte, so a non-null pointer is still returned. Failure
// throws bad_alloc as the language requires.
void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// Forwards to scalar new, so each array allocation is counted exactly once.
void* operator new[](size_t n) { return ::operator new(n); }
// Every delete form pairs with the malloc in operator new by calling free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms ignore the size, since free does not need it.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

namespace testing = kor::gdr::testing;

// The sample messages are built once on first use and shared by both codecs' runs, so both encode
// the same data.
const kor::gdr::GDRs& SmartMeter() {
    static const kor::gdr::GDRs m = testing::SmartMeterGDRs();
    return m;
}
const kor::gdr::GDRs& Evse() {
    static const kor::gdr::GDRs m = testing::EvseGDRs();
    return m;
}
const kor::gdr::GCRs& Wallboxes() {
    static const kor::gdr::GCRs m = testing::WallboxGCRs();
    return m;
}

// Allocations per iteration: the counter's rise since before, divided by iterations. For example,
// 3000 allocations over 1000 iterations give 3.
void CountAllocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                  static_cast<double>(state.iterations()));
}

// The sample is encoded once before counting starts. m lives outside the loop, so each Decode
// replaces a record that still holds the previous result.
template <class Ours>
void OursDecode(benchmark::State& state, const Ours& sample) {
    const auto bytes = sample.Encode();
    Ours m;
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        // Decode returns an error that tests true on failure; the reference's ParseFromString
        // returns true on success, hence the opposite tests.
        if (m.Decode(bytes)) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(m);
    }
    CountAllocations(state, before);
}

template <class Ours>
void RefDecode(benchmark::State& state, const Ours& sample) {
    const std::string bytes = testing::ToRef(sample).SerializeAsString();
    // decltype names the libprotobuf message type that ToRef produces for Ours, without spelling
    // it out.
    decltype(testing::ToRef(sample)) m;
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        if (!m.ParseFromString(bytes)) {
            state.SkipWithError("parse failed");
        }
        benchmark::DoNotOptimize(m);
    }
    CountAllocations(state, before);
}

// Into a new record each time, for consumers that do not keep theirs.
template <class Ours>
void OursDecodeFresh(benchmark::State& state, const Ours& sample) {
    const auto bytes = sample.Encode();
    const uint64_t before = allocations.load();
    // Constructing and destroying m inside the loop puts its allocations and teardown into both
    // the time and the count.
    for (auto _ : state) {
        Ours m;
        if (m.Decode(bytes)) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(m);
    }
    CountAllocations(state, before);
}

template <class Ours>
void RefDecodeFresh(benchmark::State& state, const Ours& sample) {
    const std::string bytes = testing::ToRef(sample).SerializeAsString();
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        decltype(testing::ToRef(sample)) m;
        if (!m.ParseFromString(bytes)) {
            state.SkipWithError("parse failed");
        }
        benchmark::DoNotOptimize(m);
    }
    CountAllocations(state, before);
}

template <class Ours>
void OursEncode(benchmark::State& state, const Ours& sample) {
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        // Each iteration builds a new vector. Passing its data pointer to DoNotOptimize keeps the
        // encode from being removed.
        auto bytes = sample.Encode();
        benchmark::DoNotOptimize(bytes.data());
    }
    CountAllocations(state, before);
}

template <class Ours>
void RefEncode(benchmark::State& state, const Ours& sample) {
    // Converting to the reference type happens before counting starts, so only SerializeAsString
    // is measured.
    const auto m = testing::ToRef(sample);
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        std::string bytes = m.SerializeAsString();
        benchmark::DoNotOptimize(bytes.data());
    }
    CountAllocations(state, before);
}

// Keeps each run's time per operation to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints as usual, then keeps the adjusted real time per run name, such as
    // "decode/evse_gdrs/ours". Aggregate rows other than the median are skipped.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // With repetitions, the median stands for the case.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
                continue;
            }
            times_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }
    // The ratio is the libprotobuf time over ours, so 300 ns against 150 ns prints 2.00x, meaning
    // ours took half the time. A case with either side filtered out is left out.
    void PrintRatios() const {
        std::printf("\n%-28s %12s %12s %8s\n", "case", "ours", "libprotobuf", "ratio");
        for (const char* op : {"decode", "decode_fresh", "encode"}) {
            for (const char* msg : {"smartmeter_gdrs", "evse_gdrs", "wallbox_gcrs"}) {
                const std::string key = std::string(op) + "/" + msg;
                auto o = times_.find(key + "/ours");
                auto r = times_.find(key + "/libprotobuf");
                if (o == times_.end() || r == times_.end()) {
                    continue;
                }
                std::printf("%-28s %10.0fns %10.0fns %7.2fx\n", key.c_str(), o->second, r->second,
                            r->second / o->second);
            }
        }
    }

private:
    // Keyed by full run name; the ratio table looks up the "/ours" and "/libprotobuf" entries
    // directly.
    std::map<std::string, double> times_;
};

}  // namespace

// Registration happens before Initialize parses the flags, so --benchmark_filter can still pick
// among these names. The custom reporter collects times while the runs print, and the ratios
// follow after all runs.
int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("decode/smartmeter_gdrs/ours", OursDecode<kor::gdr::GDRs>,
                                 SmartMeter());
    benchmark::RegisterBenchmark("decode/smartmeter_gdrs/libprotobuf", RefDecode<kor::gdr::GDRs>,
                                 SmartMeter());
    benchmark::RegisterBenchmark("decode/evse_gdrs/ours", OursDecode<kor::gdr::GDRs>, Evse());
    benchmark::RegisterBenchmark("decode/evse_gdrs/libprotobuf", RefDecode<kor::gdr::GDRs>, Evse());
    benchmark::RegisterBenchmark("decode/wallbox_gcrs/ours", OursDecode<kor::gdr::GCRs>,
                                 Wallboxes());
    benchmark::RegisterBenchmark("decode/wallbox_gcrs/libprotobuf", RefDecode<kor::gdr::GCRs>,
                                 Wallboxes());
    benchmark::RegisterBenchmark("decode_fresh/smartmeter_gdrs/ours",
                                 OursDecodeFresh<kor::gdr::GDRs>, SmartMeter());
    benchmark::RegisterBenchmark("decode_fresh/smartmeter_gdrs/libprotobuf",
                                 RefDecodeFresh<kor::gdr::GDRs>, SmartMeter());
    benchmark::RegisterBenchmark("decode_fresh/evse_gdrs/ours", OursDecodeFresh<kor::gdr::GDRs>,
                                 Evse());
    benchmark::RegisterBenchmark("decode_fresh/evse_gdrs/libprotobuf",
                                 RefDecodeFresh<kor::gdr::GDRs>, Evse());
    benchmark::RegisterBenchmark("decode_fresh/wallbox_gcrs/ours", OursDecodeFresh<kor::gdr::GCRs>,
                                 Wallboxes());
    benchmark::RegisterBenchmark("decode_fresh/wallbox_gcrs/libprotobuf",
                                 RefDecodeFresh<kor::gdr::GCRs>, Wallboxes());
    benchmark::RegisterBenchmark("encode/smartmeter_gdrs/ours", OursEncode<kor::gdr::GDRs>,
                                 SmartMeter());
    benchmark::RegisterBenchmark("encode/smartmeter_gdrs/libprotobuf", RefEncode<kor::gdr::GDRs>,
                                 SmartMeter());
    benchmark::RegisterBenchmark("encode/evse_gdrs/ours", OursEncode<kor::gdr::GDRs>, Evse());
    benchmark::RegisterBenchmark("encode/evse_gdrs/libprotobuf", RefEncode<kor::gdr::GDRs>, Evse());
    benchmark::RegisterBenchmark("encode/wallbox_gcrs/ours", OursEncode<kor::gdr::GCRs>,
                                 Wallboxes());
    benchmark::RegisterBenchmark("encode/wallbox_gcrs/libprotobuf", RefEncode<kor::gdr::GCRs>,
                                 Wallboxes());
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
