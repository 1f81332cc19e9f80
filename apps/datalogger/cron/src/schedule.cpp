/*
 * Parses six-field cron expressions with seconds first, descriptors such as @daily, and "@every
 * <duration>", each with an optional CRON_TZ= or TZ= zone prefix. It computes the next fire time
 * in Unix seconds. Parse turns each field into a bit mask, with bit v set when value v matches,
 * and stores the masks and the zone on the Schedule. Next takes one of three paths: a fixed step
 * for @every; nextFollowingClock when there is no zone database entry or every hour matches; and
 * nextOncePerLocalTime otherwise. nextFollowingClock walks the zone's UTC-offset segments and
 * searches local time in each. nextOncePerLocalTime maps each local match back through the zone,
 * so repeated local times fire once and skipped ones fire at the end of the gap; both searches
 * rely on nextLocal and firstTimeOfDay to scan days and times of day.
 */
#include "kor/cron/schedule.hpp"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace kor::cron {

namespace {

using std::chrono::seconds;

// The same characters std::isspace treats as blanks in the C locale; trim, splitBlanks and the
// zone prefix search all use this set.
constexpr std::string_view kBlanks = " \t\n\r\v\f";
constexpr std::int64_t kDay = 86'400;
// How far Next looks ahead: far enough for 29 February across a century year
// that is not a leap year (2096 to 2104).
constexpr std::int64_t kHorizon = 10 * 366 * kDay;
// Serves as the end of a segment that does not end (UTC) and caps the end that get_info reports; a
// quarter of the int64 range leaves room to add a UTC offset to it without overflow.
constexpr std::int64_t kFarFuture = std::numeric_limits<std::int64_t>::max() / 4;

std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// An error whose text is the parts one after another.
template <class... A>
Error fail(const A&... parts) {
    std::string text;
    auto append = [&text](const auto& part) {
        // Numbers go through std::to_string, so fail(5, " is below the minimum ", 0) reads "5 is
        // below the minimum 0"; every other part must be appendable to a std::string.
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(part)>>) {
            text += std::to_string(part);
        } else {
            text += part;
        }
    };
    (append(parts), ...);
    return Error(std::move(text));
}

