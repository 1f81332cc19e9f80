// Round trip of one method call to an exported object through a private bus
// daemon (client and service in this process, on the shared connection).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "kor/dbus/service.hpp"
#include "kor/testsupport/private_bus.hpp"

namespace {

using namespace kor;

constexpr const char* kName = "com.vela_group.vela_kor.bench1";
constexpr const char* kPath = "/com/vela_group/vela_kor/bench1";
constexpr const char* kIface = "com.vela_group.vela_kor.bench1.MaxChargingCurrent";

// The single exported method ignores its arguments and returns no error, so each sample measures
// only the bus round trip.
struct Fixture {
    testsupport::PrivateBus bus;
    std::unique_ptr<dbus::Service> service;

    // The benchmark cannot run without its service, so any failure to get the bus name or to serve
    // aborts the process.
    Fixture() {
        auto s = dbus::NewService(kName);
        if (!s) {
            std::abort();
        }
        service = std::move(*s);
        service->Export(
            kPath, kIface,
            dbus::Methods().add("SetMaxChargingCurrent",
                                [](const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                                   bool, bool, bool) -> Error { return {}; }));
        if (service->Serve()) {
            std::abort();
        }
    }
};

// The function-local static is built on first use and then shared by every run of the benchmark;
// the bus and the service live until the process exits.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SetpointRoundTrip(benchmark::State& state) {
    fixture();
    const dbus::Target target{kName, kPath, kIface, {}};
    std::vector<double> micros;
    micros.reserve(100000);
    for (auto _ : state) {
        // Each call is timed on its own so that percentiles can be taken, in addition to the
        // library's mean.
        const auto start = std::chrono::steady_clock::now();
        // An empty Out list means the reply must carry no values.
        auto r = dbus::Call<>(target, "SetMaxChargingCurrent", "evse-1", std::uint64_t{6000},
                              std::uint64_t{6000}, std::uint64_t{6000}, true, true, true);
        const auto end = std::chrono::steady_clock::now();
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (!micros.empty()) {
        // The samples are sorted to pick ranks: with 1000 samples the median is index 500 and p99
        // is index 990.
        std::sort(micros.begin(), micros.end());
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
}
// Real time is used because the wait spans the bus daemon and the service's own thread, not only
// this thread's CPU time.
BENCHMARK(BM_SetpointRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
