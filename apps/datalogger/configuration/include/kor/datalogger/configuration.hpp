#pragma once

// The data logger's own settings file: the logging switch ("cron") and the
// CSV export schedule ("csv_schedule"), loaded from the file, else from the
// preset, else built in, and rewritten after every change and at shutdown.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kor/base/error.hpp"
#include "kor/config/json.hpp"

namespace kor::datalogger::configuration {

// The preset file of the data logger (a device path).
inline constexpr const char* kPresetFile = "/apps/installed/presets/apps/datalogger/config.json";

// A point in time as RFC 3339 text keeps it: the instant and the UTC offset
// it was written with. The zero value is 0001-01-01T00:00:00Z.
struct Time {
    static constexpr int64_t kZeroUnix = -62135596800;

    int64_t unix = kZeroUnix;  // seconds since 1970-01-01 UTC
    int32_t nanos = 0;         // 0..999999999
    int32_t offset = 0;        // seconds east of UTC

    bool IsZero() const { return unix == kZeroUnix && nanos == 0; }
    // "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros,
    // "Z" for offset 0.
    std::string String() const;
    // Years 0000 to 9999, an optional fraction of up to nine digits, "Z" or
    // an offset of hours and minutes.
    static Result<Time> Parse(std::string_view text);

    friend bool operator==(const Time&, const Time&) = default;
};
void EncodeJSON(std::string& out, const Time& t);
Error DecodeJSON(const config::Json& j, Time& t);

// The logging switch.
struct CronConfig {
    bool Enabled = false;

    static constexpr auto fields = std::tuple{config::field("enabled", &CronConfig::Enabled)};
    friend bool operator==(const CronConfig&, const CronConfig&) = default;
};

// The export schedule (its meaning belongs to the export schedule).
struct CsvSchedule {
    std::string PushInterval;
    Time Startdate;
    std::string Resolution;  // a database.AggrInterval
    bool Compress = false;
    std::string FtpFolder;
    bool FtpEnabled = false;
    bool EmailEnabled = false;
    std::string EmailSubject;

    static constexpr auto fields =
        std::tuple{config::field("push_interval", &CsvSchedule::PushInterval),
                   config::field("start_date", &CsvSchedule::Startdate),
                   config::field("resolution", &CsvSchedule::Resolution),
                   config::field("compress", &CsvSchedule::Compress),
                   config::field("ftp_folder", &CsvSchedule::FtpFolder),
                   config::field("ftp_enabled", &CsvSchedule::FtpEnabled),
                   config::field("email_enabled", &CsvSchedule::EmailEnabled),
                   config::field("email_subject", &CsvSchedule::EmailSubject)};
    friend bool operator==(const CsvSchedule&, const CsvSchedule&) = default;
};

struct Config {
    std::optional<CronConfig> Cron;  // absent: no "cron" object in the file
    CsvSchedule Schedule;

    static constexpr auto fields = std::tuple{config::field("cron", &Config::Cron),
                                              config::field("csv_schedule", &Config::Schedule)};
};

// The setters may be called from several threads; each change is written to
// the file as a whole, replacing it atomically.
class Handler {
public:
    // Rewrites the file.
    virtual ~Handler() = default;

    virtual CronConfig GetCronConfig() const = 0;
    virtual CsvSchedule GetScheduleConfig() const = 0;
    // Replace the setting and rewrite the file (also when nothing changed).
    virtual void SetCronConfig(const CronConfig& cron) = 0;
    virtual void SetScheduleConfig(const CsvSchedule& schedule) = 0;
};

// Loads the file at path (as given on the command line); logging is on unless
// the loaded settings say otherwise.
std::unique_ptr<Handler> NewHandler(const std::string& path);

}  // namespace kor::datalogger::configuration
