// The CSV/ZIP download: one day of minute rows of the three sources over the
// UNIX socket, as a client receives it; the same day's CSV alone, in process;
// and a year of minute rows (525,600) of the smart meter with the growth of
// the peak resident memory.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/datalogger/csvexport.hpp"
#include "kor/datalogger/database.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace {

namespace agg = kor::datalogger::aggregator;
namespace database = kor::datalogger::database;
namespace csvexport = kor::datalogger::csvexport;

constexpr int64_t kDay = 1600000020;           // a minute of 2020-09-13
// 400 days is 34,560,000 s. So the year's 525,600 rows, spanning 31,536,000 s, start well after
// the day's 1,440 rows, and neither range picks up the other's rows.
constexpr int64_t kYear = kDay + 400 * 86400;  // after the day, apart from it

// Packs the code A=1, B=0, C=c, D=d, E=0, F=255 with Encode, so the tables below can list codes by
// their C and D.
constexpr uint64_t obis(int c, int d) {
    return kor::gdr::OBISCode{1, 0, static_cast<uint8_t>(c), static_cast<uint8_t>(d), 0, 255}
        .Encode();
}

// One source: its description and a row's sets.
struct Source {
    kor::gdr::GCRs gcrs;
    agg::Energy energy;
    agg::Live live;

    // Values come from one running v. The first average gets {1242486, 1239486, 1247486}, because
    // the braced list evaluates v += 7919 before the other two. Counters continue from the last
    // average in steps of 104729, so every value differs within a source.
    void add(const std::string& id, const std::vector<uint64_t>& averages,
             const std::vector<uint64_t>& counters) {
        auto g = std::make_unique<kor::gdr::GCR>();
        g->id = id;
        g->label = "Device " + id;
        g->meta["serial"] = "SN-" + id;
        uint64_t v = 1234567;
        for (uint64_t c : averages) {
            g->codes.push_back(c);
            live.LiveMap[id].DataMap[c] = {v += 7919, v - 3000, v + 5000};
        }
        for (uint64_t c : counters) {
            g->codes.push_back(c);
            energy.EnergyMap[id].DataMap[c] = v += 104729;
        }
        // A repeated id replaces the earlier description but keeps the codes already merged into
        // live and energy.
        gcrs.gcrs[id] = std::move(g);
    }
};

// The smart meter (powers, currents, voltages, power factors, frequency,
// counters), three sensors and two groups.
std::map<std::string, Source> plant() {
    std::map<std::string, Source> p;
    // The smart meter gets 7×4 + 2×3 + 1 = 35 averages and 2×4 = 8 counters.
    std::vector<uint64_t> avg, cnt;
    for (int c : {1, 2, 3, 4, 9, 10, 13}) {
        for (int phase : {0, 20, 40, 60}) avg.push_back(obis(c + phase, 4));
    }
    for (int c : {11, 12}) {
        for (int phase : {20, 40, 60}) avg.push_back(obis(c + phase, 4));
    }
    avg.push_back(obis(14, 4));
    for (int c : {1, 2}) {
        for (int phase : {0, 20, 40, 60}) cnt.push_back(obis(c + phase, 8));
    }
    p["smart-meter"].add("smart-meter", avg, cnt);
    for (const char* id : {"s1", "s2", "s3"}) {
        // All three sensors share the one "sensors" source, so each of its rows carries three
        // devices. Likewise the "groups" source carries two.
        p["sensors"].add(id, {obis(1, 4), obis(2, 4), obis(31, 4)}, {obis(1, 8), obis(2, 8)});
    }
    for (const char* id : {"g1", "g2"}) {
        p["groups"].add(id, {obis(1, 4), obis(2, 4)}, {obis(1, 8), obis(2, 8)});
    }
    // This uuid, such as "smart-meter-1", is both the config row's key and the config_uuid of
    // every minute row.
    for (auto& [name, s] : p) s.gcrs.config_uuid = name + "-1";
    return p;
}