// An all-blank or empty input gives an empty view; otherwise the view runs from the first to the
// last non-blank, so "  a b " becomes "a b".
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Runs of blanks separate tokens, and leading or trailing blanks yield nothing, so " 0  5 " gives
// {"0", "5"} and an all-blank input gives an empty vector.
std::vector<std::string_view> splitBlanks(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while ((pos = s.find_first_not_of(kBlanks, pos)) != std::string_view::npos) {
        // The last token has no blank after it: npos is clamped to the end of s.
        const auto end = std::min(s.find_first_of(kBlanks, pos), s.size());
        out.push_back(s.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// Unlike splitBlanks, empty pieces are kept: "1,,2" gives {"1", "", "2"} and "" gives one empty
// piece. The result always has at least one element, which callers index without checking.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t pos = 0;;) {
        const auto end = s.find(sep, pos);
        out.push_back(s.substr(pos, end == std::string_view::npos ? end : end - pos));
        if (end == std::string_view::npos) {
            return out;
        }
        pos = end + 1;
    }
}

// Case folding is ASCII-only, and std::ranges::equal also requires equal lengths, so "Ja" does not
// match "jan".
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// Index i names the value firstNameValue + i: month names start at 1 for January, day names at 0
// for Sunday.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};

// Limits and names for one of the six fields; kFields lists them in the order they appear in an
// expression.
struct FieldSpec {
    std::string_view name;
    int min;
    int max;       // the end of "*" and of "a/n"
    int maxValue;  // the largest value written out (7 for Sunday in day of week)
    const std::string_view* names;
    std::size_t nameCount;
    int firstNameValue;
    bool allowQuestion;
};

// Only day of week has maxValue above max: 7 is accepted as another spelling of Sunday, and
// parseItem folds it onto bit 0.
constexpr std::array<FieldSpec, 6> kFields = {{
    {"second", 0, 59, 59, nullptr, 0, 0, false},
    {"minute", 0, 59, 59, nullptr, 0, 0, false},
    {"hour", 0, 23, 23, nullptr, 0, 0, false},
    {"day of month", 1, 31, 31, nullptr, 0, 0, true},
    {"month", 1, 12, 12, kMonthNames.data(), kMonthNames.size(), 1, false},
    {"day of week", 0, 6, 7, kDayNames.data(), kDayNames.size(), 0, true},
}};

// bits has bit v set for each accepted value v; seconds and minutes need bits up to 59, hence 64
// bits.
struct Field {
    std::uint64_t bits = 0;
    bool star = false;  // "*" or "?", alone or with step 1
};

// Only plain digit strings of at most nine digits pass, so the value always fits in an int and
// from_chars cannot fail. Signs, blanks and the empty string are errors.
Result<int> parseNumber(std::string_view s) {
    int v = 0;
    if (s.empty() || s.size() > 9 ||
        !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) {
        return fail(quote(s), " is not a number");
    }
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Names are tried before numbers. A number must lie in [min, maxValue], so day of week accepts 7
// while day of month rejects 0 and 32.
Result<int> parseValue(std::string_view s, const FieldSpec& spec) {
    for (std::size_t i = 0; i < spec.nameCount; ++i) {
        if (equalsIgnoreCase(s, spec.names[i])) {
            return spec.firstNameValue + static_cast<int>(i);
        }
    }
    auto v = parseNumber(s);
    if (!v) {
        return v;
    }
    if (*v < spec.min) {
        return fail(*v, " is below the minimum ", spec.min);
    }
    if (*v > spec.maxValue) {
        return fail(*v, " is above the maximum ", spec.maxValue);
    }
    return v;
}

// One list item: "*", "?", "a", "a-b", each optionally followed by "/step".
Error parseItem(std::string_view item, const FieldSpec& spec, Field& field) {
    // For "/5" the first piece is empty, and parseValue then reports it as not a number.
    const auto slash = split(item, '/');
    if (slash.size() > 2) {
        return Error("too many slashes");
    }
    const auto dash = split(slash[0], '-');
    if (dash.size() > 2) {
        return Error("too many hyphens");
    }
    int first = 0;
    int last = 0;
    bool star = false;
    // "*" and "?" cover min to max, so in day of week they set 0 to 6 and never the extra 7.
    if (slash[0] == "*" || slash[0] == "?") {
        if (slash[0] == "?" && !spec.allowQuestion) {
            return Error("\"?\" is allowed only in day of month and day of week");
        }
        first = spec.min;
        last = spec.max;
        star = true;
    } else {
        auto a = parseValue(dash[0], spec);
        if (!a) {
            return a.error();
        }
        first = last = *a;
        if (dash.size() == 2) {
            auto b = parseValue(dash[1], spec);
            if (!b) {
                return b.error();
            }
            last = *b;
            // Ranges do not wrap around: "5-1" is an error.
            if (first > last) {
                return fail("range start ", first, " is beyond its end ", last);
            }
        }
    }
    int step = 1;
    if (slash.size() == 2) {
        auto s = parseNumber(slash[1]);
        // A step of 0 would make the loop below run forever, so it is rejected along with
        // non-numbers.
        if (!s || *s == 0) {
            return Error("the step must be a positive number");
        }
        step = *s;
        if (!star && dash.size() == 1) {
            last = std::max(first, spec.max);  // "a/n": from a to the maximum
        }
        star = star && step == 1;
    }
    for (int v = first; v <= last; v += step) {
        // Day of week 7 is Sunday, bit 0.
        field.bits |= std::uint64_t{1} << (v > spec.max ? v - spec.max - 1 : v);
    }
    // Items of one list accumulate into the same field, so "1,5-7" sets bits 1, 5, 6 and 7, and
    // any star item marks the whole field as a star.
    field.star = field.star || star;
    return Error::none();
}

// Stops at the first bad item and names the field and its full text, e.g. minute field "61": 61 is
// above the maximum 59.
Result<Field> parseField(std::string_view text, const FieldSpec& spec) {
    Field field;
    for (std::string_view item : split(text, ',')) {
        Error err = item.empty() ? Error("empty list item") : parseItem(item, spec, field);
        if (err) {
            return fail(spec.name, " field ", quote(text), ": ", err.message());
        }
    }
    return field;
}

// A Go duration ("1h30m", "1.5h", "90s"): whole seconds, or an error text.
Result<seconds> parseDuration(std::string_view s) {
    const Error invalid = fail("invalid duration ", quote(s));
    if (s.empty()) {
        return invalid;
    }
    bool negative = false;
    std::string_view rest = s;
    // The sign is noted here but a '-' is only reported after the whole text has been checked, so
    // "-1x" is invalid rather than not positive.
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // A bare "0" needs no unit, so it is caught here; "0s" reaches the sum and fails at the
    // positive check instead.
    if (rest == "0") {
        return fail("the duration ", quote(s), " is not positive");
    }
    if (rest.empty()) {
        return invalid;
    }
    // The sum is kept in nanoseconds as long double, so fractions such as "1.5h" and mixed units
    // such as "1h30m" add up before rounding to seconds.
    long double total = 0;  // nanoseconds
    while (!rest.empty()) {
        std::size_t n = 0;
        long double value = 0;
        bool digits = false;
        // Each term is digits, an optional fraction, then a unit. ".5s" and "5.s" are accepted;
        // ".s" is not, because no digit was seen.
        for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n, digits = true) {
            value = value * 10 + (rest[n] - '0');
        }
        if (n < rest.size() && rest[n] == '.') {
            long double scale = 1;
            for (++n; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n, digits = true) {
                scale /= 10;
                value += (rest[n] - '0') * scale;
            }
        }
        if (!digits) {
            return invalid;
        }
        rest.remove_prefix(n);
        // The unit runs up to the next digit or point, so in "1h30m" the first unit is "h" and
        // "30m" remains. A number with no unit, as in "90", leaves an empty unit that matches
        // nothing.
        const auto unitEnd = std::min(rest.find_first_of("0123456789."), rest.size());
        const std::string_view unit = rest.substr(0, unitEnd);
        rest.remove_prefix(unitEnd);
        long double ns = 0;
        if (unit == "ns") {
            ns = 1;
        } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
            ns = 1e3L;
        } else if (unit == "ms") {
            ns = 1e6L;
        } else if (unit == "s") {
            ns = 1e9L;
        } else if (unit == "m") {
            ns = 60e9L;
        } else if (unit == "h") {
            ns = 3600e9L;
        } else {
            return invalid;
        }
        // Example: "1.5h" adds 1.5 × 3600e9 = 5.4e12 ns, which becomes 5400 s below.
        total += value * ns;
    }
    // Go's durations end at about 292 years; so do ours.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
        return invalid;
    }
    if (negative || total <= 0) {
        return fail("the duration ", quote(s), " is not positive");
    }
    // Truncates to whole seconds, with 1 s at least: "1500ms" gives 1 s, and "500ms" gives 0,
    // which is raised to 1 s.
    const auto secs = static_cast<std::int64_t>(total / 1e9L);
    return seconds(std::max<std::int64_t>(secs, 1));
}

