#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kor/smtp/smtp.hpp"

namespace {

// A scratch directory removed afterwards (the benchmarks build without the
// test support library).
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        char tmpl[] = "/tmp/kor-smtp-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
};

// One attachment part of an export file: read, base64, lines of 76. A day of
// minute rows of three sources is about 1 MB of CSV.
void BM_CreateAttachment(benchmark::State& state) {
    ScratchDir dir;
    const auto path = dir.path / "SN1-min-20260101000000-20260102000000-000.csv";
    std::string content;
    const auto size = static_cast<std::size_t>(state.range(0));
    while (content.size() < size) content += "2026-01-01 00:00:00;230,1;229,8;231,0;12,345;\r\n";
    content.resize(size);
    std::ofstream(path, std::ios::binary) << content;
    for (auto _ : state) {
        auto part = kor::smtp::createAttachment(path.string());
        benchmark::DoNotOptimize(part);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_CreateAttachment)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
