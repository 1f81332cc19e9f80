#pragma once

// The aggregation handler of one measurement source: it folds the source's
// measurement messages into a running minute, writes one "min" row per
// minute, derives the "min15" and "day" rows, stores new descriptions, and
// answers the energy query and the decoded reads of stored rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"
#include "kor/datalogger/database.hpp"
#include "kor/datalogger/dataset.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/rest/rest.hpp"

namespace kor::mqtt {
class Client;
}
namespace kor::device {
class BasicInfo;
}

namespace kor::datalogger::aggregator {

// Texts of the aggregation failures.
inline constexpr const char* kErrLastTimestamp =
    "Aggregation failed: Cannot read last timestamp of database table";
inline constexpr const char* kErrLastUUID =
    "Aggregation failed: Cannot read last config uuid of database table";
inline constexpr const char* kErrAhead =
    "Aggregation failed: Last written timestamp is greater than or equal to the current timestamp";
inline constexpr const char* kErrReadEnergy =
    "Aggregation failed: Reading of last energy values from database failed";
inline constexpr const char* kErrReadLive =
    "Aggregation failed: Cannot get the requested live values";

// The config uuid of rows written before any description arrived.
inline constexpr const char* kEmptyInitial = "emptyInitial";

struct EnergyRows {
    std::vector<int64_t> timestamps;
    std::vector<Energy> sets;
};
struct LiveRows {
    std::vector<int64_t> timestamps;
    std::vector<Live> sets;
};
struct FullRows {
    std::vector<int64_t> timestamps;
    std::vector<std::string> uuids;
    std::vector<Energy> energy;
    std::vector<Live> live;
};
struct StoredConfig {
    int64_t timestamp = 0;  // Unix nanoseconds; 0 when there is none
    std::vector<uint8_t> payload;
};
struct FirstConfig {
    gdr::GCRs gcrs;
    std::string uuid;
    std::optional<int64_t> timestamp;  // of that row; none when the range has no row
    Error error;
};

class Handler {
public:
    // Unsubscribes and closes the database; the running minute is not
    // written. Callers (REST, timers) must have finished.
    virtual ~Handler() = default;

    // Derives the "min15" row of the quarter hour that began at or before
    // now from the minute rows since the newest "min15" row, then prunes
    // "min" and "min15" (also when the aggregation failed).
    virtual Error Aggregate15Min(int64_t now) = 0;
    // Writes the running minute as a "min" row (nothing when no record came),
    // with a description that arrived since the last one stored. Also starts
    // what could not start while the clock was invalid (the subscriptions,
    // the start-up catch-up), so the minute timer retries it.
    virtual Error Aggregate1Min() = 0;
    // Derives the "day" row that ends at the start of the local day that
    // holds now, then prunes "day".
    virtual Error AggregateOneDay(int64_t now) = 0;
    // GET "/energy/<source>/{interval}/{start}/{end}".
    virtual std::optional<rest::Response> GetEnergyValuesHTTP(const rest::Request& request) = 0;

    // Decoded reads; start and end are inclusive Unix seconds. Failures are
    // logged and returned.
    virtual Result<StoredConfig> ReadConfig(const std::string& uuid) = 0;
    virtual Result<EnergyRows> ReadEnergyValues(const database::AggrInterval& interval,
                                                int64_t start, int64_t end) = 0;
    // The description of the oldest row of the range with its uuid; an empty
    // record when there is no row or no stored description of its uuid.
    virtual FirstConfig ReadFirstConfig(const database::AggrInterval& interval, int64_t start,
                                        int64_t end) = 0;
    virtual Result<FullRows> ReadFull(const database::AggrInterval& interval, int64_t start,
                                      int64_t end, int64_t limit) = 0;
    virtual Result<EnergyRows> ReadLastEnergyValue(const database::AggrInterval& interval,
                                                   int64_t start, int64_t end) = 0;
    virtual Result<LiveRows> ReadLiveValues(const database::AggrInterval& interval, int64_t start,
                                            int64_t end) = 0;

    // Logging on: subscribes the source's topics (once the clock is valid);
    // off: unsubscribes. The running minute is kept either way.
    virtual void SetEnableLogging(bool enable) = 0;
};

// What a handler takes from its surroundings.
struct Environment {
    const Clock* clock = &SystemClock::instance();
    // Clock validity; null: the device's own (interface "eth0").
    std::shared_ptr<const device::BasicInfo> device;
};

// Builds the handler: takes the newest stored description's uuid, subscribes
// when enabled, and catches up one missed quarter hour and one missed day.
// The MQTT client must outlive the handler.
std::unique_ptr<Handler> NewHandler(mqtt::Client& mqtt, std::unique_ptr<database::DBHandler> db,
                                    const std::string& source, bool enabled,
                                    Environment environment = {});

// One measurement source of the data logger.
struct HandlerDesc {
    std::string Source;
    int DBVersion = 0;
    std::string MqttTopic;          // unused
    Handler* CurHandler = nullptr;  // owned by the program
};

// "smart-meter", "sensors", "groups", each with schema version 1.
std::vector<HandlerDesc> SourceTable();

// The path variables of an energy query or a CSV download.
struct ValidRequest {
    database::AggrInterval interval;
    int64_t start = 0;
    int64_t end = 0;
};
Result<ValidRequest> ValidateRestRequest(const rest::Request& request);

// The answer to an energy query, written row by row from the energy blobs:
// a JSON array of {"timestamp": <seconds>, "energy": {<device>: {"<code>":
// <reading>}}}, object keys in ascending order of their text.
class EnergyJSONWriter {
public:
    // expectedBytes: the answer's likely size, to make room for it once
    // instead of growing it by copies (see ExpectedAnswerBytes).
    explicit EnergyJSONWriter(size_t expectedBytes = 0);
    // Fails for a blob that cannot be decoded.
    Error Row(int64_t timestamp, std::span<const uint8_t> blob);
    std::string Finish();

private:
    struct Item {
        uint32_t device;  // rank of the device id among the row's ids
        uint32_t ordinal;
        uint32_t pos;  // wire order
        bool marker;
        uint8_t len;
        char text[20];  // the code in decimal
        uint64_t value;
    };
    std::vector<EnergyEntry> entries_;
    std::vector<Item> items_;
    std::vector<std::string_view> devices_;
    std::string out_;
};

// About the size of the answer to rows whose energy blobs have that many bytes
// together: the text of a reading takes at most about twice its bytes in the
// blob.
size_t ExpectedAnswerBytes(int64_t rows, int64_t energyBytes);

}  // namespace kor::datalogger::aggregator
