/*
 * Measures three things on a fixed record holding four entries: encoding it to JSON text, writing
 * it to a file, and reading it back. Each struct gives its JSON keys through a static fields tuple
 * of field() entries, and the vector member nests one struct's list inside the other.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kor/config/config.hpp"

namespace {

// A scratch directory removed afterwards (the benchmarks build without the
// test support library).
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        char tmpl[] = "/tmp/kor-config-bench-XXXXXX";
        // mkdtemp fills in the XXXXXX in place and returns the buffer, and the assignment copies
        // it into path before tmpl goes out of scope.
        path = ::mkdtemp(tmpl);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
};

struct Evse {
    std::string uuid;
    std::string label;
    std::string ip;
    int slave_addr = 0;
    std::string modbus_interface;
    std::int64_t last_change = 0;
    std::string phase_rotation;
    static constexpr auto fields =
        std::tuple{kor::config::field("uuid", &Evse::uuid),
                   kor::config::field("label", &Evse::label),
                   kor::config::field("ip", &Evse::ip),
                   kor::config::field("slave_addr", &Evse::slave_addr),
                   kor::config::field("modbus_interface", &Evse::modbus_interface),
                   kor::config::field("last_change", &Evse::last_change),
                   kor::config::field("phase_rotation", &Evse::phase_rotation)};
};

struct Config {
    std::string uuid;
    std::vector<Evse> evses;
    static constexpr auto fields = std::tuple{kor::config::field("uuid", &Config::uuid),
                                              kor::config::field("evses", &Config::evses)};
};

Config typical() {
    Config c{"0f8fad5b-d9cb-469f-a165-70867728950e", {}};
    for (int i = 1; i <= 4; ++i) {
        Evse e{"7c9e6679-7425-40de-944b-e07fc1f90ae0",
               "Wallbox <0>",
               "",
               i,
               "RS485-1",
               1765650000000000000,
               "L1L2L3"};
        // Makes each entry distinct: the last character of the uuid and index 9 of the label, the
        // "0" in "Wallbox <0>", become the entry number 1 to 4.
        e.uuid.back() = static_cast<char>('0' + i);
        e.label[9] = static_cast<char>('0' + i);
        c.evses.push_back(e);
    }
    return c;
}

void BM_Marshal(benchmark::State& state) {
    const Config c = typical();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kor::config::Marshal(c));
    }
}
BENCHMARK(BM_Marshal);

void BM_WriteJSON(benchmark::State& state) {
    ScratchDir dir;
    const std::string path = dir.path / "evseconfig.json";
    const Config c = typical();
    for (auto _ : state) {
        // Each iteration rewrites the same file; a failing write marks the benchmark as skipped
        // with the error text.
        if (auto err = kor::config::WriteJSON(path, c)) state.SkipWithError(err.message().c_str());
    }
}
BENCHMARK(BM_WriteJSON)->Unit(benchmark::kMicrosecond);

void BM_ReadJSON(benchmark::State& state) {
    ScratchDir dir;
    const std::string path = dir.path / "evseconfig.json";
    (void)kor::config::WriteJSON(path, typical());
    for (auto _ : state) {
        Config c;
        benchmark::DoNotOptimize(kor::config::ReadJSON(path, c));
    }
}
BENCHMARK(BM_ReadJSON)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
