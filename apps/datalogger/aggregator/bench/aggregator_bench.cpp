// Folding measurement messages into a source's minute, against decoding the
// same messages alone; and the energy query over ten years of day rows.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "kor/datalogger/aggregation.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace {

namespace agg = kor::datalogger::aggregator;
namespace database = kor::datalogger::database;
namespace gdr = kor::gdr;

// One smart-meter message: one record of 100 values, 10 of them counters.
std::vector<uint8_t> MeterMessage(int64_t seconds) {
    gdr::GDRs m;
    auto r = std::make_unique<gdr::GDR>();
    r->id = "smart-meter";
    r->status = gdr::Status::STATUS_OK;
    r->timestamp = std::make_unique<gdr::Timestamp>(gdr::Timestamp{seconds, 0});
    for (uint64_t i = 0; i < 100; ++i) {
        const uint64_t group = i < 10 ? 8 : 7;  // D = 8: a counter
        const uint64_t code = 1ull << 40 | (i + 1) << 24 | group << 16 | 0xFF;
        r->values[code] = 230'000 + i * 17 + static_cast<uint64_t>(seconds % 13);
    }
    m.gdrs["smart-meter"] = std::move(r);
    m.config_uuid = "c0ffee00-0000-4000-8000-000000000000";
    return m.Encode();
}

std::vector<std::vector<uint8_t>> Messages() {
    std::vector<std::vector<uint8_t>> out;
    for (int64_t s = 0; s < 60; ++s) out.push_back(MeterMessage(1'700'000'000 + s));
    return out;
}

void BM_DecodeOnly(benchmark::State& state) {
    const auto messages = Messages();
    gdr::GDRs m;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.Decode(messages[i++ % messages.size()]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly);

// What the measurement callback does per message: decode, then fold; the
// minute is written once per 60 messages, as at one message per second.
void BM_DecodeAndFold(benchmark::State& state) {
    const auto messages = Messages();
    gdr::GDRs m;
    agg::MinuteBuffer minute;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.Decode(messages[i % messages.size()]));
        minute.Fold(m);
        if (++i % 60 == 0) benchmark::DoNotOptimize(minute.Take());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndFold);

// Ten years of day rows, each with the counters of a meter and four more
// devices (eight codes each), behind a handler; built once.
struct DayRows {
    DayRows() : root("kor-dl-bench") {
        ::setenv("KOR_DEVICE_ROOT", root.path().c_str(), 1);
        kor::log::InitLogger("error", true);
        client = kor::mqtt::NewClient(broker.host(), broker.port(), "bench");
        auto db = database::NewDBHandler("smart-meter", 1).value();
        for (int64_t d = 1; d <= 3650; ++d) {
            agg::Energy e;
            for (int dev = 0; dev < 5; ++dev) {
                auto& map =
                    e.EnergyMap[dev == 0 ? "smart-meter" : "device-" + std::to_string(dev)].DataMap;
                for (uint64_t c = 1; c <= 8; ++c) {
                    map[1ull << 40 | c << 24 | 8ull << 16 | 0xFF] =
                        1'000'000 * c + static_cast<uint64_t>(d);
                }
            }
            const auto sets = agg::encodeSetToBytes(e, {});
            db->Write(std::string(database::kDay), d * 86400, "uuid", sets.energy, sets.live);
        }
        handler = agg::NewHandler(*client, std::move(db), "smart-meter", false);
    }
    ~DayRows() {
        handler.reset();
        client->Close();
    }

    kor::testsupport::TempDir root;
    kor::testsupport::MosquittoBroker broker;
    std::unique_ptr<kor::mqtt::Client> client;
    std::unique_ptr<agg::Handler> handler;
};

DayRows& Days() {
    static DayRows rows;
    return rows;
}

// GET energy at day resolution over all 3650 rows.
void BM_EnergyQuery3650Days(benchmark::State& state) {
    auto& handler = *Days().handler;
    kor::rest::Request request;
    request.method = "GET";
    request.vars = {{"interval", "3"}, {"start", "0"}, {"end", "4000000000"}};
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = handler.GetEnergyValuesHTTP(request);
        bytes = r->Body->size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EnergyQuery3650Days)->Unit(benchmark::kMillisecond);

// For comparison: the decoded read of the same rows (sets of maps).
void BM_ReadEnergy3650Days(benchmark::State& state) {
    auto& handler = *Days().handler;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            handler.ReadEnergyValues(std::string(database::kDay), 0, 4'000'000'000));
    }
}
BENCHMARK(BM_ReadEnergy3650Days)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
