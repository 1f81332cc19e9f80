/*
 * Converts record times to and from RFC 3339 text, and the list to and from its JSON file form.
 * ParseTime checks the date and time field by field, applies any zone offset, and reduces the
 * result to Unix seconds and nanoseconds through daysFromCivil. FormatTime goes back through
 * floorDiv and civilFromDays and writes UTC only. The JSON codecs of Config pass through
 * ConfigForm, whose optional list lets an empty list appear as null.
 */
#include "kor/evse/configuration/records.hpp"

#include <array>
#include <cstdio>
#include <optional>

#include "kor/config/json.hpp"

namespace kor::evse::configuration {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the civil
// calendar algorithms, exact for every year the files can hold).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day ends the year; the era split keeps the
    // divisions exact for negative years.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// Rounds toward minus infinity: floorDiv(-1, 86400) is -1, so one second before 1970 falls on
// 1969-12-31 with 86399 seconds left.
int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// Reads exactly n decimal digits at pos; false when the text is too short or any character is not
// a digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The file form: an explicit null for an empty list, as the peers expect.
struct ConfigForm {
    std::optional<std::vector<EVSEConfig>> EVSE;
    std::string UUID;
    static constexpr auto fields = std::tuple{config::field("evse", &ConfigForm::EVSE),
                                              config::field("uuid", &ConfigForm::UUID)};
};

}  // namespace

std::string FormatTime(const Time& t) {
    const int64_t days = floorDiv(t.Seconds, 86400);
    const int64_t secs = t.Seconds - days * 86400;
    int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civilFromDays(days, y, m, d);
    std::array<char, 64> buf{};
    int n = std::snprintf(buf.data(), buf.size(), "%04lld-%02u-%02uT%02d:%02d:%02d",
                          static_cast<long long>(y), m, d, static_cast<int>(secs / 3600),
                          static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    std::string out(buf.data(), static_cast<size_t>(n));
    // Prints nine digits, then drops the trailing zeros: 500000000 nanoseconds gives ".5". Zero
    // nanoseconds writes no fraction.
    if (t.Nanos > 0) {
        std::snprintf(buf.data(), buf.size(), ".%09d", t.Nanos);
        std::string frac(buf.data());
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    out += 'Z';
    return out;
}

Result<Time> ParseTime(std::string_view s) {
    const Error bad("parsing time \"" + std::string(s) + "\": not RFC 3339");
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    // Length 20 is the 19 characters of date and time plus at least one zone character. It is
    // tested before s[4] and the later indexes are read.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, se)) {
        return bad;
    }
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 ||
        d > kDays[static_cast<size_t>(mo - 1)] + (mo == 2 && isLeap(y) ? 1 : 0) || h > 23 ||
        mi > 59 || se > 59) {
        return bad;
    }
    size_t pos = 19;
    int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        // Digits past the ninth are read but dropped, which truncates to nanoseconds. A single "5"
        // is scaled eight times below to 500000000.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (n < 9) {
                nanos = nanos * 10 + (s[pos] - '0');
            }
            ++n;
            ++pos;
        }
        if (n == 0) return bad;
        for (int i = n; i < 9; ++i) nanos *= 10;
    }
    int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh = 0, om = 0;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return bad;
        }
        // "+02:00" gives 7200, which is subtracted below: 2024-05-01T10:00:00+02:00 becomes
        // 1714550400, eight o'clock UTC.
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad;
    }
    if (pos != s.size()) return bad;
    Time t;
    t.Seconds = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                h * 3600 + mi * 60 + se - offset;
    t.Nanos = nanos;
    return t;
}

void EncodeJSON(std::string& out, const Time& t) { config::AppendJSONString(out, FormatTime(t)); }

Error DecodeJSON(const config::Json& j, Time& t) {
    // Null leaves t as it was, which is the zero time for a fresh record.
    if (j.is_null()) return {};
    if (!j.is_string()) return Error("Time.UnmarshalJSON: input is not a JSON string");
    Result<Time> r = ParseTime(j.get_ref<const std::string&>());
    if (!r) return r.error();
    t = *r;
    return {};
}

void EncodeJSON(std::string& out, const Config& c) {
    ConfigForm f;
    // An empty list leaves the optional unset, so it is written as null.
    if (!c.EVSE.empty()) f.EVSE = c.EVSE;
    f.UUID = c.UUID;
    Error err;
    config::detail::encode(out, f, err);
}

Error DecodeJSON(const config::Json& j, Config& c) {
    ConfigForm f;
    // f starts from c's values, so keys that Decode does not set keep them.
    if (!c.EVSE.empty()) f.EVSE = c.EVSE;
    f.UUID = c.UUID;
    Error err = config::Decode(j, f);
    // A null or absent list gives an empty vector.
    c.EVSE = f.EVSE ? std::move(*f.EVSE) : std::vector<EVSEConfig>{};
    c.UUID = std::move(f.UUID);
    return err;
}

}  // namespace kor::evse::configuration