// Zone names are relative paths inside the zoneinfo tree: never "..", never
// absolute, nothing but the characters zone names use.
bool plausibleZoneName(std::string_view name) {
    // Empty names and names longer than 64 characters are rejected before any part is looked at.
    if (name.empty() || name.size() > 64) {
        return false;
    }
    // "Europe/Berlin" passes; "../../etc/passwd", "/Europe" (empty first part) and "a//b" do not.
    for (std::string_view part : split(name, '/')) {
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        for (char c : part) {
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
            if (!ok) {
                return false;
            }
        }
    }
    return true;
}

// Returns the index of the lowest set bit at or above from, or -1. For example, nextBit(0b10100,
// 3) shifts the mask to 0b10 and returns 4. The from >= 64 guard avoids a shift by 64 or more,
// which C++ leaves undefined.
int nextBit(std::uint64_t mask, int from) {
    if (from >= 64) {
        return -1;
    }
    const std::uint64_t rest = mask >> from;
    return rest == 0 ? -1 : from + std::countr_zero(rest);
}

bool hasBit(std::uint64_t mask, unsigned i) { return ((mask >> i) & 1U) != 0; }

date::local_seconds toLocal(std::int64_t s) { return date::local_seconds(seconds(s)); }
date::sys_seconds toSys(std::int64_t s) { return date::sys_seconds(seconds(s)); }

