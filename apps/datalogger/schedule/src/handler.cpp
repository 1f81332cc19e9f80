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

// The time a run exports: a scheduled run's spans without their end, the
// test export's with it.
struct Span {
    WallTime start;
    WallTime end;
};

WallTime wallTime(int64_t t) { return WallTime(seconds(t)); }

// What a scheduled run exports: the stretches it took that did not go out
// before, in order, and where its span ends.
struct Scheduled {
    std::vector<Range> spans;
    int64_t end = 0;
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

// The first whole second at or after the start date.
int64_t firstSecond(const configuration::Time& startDate) {
    return startDate.unix + (startDate.nanos > 0 ? 1 : 0);
}

// The last export record from its file; an empty one when the file is missing
// or cannot be read.
LastExport readLastExport(const std::string& path, int64_t now, int64_t rowTime) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return {};
    auto text = config::ReadFile(path);
    auto record = text ? ParseLastExport(*text, now, rowTime) : Result<LastExport>(text.error());
    if (!record) {
        log::Warning("Cannot read the last export record: " + record.error().message() +
                     "; the next scheduled run exports its interval");
        return {};
    }
    return *record;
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
        const WallTime now = clock_.wallNow();
        CsvSchedule schedule = config_.GetScheduleConfig();
        const int64_t t = unixSeconds(now);
        const auto rowTime = RowTimeAtOrBefore(schedule.Resolution, t, scheduler_.LocalZone());
        LastExport record = readLastExport(lastExportFile_, t, rowTime.value_or(t));
        std::optional<int64_t> setBack;
        {
            std::lock_guard lock(mutex_);
            schedule_ = std::move(schedule);
            lastExport_ = std::move(record);
            if (clockSetLocked(now)) setBack = followClockLocked(now);
            auto expression = DetermineCronSchedule(schedule_);
            if (!expression) {
                log::Error("Error determining cron schedule: " + expression.error().message());
                expression = std::string();
            }
            if (Error err = setupCronLocked(schedule_, *expression)) {
                log::Error("Error adding cron job: " + err.message());
            }
            // A watcher left behind finds the handler gone or closing.
            std::weak_ptr<Core> weak = self;
            scheduler_.WatchClock([weak](WallTime, WallTime) {
                if (auto core = weak.lock()) core->clockSet();
            });
        }
        recordLastExport();
        if (setBack) logSetBack(*setBack);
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
        recordLastExport();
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
    // first run goes on from where the old job's last run ended. Without a
    // job the record forgets where that was, and keeps what went out: the
    // next job's first run starts one interval back (also after a restart),
    // and sends nothing twice.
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
        if (id == 0 && lastExport_.end) {
            lastExport_.end.reset();
            ++version_;
        }
        return Error();
    }

    // Whether the clock shows a time it can have been set to; said once while
    // it does not.
    bool clockSetLocked(WallTime now) {
        if (unixSeconds(now) >= kClockSetFrom) {
            clockUnsetLogged_ = false;
            return true;
        }
        if (!clockUnsetLogged_) {
            log::Warning("The clock reads " + ZoneTimeText(now, cron::DeviceZone()) +
                         ", before it can have been set: scheduled exports wait for it");
        }
        clockUnsetLogged_ = true;
        return false;
    }

    // The record follows a clock that was set back (see LastExport). Where
    // it ended before, when it moved.
    std::optional<int64_t> followClockLocked(WallTime now) {
        const int64_t t = unixSeconds(now);
        const auto rowTime = RowTimeAtOrBefore(schedule_.Resolution, t, scheduler_.LocalZone());
        const auto was = lastExport_.FollowClock(t, rowTime.value_or(t));
        if (was) ++version_;
        return was;
    }

    void logSetBack(int64_t was) {
        log::Warning("The clock was set back: the last export ended at " +
                     ZoneTimeText(wallTime(was), cron::DeviceZone()) +
                     ", after the present time; what went out before does not go out again");
    }

    // The scheduler found the clock set.
    void clockSet() {
        std::optional<int64_t> setBack;
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            const WallTime now = clock_.wallNow();
            if (!clockSetLocked(now)) return;
            setBack = followClockLocked(now);
            if (!setBack) return;
            ++runs_;
        }
        recordLastExport();
        logSetBack(*setBack);
        endRun();
    }

    // Writes the record as it is now, unless that was written already. Not
    // under mutex_: requests and runs do not wait on storage. The file is
    // replaced as a whole, so a power cut leaves the old record or the new
    // one; but where the data directory cannot be written and the file can,
    // it is rewritten in place, and a power cut then may leave it cut: the
    // next start cannot read it and has no record, and its first run exports
    // one interval back, which may send rows of the last run again.
    void recordLastExport() {
        std::lock_guard writing(recordMutex_);
        LastExport record;
        uint64_t version = 0;
        {
            std::lock_guard lock(mutex_);
            version = version_;
            if (version == recorded_) return;
            record = lastExport_;
        }
        if (Error err = config::WriteFile(lastExportFile_, LastExportText(record))) {
            log::Error("Cannot record the last export: " + err.message());
            return;
        }
        recorded_ = version;
    }

    // Where the span of the expression's fire time before fire ended; one
    // interval back on the calendar when that lies beyond the search.
    int64_t previousSpanEndLocked(const std::string& expression, WallTime fire,
                                  const cron::Zone& zone) const {
        const std::string& interval = schedule_.PushInterval;
        if (auto run = ScheduledRunTimes(expression, zone, fire, previousRunWindow(interval))) {
            return unixSeconds(SpanEnd(schedule_.Resolution, run->previous, zone));
        }
        if (auto calendar = DetermineStartTime(interval, fire, zone)) {
            return unixSeconds(SpanEnd(schedule_.Resolution, *calendar, zone));
        }
        return unixSeconds(fire);
    }

    // A scheduled run covers the time from where the schedule's last run
    // ended (after a start without a record, from the expression's fire time
    // before its own) up to the fire time it was fired for, not including it,
    // and exports what of that did not go out before: a late run, one run for
    // several fire times, the first run after a change and the first after a
    // restart leave no gap and repeat nothing; nor does a run after the clock
    // was set back, which goes on from there (the record follows the clock).
    // One interval back on the calendar would leave a gap after a month
    // without the schedule's day, or after a clock change that moved the
    // previous run (a day run at 02:30 fires at 03:00 on the day the clock
    // skips 02:00 to 03:00). The row stamped at the fire time, written by the
    // minute job in that very second, goes out with the next run, whichever
    // job takes the database first; a coarser row that its job writes after
    // the fire time likewise (SpanEnd). The span is taken at the start, so
    // that overlapping runs share nothing and a failed delivery is not sent
    // again, and it never starts before the start date. The clock is read
    // once, under the lock, for the whole decision.
    void scheduledRun(uint64_t generation, const std::string& expression, WallTime fire) {
        CsvSchedule s;
        Scheduled run;
        std::optional<int64_t> setBack;
        std::string done;  // what the run did, for its log line
        {
            std::lock_guard lock(mutex_);
            if (closing_ || generation != generation_) return;
            const WallTime now = clock_.wallNow();
            const cron::Zone& zone = scheduler_.LocalZone();
            if (!clockSetLocked(now)) {
                done = "none, the clock is not set";
            } else if (!before(schedule_.Startdate, now)) {
                // No run before the start date: one that began before it does nothing.
                done = "none before the start date";
            } else {
                setBack = followClockLocked(now);
                run.end = unixSeconds(SpanEnd(schedule_.Resolution, fire, zone));
                const int64_t previous =
                    lastExport_.end ? run.end : previousSpanEndLocked(expression, fire, zone);
                auto taken = lastExport_.Take(run.end, previous, firstSecond(schedule_.Startdate));
                if (!taken) {
                    done = "none, a later run went first";
                } else {
                    ++version_;
                    run.spans = std::move(*taken);
                    done = "all of it went out before";
                }
            }
            s = schedule_;
            ++runs_;
        }
        if (setBack) {
            recordLastExport();
            logSetBack(*setBack);
        }
        const cron::Zone zone = cron::DeviceZone();
        if (run.spans.empty()) {
            recordLastExport();
            log::Info("Scheduled export for " + ZoneTimeText(fire, zone) + ": " + done);
        } else {
            log::Info("Scheduled export for " + ZoneTimeText(fire, zone) + ": from " +
                      ZoneTimeText(wallTime(run.spans.front().start), zone) + " to " +
                      ZoneTimeText(wallTime(run.end), zone));
            (void)exportCsv(s, run);  // reported by notifications and the status
        }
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

    // One delivery run of the schedule s: a scheduled run exports the
    // stretches it took, each without its end, a test export one interval up
    // to now, both ends included. Each file names the stretch it holds, the
    // e-mail the time from the first to the end of the last.
    Error exportCsv(const CsvSchedule& s, const std::optional<Scheduled>& scheduled) {
        if (!s.FtpEnabled && !s.EmailEnabled) {
            if (scheduled) recordLastExport();
            return Error("Export disabled");
        }
        const cron::Zone zone = cron::DeviceZone();
        const WallTime now = clock_.wallNow();
        Span span{now, now};
        if (!scheduled) {
            auto calendar = DetermineStartTime(s.PushInterval, now, zone);
            if (!calendar) return calendar.error();
            span.start = *calendar;
        }

        // The run's own directory: runs that start in the same second make
        // the same names. Its files go with it, whatever the outcome.
        auto dir = csvexport::ExportDir::Make(tmpDir_);
        std::vector<std::string> files;
        Error written = dir.ok() ? Error() : dir.error();
        if (!written && scheduled) {
            written = writeScheduled(*dir, s, *scheduled, now, zone, files, span);
        } else if (!written) {
            written = writeParts(*dir, s, span, now, unixSeconds(now), zone, files, {});
        }
        // What a scheduled run took is on storage before anything goes out.
        if (scheduled) recordLastExport();
        if (written) return csvFailed(written);
        // Only stretches without a row, which a run leaves out.
        if (files.empty()) return Error();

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

    // The parts of each stretch a scheduled run took. A stretch in which no
    // row was found goes out only when it ends the run's span (a run delivers
    // its own interval, rows or not); the stretches that held no row go back
    // to the record, for a clock set back into them. shown becomes the time
    // from the first stretch that goes out to the end of the last.
    Error writeScheduled(const csvexport::ExportDir& dir, const CsvSchedule& s,
                         const Scheduled& run, WallTime now, const cron::Zone& zone,
                         std::vector<std::string>& files, Span& shown) {
        std::vector<Range> gaps;
        for (const Range& r : run.spans) {
            RowGaps rows(s.Resolution, r, zone);
            std::vector<std::string> own;
            const Span span{wallTime(r.start), wallTime(r.end)};
            if (Error err = writeParts(dir, s, span, now, r.end - 1, zone, own,
                                       [&rows](int64_t t) { rows.Row(t); })) {
                return err;
            }
            for (const Range& gap : rows.Gaps()) gaps.push_back(gap);
            if (rows.Rows() == 0 && r.end != run.end) continue;
            if (files.empty()) shown.start = span.start;
            shown.end = span.end;
            files.insert(files.end(), own.begin(), own.end());
        }
        if (!gaps.empty()) {
            std::lock_guard lock(mutex_);
            for (const Range& gap : gaps) lastExport_.Remove(gap);
            ++version_;
        }
        return Error();
    }

    // One file per part, each a plain CSV file or a ZIP archive holding it:
    // the rows from the span's start to the second last, both included, in
    // files named after the span (and numbered so as not to replace an
    // earlier run's files across the autumn clock change), written at now.
    Error writeParts(const csvexport::ExportDir& dir, const CsvSchedule& s, const Span& span,
                     WallTime now, int64_t last, const cron::Zone& zone,
                     std::vector<std::string>& files, const csvexport::LineTimes& lines) {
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
                    part = csv_.GenerateCsv(s.Resolution, position, last, archive.Entry(), lines);
                    err = part.error ? part.error : archive.Close();
                }
                part.error = err;
            } else {
                part = csv_.GenerateCsv(s.Resolution, position, last, sink, lines);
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

    // In this order: changeMutex_, recordMutex_, mutex_, the scheduler's.
    std::mutex changeMutex_;
    std::mutex recordMutex_;
    std::mutex mutex_;
    std::condition_variable idle_;
    CsvSchedule schedule_;
    cron::EntryID cronjobID_ = 0;
    uint64_t generation_ = 0;
    std::string ftpError_;
    std::string emailError_;
    // The last export record, and its changes counted: the one in
    // lastExportFile_ is recorded_ (under recordMutex_).
    LastExport lastExport_;
    uint64_t version_ = 0;
    uint64_t recorded_ = 0;
    bool clockUnsetLogged_ = false;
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
