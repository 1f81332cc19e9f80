#include <date/tz.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "kor/base/paths.hpp"
#include "kor/config/config.hpp"
#include "kor/config/json.hpp"
#include "kor/cron/scheduler.hpp"
#include "kor/csv/csv.hpp"
#include "kor/datalogger/configuration.hpp"
#include "kor/datalogger/schedule.hpp"
#include "kor/datalogger/zip.hpp"
#include "kor/device/device.hpp"
#include "kor/log/log.hpp"
#include "kor/notification/notification.hpp"
#include "kor/rest/json.hpp"
#include "texts.hpp"

namespace kor::datalogger::schedule {

namespace {

using configuration::CsvSchedule;
using std::chrono::seconds;

// Where the delivery settings live (device paths).
constexpr const char* kFtpConfigFile = "/cfglog/system/ftp.json";
constexpr const char* kFtpAuthFile = "/cfglog/auth/ftp.json";
constexpr const char* kSmtpConfigFile = "/cfglog/system/smtp.json";
constexpr const char* kSmtpAuthFile = "/cfglog/auth/smtp.json";

// How far back a scheduled run looks for its predecessor: beyond its period,
// with room for a day that a clock change shifts; a 29 February comes round
// within eight years.
std::chrono::hours previousRunWindow(const std::string& interval) {
    constexpr int day = 24;
    if (interval == "min15" || interval == "hour") return std::chrono::hours(3);
    if (interval == "day") return std::chrono::hours(3 * day);
    if (interval == "week") return std::chrono::hours(15 * day);
    if (interval == "month") return std::chrono::hours(366 * 2 * day);
    return std::chrono::hours(366 * 17 * day);
}

// The time a scheduled run exports, the end not included.
struct Span {
    WallTime start;
    WallTime end;
};

// The content of the file where the last scheduled export ended.
struct LastExport {
    configuration::Time End;

    static constexpr auto fields = std::tuple{config::field("end", &LastExport::End)};
};

// The JSON object of the schedule's routes: the schedule with where and how
// its last deliveries went.
struct ScheduleHTTP : CsvSchedule {
    std::string EmailRecipient;
    std::string FtpServername;
    std::string FtpError;
    std::string EmailError;