// The UTC offset of one stretch of time in a zone: [begin, end) in Unix seconds.
struct Segment {
    // The number of seconds added to UTC to get local time.
    std::int64_t offset;
    // The first Unix second at which a different offset applies, capped at kFarFuture.
    std::int64_t end;
};

// A null zone (UTC) is a single segment with offset 0 that does not end; otherwise the date
// library's sys_info for t gives the offset and the end of the rule in force.
Segment segmentAt(const date::time_zone* tz, std::int64_t t) {
    if (tz == nullptr) {
        return {0, kFarFuture};
    }
    const date::sys_info info = tz->get_info(toSys(t));
    return {info.offset.count(), std::min(info.end.time_since_epoch().count(), kFarFuture)};
}

}  // namespace

// UTC and Etc/UTC skip the database and leave tz_ null, which segmentAt and Schedule::Next treat
// as a fixed zero offset. Every other name must pass plausibleZoneName before date::locate_zone
// sees it.
Result<Zone> Zone::Locate(std::string_view name) {
    Zone zone;
    if (name == "UTC" || name == "Etc/UTC") {
        zone.name_ = std::string(name);
        return zone;
    }
    if (!plausibleZoneName(name)) {
        return fail("unknown time zone: ", name);
    }
    try {
        zone.tz_ = date::locate_zone(name);
    } catch (const std::exception&) {
        // Also when the zoneinfo database itself is missing.
        return fail("unknown time zone: ", name);
    }
    zone.name_ = std::string(name);
    return zone;
}

Result<Schedule> Schedule::Parse(std::string_view expression, const Zone& local) {
    // Blanks around the expression are ignored; an expression of only blanks gets the empty error.
    std::string_view spec = trim(expression);
    if (spec.empty()) {
        return Error("empty cron expression");
    }
    Schedule schedule;
    // The caller's zone is the default; a prefix replaces it for this schedule only.
    schedule.zone_ = local;
    // At most one prefix is taken. The zone name runs to the first blank, so "CRON_TZ=Asia/Kolkata
    // 0 30 1 * * *" yields Asia/Kolkata and the six fields after it.
    for (std::string_view prefix : {std::string_view("CRON_TZ="), std::string_view("TZ=")}) {
        if (spec.starts_with(prefix)) {
            const auto blank = spec.find_first_of(kBlanks);
            if (blank == std::string_view::npos) {
                return fail("no expression after the time zone: ", spec);
            }
            auto zone = Zone::Locate(spec.substr(prefix.size(), blank - prefix.size()));
            if (!zone) {
                return zone.error();
            }
            schedule.zone_ = std::move(*zone);
            spec = trim(spec.substr(blank));
            break;
        }
    }

    // fields is never empty here: spec is trimmed and non-empty, and after a prefix the text past
    // the blank is trimmed and still holds a non-blank.
    std::vector<std::string_view> fields = splitBlanks(spec);
    if (fields[0].starts_with('@')) {
        // @every sets only every_; the masks stay zero, and Next uses every_ alone.
        if (fields[0] == "@every") {
            if (fields.size() != 2) {
                return fail("expected one duration after @every: ", spec);
            }
            auto every = parseDuration(fields[1]);
            if (!every) {
                return every.error();
            }
            schedule.every_ = *every;
            return schedule;
        }
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDescriptors =
            {{{"@yearly", "0 0 0 1 1 *"},
              {"@annually", "0 0 0 1 1 *"},
              {"@monthly", "0 0 0 1 * *"},
              {"@weekly", "0 0 0 * * 0"},
              {"@daily", "0 0 0 * * *"},
              {"@midnight", "0 0 0 * * *"},
              {"@hourly", "0 0 * * * *"}}};
        const auto d = std::ranges::find(kDescriptors, fields[0],
                                         &std::pair<std::string_view, std::string_view>::first);
        if (fields.size() != 1 || d == kDescriptors.end()) {
            return fail("unrecognized descriptor: ", spec);
        }
        // A descriptor expands to six fields that go through the same parsing below; any token
        // after a descriptor is an error.
        fields = splitBlanks(d->second);
    }
    // Five-field crontab lines are rejected, because the first field here is seconds.
    if (fields.size() != kFields.size()) {
        return fail("expected exactly 6 fields, found ", fields.size(), ": ", spec);
    }

    std::array<Field, 6> parsed;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        auto f = parseField(fields[i], kFields[i]);
        if (!f) {
            return f.error();
        }
        parsed[i] = *f;
    }
    // The casts keep every bit a field can set: hours up to 23, days of month up to 31, months up
    // to 12, days of week up to 6 once 7 is folded onto 0.
    schedule.seconds_ = parsed[0].bits;
    schedule.minutes_ = parsed[1].bits;
    schedule.hours_ = static_cast<std::uint32_t>(parsed[2].bits);
    schedule.daysOfMonth_ = static_cast<std::uint32_t>(parsed[3].bits);
    schedule.months_ = static_cast<std::uint16_t>(parsed[4].bits);
    schedule.daysOfWeek_ = static_cast<std::uint8_t>(parsed[5].bits);
    schedule.domStar_ = parsed[3].star;
    schedule.dowStar_ = parsed[5].star;
    return schedule;
}

