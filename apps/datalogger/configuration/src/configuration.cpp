/*
 * Keeps the data logger's settings in memory behind one mutex and converts the schedule's start
 * time to and from RFC 3339 text. The handler loads once, at construction: the given file first,
 * then the preset, then built-in defaults. After that, every setter and the destructor write the
 * whole Config back through config::WriteJSON. Time values reach JSON only through EncodeJSON and
 * DecodeJSON, which call String and Parse, so a time is stored as one string holding both its
 * instant and its UTC offset.
 */
#include "kor/datalogger/configuration.hpp"

#include <mutex>

#include "kor/base/paths.hpp"
#include "kor/config/config.hpp"
#include "kor/log/log.hpp"

namespace kor::datalogger::configuration {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // The year is counted from March, so the leap day falls last. 146097 is the number of days in
    // a 400-year cycle, and 719468 moves the count from 0000-03-01 to 1970-01-01. Example:
    // 1970-01-01 gives y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 =
    // 0.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// This is the inverse of DaysFromCivil. It takes days since 1970-01-01, which may be negative, and
// gives y, m and d, with the month in 1..12.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t DaysIn(int64_t y, int64_t m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Fixed-width decimal digits at text[pos].
bool Digits(std::string_view text, size_t pos, size_t n, int64_t& out) {
    // The bounds check comes before any index, so a short text returns false instead of reading
    // past its end.
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// This writes a non-negative v in decimal, left-padded with zeros to width. Example: v=5, width=2
// gives "05". A value wider than width is not cut.
void Append(std::string& out, int64_t v, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(buf[--n]);
}

class HandlerImpl final : public Handler {
public:
    explicit HandlerImpl(std::string path) : path_(std::move(path)) {
        // Each source decodes into a fresh value: what a broken file had
        // decoded before its fault does not leak into the preset's settings.
        Config loaded;
        if (Error err = config::ReadJSON(path_, loaded)) {
            log::Infof("Reading config file %s failed: %s.", path_, err.message());
            log::Infof("Reading config from preset file %s", kPresetFile);
            loaded = Config{};
            if (Error presetErr = config::ReadJSON(devicePath(kPresetFile), loaded)) {
                log::Errorf("Reading preset file %s failed: %s.", kPresetFile, presetErr.message());
                loaded = Config{};
            }
        }
        // Logging is switched on only when no source supplied a "cron" object. A present but empty
        // "cron":{} keeps Enabled false.
        if (!loaded.Cron) loaded.Cron = CronConfig{true};
        config_ = std::move(loaded);
    }

    // The last state is written once more at shutdown, so the file exists even if no setter was
    // ever called.
    ~HandlerImpl() override {
        std::lock_guard lock(mutex_);
        writeLocked();
    }

    CronConfig GetCronConfig() const override {
        std::lock_guard lock(mutex_);
        // The constructor always fills Cron, so this dereference has a value.
        return *config_.Cron;
    }
    CsvSchedule GetScheduleConfig() const override {
        std::lock_guard lock(mutex_);
        return config_.Schedule;
    }
    void SetCronConfig(const CronConfig& cron) override {
        std::lock_guard lock(mutex_);
        config_.Cron = cron;
        // The write happens while the lock is held, so concurrent setters each write a whole,
        // consistent Config one after another.
        writeLocked();
    }
    void SetScheduleConfig(const CsvSchedule& schedule) override {
        std::lock_guard lock(mutex_);
        config_.Schedule = schedule;
        writeLocked();
    }

private:
    // The settings stay in force when the file cannot be written; the next
    // change or the shutdown tries again.
    void writeLocked() const {
        if (Error err = config::WriteJSON(path_, config_)) {
            log::Errorf("Writing config file %s failed: %s.", path_, err.message());
        }
    }

    const std::string path_;
    mutable std::mutex mutex_;
    Config config_;
};

}  // namespace

std::string Time::String() const {
    // The date and time are printed in the stored offset's local time. The remainder is shifted
    // for negative values. Example: local=-1 gives days=0, secs=-1, which becomes days=-1,
    // secs=86399, that is 1969-12-31T23:59:59.
    const int64_t local = unix + offset;
    int64_t days = local / 86400;
    int64_t secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int64_t y, m, d;
    CivilFromDays(days, y, m, d);
    std::string out;
    Append(out, y, 4);
    out.push_back('-');
    Append(out, m, 2);
    out.push_back('-');
    Append(out, d, 2);
    out.push_back('T');
    Append(out, secs / 3600, 2);
    out.push_back(':');
    Append(out, secs / 60 % 60, 2);
    out.push_back(':');
    Append(out, secs % 60, 2);
    if (nanos != 0) {
        std::string frac;
        // Nine zero-padded digits are produced and then stripped of trailing zeros. Example:
        // nanos=250000000 gives "250000000", which becomes ".25". nanos is never 0 here, so the
        // loop stops at a non-zero digit.
        Append(frac, nanos, 9);
        while (frac.back() == '0') frac.pop_back();
        out.push_back('.');
        out.append(frac);
    }
    if (offset == 0) {
        out.push_back('Z');
    } else {
        const int32_t a = offset < 0 ? -offset : offset;
        out.push_back(offset < 0 ? '-' : '+');
        Append(out, a / 3600, 2);
        out.push_back(':');
        Append(out, a / 60 % 60, 2);
    }
    return out;
}

Result<Time> Time::Parse(std::string_view text) {
    const auto fail = [&](const char* why) {
        return Error("parsing time \"" + std::string(text) + "\" as RFC 3339: " + why);
    };
    int64_t y, mo, d, h, mi, s;
    // Digits at position 0 rejects texts shorter than four characters. The size check against 19
    // must come before text[4] and the later fixed indexes are read.
    if (!Digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
        text[7] != '-' || !Digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
        !Digits(text, 11, 2, h) || text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' ||
        !Digits(text, 17, 2, s)) {
        return fail("bad layout");
    }
    if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || s > 59) {
        return fail("value out of range");
    }
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        size_t n = 0;
        ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (n == 9) return fail("fraction longer than nine digits");
            nanos = nanos * 10 + (text[pos] - '0');
            ++pos;
            ++n;
        }
        if (n == 0) return fail("empty fraction");
        // A short fraction is scaled to nanoseconds. Example: ".25" gives 25 after the loop, then
        // 250000000.
        for (; n < 9; ++n) nanos *= 10;
    }
    int64_t offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int64_t oh, om;
        // Digits confirms that pos+3 fits within the text, and the >= test confirms that
        // text[pos+3] exists before it is read. Example: "+0100" fails because text[pos+3] is '0',
        // not ':'.
        if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !Digits(text, pos + 4, 2, om)) {
            return fail("bad time zone offset");
        }
        if (oh > 23 || om > 59) return fail("time zone offset out of range");
        offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return fail("missing time zone");
    }
    if (pos != text.size()) return fail("extra text");
    Time t;
    // The local wall time is turned into UTC seconds by subtracting the offset. Example: 02:30 at
    // -05:30 has offset -19800, so the stored instant is 08:00 UTC.
    t.unix = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
    t.nanos = static_cast<int32_t>(nanos);
    t.offset = static_cast<int32_t>(offset);
    return t;
}

void EncodeJSON(std::string& out, const Time& t) { config::AppendJSONString(out, t.String()); }

Error DecodeJSON(const config::Json& j, Time& t) {
    // JSON null returns success without touching t, so a field decoded from null keeps its earlier
    // value.
    if (j.is_null()) return Error::none();  // as JSON null leaves any value
    if (!j.is_string()) return Error("Time.UnmarshalJSON: input is not a JSON string");
    auto parsed = Time::Parse(j.get_ref<const std::string&>());
    if (!parsed) return parsed.error();
    t = *parsed;
    return Error::none();
}

std::unique_ptr<Handler> NewHandler(const std::string& path) {
    return std::make_unique<HandlerImpl>(path);
}

}  // namespace kor::datalogger::configuration
