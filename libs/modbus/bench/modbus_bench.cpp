// Transactions per second of the client against the simulated wallbox line,
// measured against the wire limit.
#include <benchmark/benchmark.h>

#include "kor/ablsim/line.hpp"
#include "kor/modbus/ascii.hpp"

using namespace std::chrono_literals;

namespace {

// 48 characters (17 request, 31 answer) of 11 bits at 38400 baud.
constexpr double kWireSeconds = 48.0 * 11.0 / 38400.0;

void BM_ReadFiveRegistersAtWireSpeed(benchmark::State& state) {
    kor::ablsim::LineOptions options;
    options.wireTiming = true;
    // The argument, 0 or 1000 per the registration below, is the simulated turnaround in
    // microseconds.
    options.turnaround = std::chrono::microseconds(state.range(0));
    kor::ablsim::Line line(options);
    kor::ablsim::WallboxConfig box;
    box.vehicle = kor::ablsim::Vehicle{};
    line.addWallbox(box);
    auto handler = kor::modbus::NewASCIIClientHandler(line.devicePath());
    // 38400 baud is the rate kWireSeconds assumes.
    handler->Config.BaudRate = 38400;
    handler->Config.Timeout = 100ms;
    handler->SlaveId = 1;
    auto client = kor::modbus::NewClient(handler);
    // Timed here rather than per iteration, so the rate covers the whole loop and excludes line
    // setup.
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto r = client->ReadHoldingRegisters(0x002E, 5);
        if (!r) {
            // Stops at the first failed exchange and reports its message instead of counting
            // failures as transactions.
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(r.value().data());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    // kWireSeconds is 528 / 38400 = 0.01375 s, so the wire allows about 72.7 exchanges per second;
    // 50 per second reports 0.6875.
    const double perSecond = static_cast<double>(state.iterations()) / elapsed.count();
    state.counters["tx_per_s"] = perSecond;
    // Achieved rate as a share of what the wire alone allows (1.0 = the wire).
    state.counters["of_wire_limit"] = perSecond * kWireSeconds;
}
// Real time, since each exchange waits on the simulated line.
BENCHMARK(BM_ReadFiveRegistersAtWireSpeed)->Arg(0)->Arg(1000)->UseRealTime()->MinTime(2.0);

void BM_PackagerRoundTrip(benchmark::State& state) {
    kor::modbus::ASCIIPackager packager(1);
    const std::string answer = ">01030A00C2010A009F009F009F48\r\n";
    for (auto _ : state) {
        // Encode, Verify and Decode of a fixed answer with no I/O; DoNotOptimize keeps the results
        // from being dropped.
        auto request = packager.Encode({3, {0x00, 0x2E, 0x00, 0x05}});
        auto err = packager.Verify(*request, answer);
        auto pdu = packager.Decode(answer);
        benchmark::DoNotOptimize(err);
        benchmark::DoNotOptimize(pdu);
    }
}
BENCHMARK(BM_PackagerRoundTrip);

}  // namespace

BENCHMARK_MAIN();