// When either day field is a star, both must match, so the starred one, holding all days, leaves
// the other to decide. When both are restricted, either may match, so "0 0 0 1 * 1" fires on the
// first of each month and on every Monday. wd uses Sunday = 0, as the mask does.
bool Schedule::dayMatches(unsigned dom, unsigned wd) const {
    const bool domOk = hasBit(daysOfMonth_, dom);
    const bool dowOk = hasBit(daysOfWeek_, wd);
    return domStar_ || dowStar_ ? domOk && dowOk : domOk || dowOk;
}

// The first second of the day at or after h:m:s that the time fields allow,
// as seconds since midnight.
std::optional<int> Schedule::firstTimeOfDay(int h, int m, int s) const {
    // Searches the hour, then the minute, then the second; moving a coarser unit forward resets
    // the finer ones to 0. With hours {9}, minutes {0,30} and seconds {0}, starting from 9:10:05
    // gives minute 30, second 0, so 34200. Starting from 9:31:10 finds no later minute, moves to
    // hour 10, finds no hour and returns nullopt.
    for (;;) {
        const int hh = nextBit(hours_, h);
        if (hh < 0) {
            return std::nullopt;
        }
        if (hh != h) {
            h = hh;
            m = 0;
            s = 0;
        }
        const int mm = nextBit(minutes_, m);
        if (mm < 0) {
            ++h;
            m = s = 0;
            continue;
        }
        if (mm != m) {
            m = mm;
            s = 0;
        }
        const int ss = nextBit(seconds_, s);
        if (ss < 0) {
            // Minute 60 rolls over into the next hour instead of asking nextBit for minute 60 of
            // the same hour.
            if (++m == 60) {
                ++h;
                m = 0;
            }
            s = 0;
            continue;
        }
        return h * 3600 + m * 60 + ss;
    }
}

// The first local time in [from, limit) that the fields match, in seconds of
// local time since 1970-01-01 00:00.
std::optional<std::int64_t> Schedule::nextLocal(std::int64_t from, std::int64_t limit) const {
    if (from >= limit) {
        return std::nullopt;
    }
    // from and limit are local seconds. The scan starts on from's day at from's time of day and
    // ends on the day that holds limit - 1.
    const date::local_seconds fromTime = toLocal(from);
    date::local_days day = date::floor<date::days>(fromTime);
    const auto lastDay = date::floor<date::days>(toLocal(limit - 1));
    std::int64_t tod = (fromTime - day).count();
    int h = static_cast<int>(tod / 3600);
    int m = static_cast<int>(tod / 60 % 60);
    int s = static_cast<int>(tod % 60);
    while (day <= lastDay) {
        const date::year_month_day ymd(day);
        const unsigned month = static_cast<unsigned>(ymd.month());
        // A month outside the mask jumps to the 1st of the next allowed month, or of the first
        // allowed month of the next year; with months {1}, 15 March jumps to 1 January of the next
        // year. A parsed month field always sets at least one bit, so the second nextBit finds
        // one.
        if (!hasBit(months_, month)) {
            int next = nextBit(months_, static_cast<int>(month) + 1);
            date::year year = ymd.year();
            if (next < 0) {
                year += date::years(1);
                next = nextBit(months_, 1);
            }
            day = date::local_days(year / date::month(static_cast<unsigned>(next)) / 1);
            h = m = s = 0;
            continue;
        }
        // Only a matching day is searched for a time. Every later day starts at 00:00:00, because
        // h, m and s are reset.
        if (dayMatches(static_cast<unsigned>(ymd.day()), date::weekday(day).c_encoding())) {
            if (auto t = firstTimeOfDay(h, m, s)) {
                const std::int64_t result = (day + seconds(*t)).time_since_epoch().count();
                // A match past the window's end means there is none in it, since later days can
                // only be later.
                return result < limit ? std::optional(result) : std::nullopt;
            }
        }
        day += date::days(1);
        h = m = s = 0;
    }
    return std::nullopt;
}

