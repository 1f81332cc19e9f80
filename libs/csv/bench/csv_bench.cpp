// CSV streams of the data logger's exports: one day of minute rows of the
// three sources, and a year of minute rows (525,600) with the peak memory.
// Rows go to /dev/null through the file sink, as into an export file.

#include <benchmark/benchmark.h>
#include <date/tz.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kor/csv/csv.hpp"

namespace {

using kor::csv::ObisData;

constexpr uint64_t obis(uint8_t c, uint8_t d) {
    return kor::gdr::OBISCode{1, 0, c, d, 0, 255}.Encode();
}

// A smart meter with powers, currents, voltages, frequency and counters (the
// export adds min and max behind every average), three sensors and two groups.
struct Plant {
    kor::gdr::GCRs meter, sensors, groups;
    ObisData row;

    static void add(kor::gdr::GCRs& set, ObisData& row, const std::string& id,
                    const std::vector<uint64_t>& averages, const std::vector<uint64_t>& counters) {
        auto g = std::make_unique<kor::gdr::GCR>();
        g->id = id;
        g->label = "Device " + id;
        g->meta["serial"] = "SN-" + id;
        auto& values = row.Values[id];
        uint64_t v = 1234567;
        for (uint64_t code : averages) {
            for (uint8_t d : {4, 3, 6}) {
                const uint64_t c = (code & ~(uint64_t{0xFF} << 16)) | uint64_t{d} << 16;
                g->codes.push_back(c);
                values[c] = v += 7919;
            }
        }
        for (uint64_t code : counters) {
            g->codes.push_back(code);
            values[code] = v += 104729;
        }
        set.gcrs[id] = std::move(g);
    }

    Plant() {
        std::vector<uint64_t> meterAvg, meterCnt;
        for (uint8_t c : {1, 2, 3, 4, 9, 10, 13}) {
            for (uint8_t phase : {0, 20, 40, 60}) meterAvg.push_back(obis(c + phase, 4));
        }
        for (uint8_t c : {11, 12}) {
            for (uint8_t phase : {20, 40, 60}) meterAvg.push_back(obis(c + phase, 4));
        }
        meterAvg.push_back(obis(14, 4));
        for (uint8_t c : {1, 2}) {
            for (uint8_t phase : {0, 20, 40, 60}) meterCnt.push_back(obis(c + phase, 8));
        }
        add(meter, row, "smart-meter", meterAvg, meterCnt);
        for (const char* id : {"s1", "s2", "s3"}) {
            add(sensors, row, id, {obis(1, 4), obis(2, 4), obis(31, 4)}, {obis(1, 8), obis(2, 8)});
        }
        for (const char* id : {"g1", "g2"}) {
            add(groups, row, id, {obis(1, 4), obis(2, 4)}, {obis(1, 8), obis(2, 8)});
        }
    }
};

class DevNull {
public:
    DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
    ~DevNull() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Writes rows minute after minute; returns the bytes written.
int64_t writeRows(const Plant& plant, int64_t rows, kor::csv::Sink& sink,
                  const date::time_zone* zone) {
    kor::csv::Options o;
    o.config = kor::csv::Config::Defaults();
    o.zone = zone;
    auto conv = kor::csv::Open(plant.meter, plant.sensors, plant.groups, o, sink);
    if (!conv.ok()) return -1;
    ObisData row = plant.row;
    for (int64_t i = 0; i < rows; ++i) {
        row.Timestamp = 1600000000 + 60 * i;
        if ((*conv)->AddObisData(row)) return -1;
    }
    if ((*conv)->Close()) return -1;
    return 1;
}

// Bytes that pass through, for the figures.
class CountingSink final : public kor::csv::Sink {
public:
    explicit CountingSink(kor::csv::Sink& next) : next_(next) {}
    kor::Error Write(std::string_view bytes) override {
        bytes_ += static_cast<int64_t>(bytes.size());
        return next_.Write(bytes);
    }
    int64_t bytes() const { return bytes_; }

private:
    kor::csv::Sink& next_;
    int64_t bytes_ = 0;
};

// The high-water mark of resident memory, kB.
long peakRssKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void rows(benchmark::State& state) {
    const Plant plant;
    const date::time_zone* zone = date::locate_zone("Europe/Berlin");
    DevNull null;
    kor::csv::FdSink file(null.fd());
    const int64_t n = state.range(0);
    int64_t bytes = 0;
    const long before = peakRssKb();
    for (auto _ : state) {
        CountingSink sink(file);
        if (writeRows(plant, n, sink, zone) < 0) state.SkipWithError("write failed");
        bytes = sink.bytes();
    }
    state.counters["columns"] = static_cast<double>(2 + 3 * 5 + [&] {
        std::size_t c = 0;
        for (const auto* set : {&plant.meter, &plant.sensors, &plant.groups}) {
            for (const auto& [id, g] : set->gcrs) c += g->codes.size();
        }
        return c;
    }());
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_growth_kB"] = static_cast<double>(peakRssKb() - before);
    state.counters["peak_rss_kB"] = static_cast<double>(peakRssKb());
    state.counters["ns_per_row"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
// One day of minute rows; a year of minute rows.
BENCHMARK(rows)->Arg(1440)->Unit(benchmark::kMillisecond);
BENCHMARK(rows)->Arg(525600)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
