#include <date/tz.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "kor/base/paths.hpp"
#include "kor/cron/scheduler.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/datalogger/csvexport.hpp"
#include "kor/datalogger/zip.hpp"
#include "kor/device/device.hpp"
#include "kor/log/log.hpp"
#include "kor/rest/json.hpp"

namespace kor::datalogger::csvexport {

namespace {

namespace fs = std::filesystem;
using aggregator::Energy;
using aggregator::Live;

// Rows read per source at a time.
constexpr int64_t kBatch = 500;
// A sensor or group row belongs to a smart-meter line less than this far away.
constexpr int64_t kMatchSeconds = 10;

uint64_t withD(uint64_t code, uint64_t d) { return (code & ~(uint64_t{0xFF} << 16)) | (d << 16); }
bool isAverage(uint64_t code) { return ((code >> 16) & 0xFF) == 4; }

// Behind every average code (D 4) its minimum (D 3) and maximum (D 6), which
// the live sets hold too.
void addMinMaxToCodes(gdr::GCRs& gcrs) {
    for (auto& [id, gcr] : gcrs.gcrs) {
        if (!gcr) continue;
        std::vector<uint64_t> codes;
        codes.reserve(gcr->codes.size() * 3);
        for (const uint64_t code : gcr->codes) {
            codes.push_back(code);
            if (isAverage(code)) {
                codes.push_back(withD(code, 3));
                codes.push_back(withD(code, 6));
            }
        }
        gcr->codes = std::move(codes);
    }
}

// The values of one line: the energy sets of the smart meter, the sensors and
// the groups, then their live sets (average under the code, minimum under D 3,
// maximum under D 6); a later write of a device's code replaces an earlier one.
// Lines of one part mostly carry the same devices and codes in the same order:
// then the map of the previous line is kept and only its values change, so a
// line costs no allocation.
class LineValues {
public:
    void Begin() { writes_.clear(); }

    void readEnergyValues(const Energy* set) {
        if (set == nullptr) return;
        for (const auto& [device, values] : set->EnergyMap) {
            for (const auto& [code, value] : values.DataMap)
                writes_.push_back({device, code, value});
        }
    }

    void readLiveValues(const Live* set) {
        if (set == nullptr) return;
        for (const auto& [device, values] : set->LiveMap) {
            for (const auto& [code, point] : values.DataMap) {
                writes_.push_back({device, code, point.Avg});
                writes_.push_back({device, withD(code, 3), point.Min});
                writes_.push_back({device, withD(code, 6), point.Max});
            }
        }
    }

    void Apply(csv::ValueMap& values) {
        if (sameKeys()) {
            for (std::size_t i = 0; i < writes_.size(); ++i) *slots_[i] = writes_[i].value;
            return;
        }
        values.clear();
        keys_.clear();
        slots_.clear();
        for (const Write& w : writes_) {
            // Map entries keep their place when the maps grow.
            uint64_t& slot = values[std::string(w.device)][w.code];
            slot = w.value;
            keys_.emplace_back(std::string(w.device), w.code);
            slots_.push_back(&slot);
        }
    }

private:
    struct Write {
        std::string_view device;
        uint64_t code;
        uint64_t value;
    };

    bool sameKeys() const {
        if (keys_.size() != writes_.size()) return false;
        for (std::size_t i = 0; i < writes_.size(); ++i) {
            if (keys_[i].second != writes_[i].code || keys_[i].first != writes_[i].device) {
                return false;
            }
        }
        return true;
    }

    std::vector<Write> writes_;
    std::vector<std::pair<std::string, uint64_t>> keys_;  // of the map's last build
    std::vector<uint64_t*> slots_;
};

// The rows of one source from a time on, read in batches.
class Cursor {
public:
    Cursor(aggregator::Handler& handler, const database::AggrInterval& interval, int64_t from,
           int64_t end)
        : handler_(handler), interval_(interval), from_(from), end_(end) {}

    Error Load() {
        auto rows = handler_.ReadFull(interval_, from_, end_, kBatch);
        if (!rows) return rows.error();
        rows_ = std::move(*rows);
        pos_ = 0;
        const std::size_t n = rows_.timestamps.size();
        if (n < static_cast<std::size_t>(kBatch) || rows_.timestamps.back() >= end_) {
            exhausted_ = true;
        } else {
            from_ = rows_.timestamps.back() + 1;
        }
        return Error::none();
    }

    bool Valid() const { return pos_ < rows_.timestamps.size(); }
    int64_t Time() const { return rows_.timestamps[pos_]; }
    const std::string& UUID() const { return rows_.uuids[pos_]; }
    const Energy& EnergySet() const { return rows_.energy[pos_]; }
    const Live& LiveSet() const { return rows_.live[pos_]; }

