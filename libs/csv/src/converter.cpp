#include <date/tz.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "kor/base/utf8.hpp"
#include "kor/csv/csv.hpp"
#include "kor/log/log.hpp"

namespace kor::csv {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// ---- number parsing as the device ids have always been read ----------------

struct Parsed {
    int64_t value = 0;
    bool syntaxError = false;
};

// A signed decimal of `bits` bits with an optional sign. Text that is no
// number gives 0; a number out of range gives the nearest bound. The range is
// checked digit by digit, so a text whose digits overflow before a stray
// character counts as out of range, not as no number.
Parsed parseSigned(std::string_view s, unsigned bits) {
    if (s.empty()) return {0, true};
    bool neg = false;
    if (s.front() == '+' || s.front() == '-') {
        neg = s.front() == '-';
        s.remove_prefix(1);
        if (s.empty()) return {0, true};
    }
    const uint64_t cutoff = uint64_t{1} << (bits - 1);
    const uint64_t maxDigits =
        bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
    uint64_t n = 0;
    bool range = false;
    for (const char c : s) {
        if (c < '0' || c > '9') return {0, true};
        const auto d = static_cast<uint64_t>(c - '0');
        if (n > (maxDigits - d) / 10) {
            range = true;
            break;
        }
        n = n * 10 + d;
    }
    if (range || (!neg && n >= cutoff)) {
        if (!neg) return {static_cast<int64_t>(cutoff - 1), false};
    }
    if (neg && (range || n > cutoff)) return {-static_cast<int64_t>(cutoff - 1) - 1, false};
    // Modular negation: n is at most 2^(bits-1) here.
    return {static_cast<int64_t>(neg ? uint64_t{0} - n : n), false};
}

// The text after the first character of a device id.
std::string_view afterFirst(std::string_view id) { return id.empty() ? id : id.substr(1); }

// ---- CSV fields ------------------------------------------------------------

bool isSpace(uint32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

bool needsQuotes(std::string_view f, char sep) {
    if (f.empty()) return false;
    if (f == "\\.") return true;
    for (const char c : f) {
        if (c == '\n' || c == '\r' || c == '"' || c == sep) return true;
    }
    uint32_t r = 0;
    return utf8::Decode(f, 0, r) != 0 && isSpace(r);
}

void appendField(std::string& out, std::string_view f, char sep) {
    if (!needsQuotes(f, sep)) {
        out.append(f);
        return;
    }
    out.push_back('"');
    for (const char c : f) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// ---- digits ----------------------------------------------------------------

// The longest cell that is not a fixed text: "-" and 19 digits, a mark, three
// digits and two quotes, with room to spare.
constexpr std::size_t kMaxCell = 40;

template <class T>
void appendInt(std::string& out, T v) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.append(tmp, r.ptr);
}

template <class T>
char* putInt(char* p, T v) {
    return std::to_chars(p, p + 24, v).ptr;
}

char* put2(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

char* put3(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 100);
    return put2(p + 1, v % 100);
}

// ---- local time --------------------------------------------------------------

// Years 1 to 9999; beyond them the zone rules and the calendar are not asked.
constexpr int64_t kMinTime = -62135596800;
constexpr int64_t kMaxTime = 253402300799;

// UTC offsets of one zone, with the span of the last answer kept: a stream's
// rows are in time order, so the zone database is asked about twice a year.
class Offsets {
public:
    explicit Offsets(const date::time_zone* zone) : zone_(zone) {}

    int64_t at(int64_t t) {
        if (zone_ == nullptr) return 0;
        if (t >= begin_ && t < end_) return offset_;
        try {
            const auto info =
                zone_->get_info(date::sys_seconds(std::chrono::seconds(static_cast<int64_t>(t))));
            begin_ = info.begin.time_since_epoch().count();
            end_ = info.end.time_since_epoch().count();
            offset_ = info.offset.count();
        } catch (const std::exception&) {
            // A zone file that cannot be read now: UTC for this second.
            begin_ = t;
            end_ = t + 1;
            offset_ = 0;
        }
        return offset_;
    }

private:
    const date::time_zone* zone_;
    int64_t begin_ = 1;
    int64_t end_ = 0;
    int64_t offset_ = 0;
};

// "YYYY-MM-DD hh:mm:ss" of Unix seconds shifted by the offset.
char* putLocal(char* p, int64_t t, int64_t offset) {
    const int64_t local = t + offset;
    int64_t days = local / 86400;
    int64_t secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    if (y >= 0 && y <= 9999) {
        p = put2(p, static_cast<unsigned>(y / 100));
        p = put2(p, static_cast<unsigned>(y % 100));
    } else {
        p = putInt(p, y);
    }
    *p++ = '-';
    p = put2(p, m);
    *p++ = '-';
    p = put2(p, d);
    *p++ = ' ';
    const auto sec = static_cast<unsigned>(secs);
    p = put2(p, sec / 3600);
    *p++ = ':';
    p = put2(p, sec / 60 % 60);
    *p++ = ':';
    return put2(p, sec % 60);
}

// ---- the buffer ------------------------------------------------------------

// A 4096-byte buffer in front of the sink. The first error of the sink
// sticks: nothing more is written, and every later call returns it.
class Buffer {
public:
    static constexpr std::size_t kSize = 4096;

    explicit Buffer(Sink& sink) : sink_(sink) {}

    void write(std::string_view s) {
        if (err_) return;
        while (s.size() > kSize - n_) {
            if (n_ == 0) {
                // Larger than the whole buffer: straight through.
                err_ = sink_.Write(s);
                return;
            }
            const std::size_t k = kSize - n_;
            std::memcpy(buf_.data() + n_, s.data(), k);
            n_ = kSize;
            s.remove_prefix(k);
            if (flush()) return;
        }
        std::memcpy(buf_.data() + n_, s.data(), s.size());
        n_ += s.size();
    }

    const Error& flush() {
        if (!err_ && n_ > 0) {
            err_ = sink_.Write(std::string_view(buf_.data(), n_));
            if (!err_) n_ = 0;
        }
        return err_;
    }

    const Error& error() const { return err_; }

private:
    Sink& sink_;
    std::array<char, kSize> buf_{};
    std::size_t n_ = 0;
    Error err_;
};

// ---- layout ----------------------------------------------------------------

// How one cell of a data line is made.
struct Cell {
    ColType kind = ColType::Value;
    std::size_t device = 0;  // Value: index into the stream's device ids
    uint64_t code = 0;       // Value: the code as delivered
    std::string text;        // Device ID columns: the finished (quoted) cell
};

struct Layout {
    std::vector<ColumnDefinition> columns;
    std::vector<Cell> cells;
    std::vector<std::string> devices;  // ids whose values the lines show
    std::array<std::vector<std::string>, 3> lines;
};

bool startsWith(const std::string& id, char c) { return !id.empty() && id.front() == c; }

class LayoutBuilder {
public:
    LayoutBuilder(const gdr::GCRs& sensors, const gdr::GCRs& groups, char sep)
        : sensors_(sensors), groups_(groups), sep_(sep) {}

    Layout build(const gdr::GCRs& sm) {
        timeColumn(ColType::Timestamp, "Timestamp");
        timeColumn(ColType::UnixTimestamp, "UNIX-Timestamp");
        // The smart meter's records in the order of their ids, so that one
        // configuration always gives the same layout.
        std::vector<const gdr::GCRMap::value_type*> meters;
        for (const auto& e : sm.gcrs) meters.push_back(&e);
        std::sort(meters.begin(), meters.end(),
                  [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* e : meters) {
            const auto& codes = gdr::GetCodes(e->second.get());
            if (codes.empty()) continue;
            const std::size_t dev = device(e->first);
            for (const uint64_t code : codes) valueColumn(e->first, dev, code, 0);
        }
        devices(sensors_, 1);
        devices(groups_, 100);
        return std::move(out_);
    }

private:
    void push(ColumnDefinition col, Cell cell, std::string l1, std::string l2, std::string l3) {
        out_.columns.push_back(std::move(col));
        out_.cells.push_back(std::move(cell));
        out_.lines[0].push_back(std::move(l1));
        out_.lines[1].push_back(std::move(l2));
        out_.lines[2].push_back(std::move(l3));
    }

    void timeColumn(ColType kind, const char* text) {
        push(ColumnDefinition{kind, "", 0}, Cell{kind, 0, 0, ""}, text, text, "");
    }

    std::size_t device(const std::string& id) {
        out_.devices.push_back(id);
        return out_.devices.size() - 1;
    }

    void valueColumn(const std::string& id, std::size_t dev, uint64_t code, uint8_t b) {
        const bool group = startsWith(id, 'g');
        std::string l1, l2, l3;
        if (const HeaderEntry* e = FindHeaderEntry(code)) {
            gdr::OBISCode shown = e->obisCode;
            shown.Channel = b;
            l1 = shown.String();
            l2 = e->line2;
            l3 = e->line3;
        } else {
            l1 = gdr::OBISCode{0, b, 0, 0, 0, 0}.String();
        }
        if (group) l2 += " (Group)";
        push(ColumnDefinition{ColType::Value, id, code}, Cell{ColType::Value, dev, code, ""},
             std::move(l1), std::move(l2), std::move(l3));
    }

    // The fixed text of a device-identification cell.
    std::string idCell(ColType kind, const std::string& id) const {
        std::string text;
        if (kind == ColType::DeviceID1) {
            const gdr::GCRs* set = startsWith(id, 's')   ? &sensors_
                                   : startsWith(id, 'g') ? &groups_
                                                         : nullptr;
            if (set != nullptr) {
                if (auto it = set->gcrs.find(id); it != set->gcrs.end()) {
                    text = gdr::GetLabel(it->second.get());
                }
            }
        } else if (kind == ColType::DeviceID2 && startsWith(id, 's')) {
            if (auto it = sensors_.gcrs.find(id); it != sensors_.gcrs.end()) {
                const auto& meta = gdr::GetMeta(it->second.get());
                if (auto s = meta.find("serial"); s != meta.end()) text = s->second;
            }
        }
        std::string cell;
        appendField(cell, text, sep_);
        return cell;
    }

    // Sensors (offset 1) or groups (offset 100): the ids with codes, by the
    // number after their first character.
    void devices(const gdr::GCRs& set, int offset) {
        struct Dev {
            int64_t order;
            const std::string* id;
            const gdr::GCR* gcr;
        };
        std::vector<Dev> devs;
        for (const auto& [id, gcr] : set.gcrs) {
            if (gdr::GetCodes(gcr.get()).empty()) continue;
            devs.push_back(Dev{parseSigned(afterFirst(id), 64).value, &id, gcr.get()});
        }
        // Equal numbers ("s1", "s01") in the order of their ids.
        std::sort(devs.begin(), devs.end(), [](const Dev& a, const Dev& b) {
            return a.order != b.order ? a.order < b.order : *a.id < *b.id;
        });
        static constexpr std::array<const char*, 3> kLabels{"Device ID 1", "Device ID 2",
                                                            "Device ID 3"};
        for (const Dev& d : devs) {
            const std::string& id = *d.id;
            const auto n = parseSigned(afterFirst(id), 8).value;
            const auto b = static_cast<uint8_t>((n + offset) & 0xFF);
            for (int k = 0; k < 3; ++k) {
                const auto kind = static_cast<ColType>(k + 1);
                const auto e = static_cast<uint8_t>(k);
                push(ColumnDefinition{kind, id, gdr::OBISCode{0, 0, 96, 1, e, 255}.Encode()},
                     Cell{kind, 0, 0, idCell(kind, id)},
                     gdr::OBISCode{0, b, 96, 1, e, 255}.String(), kLabels[k], "(unitless)");
            }
            const std::size_t dev = device(id);
            for (const uint64_t code : d.gcr->codes) valueColumn(id, dev, code, b);
        }
    }

    const gdr::GCRs& sensors_;
    const gdr::GCRs& groups_;
    char sep_;
    Layout out_;
};

// ---- the converter -------------------------------------------------------

class ConverterImpl final : public Converter {
public:
    ConverterImpl(Layout layout, const Config& config, const Options& options, Sink& out)
        : layout_(std::move(layout)),
          buf_(out),
          offsets_(options.zone),
          maxTmpEntries_(options.maxTmpEntries),
          useNanoPrec_(options.useNanoPrec),
          sep_(config.Separator()),
          mark_(config.DecimalMark()),
          quoteNumbers_(config.Separator() == config.DecimalMark()),
          devices_(layout_.devices.size(), nullptr) {
        // Room for the longest line: fixed texts as they are, other cells at
        // their longest, a separator before each and the line end.
        std::size_t room = 1;
        for (const Cell& c : layout_.cells) room += 1 + std::max(c.text.size(), kMaxCell);
        line_.resize(room);
    }

    Error writeHeader() {
        std::string line;
        for (const auto& fields : layout_.lines) {
            line.clear();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i > 0) line.push_back(sep_);
                appendField(line, fields[i], sep_);
            }
            line.push_back('\n');
            buf_.write(line);
        }
        // The header texts are not needed any more.
        for (auto& l : layout_.lines) std::vector<std::string>().swap(l);
        return buf_.error();
    }

    Error AddObisData(const ObisData& row) override {
        if (buf_.error()) return buf_.error();
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            const auto it = row.Values.find(layout_.devices[i]);
            devices_[i] = it != row.Values.end() ? &it->second : nullptr;
        }
        char* const begin = line_.data();
        char* p = begin;
        for (const Cell& c : layout_.cells) {
            *p++ = sep_;
            switch (c.kind) {
                case ColType::Value:
                    if (const DeviceValues* dv = devices_[c.device]) {
                        // A quantity the row lacks stays empty: 0 would be a
                        // reading that nobody took.
                        if (auto v = dv->find(c.code); v != dv->end()) p = putNumber(p, v->second);
                    }
                    break;
                case ColType::DeviceID1:
                case ColType::DeviceID2:
                case ColType::DeviceID3:
                    std::memcpy(p, c.text.data(), c.text.size());
                    p += c.text.size();
                    break;
                case ColType::Timestamp: {
                    const int64_t t = std::clamp(row.Timestamp, kMinTime, kMaxTime);
                    p = putLocal(p, t, offsets_.at(t));
                    break;
                }
                case ColType::UnixTimestamp:
                    p = putUnix(p, row);
                    break;
            }
        }
        *p++ = '\n';
        // The first cell has no separator before it.
        buf_.write(std::string_view(begin + 1, static_cast<std::size_t>(p - begin - 1)));
        if (buf_.error()) return buf_.error();
        if (++tmpEntries_ > maxTmpEntries_) {
            tmpEntries_ = 0;
            return buf_.flush();
        }
        return Error();
    }