    static constexpr auto fields =
        std::tuple{config::field("email_recipient", &ScheduleHTTP::EmailRecipient),
                   config::field("ftp_servername", &ScheduleHTTP::FtpServername),
                   config::field("ftp_error", &ScheduleHTTP::FtpError),
                   config::field("email_error", &ScheduleHTTP::EmailError),
                   config::field("push_interval", &ScheduleHTTP::PushInterval),
                   config::field("start_date", &ScheduleHTTP::Startdate),
                   config::field("resolution", &ScheduleHTTP::Resolution),
                   config::field("compress", &ScheduleHTTP::Compress),
                   config::field("ftp_folder", &ScheduleHTTP::FtpFolder),
                   config::field("ftp_enabled", &ScheduleHTTP::FtpEnabled),
                   config::field("email_enabled", &ScheduleHTTP::EmailEnabled),
                   config::field("email_subject", &ScheduleHTTP::EmailSubject)};
};

// The resolutions each interval allows.
Error validateScheduleConfig(const ScheduleHTTP& in, CsvSchedule& out) {
    struct Allowed {
        const char* interval;
        std::initializer_list<const char*> resolutions;
    };
    static const Allowed kAllowed[] = {
        {"min15", {"min"}},         {"hour", {"min", "min15"}}, {"day", {"min", "min15", "day"}},
        {"week", {"min15", "day"}}, {"month", {"day"}},         {"year", {"day"}},
    };
    const Allowed* row = nullptr;
    for (const Allowed& a : kAllowed) {
        if (in.PushInterval == a.interval) row = &a;
    }
    if (row == nullptr) return Error("invalid interval");
    bool allowed = false;
    for (const char* r : row->resolutions) allowed = allowed || in.Resolution == r;
    if (!allowed) return Error("invalid resolution");
    // Both go into protocol lines.
    if (Error err = smtp::ValidateSubject(in.EmailSubject)) return err;
    if (Error err = ftp::ValidateFolder(in.FtpFolder)) return err;

    out = static_cast<const CsvSchedule&>(in);
    return Error();
}

configuration::Time timeOf(WallTime t, const cron::Zone& zone) {
    const auto whole = std::chrono::floor<seconds>(t);
    configuration::Time out;
    out.unix = whole.time_since_epoch().count();
    out.nanos = static_cast<int32_t>(std::chrono::nanoseconds(t - whole).count());
    if (zone.Rules() != nullptr) {
        out.offset = static_cast<int32_t>(zone.Rules()->get_info(whole).offset.count());
    }
    return out;
}

// Compared in seconds: a start date may lie centuries away (the zero one is
// in year 1), beyond what the clock's nanoseconds reach.
bool before(const configuration::Time& t, WallTime now) {
    const auto whole = std::chrono::floor<seconds>(now);
    const int64_t s = whole.time_since_epoch().count();
    return t.unix < s || (t.unix == s && t.nanos < std::chrono::nanoseconds(now - whole).count());
}

int64_t unixSeconds(WallTime t) {
    return std::chrono::floor<seconds>(t).time_since_epoch().count();
}

// The later of t and the start date, which lies before the present time.
WallTime notBefore(WallTime t, const configuration::Time& startDate) {
    if (before(startDate, t)) return t;
    return WallTime(seconds(startDate.unix)) + std::chrono::nanoseconds(startDate.nanos);
}

// Where the last scheduled export ended, from its file; none when the file is
// missing, cannot be read or holds no time the clock can show.
std::optional<WallTime> readLastExport(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
    LastExport last;
    Error err = config::ReadJSON(path, last);
    // Within a few centuries of 1970, as the clock counts.
    constexpr int64_t kReach = int64_t{200} * 366 * 86400;
    if (!err && (last.End.IsZero() || last.End.unix < -kReach || last.End.unix > kReach)) {
        err = Error("no time in " + path);
    }
    if (err) {
        log::Warning("Cannot read where the last export ended: " + err.message() +
                     "; the next scheduled run exports its interval");
        return std::nullopt;
    }
    return WallTime(seconds(last.End.unix)) + std::chrono::nanoseconds(last.End.nanos);
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

Error closeFile(int fd) {
    if (::close(fd) == 0 || errno == EINTR) return Error();
    char text[128];
    return Error(std::string("close: ") + ::strerror_r(errno, text, sizeof text));
}

// Everything a run or a request needs. Jobs reach it through a weak
// reference: a run that the scheduler starts after the handler went finds
// nothing, or finds it closing, and does nothing.
class Core {
public:
    Core(configuration::Handler& config, csvexport::Handler& csv, cron::Scheduler& scheduler,
         notification::Client& notifications, Environment env)
        : config_(config),
          csv_(csv),
          scheduler_(scheduler),
          notifications_(notifications),
          clock_(*env.clock),
          tmpDir_(std::move(env.tmpDir)),
          lastExportFile_(devicePath(env.lastExportFile)),
          ftp_(ftp::NewFTPHandler(kFtpConfigFile, kFtpAuthFile, env.ftp)),
          smtp_(smtp::NewSMTPHandler(kSmtpConfigFile, kSmtpAuthFile, env.smtp)) {}

    void Start(const std::shared_ptr<Core>& self) {
        self_ = self;
        std::lock_guard lock(mutex_);
        schedule_ = config_.GetScheduleConfig();
        covered_ = readLastExport(lastExportFile_);
        auto expression = DetermineCronSchedule(schedule_);
        if (!expression) {
            log::Error("Error determining cron schedule: " + expression.error().message());
            expression = std::string();
        }
        if (Error err = setupCronLocked(schedule_, *expression)) {
            log::Error("Error adding cron job: " + err.message());
        }
    }

    // The job goes and the runs in progress end; later ones do nothing.
    void Close() {
        std::unique_lock lock(mutex_);
        closing_ = true;
        if (cronjobID_ != 0) scheduler_.Remove(cronjobID_);
        cronjobID_ = 0;
        idle_.wait(lock, [&] { return runs_ == 0; });
    }

    std::optional<rest::Response> Get() {
        auto mail = smtp_->GetConfig();
        if (!mail) return rest::InternalError(mail.error());
        auto server = ftp_->GetConfig();
        if (!server) return rest::InternalError(server.error());

        ScheduleHTTP out;
        out.EmailRecipient = mail->Recipient;
        out.FtpServername = server->Server;
        {
            std::lock_guard lock(mutex_);
            out.FtpError = ftpError_;
            out.EmailError = emailError_;
            static_cast<CsvSchedule&>(out) = schedule_;
        }
        if (out.Startdate.IsZero()) out.Startdate = timeOf(clock_.wallNow(), cron::DeviceZone());
        return rest::NewJSONResponse(out);
    }

    std::optional<rest::Response> Set(const rest::Request& request) {
        ScheduleHTTP in;
        if (Error err = config::Unmarshal(request.body, in)) {
            return rest::NewJSONResponseWithStatus(400, err.message());
        }
        CsvSchedule next;
        if (Error err = validateScheduleConfig(in, next)) {
            return rest::NewJSONResponseWithStatus(400, err.message());
        }
        auto expression = DetermineCronSchedule(next);
        if (!expression) return rest::InternalError(expression.error());

        // One change at a time, stored in the order it took effect.
        std::lock_guard changing(changeMutex_);
        {
            std::lock_guard lock(mutex_);
            if (Error err = setupCronLocked(next, *expression)) {
                log::Error("Error adding cron job: " + err.message());
                return rest::NewEmptyResponseWithStatus(500);
            }
            schedule_ = next;
        }
        config_.SetScheduleConfig(next);
        return rest::NewEmptyResponse();
    }

    std::optional<rest::Response> Test() {
        CsvSchedule s;
        {
            std::lock_guard lock(mutex_);
            if (closing_) return rest::NewEmptyResponseWithStatus(503);
            s = schedule_;
            ++runs_;
        }
        const Error err = exportCsv(s, std::nullopt);
        endRun();
        if (err) return rest::NewJSONResponseWithStatus(502, err.message());
        return rest::NewEmptyResponse();
    }

private:
    // Replaces the job by one for the schedule (none when no channel is on or
    // there is no expression). The new job is added before the old one goes:
    // a failure leaves everything as it was. Runs of a replaced job that
    // still start find themselves outdated and do nothing. The new job's
    // first run goes on from where the old job's last run ended; without a
    // job, the next one starts afresh (also after a restart: its file goes).
    Error setupCronLocked(const CsvSchedule& next, const std::string& expression) {
        cron::EntryID id = 0;
        const uint64_t generation = generation_ + 1;
        if ((next.FtpEnabled || next.EmailEnabled) && !expression.empty()) {
            std::weak_ptr<Core> weak = self_;
            auto added = scheduler_.Add(expression, [weak, generation, expression](WallTime fire) {
                if (auto core = weak.lock()) core->scheduledRun(generation, expression, fire);
            });
            if (!added) return added.error();
            id = *added;
        }
        if (cronjobID_ != 0) scheduler_.Remove(cronjobID_);
        cronjobID_ = id;
        generation_ = generation;
        if (id == 0) dropCoveredLocked();
        return Error();
    }

    void dropCoveredLocked() {
        covered_.reset();
        if (::unlink(lastExportFile_.c_str()) != 0 && errno != ENOENT) {
            char text[128];
            log::Error("Cannot remove " + lastExportFile_ + ": " +
                       ::strerror_r(errno, text, sizeof text));
        }
    }

    // Kept in a file of its own, replaced as a whole: a power cut leaves the
    // old end or the new one.
    void recordCoveredLocked() {
        LastExport last;
        last.End = timeOf(*covered_, cron::Zone());
        if (Error err = config::WriteJSON(lastExportFile_, last)) {
            log::Error("Cannot record where the export ended: " + err.message());
        }
    }

    // A scheduled run covers the time from where the schedule's last run
    // ended (after a start without a recorded end, from the expression's fire
    // time before its own) up to the fire time it was fired for, not
    // including it: a late run, one run for several fire times, the first run
    // after a change and the first after a restart leave no gap and repeat
    // nothing. One interval back on the calendar would leave a gap after a
    // month without the schedule's day, or after a clock change that moved
    // the previous run (a day run at 02:30 fires at 03:00 on the day the
    // clock skips 02:00 to 03:00). The row stamped at the fire time, written
    // by the minute job in that very second, goes out with the next run,
    // whichever job takes the database first; a coarser row that its job
    // writes after the fire time likewise (SpanEnd). The span is taken on at
    // the start, so that overlapping runs share nothing and a failed delivery
    // is not sent again, and it never starts before the start date.
    //
    // A recorded end after the present time means the clock was set back (a
    // run that went first ended at its fire time, which the clock has shown):
    // going on from there would export nothing until the clock is back there.
    // Each run then exports its interval, as after a start, and the recorded
    // end stays where it is.
    void scheduledRun(uint64_t generation, const std::string& expression, WallTime fire) {
        // No run before the start date: one that began before it does nothing.
        const WallTime began = clock_.wallNow();
        CsvSchedule s;
        Span span{fire, fire};
        {
            std::lock_guard lock(mutex_);
            if (closing_ || generation != generation_) return;
            if (!before(schedule_.Startdate, began)) return;
            const cron::Zone& zone = scheduler_.LocalZone();
            span.end = SpanEnd(schedule_.Resolution, fire, zone);
            const WallTime now = clock_.wallNow();
            const bool setBack = covered_ && *covered_ > now;
            if (setBack && !setBackLogged_) {
                log::Warning("The clock was set back: the last export ended at " +
                             ZoneTimeText(*covered_, cron::DeviceZone()) +
                             ", after the present time; each export covers its interval "
                             "until then");
            }
            setBackLogged_ = setBack;
            if (covered_ && !setBack) {
                span.start = *covered_;
            } else if (auto run = ScheduledRunTimes(expression, zone, fire,
                                                    previousRunWindow(schedule_.PushInterval))) {
                span.start = SpanEnd(schedule_.Resolution, run->previous, zone);
            } else if (auto calendar = DetermineStartTime(schedule_.PushInterval, fire, zone)) {
                span.start = SpanEnd(schedule_.Resolution, *calendar, zone);
            }
            span.start = notBefore(span.start, schedule_.Startdate);
            // Nothing left: a later run of the schedule went first.
            if (span.start >= span.end) return;
            if (!setBack) {
                covered_ = span.end;
                recordCoveredLocked();
            }
            s = schedule_;
            ++runs_;
        }
        (void)exportCsv(s, span);  // reported by notifications and the status
        endRun();
    }

    void endRun() {
        std::lock_guard lock(mutex_);
        if (--runs_ == 0) idle_.notify_all();
    }

    void notify(const char* key, const std::string& detail) {
        if (Error err = notifications_.Send(notification::Severity::Error, key, detail)) {
            log::Warning(std::string("Cannot send notification ") + key + ": " + err.message());
        }
    }

    std::string exportError(const std::string& text) {
        return ZoneTimeText(clock_.wallNow(), cron::DeviceZone()) + ": " + text;
    }

    // One delivery run of the schedule s: a scheduled run exports its span
    // (the end not included), a test export one interval up to now, both ends
    // included. The files and the e-mail name the span.
    Error exportCsv(const CsvSchedule& s, const std::optional<Span>& scheduled) {
        if (!s.FtpEnabled && !s.EmailEnabled) return Error("Export disabled");
        const cron::Zone zone = cron::DeviceZone();
        const WallTime now = clock_.wallNow();
        Span span{now, now};
        int64_t last = unixSeconds(now);  // the last second exported
        if (scheduled) {
            span = *scheduled;
            last = unixSeconds(span.end) - 1;
        } else {
            auto calendar = DetermineStartTime(s.PushInterval, now, zone);
            if (!calendar) return calendar.error();
            span.start = *calendar;
        }

        // The run's own directory: runs that start in the same second make
        // the same names. Its files go with it, whatever the outcome.
        auto dir = csvexport::ExportDir::Make(tmpDir_);
        if (!dir) return csvFailed(dir.error());
        std::vector<std::string> files;
        if (Error err = writeParts(*dir, s, span, now, last, zone, files)) {
            return csvFailed(err);
        }

        Error ftpFailure;
        if (s.FtpEnabled) {
            {
                std::lock_guard lock(mutex_);
                ftpError_.clear();
            }
            for (const std::string& file : files) {
                ftpFailure = ftp_->Upload(file, s.FtpFolder);
                if (!ftpFailure) continue;
                const std::string text = exportError(ftpFailure.message());
                {
                    std::lock_guard lock(mutex_);
                    ftpError_ = text;
                }
                notify(kFtpUploadErrorKey, ftpFailure.message());
                log::Error("Error uploading CSV: " + ftpFailure.message());
                break;
            }
        }

        Error mailFailure;
        if (s.EmailEnabled) {
            {
                std::lock_guard lock(mutex_);
                emailError_.clear();
            }
            mailFailure = sendMail(s, span, zone, files);
            if (mailFailure) {
                const std::string text = exportError(mailFailure.message());
                {
                    std::lock_guard lock(mutex_);
                    emailError_ = text;
                }
                notify(kEmailUploadErrorKey, mailFailure.message());
                log::Error("Error sending email: " + mailFailure.message());
            }
        }

        // This run's outcome; the status texts may still hold an older one.
        if (ftpFailure && mailFailure) return Error("ftp upload and e-mail delivery failed");
        if (ftpFailure) return Error("ftp upload failed");
        if (mailFailure) return Error("e-mail delivery failed");
        return Error();
    }

    Error csvFailed(const Error& err) {
        notify(kCsvCreateErrorKey, err.message());
        log::Error("Error creating CSV: " + err.message());
        return err;
    }

    // One file per part, each a plain CSV file or a ZIP archive holding it:
    // the rows from the span's start to the second last, both included, in
    // files named after the span (and numbered so as not to replace an
    // earlier run's files across the autumn clock change), written at now.
    Error writeParts(const csvexport::ExportDir& dir, const CsvSchedule& s, const Span& span,
                     WallTime now, int64_t last, const cron::Zone& zone,
                     std::vector<std::string>& files) {
        const std::string serial = csv::SafeSerial(device::GetDeviceSerial());
        const std::string from = csvexport::LocalTimeText(unixSeconds(span.start), zone.Rules());
        const std::string to = csvexport::LocalTimeText(unixSeconds(span.end), zone.Rules());
        const int64_t written = unixSeconds(now);  // the archive entries' time
        int64_t position = unixSeconds(span.start);
        for (int n = FirstPartNumber(span.start, span.end, zone);; ++n) {
            std::string csvName = csvexport::PartName(serial, s.Resolution, from, to, n);
            const std::string fileName =
                s.Compress ? csvName.substr(0, csvName.size() - 4) + ".zip" : csvName;
            auto fd = dir.Create(fileName);
            if (!fd) return fd.error();
            csv::FdSink sink(*fd);
            csvexport::Part part;
            if (s.Compress) {
                zip::Writer archive(sink);
                Error err = archive.BeginEntry(csvName, written);
                if (!err) {
                    part = csv_.GenerateCsv(s.Resolution, position, last, archive.Entry());
                    err = part.error ? part.error : archive.Close();
                }
                part.error = err;
            } else {
                part = csv_.GenerateCsv(s.Resolution, position, last, sink);
            }
            const Error closed = closeFile(*fd);
            if (part.error) return part.error;
            if (closed) return closed;
            files.push_back(dir.Path() + "/" + fileName);
            if (!part.more) return Error();
            position = part.next;
        }
    }

    Error sendMail(const CsvSchedule& s, const Span& span, const cron::Zone& zone,
                   const std::vector<std::string>& files) {
        auto settings = smtp_->GetConfig();
        if (!settings) return settings.error();
        // The address stands in the head as well as in the envelope.
        if (Error err = smtp::validateRecipient(settings->Recipient)) return err;
        MessageFacts facts;
        facts.hostName = hostName();
        facts.recipient = settings->Recipient;
        facts.subject = s.EmailSubject;
        facts.serial = csv::SafeSerial(device::GetDeviceSerial());
        facts.start = ZoneTimeText(span.start, zone);
        facts.end = ZoneTimeText(span.end, zone);
        facts.resolution = s.Resolution;
        return smtp_->SendMail(ComposeMessage(facts), files);
    }

    configuration::Handler& config_;
    csvexport::Handler& csv_;
    cron::Scheduler& scheduler_;
    notification::Client& notifications_;
    const Clock& clock_;
    const std::string tmpDir_;
    const std::string lastExportFile_;
    const std::unique_ptr<ftp::Handler> ftp_;
    const std::unique_ptr<smtp::Handler> smtp_;
    std::weak_ptr<Core> self_;

    std::mutex changeMutex_;  // before mutex_
    std::mutex mutex_;        // before the scheduler's
    std::condition_variable idle_;
    CsvSchedule schedule_;
    cron::EntryID cronjobID_ = 0;
    uint64_t generation_ = 0;
    std::string ftpError_;
    std::string emailError_;
    // Where the last scheduled run's span ended, as in lastExportFile_.
    std::optional<WallTime> covered_;
    // The clock set back has been logged; until a run finds it past covered_.
    bool setBackLogged_ = false;
    int runs_ = 0;
    bool closing_ = false;
};

class HandlerImpl final : public Handler {
public:
    explicit HandlerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~HandlerImpl() override { core_->Close(); }

    std::optional<rest::Response> GetExportScheduleHTTP(const rest::Request&) override {
        return core_->Get();
    }
    std::optional<rest::Response> SetExportScheduleHTTP(const rest::Request& request) override {
        return core_->Set(request);
    }
    std::optional<rest::Response> TestExportScheduleHTTP(const rest::Request&) override {
        return core_->Test();
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Handler> NewHandler(configuration::Handler& config, csvexport::Handler& csv,
                                    cron::Scheduler& scheduler, notification::Client& notifications,
                                    Environment env) {
    auto core = std::make_shared<Core>(config, csv, scheduler, notifications, std::move(env));
    core->Start(core);
    return std::make_unique<HandlerImpl>(std::move(core));
}

std::vector<rest::Route> Routes(Handler& handler) {
    return {
        {"GET", "/csv/schedule/config", "user",
         [&handler](const rest::Request& r) { return handler.GetExportScheduleHTTP(r); }},
        {"PUT", "/csv/schedule/config", "admin",
         [&handler](const rest::Request& r) { return handler.SetExportScheduleHTTP(r); }},
        {"PUT", "/csv/schedule/test", "admin",
         [&handler](const rest::Request& r) { return handler.TestExportScheduleHTTP(r); }},
    };
}

}  // namespace kor::datalogger::schedule