    Error Next() {
        ++pos_;
        if (pos_ < rows_.timestamps.size() || exhausted_) return Error::none();
        return Load();
    }

private:
    aggregator::Handler& handler_;
    const database::AggrInterval& interval_;
    int64_t from_;
    const int64_t end_;
    aggregator::FullRows rows_;
    std::size_t pos_ = 0;
    bool exhausted_ = false;
};

// Bytes of the archive to the client.
class ResponseSink final : public csv::Sink {
public:
    explicit ResponseSink(rest::ResponseWriter& w) : w_(w) {}
    Error Write(std::string_view bytes) override { return w_.Write(bytes); }

private:
    rest::ResponseWriter& w_;
};

class HandlerImpl final : public Handler {
public:
    HandlerImpl(const std::vector<aggregator::HandlerDesc>& sources, Environment env)
        : clock_(*env.clock), serialNr_(csv::SafeSerial(device::GetDeviceSerial())) {
        for (const auto& desc : sources) {
            if (desc.Source == "smart-meter") teridian_ = desc.CurHandler;
            if (desc.Source == "sensors") sensor_ = desc.CurHandler;
            if (desc.Source == "groups") group_ = desc.CurHandler;
        }
        prepareTmpDir(devicePath(env.tmpDir));
    }

    Part GenerateCsv(const database::AggrInterval& interval, int64_t start, int64_t end,
                     csv::Sink& out, const LineTimes& lines) override {
        const cron::Zone zone = cron::DeviceZone();
        return generate(interval, start, end, out, zone.Rules(), lines);
    }

    std::optional<rest::Response> GetCsvDatabase(rest::ResponseWriter& w,
                                                 const rest::Request& request) override {
        std::lock_guard lock(downloads_);
        const cron::Zone zone = cron::DeviceZone();
        auto valid = aggregator::ValidateRestRequest(request);
        if (!valid) return rest::NewJSONResponseWithStatus(400, kErrInvalidRequest);
        const auto& [interval, start, end] = *valid;

        const std::string from = LocalTimeText(start, zone.Rules());
        const std::string to = LocalTimeText(end, zone.Rules());
        w.SetHeader("Content-Disposition",
                    "attachment; filename=" + DownloadName(serialNr_, interval, from, to));
        w.SetHeader("Content-Type", "application/zip");

        const int64_t mtime =
            std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch())
                .count();
        ResponseSink sink(w);
        zip::Writer archive(sink);
        Error err;
        int64_t cur = start;
        for (int part = 0;; ++part) {
            err = archive.BeginEntry(PartName(serialNr_, interval, from, to, part), mtime);
            if (err) break;
            const Part p = generate(interval, cur, end, archive.Entry(), zone.Rules(), {});
            if (p.error) {
                err = p.error;
                break;
            }
            if (!p.more) break;
            cur = p.next;
        }
        if (!err) err = archive.Close();
        if (!err) return std::nullopt;