    Error AddRawData(const std::vector<RawData>& rows) override {
        ObisData d;
        gdr::GDRs msg;
        for (const RawData& raw : rows) {
            d.Timestamp = raw.Timestamp;
            d.Nano = raw.Nano;
            d.Values.clear();
            if (Error e = msg.Decode(raw.Teridianpb)) return e;
            if (auto it = msg.gdrs.find("smart-meter"); it != msg.gdrs.end()) {
                d.Values["smart-meter"] = gdr::GetValues(it->second.get());
            }
            for (const auto* payload : {&raw.Sensorpb, &raw.Grouppb}) {
                if (!payload->has_value()) continue;
                if (Error e = msg.Decode(**payload)) return e;
                for (const auto& [id, rec] : msg.gdrs) d.Values[id] = gdr::GetValues(rec.get());
            }
            if (Error e = AddObisData(d)) return e;
        }
        return Error();
    }

    Error Close() override { return buf_.flush(); }

    const std::vector<ColumnDefinition>& Columns() const override { return layout_.columns; }

private:
    // v / 1000, the decimal mark and v % 1000 in three digits.
    char* putNumber(char* p, uint64_t v) const {
        if (quoteNumbers_) *p++ = '"';
        p = putInt(p, v / 1000);
        *p++ = mark_;
        p = put3(p, static_cast<unsigned>(v % 1000));
        if (quoteNumbers_) *p++ = '"';
        return p;
    }

