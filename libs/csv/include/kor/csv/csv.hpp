#pragma once

// CSV streams of OBIS value rows of the three measurement sources (smart
// meter, sensors, groups). A converter is opened on a sink with the sources'
// description records; it lays out the columns, writes three header lines
// (OBIS code, label, unit) and then one data line per row. Separator, decimal
// mark and byte-order mark come from the settings file "/cfglog/system/csv.json"
// that other device services maintain.
//
// Bytes pass through a 4096-byte buffer straight to the sink: memory stays the
// same however many rows follow. A write error of the sink is never dropped:
// it sticks, and every later call reports it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kor/base/error.hpp"
#include "kor/config/fields.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/gdr/obis.hpp"

namespace date {
class time_zone;
}

namespace kor::csv {

// The settings file (a device path).
inline constexpr const char* kConfigFile = "/cfglog/system/csv.json";

// Texts of the settings' validation.
inline constexpr const char* kErrInvalidCsvSeparator = "Invalid csv separator";
inline constexpr const char* kErrInvalidDecimalSeparator = "Invalid decimal separator";

// The CSV layout settings.
struct Config {
    // "comma" gives ",", "tab" a TAB, anything else (also "semicolon") ";".
    std::string CsvSeparator;
    // "comma" gives a decimal comma, anything else a full stop.
    std::string DecimalSeparator;
    // The stream starts with the UTF-8 byte-order mark EF BB BF.
    bool BomUtf8 = false;

    static constexpr auto fields =
        std::tuple{config::field("csvseparator", &Config::CsvSeparator),
                   config::field("decimalseparator", &Config::DecimalSeparator),
                   config::field("bomutf8", &Config::BomUtf8)};

    // What is in force when the file cannot be read: "semicolon", "dot" and
    // the byte-order mark.
    static Config Defaults();

    // Replaces this object with the settings of "/cfglog/system/csv.json".
    // A key the file lacks leaves its field empty or false. When the file is
    // missing, or cannot be read or decoded (bad JSON, a value of the wrong
    // type), all three fields take the defaults. A missing file is no error:
    // the file belongs to other services and is not created here. Any other
    // failure is returned, and the file is left as it is.
    Error Read();
    // The same with a path taken as it is.
    Error ReadFrom(const std::string& path);

    // Validates ("csvseparator" first, then "decimalseparator") and writes the
    // settings to "/cfglog/system/csv.json", replacing it atomically.
    Error Write() const;
    Error WriteTo(const std::string& path) const;

    // The field separator and the decimal mark these settings give.
    char Separator() const;
    char DecimalMark() const;

    friend bool operator==(const Config&, const Config&) = default;
};

// Where the CSV bytes go: a file, an archive entry, a socket.
class Sink {
public:
    virtual ~Sink() = default;
    // Takes all the bytes, or returns why it could not.
    virtual Error Write(std::string_view bytes) = 0;
};

// Collects the bytes in memory (tests, small answers).
class StringSink final : public Sink {
public:
    Error Write(std::string_view bytes) override {
        data.append(bytes);
        return Error();
    }
    std::string data;
};

// Writes to a file descriptor that the caller owns (opens, syncs, closes).
class FdSink final : public Sink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    Error Write(std::string_view bytes) override;

private:
    int fd_;
};

// Column kinds.
enum class ColType : int {
    Value = 0,          // value of one OBIS code of one device
    DeviceID1 = 1,      // label of the sensor or group
    DeviceID2 = 2,      // serial number of the sensor
    DeviceID3 = 3,      // always empty
    Timestamp = 4,      // date and time of day in the device's zone
    UnixTimestamp = 5,  // Unix seconds
};

// One column of a stream.
struct ColumnDefinition {
    ColType definition = ColType::Value;
    std::string source;  // device id; empty for the time columns
    uint64_t obis = 0;   // packed code whose value the column shows; 0 for time columns

    friend bool operator==(const ColumnDefinition&, const ColumnDefinition&) = default;
};

// One entry of the OBIS header table.
struct HeaderEntry {
    gdr::OBISCode obisCode;
    ColType definition = ColType::Value;
    std::string line2;  // label
    std::string line3;  // unit
};

// The 135 entries of the OBIS header table (all 1-0:C.D.0*255), in ascending
// order of their packed code. Built once, read-only afterwards.
std::span<const HeaderEntry> HeaderTable();
// The entry of a packed code (all 64 bits compared), or null.
const HeaderEntry* FindHeaderEntry(uint64_t code);

// Packed OBIS code -> value in thousandths of the unit.
using DeviceValues = std::unordered_map<uint64_t, uint64_t>;
// Device id -> its values.
using ValueMap = std::unordered_map<std::string, DeviceValues>;

// One input row.
struct ObisData {
    int64_t Timestamp = 0;  // Unix seconds
    int32_t Nano = 0;       // nanoseconds within the second
    ValueMap Values;
};

// One input row in encoded form: encoded gdr::GDRs of the smart meter, the
// sensors and the groups (the last two may be absent).
struct RawData {
    int64_t Timestamp = 0;
    int32_t Nano = 0;
    std::vector<uint8_t> Teridianpb;
    std::optional<std::vector<uint8_t>> Sensorpb;
    std::optional<std::vector<uint8_t>> Grouppb;
};

// One open CSV stream. Belongs to one thread at a time.
class Converter {
public:
    virtual ~Converter() = default;

    // Writes one data line. Returns the sink's error when the buffer went out
    // during this call and failed, or when the sink failed before.
    virtual Error AddObisData(const ObisData& row) = 0;
    // Decodes and writes the rows in order. Stops at the first payload that
    // does not decode or the first write error, and returns it; the rows
    // before it stay written.
    virtual Error AddRawData(const std::vector<RawData>& rows) = 0;
    // Pushes the buffered text to the sink (it does not close the sink) and
    // returns the sink's error, also one that occurred earlier. Nothing is
    // pushed by destroying a converter without Close.
    virtual Error Close() = 0;

    // The column layout fixed when the stream was opened.
    virtual const std::vector<ColumnDefinition>& Columns() const = 0;
};

struct Options {
    // After more than this many lines since the last push, the buffer is
    // pushed to the sink (it also goes out whenever it fills).
    int64_t maxTmpEntries = 500;
    // The UNIX-Timestamp column with milliseconds after the decimal mark.
    bool useNanoPrec = false;
    // The zone of the Timestamp column; null: UTC. Must outlive the converter.
    const date::time_zone* zone = nullptr;
    // The settings; absent: read "/cfglog/system/csv.json" now (an existing
    // file that cannot be read is logged as a warning, and the defaults hold).
    std::optional<Config> config;
};

// Opens a stream: writes the byte-order mark (when the settings ask for it)
// to the sink and the three header lines into the buffer. Fails only when the
// sink fails meanwhile.
Result<std::unique_ptr<Converter>> Open(const gdr::GCRs& smartMeter, const gdr::GCRs& sensors,
                                        const gdr::GCRs& groups, const Options& options, Sink& out);

// A device serial number reduced to the characters [A-Za-z0-9._-] (every
// other byte is left out), fit for file names and HTTP headers.
std::string SafeSerial(std::string_view serial);

}  // namespace kor::csv