// Rows straight into the file, in one transaction.
void fill(const std::string& source, const Source& s, int64_t from, int64_t n) {
    sqlite3* db = nullptr;
    // Writes into the file of the named source. The Fixture calls this only after it has made the
    // handlers for the sources.
    sqlite3_open(database::DatabasePath(source).c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    const auto gcr = s.gcrs.Encode();
    sqlite3_stmt* st = nullptr;
    // OR IGNORE lets the second fill of the smart meter, for the year, reuse the config row
    // written by the first.
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO config (uuid, timestamp, gcr) VALUES (?,?,?)", -1,
                       &st, nullptr);
    sqlite3_bind_text(st, 1, s.gcrs.config_uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, 1);
    sqlite3_bind_blob(st, 3, gcr.data(), static_cast<int>(gcr.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db,
                       "INSERT INTO min (timestamp, config_uuid, energy, live) VALUES (?,?,?,?)",
                       -1, &st, nullptr);
    // A copy, so each call starts from the plant's counters, and the day and the year grow from
    // the same values.
    agg::Energy energy = s.energy;
    for (int64_t i = 0; i < n; ++i) {
        // Counters that grow, as they do.
        for (auto& [id, m] : energy.EnergyMap) {
            // The step comes before the first row, so row 0 already holds the start value + 17,
            // and row i holds start + 17·(i+1).
            for (auto& [c, v] : m.DataMap) v += 17;
        }
        const auto sets = agg::encodeSetToBytes(energy, s.live);
        sqlite3_bind_int64(st, 1, from + 60 * i);
        // SQLITE_STATIC is enough because config_uuid outlives the step. The blobs are transient
        // because sets is rebuilt on each pass.
        sqlite3_bind_text(st, 2, s.gcrs.config_uuid.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(st, 3, sets.energy.data(), static_cast<int>(sets.energy.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 4, sets.live.data(), static_cast<int>(sets.live.size()),
                          SQLITE_TRANSIENT);
        sqlite3_step(st);
        // reset keeps the old bindings, and all four are bound again on the next pass.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Returns the number after a /proc/self/status key such as "VmHWM:". stol skips the spaces and
// stops before " kB". The result is -1 when no line has the key.
long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    }
    return -1;
}

// Counts the CSV bytes and drops them, so csvDayInProcess times the generation without storing the
// output.
class CountingSink final : public kor::csv::Sink {
public:
    kor::Error Write(std::string_view bytes) override {
        bytes_ += static_cast<int64_t>(bytes.size());
        return {};
    }
    int64_t bytes_ = 0;
};

// Everything the download needs, made once.
struct Fixture {
    kor::testsupport::TempDir root{"kor-dl-bench"};
    std::unique_ptr<kor::testsupport::MosquittoBroker> broker;
    std::unique_ptr<kor::mqtt::Client> client;
    std::vector<agg::HandlerDesc> sources = agg::SourceTable();
    std::vector<std::unique_ptr<agg::Handler>> handlers;
    std::unique_ptr<csvexport::Handler> exporter;
    std::unique_ptr<kor::rest::Server> server;
    std::string sock;

    // The device root and time zone are set before the logger, the handlers and the databases are
    // made.
    Fixture() {
        ::setenv("KOR_DEVICE_ROOT", root.path().c_str(), 1);
        root.write("cfglog/system/timezone.json", "\"Europe/Berlin\"");
        kor::log::InitLogger("error", true);
        broker = std::make_unique<kor::testsupport::MosquittoBroker>();
        client = kor::mqtt::NewClient(broker->host(), broker->port(), "datalogger");
        for (auto& desc : sources) {
            auto db = database::NewDBHandler(desc.Source, desc.DBVersion);
            handlers.push_back(agg::NewHandler(*client, std::move(*db), desc.Source, false));
            // The exporter is built from sources below, and it reaches each source's handler
            // through CurHandler.
            desc.CurHandler = handlers.back().get();
        }
        for (const auto& [name, s] : plant()) {
            fill(name, s, kDay, 1440);
            if (name == "smart-meter") fill(name, s, kYear, 525600);
        }
        exporter = csvexport::NewHandler(sources);
        server = std::make_unique<kor::rest::Server>("/api/datalogger",
                                                     kor::rest::PathMatching::Decoded);
        server->AddRouteWithWriter(
            "GET", "/csv/{interval}/{start}/{end}",
            [this](kor::rest::ResponseWriter& w, const kor::rest::Request& r) {
                return exporter->GetCsvDatabase(w, r);
            });
        sock = (root / "api.sock").string();
        // value() expects the socket to listen. Without it there is no server for the downloads.
        server->Start(kor::rest::Listen("unix", sock, "").value());
    }
    ~Fixture() {
        // The server stops first, so no request reaches the exporter or the handlers while they
        // are destroyed.
        server->Shutdown();
        exporter.reset();
        handlers.clear();
        client->Close();
    }
};

// A function-local static, built on the first call. Each benchmark calls fixture() before its
// timed loop, so setup and filling stay out of the timings.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The whole answer, as the client receives it.
int64_t download(int64_t from, int64_t to) {
    const int fd = kor::rest::testing::connectUnix(fixture().sock);
    // "Connection: close" makes the server end the connection after the answer, and that ends the
    // recv loop.
    kor::rest::testing::sendAll(fd, "GET /api/datalogger/csv/1/" + std::to_string(from) + "/" +
                                        std::to_string(to) +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Counted and dropped: the client's memory is not the server's.
    int64_t bytes = 0;
    std::string tail;
    char buf[65536];
    for (ssize_t n = 0; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        bytes += n;
        // Only the last 16 bytes are kept, enough to see the 7-byte end of the chunked answer even
        // when it arrives split across receives.
        tail = (tail + std::string(buf, static_cast<std::size_t>(n)));
        if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    }
    ::close(fd);
    // The count includes headers and chunk framing. -1 marks an answer that stopped before its
    // final empty chunk.
    return tail.ends_with("\r\n0\r\n\r\n") ? bytes : -1;
}

void downloadDay(benchmark::State& state) {
    fixture();
    int64_t bytes = 0;
    for (auto _ : state) {
        // The end is inclusive, so kDay to kDay + 86399 covers exactly the 1,440 minute rows.
        bytes = download(kDay, kDay + 86400 - 1);
        if (bytes < 0) state.SkipWithError("download failed");
    }
    state.counters["zip_kB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(downloadDay)->Unit(benchmark::kMillisecond);

void csvDayInProcess(benchmark::State& state) {
    fixture();
    int64_t bytes = 0;
    for (auto _ : state) {
        CountingSink sink;
        const auto part = fixture().exporter->GenerateCsv("min", kDay, kDay + 86400 - 1, sink);
        // more means the export stopped before the end of the range, which would not be a whole
        // day.
        if (part.error || part.more) state.SkipWithError("export failed");
        bytes = sink.bytes_;
    }
    state.counters["csv_kB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(csvDayInProcess)->Unit(benchmark::kMillisecond);

// The share of reading: the same rows through the aggregation handlers'
// decoded reads, in batches of 500, nothing written.
void readDay(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        for (const auto& desc : fixture().sources) {
            for (int64_t from = kDay; from < kDay + 86400;) {
                auto rows = desc.CurHandler->ReadFull("min", from, kDay + 86400 - 1, 500);
                if (!rows || rows->timestamps.empty()) break;
                benchmark::DoNotOptimize(rows->live.data());
                // Resumes just after the last row. For 1,440 rows the calls return 500, 500 and
                // 440 rows, then a fourth call returns none and ends the loop.
                from = rows->timestamps.back() + 1;
            }
        }
    }
}
BENCHMARK(readDay)->Unit(benchmark::kMillisecond);

void downloadYear(benchmark::State& state) {
    fixture();
    // The peak so far is the filling of the table: start the peak anew.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKb("VmHWM:");
    int64_t bytes = 0;
    for (auto _ : state) {
        // Spans 525,600 minutes from kYear. The last row lies at kYear + 525599·60, inside the
        // range.
        bytes = download(kYear, kYear + 525600 * 60);
        if (bytes < 0) state.SkipWithError("download failed");
    }
    state.counters["zip_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_growth_kB"] = static_cast<double>(statusKb("VmHWM:") - before);
    state.counters["peak_rss_kB"] = static_cast<double>(statusKb("VmHWM:"));
}
// One iteration, because the peak is reset only once, before the loop.
BENCHMARK(downloadYear)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