    char* putUnix(char* p, const ObisData& row) const {
        if (!useNanoPrec_) return putInt(p, row.Timestamp);
        // Seconds, the decimal mark and the milliseconds as "%03d" writes them.
        char ms[16];
        std::snprintf(ms, sizeof ms, "%03d", static_cast<int>(row.Nano / 1000000));
        std::string text;
        appendInt(text, row.Timestamp);
        text.push_back(mark_);
        text.append(ms);
        std::string cell;
        appendField(cell, text, sep_);
        std::memcpy(p, cell.data(), cell.size());
        return p + cell.size();
    }

    Layout layout_;
    Buffer buf_;
    Offsets offsets_;
    int64_t tmpEntries_ = 0;
    int64_t maxTmpEntries_;
    bool useNanoPrec_;
    char sep_;
    char mark_;
    bool quoteNumbers_;
    std::vector<const DeviceValues*> devices_;  // this row's values per device
    std::string line_;                          // scratch of one line, at its longest
};

}  // namespace

Result<std::unique_ptr<Converter>> Open(const gdr::GCRs& smartMeter, const gdr::GCRs& sensors,
                                        const gdr::GCRs& groups, const Options& options,
                                        Sink& out) {
    Config config;
    if (options.config) {
        config = *options.config;
    } else if (Error e = config.Read()) {
        log::Warning("CSV settings cannot be read, using the defaults: " + e.message());
    }
    Layout layout = LayoutBuilder(sensors, groups, config.Separator()).build(smartMeter);
    auto conv = std::make_unique<ConverterImpl>(std::move(layout), config, options, out);
    // The mark goes ahead of the buffer, as the first bytes of the stream.
    if (config.BomUtf8) {
        if (Error e = out.Write(kBom)) return e;
    }
    if (Error e = conv->writeHeader()) return e;
    return std::unique_ptr<Converter>(std::move(conv));
}

}  // namespace kor::csv
