// The last export record: the ranges the scheduled runs took, their file, and
// the stretches of a span that held no row.

#include <algorithm>
#include <array>
#include <tuple>

#include "kor/config/config.hpp"
#include "kor/config/json.hpp"
#include "kor/cron/schedule.hpp"
#include "kor/datalogger/configuration.hpp"
#include "kor/datalogger/schedule.hpp"

namespace kor::datalogger::schedule {

namespace {

using configuration::Time;

// The record's file. "end" first: a program from before the ranges reads it
// as its own.
struct LastExportFile {
    std::optional<Time> End;
    std::optional<std::vector<std::array<Time, 2>>> Exported;

    static constexpr auto fields =
        std::tuple{config::field("end", &LastExportFile::End, config::kOmitEmpty),
                   config::field("exported", &LastExportFile::Exported)};
};

Time timeOf(int64_t t) {
    Time out;
    out.unix = t;
    return out;
}

// Beyond the bound the oldest gap closes.
void bound(std::vector<Range>& ranges) {
    while (ranges.size() > LastExport::kMaxRanges) {
        ranges[1].start = ranges[0].start;
        ranges.erase(ranges.begin());
    }
}

}  // namespace

void LastExport::Add(Range r) {
    if (r.start >= r.end) return;
    // Every range that touches r becomes part of it.
    auto first = std::find_if(exported.begin(), exported.end(),
                              [&](const Range& e) { return e.end >= r.start; });
    auto last = first;
    while (last != exported.end() && last->start <= r.end) {
        r.start = std::min(r.start, last->start);
        r.end = std::max(r.end, last->end);
        ++last;
    }
    exported.insert(exported.erase(first, last), r);
    bound(exported);
}

void LastExport::Remove(Range r) {
    if (r.start >= r.end) return;
    std::vector<Range> out;
    out.reserve(exported.size() + 1);
    for (const Range& e : exported) {
        if (e.end <= r.start || e.start >= r.end) {
            out.push_back(e);
            continue;
        }
        if (e.start < r.start) out.push_back({e.start, r.start});
        if (e.end > r.end) out.push_back({r.end, e.end});
    }
    exported = std::move(out);
    bound(exported);
}

std::vector<Range> LastExport::Missing(Range r) const {
    std::vector<Range> out;
    int64_t from = r.start;
    for (const Range& e : exported) {
        if (from >= r.end) break;
        if (e.end <= from) continue;
        if (e.start >= r.end) break;
        if (e.start > from) out.push_back({from, e.start});
        from = std::max(from, e.end);
    }
    if (from < r.end) out.push_back({from, r.end});
    return out;
}

std::optional<std::vector<Range>> LastExport::Take(int64_t spanEnd, int64_t previous,
                                                   int64_t notBefore) {
    const int64_t from = std::max(end.value_or(previous), notBefore);
    if (from >= spanEnd) return std::nullopt;
    std::vector<Range> missing = Missing({from, spanEnd});
    Add({from, spanEnd});
    end = spanEnd;
    return missing;
}

std::optional<int64_t> LastExport::FollowClock(int64_t now, int64_t rowTime) {
    if (now < kClockSetFrom || !end || *end <= now) return std::nullopt;
    const int64_t was = *end;
    end = std::min(rowTime, now);
    return was;
}

Result<LastExport> ParseLastExport(std::string_view text, int64_t now, int64_t rowTime) {
    LastExportFile file;
    if (Error err = config::UnmarshalFirst(text, file)) return err;
    if (!file.End && !file.Exported) return Error("no end and no ranges");
    LastExport record;
    if (file.Exported) {
        for (const auto& [start, end] : *file.Exported) record.Add({start.unix, end.unix});
    } else if (now < kClockSetFrom) {
        // Without a clock the end cannot be judged: believed no further than
        // a set clock can read, or an end ahead would keep every run's
        // window for taken once the clock is set.
        record.Add({Time::kZeroUnix, std::min(file.End->unix, kClockSetFrom)});
    } else {
        // Everything before the old record's end went out; an end ahead, up
        // to the row time the record's end moves back to.
        record.Add({Time::kZeroUnix, std::min(file.End->unix, std::min(rowTime, now))});
    }
    if (file.End && file.End->unix >= kClockSetFrom) record.end = file.End->unix;
    return record;
}

std::string LastExportText(const LastExport& record) {
    LastExportFile file;
    if (record.end) file.End = timeOf(*record.end);
    file.Exported.emplace();
    for (const Range& r : record.exported) {
        file.Exported->push_back({timeOf(r.start), timeOf(r.end)});
    }
    auto text = config::Marshal(file);
    // Times and lists of them always have a JSON form.
    return (text ? *text : std::string("{}")) + "\n";
}

RowGaps::RowGaps(std::string_view resolution, Range span, const cron::Zone& zone)
    : resolution_(resolution), span_(span), zone_(zone) {
    // The first row time in the span.
    next_ = NextRowTime(resolution_, span_.start - 1, zone_);
}

void RowGaps::Row(int64_t t) {
    ++rows_;
    if (!next_ || t < *next_) return;
    if (t - *next_ >= kShortest) gaps_.push_back({*next_, t});
    next_ = NextRowTime(resolution_, t, zone_);
}

std::vector<Range> RowGaps::Gaps() const {
    std::vector<Range> out = gaps_;
    if (next_ && span_.end - *next_ >= kShortest) out.push_back({*next_, span_.end});
    return out;
}

}  // namespace kor::datalogger::schedule
