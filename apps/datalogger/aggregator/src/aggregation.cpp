/*
 * Folds each source's measurement records into per-device running state and turns that state into
 * one minute's energy and live sets. MinuteBuffer::Fold updates the state; Take turns sums into
 * truncated averages and clears the buffer for the next minute. The state is the device map and
 * the newest record time. The time helpers floor Unix seconds to minute and quarter-hour
 * boundaries. NewestEnergy and calculateDatabaseAverage merge finer rows into the sets of one
 * coarse row.
 */
#include "kor/datalogger/aggregation.hpp"

#include <algorithm>
#include <limits>

#include "kor/gdr/gdr.hpp"

namespace kor::datalogger::aggregator {

namespace {

// Rounds toward negative infinity, where C++ `/` truncates toward zero; e.g. FloorDiv(-1, 60)
// gives q = 0 with remainder -1 and signs differing, so q becomes -1 and MinuteStart(-1) is -60.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

void MinuteBuffer::Fold(const gdr::GDRs& message) {
    for (const auto& [id, record] : message.gdrs) {
        if (!record || !record->timestamp) continue;
        const int64_t seconds = record->timestamp->seconds;
        // With no device folded yet, the first record sets newest_ even when its time is not above
        // the reset value 0, such as a negative timestamp.
        if (devices_.empty() || seconds > newest_) newest_ = seconds;
        Device& device = devices_[id];
        for (const auto& [code, value] : record->values) {
            if (IsCounter(code)) {
                device.energy[code] = value;
                continue;
            }
            auto [it, added] = device.live.try_emplace(code);
            Stat& s = it->second;
            // A new code seeds sum, min and max with its own value and count with 1, so min and
            // max never compare against a zero default and Take never divides by zero.
            if (added) {
                s = Stat{value, value, value, 1};
            } else {
                s.sum += value;
                s.min = std::min(s.min, value);
                s.max = std::max(s.max, value);
                ++s.count;
            }
        }
    }
}

// Counter maps are moved out; live sums become truncated averages, e.g. values 10, 11 and 13 give
// sum 34, count 3, Avg 11.
MinuteBuffer::Minute MinuteBuffer::Take() {
    Minute m;
    m.newest = newest_;
    for (auto& [id, device] : devices_) {
        m.energy.EnergyMap[id].DataMap = std::move(device.energy);
        auto& live = m.live.LiveMap[id].DataMap;
        live.reserve(device.live.size());
        for (const auto& [code, s] : device.live) {
            live.emplace(code, LiveDatapoint{s.sum / s.count, s.min, s.max});
        }
    }
    // Clearing makes Empty() true and lets the next Fold's first record reset newest_.
    devices_.clear();
    newest_ = 0;
    return m;
}

int64_t MinuteRowTime(int64_t newest) {
    const int64_t floor = MinuteStart(newest);
    const int64_t rest = newest - floor;
    // E.g. newest 89 gives floor 60 and rest 29, so 60; newest 90 gives rest 30, so 120; the limit
    // check keeps floor + 60 from passing the int64 range.
    if (rest >= 30 && floor <= std::numeric_limits<int64_t>::max() - 60) return floor + 60;
    return floor;
}

int64_t MinuteStart(int64_t now) { return FloorDiv(now, 60) * 60; }

int64_t QuarterStart(int64_t now) { return FloorDiv(now, 900) * 900; }

// Rows are taken oldest first, so a later row overwrites a code; a code missing from later rows
// keeps its older reading.
Energy NewestEnergy(const std::vector<Energy>& rows) {
    Energy out;
    for (const Energy& row : rows) {
        for (const auto& [id, single] : row.EnergyMap) {
            auto& target = out.EnergyMap[id].DataMap;
            for (const auto& [code, value] : single.DataMap) target[code] = value;
        }
    }
    return out;
}

// Avg is divided by the rows holding the code, not all rows: Avg 10 and 13 in two rows and a third
// row without the code give (10 + 13) / 2 = 11.
Live calculateDatabaseAverage(const std::vector<Live>& rows) {
    struct Acc {
        LiveDatapoint point;
        uint64_t rows = 0;
    };
    std::unordered_map<std::string, std::unordered_map<uint64_t, Acc>> acc;
    for (const Live& row : rows) {
        for (const auto& [id, single] : row.LiveMap) {
            auto& device = acc[id];
            for (const auto& [code, d] : single.DataMap) {
                auto [it, added] = device.try_emplace(code);
                Acc& a = it->second;
                if (added) {
                    // The first row seeds the point so Min and Max start from stored values rather
                    // than zero.
                    a.point = d;
                } else {
                    a.point.Avg += d.Avg;
                    a.point.Min = std::min(a.point.Min, d.Min);
                    a.point.Max = std::max(a.point.Max, d.Max);
                }
                ++a.rows;
            }
        }
    }
    Live out;
    for (auto& [id, device] : acc) {
        auto& target = out.LiveMap[id].DataMap;
        for (auto& [code, a] : device) {
            a.point.Avg /= a.rows;
            target.emplace(code, a.point);
        }
    }
    return out;
}

}  // namespace kor::datalogger::aggregator