// Expressions that fire every hour: every instant whose local time matches.
std::optional<std::int64_t> Schedule::nextFollowingClock(std::int64_t after) const {
    // Each UTC segment with a single offset maps to a contiguous local window [t + offset, end +
    // offset). The first local match in it, shifted back by that offset, is the answer. In a
    // repeated hour both segments are searched, so the time fires in each; times skipped by a gap
    // lie in no window and never fire.
    const std::int64_t horizon = after + kHorizon;
    for (std::int64_t t = after + 1; t < horizon;) {
        const Segment seg = segmentAt(zone_.tz_, t);
        const std::int64_t end = std::min(seg.end, horizon);
        if (auto local = nextLocal(t + seg.offset, end + seg.offset)) {
            return *local - seg.offset;
        }
        // Moves on to the next segment, clipped to the horizon so the loop ends.
        t = end;
    }
    return std::nullopt;
}

// Expressions with a restricted hour: each matching local time fires once, at
// its first occurrence, or at the end of the gap that skips it.
std::optional<std::int64_t> Schedule::nextOncePerLocalTime(std::int64_t after) const {
    // Next calls this only when the zone has a database entry, so tz is not null.
    const date::time_zone* tz = zone_.tz_;
    const std::int64_t t1 = after + 1;
    // In the second pass of a repeated hour, the local times ahead within that
    // hour had their first occurrence already: the check below skips them.
    std::int64_t local = t1 + segmentAt(tz, t1).offset;
    // Local times are visited in ascending order, each at most once.
    const std::int64_t limit = local + kHorizon;
    while (auto match = nextLocal(local, limit)) {
        // In Europe/Berlin on the spring change, a match at 02:30 local does not exist, so it
        // fires when the offset before the gap ends, at 01:00 UTC, which is 03:00 local. An
        // ambiguous match takes its first offset, the earlier occurrence.
        const date::local_info info = tz->get_info(toLocal(*match));
        const std::int64_t t = info.result == date::local_info::nonexistent
                                   ? info.first.end.time_since_epoch().count()
                                   : *match - info.first.offset.count();
        // If the first occurrence has already passed, which happens when after lies in the second
        // pass of a repeated hour, the search resumes one local second later.
        if (t >= t1) {
            return t;
        }
        local = *match + 1;
    }
    return std::nullopt;
}

std::optional<WallTime> Schedule::Next(WallTime after) const {
    // Any fraction of a second in after is dropped, and the searches start at a + 1, so from
    // 10:00:00.5 the first candidate is 10:00:01.
    const std::int64_t a = std::chrono::floor<seconds>(after).time_since_epoch().count();
    std::optional<std::int64_t> next;
    if (every_.count() > 0) {
        // @every ignores the zone and the fields: from 10:00:00, "@every 90s" gives 10:01:30.
        next = a + every_.count();
    } else if (zone_.tz_ == nullptr || hours_ == (std::uint32_t{1} << 24) - 1) {
        next = nextFollowingClock(a);
    } else {
        next = nextOncePerLocalTime(a);
    }
    // A long @every can reach past the end of the clock's range: no next run.
    constexpr auto kLast = std::chrono::duration_cast<seconds>(WallClock::duration::max()).count();
    if (!next || *next > kLast) {
        return std::nullopt;
    }
    return WallTime(std::chrono::duration_cast<WallClock::duration>(seconds(*next)));
}

}  // namespace kor::cron