        log::Error(kErrGenerating + err.message());
        const bool sent = w.Committed();
        w.Abort();
        if (sent) return std::nullopt;  // cut off: the client sees an incomplete download
        return rest::NewJSONResponseWithStatus(500, std::string(kErrGenerating) + err.message());
    }

private:
    static void prepareTmpDir(const std::string& dir) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            fs::create_directories(dir, ec);
            if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
            if (ec) {
                log::Error("Failed to create tmp csv directory");
                return;
            }
        }
        // What an interrupted export left (its own directory, or files of
        // older versions) goes: nothing else writes here.
        for (fs::directory_iterator it(dir, ec), endIt; !ec && it != endIt; it.increment(ec)) {
            std::error_code removeErr;
            fs::remove_all(it->path(), removeErr);
            if (removeErr) {
                log::Error("Cannot remove " + it->path().string() + ": " + removeErr.message());
            }
        }
    }

    Part generate(const database::AggrInterval& interval, int64_t start, int64_t end,
                  csv::Sink& out, const date::time_zone* zone, const LineTimes& lineTimes) {
        if (teridian_ == nullptr || sensor_ == nullptr || group_ == nullptr) {
            return {false, 0, Error("a measurement source has no handler")};
        }
        aggregator::FirstConfig first[] = {
            teridian_->ReadFirstConfig(interval, start, end), {}, {}};
        // The sensors' and groups' columns follow the row that the lines use
        // first: rows too old for the first line are passed over (a later row
        // may have another description). A source without such a row keeps
        // the columns of its oldest row in the range.
        const int64_t usable =
            first[0].timestamp ? std::max(start, *first[0].timestamp - kMatchSeconds + 1) : start;
        aggregator::Handler* others[] = {sensor_, group_};
        for (int i = 0; i < 2; ++i) {
            first[i + 1] = others[i]->ReadFirstConfig(interval, usable, end);
            if (!first[i + 1].error && !first[i + 1].timestamp && usable > start) {
                first[i + 1] = others[i]->ReadFirstConfig(interval, start, end);
            }
        }
        for (auto& f : first) {
            if (f.error) return {false, 0, f.error};
            addMinMaxToCodes(f.gcrs);
        }
        csv::Options options;
        options.maxTmpEntries = kBatch;
        options.useNanoPrec = false;
        options.zone = zone;
        auto opened = csv::Open(first[0].gcrs, first[1].gcrs, first[2].gcrs, options, out);
        if (!opened) return {false, 0, opened.error()};
        csv::Converter& converter = **opened;

        Part part = writeLines(converter, interval, start, end, first, lineTimes);
        // Closed on every way out; only a part that is otherwise complete
        // reports the close's error.
        const Error closed = converter.Close();
        if (!part.error && closed) part = {false, 0, closed};
        return part;
    }

    Part writeLines(csv::Converter& converter, const database::AggrInterval& interval,
                    int64_t start, int64_t end, const aggregator::FirstConfig (&first)[3],
                    const LineTimes& lineTimes) {
        Cursor meter(*teridian_, interval, start, end);
        Cursor others[] = {{*sensor_, interval, start, end}, {*group_, interval, start, end}};
        for (Cursor* c : {&meter, &others[0], &others[1]}) {
            if (Error err = c->Load()) return {false, 0, err};
        }
        csv::ObisData line;
        LineValues merged;
        int64_t lines = 0;
        for (; meter.Valid(); ++lines) {
            const int64_t t = meter.Time();
            // A description change of any source starts a new part; never
            // before the part's first line, so every part makes progress.
            if (lines > 0 && meter.UUID() != first[0].uuid) return {true, t, {}};
            const Energy* energy[3] = {&meter.EnergySet(), nullptr, nullptr};
            const Live* live[3] = {&meter.LiveSet(), nullptr, nullptr};
            for (int i = 0; i < 2; ++i) {
                Cursor& c = others[i];
                // A row too old for this line matches no later one either.
                while (c.Valid() && c.Time() <= t - kMatchSeconds) {
                    if (Error err = c.Next()) return {false, 0, err};
                }
                if (!c.Valid() || c.Time() >= t + kMatchSeconds)
                    continue;  // waits for a later line
                if (lines > 0 && c.UUID() != first[i + 1].uuid) return {true, t, {}};
                energy[i + 1] = &c.EnergySet();
                live[i + 1] = &c.LiveSet();
            }

            line.Timestamp = t;
            line.Nano = 0;
            merged.Begin();
            for (const Energy* e : energy) merged.readEnergyValues(e);
            for (const Live* l : live) merged.readLiveValues(l);
            merged.Apply(line.Values);
            if (Error err = converter.AddObisData(line)) return {false, 0, err};
            if (lineTimes) lineTimes(t);

            for (int i = 0; i < 2; ++i) {
                if (energy[i + 1] == nullptr) continue;
                if (Error err = others[i].Next()) return {false, 0, err};
            }
            if (Error err = meter.Next()) return {false, 0, err};
        }
        return {};
    }

    const Clock& clock_;
    const std::string serialNr_;
    aggregator::Handler* teridian_ = nullptr;
    aggregator::Handler* sensor_ = nullptr;
    aggregator::Handler* group_ = nullptr;
    std::mutex downloads_;  // before any database's own
};

}  // namespace

std::string LocalTimeText(int64_t t, const date::time_zone* zone) {
    // Years 1 to 9999: the texts keep their 14 digits, and no calendar
    // arithmetic overflows for the outermost request bounds.
    t = std::clamp<int64_t>(t, -62135596800, 253402300799);
    const date::sys_seconds sys{std::chrono::seconds(t)};
    if (zone == nullptr) return date::format("%Y%m%d%H%M%S", sys);
    return date::format("%Y%m%d%H%M%S", zone->to_local(sys));
}

std::string DownloadName(const std::string& serial, const std::string& interval,
                         const std::string& start, const std::string& end) {
    return "KOR-ManualCSVExport-SN" + serial + "-" + interval + "-" + start + "-" + end + ".zip";
}

std::string PartName(const std::string& serial, const std::string& interval,
                     const std::string& start, const std::string& end, int part) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", part);
    return "SN" + serial + "-" + interval + "-" + start + "-" + end + "-" + number + ".csv";
}

std::unique_ptr<Handler> NewHandler(const std::vector<aggregator::HandlerDesc>& sources,
                                    Environment env) {
    return std::make_unique<HandlerImpl>(sources, std::move(env));
}

}  // namespace kor::datalogger::csvexport
