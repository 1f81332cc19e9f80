#pragma once

// CSV exports of the stored rows of the three sources: one CSV part for an
// interval and a time range (the export schedule writes parts to files), and
// the download of a range as a ZIP archive of all its parts, streamed to the
// client. (Namespace csvexport: the CSV library is kor::csv.)
//
// A part's columns follow the descriptions in force at its first line; its
// lines are the smart meter's rows, with the sensor and group rows that lie
// less than 10 s from them. When the description of any source changes within
// the range, the part ends there and the next part starts at that row.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kor/base/clock.hpp"
#include "kor/base/error.hpp"
#include "kor/csv/csv.hpp"
#include "kor/datalogger/database.hpp"
#include "kor/rest/rest.hpp"

namespace date {
class time_zone;
}
namespace kor::datalogger::aggregator {
struct HandlerDesc;
}

namespace kor::datalogger::csvexport {

// Where scheduled exports write their files (a device path).
inline constexpr const char* kTmpDir = "/data/apps/datalogger/tmp/";

inline constexpr const char* kErrGenerating = "Generating csv file failed!";
inline constexpr const char* kErrInvalidRequest = "Invalid request format";

// What GenerateCsv did: more with next when the part ended at a description
// change (the next part starts at next, inclusive); else next is 0.
struct Part {
    bool more = false;
    int64_t next = 0;
    Error error;
};

// Told the time of each line a part writes, in order.
using LineTimes = std::function<void(int64_t)>;

class Handler {
public:
    virtual ~Handler() = default;

    // Writes one complete CSV part of the interval's rows from start to end
    // (both inclusive) to out, which the caller owns, telling lines the time
    // of each line. On an error the part in out is incomplete. Takes no lock:
    // a download and a scheduled export may run at once.
    virtual Part GenerateCsv(const database::AggrInterval& interval, int64_t start, int64_t end,
                             csv::Sink& out, const LineTimes& lines = {}) = 0;

    // GET "/csv/{interval}/{start}/{end}": the ZIP archive of every part of the
    // range. Downloads run one at a time. An error before the first byte went
    // out answers 500 with "Generating csv file failed!" and the error text;
    // after that, the download is cut off (never ended as if complete).
    virtual std::optional<rest::Response> GetCsvDatabase(rest::ResponseWriter& writer,
                                                         const rest::Request& request) = 0;
};

struct Environment {
    // The archive entries' modification time.
    const Clock* clock = &SystemClock::instance();
    // The directory of scheduled exports; created when missing and emptied of
    // what an earlier run left (a device path).
    std::string tmpDir = kTmpDir;
};

// Takes the aggregation handlers of "smart-meter", "sensors" and "groups" from
// the table (the last entry of a name wins), which must outlive the handler,
// the device's serial number, and prepares the temporary directory.
std::unique_ptr<Handler> NewHandler(const std::vector<aggregator::HandlerDesc>& sources,
                                    Environment env = {});

// YYYYMMDDhhmmss of t in the zone (null: UTC).
std::string LocalTimeText(int64_t t, const date::time_zone* zone);
// "KOR-ManualCSVExport-SN<serial>-<interval>-<start>-<end>.zip".
std::string DownloadName(const std::string& serial, const std::string& interval,
                         const std::string& start, const std::string& end);
// "SN<serial>-<interval>-<start>-<end>-<part, three digits at least>.csv" (also
// the scheduled exports' names, with their own extension).
std::string PartName(const std::string& serial, const std::string& interval,
                     const std::string& start, const std::string& end, int part);

// A scheduled export's own working directory below the temporary directory,
// removed with its files when the object goes.
class ExportDir {
public:
    ExportDir(ExportDir&& other) noexcept;
    ExportDir& operator=(ExportDir&&) = delete;
    ~ExportDir();

    // Makes one under the temporary directory (a device path), mode 0700.
    static Result<ExportDir> Make(const std::string& tmpDir = kTmpDir);

    const std::string& Path() const { return path_; }
    // Creates a new file of that name (no "/" in it) for writing, mode 0600;
    // the caller owns (and closes) the descriptor.
    Result<int> Create(const std::string& name) const;

private:
    explicit ExportDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace kor::datalogger::csvexport
