#pragma once

// The measurement database of one source: one SQLite file
// "/data/apps/datalogger/<source>.db" with the aggregation tables "min",
// "min15" and "day" and the description table "config". One method per
// statement; every write is one transaction of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kor/base/error.hpp"

namespace kor::datalogger::database {

// Names an aggregation table: "min", "min15" or "day". It may come from
// outside (the CSV schedule of the configuration file), so the database maps
// it onto its own fixed table names and refuses anything else.
using AggrInterval = std::string;

inline constexpr std::string_view kMin = "min";
inline constexpr std::string_view kMin15 = "min15";
inline constexpr std::string_view kDay = "day";

// True for "min", "min15" and "day".
bool IsAggrInterval(std::string_view interval);

// Directory of the database files (below the device root).
inline constexpr std::string_view kDirectory = "/data/apps/datalogger";

// Rows kept by pruning.
inline constexpr int64_t kKeepMin = 2880;
inline constexpr int64_t kKeepMin15 = 1344;
inline constexpr int64_t kKeepDay = 3650;

using Bytes = std::vector<uint8_t>;

// Rows of a range read: timestamps and one blob per row, oldest first.
struct BlobRows {
    std::vector<int64_t> timestamps;
    std::vector<Bytes> blobs;
};

struct FullRows {
    std::vector<int64_t> timestamps;
    std::vector<std::string> uuids;
    std::vector<Bytes> energy;
    std::vector<Bytes> live;
};

struct ConfigRecord {
    int64_t timestamp = 0;  // Unix nanoseconds; 0 when there is none
    std::string uuid;
    Bytes gcr;
};

// What a range of rows amounts to.
struct RangeSize {
    int64_t rows = 0;
    int64_t energyBytes = 0;  // of the rows' energy blobs together
};

struct LastRow {
    int64_t timestamp = 0;  // 0 for an empty table
    std::string uuid;
};

// Every method but the destructor holds the database's mutex for its whole
// run; SQLite errors come back with SQLite's text.
class DBHandler {
public:
    // Closes the connection.
    virtual ~DBHandler() = default;

    // Prunes the table to its newest rows (2880, 1344, 3650); with olderThan
    // above 0 it removes the rows older than that Unix time instead.
    virtual Error DeleteDBOldValues(const AggrInterval& interval, int64_t olderThan) = 0;
    // The oldest description record of the uuid; timestamp 0 and no payload
    // when there is none.
    virtual Result<ConfigRecord> ReadConfig(const std::string& uuid) = 0;
    // The rows of ReadEnergyValues handed one by one to fn, the blob valid
    // during the call only (no copy); an error of fn ends the scan and is
    // returned. Holds the database for the whole scan.
    using RowVisitor = std::function<Error(int64_t timestamp, std::span<const uint8_t> blob)>;
    virtual Error ScanEnergyValues(const AggrInterval& interval, int64_t start, int64_t end,
                                   const RowVisitor& fn) = 0;
    // The rows of ReadEnergyValues counted, and the bytes of their energy
    // blobs (without reading them).
    virtual Result<RangeSize> MeasureEnergyValues(const AggrInterval& interval, int64_t start,
                                                  int64_t end) = 0;
    // Rows with start <= timestamp <= end.
    virtual Result<BlobRows> ReadEnergyValues(const AggrInterval& interval, int64_t start,
                                              int64_t end) = 0;
    // At most limit rows (a negative limit: all) with start <= timestamp <= end.
    virtual Result<FullRows> ReadFull(const AggrInterval& interval, int64_t start, int64_t end,
                                      int64_t limit) = 0;
    // The newest description record.
    virtual Result<ConfigRecord> ReadLastConfig() = 0;
    // The newest row of the range (at most one).
    virtual Result<BlobRows> ReadLastEnergyValue(const AggrInterval& interval, int64_t start,
                                                 int64_t end) = 0;
    // Timestamp and config uuid of the table's newest row.
    virtual Result<LastRow> ReadLastTimestamp(const AggrInterval& interval) = 0;
    virtual Result<BlobRows> ReadLiveValues(const AggrInterval& interval, int64_t start,
                                            int64_t end) = 0;
    virtual Error Write(const AggrInterval& interval, int64_t timestamp, const std::string& uuid,
                        std::span<const uint8_t> energy, std::span<const uint8_t> live) = 0;
    virtual Error WriteGCRs(const std::string& uuid, int64_t timestamp,
                            std::span<const uint8_t> gcr) = 0;
};

// Opens (creating when missing) the source's database and checks its schema
// version against the expected one. A new file, and one without a page (a
// power loss while it was created), gets the version and the tables in one
// transaction.
Result<std::unique_ptr<DBHandler>> NewDBHandler(const std::string& source, int version);

// The file of a source's database, below the device root.
std::string DatabasePath(const std::string& source);

}  // namespace kor::datalogger::database
