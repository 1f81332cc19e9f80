#pragma once

// The aggregation arithmetic, free of threads and I/O: folding measurement
// messages into the running minute, and deriving coarse rows from finer ones.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kor/datalogger/dataset.hpp"

namespace kor::gdr {
struct GDRs;
}

namespace kor::datalogger::aggregator {

// The running statistics of one minute of one source.
class MinuteBuffer {
public:
    struct Minute {
        int64_t newest = 0;  // Unix seconds of the newest record folded
        Energy energy;       // last reading of each counter
        Live live;           // Avg = the average (truncated)
    };

    // Folds every record of the message: counters (value group D = 8) into
    // the energy set, last value wins; every other code into the live
    // statistics. A record without a timestamp is skipped.
    void Fold(const gdr::GDRs& message);
    // True while no record has been folded since the last Take.
    bool Empty() const { return devices_.empty(); }
    // The minute so far, with sums turned into averages; starts a new one.
    Minute Take();

private:
    struct Stat {
        uint64_t sum = 0;
        uint64_t min = 0;
        uint64_t max = 0;
        uint64_t count = 0;
    };
    struct Device {
        std::unordered_map<uint64_t, uint64_t> energy;
        std::unordered_map<uint64_t, Stat> live;
    };

    std::unordered_map<std::string, Device> devices_;
    int64_t newest_ = 0;
};

// Row time of a minute: the newest record time rounded to the nearest whole
// minute, half a minute rounding up.
int64_t MinuteRowTime(int64_t newest);

// The minute that has begun at or before now.
int64_t MinuteStart(int64_t now);

// The quarter hour that has begun at or before now.
int64_t QuarterStart(int64_t now);

// Energy set of a coarse row: the newest reading of each device and code
// among the rows (given oldest first).
Energy NewestEnergy(const std::vector<Energy>& rows);

// Live set of a coarse row: per device and code, the average of the rows'
// averages over the rows that hold the code (truncated), the smallest
// minimum and the largest maximum.
Live calculateDatabaseAverage(const std::vector<Live>& rows);

}  // namespace kor::datalogger::aggregator
