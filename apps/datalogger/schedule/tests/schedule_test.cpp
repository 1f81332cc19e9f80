// The export schedule: its expressions and spans, its routes with the
// web-login stand-in checking tokens, and delivery runs of real CSV exports
// (SQLite files read through aggregation handlers) to the Python FTP, SFTP and
// SMTP peers, on a fake clock that drives the shared scheduler.

#include "kor/datalogger/schedule.hpp"

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "http_client.hpp"
#include "kor/base/base64.hpp"
#include "kor/cron/scheduler.hpp"
#include "kor/csv/csv.hpp"
#include "kor/datalogger/aggregator.hpp"
#include "kor/datalogger/configuration.hpp"
#include "kor/datalogger/csvexport.hpp"
#include "kor/datalogger/database.hpp"
#include "kor/gdr/obis.hpp"
#include "kor/log/log.hpp"
#include "kor/mqtt/client.hpp"
#include "kor/notification/notification.hpp"
#include "kor/testsupport/fake_clock.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/script_server.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace kor::datalogger::schedule {
namespace {

namespace fs = std::filesystem;
namespace agg = aggregator;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testsupport::readFile;
using testsupport::ScriptServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

constexpr const char* kUser = "exporter";
// Every script server is started with this password, and the auth files store it base64-encoded;
// one delivery test checks that neither form ever reaches the log.
constexpr const char* kPassword = "pw-Secr3t-x9";
// The serial written into boardident.conf below; every exported file name begins with SN followed
// by it, and mail subjects end with it in parentheses.
constexpr const char* kSerial = "4711";

// A function-local static, so the directory exists on first use even though kRootSet's initializer
// calls this during static initialization; it lives until the program exits.
TempDir& root() {
    static TempDir dir("kor-dl-schedule");
    return dir;
}
// The identity library reads its file once.
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    // This runs during static initialization, before main and before any test, so every handler
    // made later finds the serial, zone and CSV settings already in place.
    root().write("etc/boardident.conf", std::string("serial=") + kSerial + "\n");
    // The device zone. All expected readings in this file, the CET labels in mail periods and the
    // shown error stamps assume it.
    root().write("cfglog/system/timezone.json", "\"Europe/Berlin\"\n");
    // A semicolon column separator and a dot decimal separator without a BOM: stamps() below
    // splits lines on ';' and relies on this format.
    root().write("cfglog/system/csv.json",
                 R"({"csvseparator":"semicolon","decimalseparator":"dot","bomutf8":false})");
    // The value is only a flag that tests assert on; the work is the side effects above.
    return true;
}();

// Bearer tokens the PlatformStandin accepts, one with the user role and one with admin. Any other
// token, such as tok-unknown in the route test, is unknown to it and is refused with 401.
constexpr const char* kTokens = R"({"tok-user": {"user": "anna", "roles": ["user"]},)"
                                R"( "tok-admin": {"user": "ben", "roles": ["admin"]}})";

// Its dir() holds received (one uploaded name per line), commands (one FTP command per line) and
// home (the uploaded files); helpers below read all three.
ScriptServer& ftpServer() {
    static ScriptServer server(testsupport::sourceDir() / "libs/ftp/tests/ftp_server.py",
                               {"--user", kUser, "--password", kPassword});
    return server;
}
// Uploads land under dir()/root. No received file is read for it, so the test that lists that
// directory removes its own files afterwards.
ScriptServer& sftpServer() {
    static ScriptServer server(testsupport::sourceDir() / "libs/ftp/tests/sftp_server.py",
                               {"--user", kUser, "--password", kPassword});
    return server;
}
// Each accepted mail adds an events line beginning "message <id>" and is kept as mail-<id>.eml;
// dir() also holds ca.pem, which make() passes to the handler for TLS.
ScriptServer& smtpServer() {
    static ScriptServer server(testsupport::sourceDir() / "libs/smtp/tests/smtp_server.py",
                               {"--user", kUser, "--password", kPassword});
    return server;
}

// Parses an RFC 3339 reading to whole seconds of wall time. If parsing fails, the test is marked
// failed and the epoch is returned, so a mistyped case fails instead of silently comparing wrong
// values.
WallTime at(const std::string& rfc3339) {
    auto t = configuration::Time::Parse(rfc3339);
    EXPECT_TRUE(t.ok()) << rfc3339;
    return t ? WallTime(std::chrono::seconds(t->unix)) : WallTime();
}
// The same reading as Unix seconds, the unit that database rows, LastExport ranges and part stamps
// use.
int64_t unix(const std::string& rfc3339) {
    return std::chrono::floor<std::chrono::seconds>(at(rfc3339)).time_since_epoch().count();
}
// Formats a time with the offset the zone's rules give at that instant: a summer instant in
// Europe/Berlin shows +02:00, a winter one +01:00. Sub-second parts are floored away first.
std::string rfc3339(WallTime t, const std::string& zone = "Europe/Berlin") {
    const auto z = cron::Zone::Locate(zone).value();
    const auto whole = std::chrono::floor<std::chrono::seconds>(t);
    configuration::Time out;
    out.unix = whole.time_since_epoch().count();
    // get_info returns the offset in force at that instant, daylight saving included; a zone
    // without rules prints offset 0.
    out.offset = z.Rules() ? static_cast<int32_t>(z.Rules()->get_info(whole).offset.count()) : 0;
    return out.String();
}

// Splits on LF and drops one trailing CR per line, so CRLF mail text and LF server logs compare
// alike. A text that ends in a newline gives no empty last element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// Runs a shell command and collects all of its standard output. The exit code is -1 if popen fails
// or the child did not exit normally, for example when a signal killed it.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return {-1, ""};
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Counts regular files at any depth below dir. With the error_code form, a missing directory or a
// read error ends the walk with the count so far instead of throwing.
std::size_t countFiles(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        n += it->is_regular_file();
    }
    return n;
}

// Encoded OBIS codes: rows() writes meter readings under kEnergy and sensor live values under
// kPower, and describe() lists them as the description's codes.
constexpr uint64_t kEnergy = gdr::OBISCode{1, 0, 1, 8, 0, 255}.Encode();  // Active energy+
constexpr uint64_t kPower = gdr::OBISCode{1, 0, 1, 4, 0, 255}.Encode();   // Active power+

// A CSV handler that holds each part until `want` parts have begun, so that
// runs overlap.
class GatedCsv final : public csvexport::Handler {
public:
    // want is how many GenerateCsv calls must have entered before any of them may go on.
    GatedCsv(csvexport::Handler& inner, int want) : inner_(inner), want_(want) {}
    // Each caller counts itself in and wakes the others, then waits until the count reaches want.
    // With want 2 and two test exports, each holds its first part until the other has arrived, so
    // both write at the same moment.
    csvexport::Part GenerateCsv(const database::AggrInterval& interval, int64_t start, int64_t end,
                                csv::Sink& out, const csvexport::LineTimes& lines) override {
        {
            std::unique_lock lock(mu_);
            ++entered_;
            changed_.notify_all();
            // The predicate rechecks entered_, so a spurious wakeup or a notify that comes before
            // the wait does no harm. The 10 s bound ends the wait if the second run never arrives,
            // and the lock is released before the inner call, so the parts run in parallel.
            changed_.wait_for(lock, 10s, [&] { return entered_ >= want_; });
        }
        return inner_.GenerateCsv(interval, start, end, out, lines);
    }
    // Forwarded unchanged; only GenerateCsv is gated.
    std::optional<rest::Response> GetCsvDatabase(rest::ResponseWriter& w,
                                                 const rest::Request& r) override {
        return inner_.GetCsvDatabase(w, r);
    }

private:
    csvexport::Handler& inner_;
    const int want_;
    std::mutex mu_;
    std::condition_variable changed_;
    // Never reset, so once want calls have entered, every later part passes straight through.
    int entered_ = 0;
};

// A CSV handler that, once armed, runs a step just before or just after the
// next part reads its rows: the minute job writing the row of the second in
// which the export runs.
class HookedCsv final : public csvexport::Handler {
public:
    // inner is the real exporter that each part is finally handed to.
    explicit HookedCsv(csvexport::Handler& inner) : inner_(inner) {}
    // Sets the step for the next part only; arming again before that part starts replaces the
    // earlier step.
    void arm(bool before, std::function<void()> step) {
        std::lock_guard lock(mu_);
        before_ = before;
        step_ = std::move(step);
    }
    // The step is taken out under the lock with exchange, so exactly one part, the next to start,
    // runs it. The step then runs without the lock, free to write rows. before decides whether
    // those rows are in the database when the inner export reads, or arrive only just after.
    csvexport::Part GenerateCsv(const database::AggrInterval& interval, int64_t start, int64_t end,
                                csv::Sink& out, const csvexport::LineTimes& lines) override {
        bool before = false;
        std::function<void()> step;
        {
            std::lock_guard lock(mu_);
            before = before_;
            step = std::exchange(step_, nullptr);
        }
        // A part that starts with no step armed, or after the step was used, runs the inner export
        // alone.
        if (step && before) step();
        csvexport::Part part = inner_.GenerateCsv(interval, start, end, out, lines);
        if (step && !before) step();
        return part;
    }
    std::optional<rest::Response> GetCsvDatabase(rest::ResponseWriter& w,
                                                 const rest::Request& r) override {
        return inner_.GetCsvDatabase(w, r);
    }

private:
    csvexport::Handler& inner_;
    std::mutex mu_;
    bool before_ = false;
    // Empty when nothing is armed; std::exchange leaves it empty after each use.
    std::function<void()> step_;
};

// A CSV handler that notes, for every part, the first second after its rows
// (a scheduled run's fire time) and the wall time at which it was begun; and
// that holds the parts while told to, as a server that hangs holds the runs.
class TimedCsv final : public csvexport::Handler {
public:
    // clock is the FakeClock; its wallNow() at the moment a part enters is what gets recorded.
    TimedCsv(csvexport::Handler& inner, const Clock& clock) : inner_(inner), clock_(clock) {}
    // On true every part entering GenerateCsv waits; on false all waiting parts are woken and go
    // on. Notifying in both cases is harmless, since waiters recheck held_.
    void hold(bool on) {
        std::lock_guard lock(mu_);
        held_ = on;
        released_.notify_all();
    }
    // end is the last second of the part's rows, inclusive, so end + 1 is the fire time: a run
    // fired at 12:22:00 exports up to 12:21:59 and is recorded as 12:22:00. waiting_ counts parts
    // held at this moment.
    csvexport::Part GenerateCsv(const database::AggrInterval& interval, int64_t start, int64_t end,
                                csv::Sink& out, const csvexport::LineTimes& lines) override {
        {
            std::unique_lock lock(mu_);
            made_.emplace_back(WallTime(std::chrono::seconds(end + 1)), clock_.wallNow());
            ++waiting_;
            // The 10 s bound keeps a held run from hanging the test forever if no release comes.
            released_.wait_for(lock, 10s, [&] { return !held_; });
            --waiting_;
        }
        return inner_.GenerateCsv(interval, start, end, out, lines);
    }
    std::optional<rest::Response> GetCsvDatabase(rest::ResponseWriter& w,
                                                 const rest::Request& r) override {
        return inner_.GetCsvDatabase(w, r);
    }
    // Compared in the table test with the scheduler's ActiveRuns(), to learn when every started
    // run has reached the hold.
    int waiting() {
        std::lock_guard lock(mu_);
        return waiting_;
    }
    // Returns the records and clears them, so each case of a table sees only its own runs.
    std::vector<std::pair<WallTime, WallTime>> made() {
        std::lock_guard lock(mu_);
        return std::exchange(made_, {});
    }

private:
    csvexport::Handler& inner_;
    const Clock& clock_;
    std::mutex mu_;
    std::condition_variable released_;
    bool held_ = false;
    int waiting_ = 0;
    std::vector<std::pair<WallTime, WallTime>> made_;
};

// The UNIX-Timestamp cells of a part's lines (after the three header lines).
std::vector<int64_t> stamps(const std::string& part) {
    std::vector<int64_t> out;
    std::istringstream in(part);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        if (++n <= 3) continue;
        const std::size_t a = line.find(';');
        // Takes the field between the first and second ';': a line "date;stamp;..." gives stamp.
        out.push_back(std::stoll(line.substr(a + 1, line.find(';', a + 1) - a - 1)));
    }
    return out;
}

// ---- pure parts ------------------------------------------------------------

configuration::CsvSchedule scheduleOf(const std::string& interval, const std::string& start,
                                      bool ftp = true, bool mail = false) {
    // Resolution is fixed at day; the expression tests vary only the interval, the start date and
    // the channels.
    configuration::CsvSchedule s;
    s.PushInterval = interval;
    s.Startdate = configuration::Time::Parse(start).value();
    s.Resolution = "day";
    s.FtpEnabled = ftp;
    s.EmailEnabled = mail;
    return s;
}

// Expressions have six fields, seconds first. For min15 with a start at 10:37, the minute field is
// 37 mod 15 = 7 stepped by 15, which fires at 7, 22, 37 and 52. hour keeps the minute, day adds
// the hour, week adds the weekday (3 for Wednesday), month the day of the month, and year the day
// and the month.
TEST(Expressions, FromTheStartDateAsWritten) {
    struct Case {
        std::string interval;
        std::string start;
        std::string want;
    };
    // 2026-03-04 is a Wednesday; the start date's own clock reading counts,
    // whatever its offset.
    const Case cases[] = {
        {"min15", "2026-03-04T10:37:00+01:00", "0 7/15 * * * *"},
        {"hour", "2026-03-04T10:37:00+01:00", "0 37 * * * *"},
        {"day", "2026-03-04T10:37:00+01:00", "0 37 10 * * *"},
        {"week", "2026-03-04T10:37:00+01:00", "0 37 10 * * 3"},
        {"month", "2026-03-04T10:37:00+01:00", "0 37 10 4 * *"},
        {"year", "2026-03-04T10:37:00+01:00", "0 37 10 4 3 *"},
        {"week", "2026-03-04T23:30:00-05:00", "0 30 23 * * 3"},
        {"min15", "2026-03-04T10:00:59Z", "0 0/15 * * * *"},
        // The zero start date: Monday 1 January of year 1, midnight.
        {"week", "0001-01-01T00:00:00Z", "0 0 0 * * 1"},
        {"year", "0001-01-01T00:00:00Z", "0 0 0 1 1 *"},
    };
    // A start at 10:00:59 shows that seconds are dropped: the minute is 0, and 0 mod 15 gives
    // 0/15. A start at 23:30 at -05:00 keeps hour 23 and Wednesday, not its UTC reading on the
    // next day.
    for (const Case& c : cases) {
        auto e = DetermineCronSchedule(scheduleOf(c.interval, c.start));
        ASSERT_TRUE(e.ok()) << c.interval;
        EXPECT_EQ(*e, c.want) << c.interval << " " << c.start;
        // The scheduler takes every one of them.
        EXPECT_TRUE(cron::Schedule::Parse(*e, cron::Zone()).ok()) << *e;
    }
    // Only the e-mail channel on is enough.
    EXPECT_EQ(*DetermineCronSchedule(scheduleOf("hour", "2026-03-04T10:37:00Z", false, true)),
              "0 37 * * * *");
    // No channel: no expression, whatever the interval.
    for (const char* interval : {"day", "fortnight", ""}) {
        // With no channel on, an empty or unknown interval is not an error either, so a disabled
        // schedule never reports its interval.
        auto e = DetermineCronSchedule(scheduleOf(interval, "2026-03-04T10:37:00Z", false, false));
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(*e, "");
    }
    // With a channel on, the unknown interval fails, and its message "not configured" is what the
    // handler later logs and returns from a test export.
    auto bad = DetermineCronSchedule(scheduleOf("fortnight", "2026-03-04T10:37:00Z"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "not configured");
}

TEST(Spans, OneIntervalBackInTheDeviceZone) {
    // The zone-dependent checks below need the device root in place.
    ASSERT_TRUE(kRootSet);
    const auto berlin = cron::Zone::Locate("Europe/Berlin").value();
    struct Case {
        std::string interval;
        std::string now;
        std::string want;
    };
    // The hour case on the spring switch day: 03:30 summer time minus 3600 s is 01:30 winter time,
    // because 02:00 to 03:00 does not exist that day. Calendar units instead keep the clock
    // reading and take the offset valid at the result.
    const Case cases[] = {
        {"min15", "2026-03-04T12:00:00+01:00", "2026-03-04T11:45:00+01:00"},
        {"hour", "2026-03-29T03:30:00+02:00", "2026-03-29T01:30:00+01:00"},
        // Calendar days keep the clock reading across a change of offset.
        {"day", "2026-03-29T10:37:00+02:00", "2026-03-28T10:37:00+01:00"},
        {"week", "2026-04-01T10:37:00+02:00", "2026-03-25T10:37:00+01:00"},
        {"month", "2026-05-31T10:37:00+02:00", "2026-05-01T10:37:00+02:00"},
        // 31 February is 3 March, 29 February of a common year 1 March.
        {"month", "2026-03-31T10:37:00+02:00", "2026-03-03T10:37:00+01:00"},
        {"year", "2028-02-29T10:37:00+01:00", "2027-03-01T10:37:00+01:00"},
        // A reading the clock skips is taken at the switch.
        {"day", "2026-03-30T02:30:00+02:00", "2026-03-29T03:00:00+02:00"},
    };
    // Each start is formatted back in the device zone, so both the reading and its offset are
    // compared.
    for (const Case& c : cases) {
        auto start = DetermineStartTime(c.interval, at(c.now), berlin);
        ASSERT_TRUE(start.ok()) << c.interval;
        EXPECT_EQ(rfc3339(*start), c.want) << c.interval << " " << c.now;
    }
    // The span of an unknown interval fails with the same message as its expression.
    auto bad = DetermineStartTime("fortnight", at("2026-03-04T12:00:00Z"), berlin);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "not configured");

    // A scheduled run's own fire time and its predecessor's, also across
    // months without its day and across the years between two 29 Februaries.
    struct Run {
        std::string expression;
        std::string now;
        std::string previous;
        std::string own;
    };
    // ScheduledRunTimes gives the fire time at or before now and the one before it. The expression
    // for the 31st finds no fire in the month without a 31st, so the previous one lies two months
    // back; a run 0.2 s after its fire time still has that fire time as its own.
    const Run runs[] = {
        {"0 37 10 31 * *", "2026-03-31T10:37:00.2+02:00", "2026-01-31T10:37:00+01:00",
         "2026-03-31T10:37:00+02:00"},
        {"0 37 10 4 * *", "2026-03-04T10:37:05+01:00", "2026-02-04T10:37:00+01:00",
         "2026-03-04T10:37:00+01:00"},
        {"0 0 12 29 2 *", "2104-02-29T12:00:00+01:00", "2096-02-29T12:00:00+01:00",
         "2104-02-29T12:00:00+01:00"},
    };
    for (const Run& r : runs) {
        // The look-back bound must reach the previous fire: for 29 February eight years back,
        // since a century year between them is no leap year.
        auto times =
            ScheduledRunTimes(r.expression, berlin, at(r.now), std::chrono::hours(24 * 366 * 17));
        ASSERT_TRUE(times) << r.expression;
        EXPECT_EQ(rfc3339(times->previous), r.previous) << r.expression;
        EXPECT_EQ(rfc3339(times->own), r.own) << r.expression;
    }
    // With a bound of only five years the previous 29 February is out of reach, so no times come
    // back at all.
    EXPECT_FALSE(ScheduledRunTimes("0 0 12 29 2 *", berlin, at("2104-02-29T12:00:00+01:00"),
                                   std::chrono::hours(24 * 366 * 5)));

    // A span ends at its fire time, unless the aggregation job writes the
    // row stamped at the boundary before it only then or later: the day job
    // at 00:01:30 of the device's clock, the quarter-hour job at second 30.
    struct End {
        std::string resolution;
        std::string fire;
        std::string want;
    };
    // Day resolution: fires from 00:01:00 up to 00:01:30 end their span at midnight, since the
    // midnight day row is written only at 00:01:30; from 00:02:00 on, the fire time itself is the
    // end. For min15, 12:15:20 ends at 12:15:00; min has no such rule.
    const End ends[] = {
        {"day", "2026-03-04T00:01:00+01:00", "2026-03-04T00:00:00+01:00"},
        {"day", "2026-07-04T00:01:00+02:00", "2026-07-04T00:00:00+02:00"},
        {"day", "2026-03-04T00:01:30+01:00", "2026-03-04T00:00:00+01:00"},
        {"day", "2026-03-04T00:02:00+01:00", "2026-03-04T00:02:00+01:00"},
        {"day", "2026-03-04T00:00:00+01:00", "2026-03-04T00:00:00+01:00"},
        {"day", "2026-03-04T10:37:00+01:00", "2026-03-04T10:37:00+01:00"},
        {"min15", "2026-03-04T12:15:20+01:00", "2026-03-04T12:15:00+01:00"},
        {"min15", "2026-03-04T12:15:00+01:00", "2026-03-04T12:15:00+01:00"},
        {"min15", "2026-03-04T12:16:00+01:00", "2026-03-04T12:16:00+01:00"},
        {"min", "2026-03-04T00:01:00+01:00", "2026-03-04T00:01:00+01:00"},
    };
    for (const End& e : ends) {
        EXPECT_EQ(rfc3339(SpanEnd(e.resolution, at(e.fire), berlin)), e.want)
            << e.resolution << " " << e.fire;
    }
}

// Parts of a span are numbered past an earlier span with the same clock readings, so file names do
// not collide. 02:07 to 02:22 inclusive covers 16 minute readings, so the winter run's parts start
// at 16, and the first winter span begins with part 0.
TEST(PartNumbers, OnPastAnEarlierRunOfTheSameClockReadingsInTheRepeatedHour) {
    const auto berlin = cron::Zone::Locate("Europe/Berlin").value();
    struct Case {
        std::string start;
        std::string end;
        int want;
    };
    // On 2026-10-25 the clock goes from 03:00 summer time back to 02:00.
    const Case cases[] = {
        {"2026-10-25T02:07:00+02:00", "2026-10-25T02:22:00+02:00", 0},
        // The same readings again: past the 16 minute rows the first can hold.
        {"2026-10-25T02:07:00+01:00", "2026-10-25T02:22:00+01:00", 16},
        {"2026-10-25T02:52:00+02:00", "2026-10-25T02:07:00+01:00", 0},
        {"2026-10-25T02:30:00+02:00", "2026-10-25T02:30:00+01:00", 0},
        {"2026-10-25T02:52:00+01:00", "2026-10-25T03:07:00+01:00", 0},
        {"2026-03-04T11:45:00+01:00", "2026-03-04T12:00:00+01:00", 0},
    };
    // Every other case either does not repeat readings or only partly overlaps the repeated hour,
    // and starts at 0.
    for (const Case& c : cases) {
        EXPECT_EQ(FirstPartNumber(at(c.start), at(c.end), berlin), c.want)
            << c.start << " " << c.end;
    }
    // The default zone has no offset change, so the same UTC times never repeat a reading and
    // numbering starts at 0.
    EXPECT_EQ(FirstPartNumber(at("2026-10-25T01:07:00Z"), at("2026-10-25T01:22:00Z"), cron::Zone()),
              0);
}

// What went out, as the scheduled runs take it: from where the record ends
// (one interval back without an end) up to the run's span end, what of that
// did not go out before; a record that follows a clock set back.
TEST(LastExportRecord, ARunTakesWhatDidNotGoOutBefore) {
    // Hours of 4 March 2026 (UTC), when the clock is set.
    const auto h = [](double hours) {
        // Turns fractional hours into Unix seconds after the day's UTC midnight: h(3.5) is 3 h 30
        // min after it, and h(-24) is a day before.
        return int64_t{1772582400} + static_cast<int64_t>(hours * 3600);
    };
    struct Case {
        std::string name;
        LastExport before;
        int64_t spanEnd;
        int64_t previous;   // where the span of the fire time before ended
        int64_t notBefore;  // the start date
        // nullopt means the run takes nothing and the record stays as it was; an empty vector
        // means the record's end moves on while nothing is missing to export.
        std::optional<std::vector<Range>> want;
        LastExport after;
    };
    // Worked case four: the record ends at h2, the span ends at h5 and the start date is h3.5, so
    // the run takes h3.5 to h5 only. That range does not touch h1 to h2, so the record keeps two
    // ranges.
    const Case cases[] = {
        {"a first run: one interval back",
         {},
         h(2),
         h(1),
         0,
         {{{h(1), h(2)}}},
         {h(2), {{h(1), h(2)}}}},
        {"on from the end, merged into one range",
         {h(2), {{h(1), h(2)}}},
         h(3),
         h(2),
         0,
         {{{h(2), h(3)}}},
         {h(3), {{h(1), h(3)}}}},
        {"after a restart across fire times, from the end",
         {h(2), {{h(1), h(2)}}},
         h(5),
         h(4),
         0,
         {{{h(2), h(5)}}},
         {h(5), {{h(1), h(5)}}}},
        {"not before the start date",
         {h(2), {{h(1), h(2)}}},
         h(5),
         h(4),
         h(3.5),
         {{{h(3.5), h(5)}}},
         {h(5), {{h(1), h(2)}, {h(3.5), h(5)}}}},
        {"a later run went first",
         {h(3), {{h(1), h(3)}}},
         h(2),
         h(1),
         0,
         std::nullopt,
         {h(3), {{h(1), h(3)}}}},
        {"the start date at the span's end", {}, h(2), h(1), h(2), std::nullopt, {}},
        {"set back over time that went out: nothing",
         {h(1), {{h(0), h(4)}}},
         h(2),
         h(1),
         0,
         {{}},
         {h(2), {{h(0), h(4)}}}},
        {"set back: only the stretch that held no row then",
         {h(1), {{h(0), h(1.5)}, {h(2), h(4)}}},
         h(3),
         h(2),
         0,
         {{{h(1.5), h(2)}}},
         {h(3), {{h(0), h(4)}}}},
        {"set back below every range: a second one",
         {h(-24), {{h(0), h(4)}}},
         h(-23),
         h(-24),
         0,
         {{{h(-24), h(-23)}}},
         {h(-23), {{h(-24), h(-23)}, {h(0), h(4)}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LastExport record = c.before;
        // Take returns the ranges to export and updates end and exported in place; both are
        // checked afterwards.
        EXPECT_EQ(record.Take(c.spanEnd, c.previous, c.notBefore), c.want);
        EXPECT_EQ(record.end, c.after.end);
        EXPECT_EQ(record.exported, c.after.exported);
    }

    // The end follows a clock set back, to the row time given; not a clock
    // that reads before it can have been set.
    struct Follow {
        std::string name;
        std::optional<int64_t> end;
        int64_t now;
        std::optional<int64_t> was;
        std::optional<int64_t> after;
    };
    // In "set back", now is h2 + 10 and the row time passed is 10 s earlier, h2: the end at h4
    // lies ahead, so h4 is returned and the end becomes h2. 3600 s reads as 1970, before any clock
    // setting, so the end stays where it was.
    const Follow follows[] = {
        {"set back", h(4), h(2) + 10, h(4), h(2)},
        {"past the end", h(4), h(4), std::nullopt, h(4)},
        {"no end", std::nullopt, h(2), std::nullopt, std::nullopt},
        {"a clock in 1970", h(4), 3600, std::nullopt, h(4)},
    };
    for (const Follow& f : follows) {
        SCOPED_TRACE(f.name);
        LastExport record;
        record.end = f.end;
        // The second argument is the row time the end falls back to; every case here passes now -
        // 10.
        EXPECT_EQ(record.FollowClock(f.now, f.now - 10), f.was);
        EXPECT_EQ(record.end, f.after);
    }
}

// Ranges merge where they touch and split where a stretch goes back; beyond
// the bound the oldest gap closes, so that nothing that went out is ever
// taken as missing.
TEST(LastExportRecord, RangesAreBoundedByClosingTheOldestGap) {
    // Add merges ranges that touch: adding {20,25} to {10,20} gives {10,25}. Missing returns the
    // uncovered parts of the query, in order.
    LastExport record;
    record.Add({10, 20});
    record.Add({30, 40});
    record.Add({20, 25});
    EXPECT_EQ(record.exported, (std::vector<Range>{{10, 25}, {30, 40}}));
    EXPECT_EQ(record.Missing({0, 50}), (std::vector<Range>{{0, 10}, {25, 30}, {40, 50}}));
    EXPECT_EQ(record.Missing({12, 24}), std::vector<Range>{});
    // Remove cuts across several ranges: {15,35} trims {10,25} to {10,15} and {30,40} to {35,40}.
    record.Remove({15, 35});
    EXPECT_EQ(record.exported, (std::vector<Range>{{10, 15}, {35, 40}}));
    // One wide range swallows everything it covers.
    record.Add({0, 50});
    EXPECT_EQ(record.exported, (std::vector<Range>{{0, 50}}));

    // One range more than the bound, each apart from the next.
    record = {};
    // Ranges [100i, 100i+50) each stand 50 apart. Once the count passes the bound, the two oldest
    // join across their gap, so the front becomes {0,150} and 50 to 100 is no longer reported
    // missing.
    const std::size_t n = LastExport::kMaxRanges + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const auto t = static_cast<int64_t>(100 * i);
        record.Add({t, t + 50});
    }
    ASSERT_EQ(record.exported.size(), LastExport::kMaxRanges);
    EXPECT_EQ(record.exported.front(), (Range{0, 150}));
    EXPECT_EQ(record.Missing({0, 200}), (std::vector<Range>{{150, 200}}));
    // A gap that a stretch without rows opens is bounded the same way.
    record.Remove({3010, 3020});
    ASSERT_EQ(record.exported.size(), LastExport::kMaxRanges);
    EXPECT_EQ(record.exported.front(), (Range{0, 250}));
    EXPECT_EQ(record.Missing({3000, 3050}), (std::vector<Range>{{3010, 3020}}));
}

// The record's file: this form, and an old one that held only its end.
TEST(LastExportRecord, TheFileAndTheOldFileWithItsEndOnly) {
    // now is an hour after the record's end, the clock reading every case below uses unless it
    // names its own.
    const int64_t now = unix("2026-03-04T13:00:00Z");
    // The Unix seconds of the zero start date; an old file holding only an end is read as having
    // exported everything from then up to that end.
    const int64_t year1 = configuration::Time::kZeroUnix;
    struct Case {
        std::string name;
        std::string text;
        int64_t now;
        std::optional<int64_t> end;
        std::vector<Range> exported;
    };
    // A future end in an old file is believed only up to the minute row: with now at 13:00:30 the
    // range ends at 13:00:00. An end in 1970 lies before any clock setting, so the record gets no
    // end but keeps the range.
    const Case cases[] = {
        {"this form",
         R"({"end":"2026-03-04T12:00:00Z","exported":[["2026-03-04T11:00:00Z",)"
         R"("2026-03-04T12:00:00Z"],["2026-03-05T10:00:00Z","2026-03-05T11:00:00Z"]]})",
         now,
         unix("2026-03-04T12:00:00Z"),
         {{unix("2026-03-04T11:00:00Z"), unix("2026-03-04T12:00:00Z")},
          {unix("2026-03-05T10:00:00Z"), unix("2026-03-05T11:00:00Z")}}},
        {"without an end, ranges out of order",
         R"({"exported":[["2026-03-04T11:30:00Z","2026-03-04T12:00:00Z"],)"
         R"(["2026-03-04T11:00:00Z","2026-03-04T11:40:00Z"]]})",
         now,
         std::nullopt,
         {{unix("2026-03-04T11:00:00Z"), unix("2026-03-04T12:00:00Z")}}},
        {"an old file",
         R"({"end":"2026-03-04T12:00:00Z"})",
         now,
         unix("2026-03-04T12:00:00Z"),
         {{year1, unix("2026-03-04T12:00:00Z")}}},
        {"an old file, its end in 2099: believed up to the minute row at or before now",
         R"({"end":"2099-01-01T00:00:00Z"})",
         now + 30,
         unix("2099-01-01T00:00:00Z"),
         {{year1, now}}},
        // Not up to its end: once the clock is set, that would keep every
        // run's window for taken.
        {"an old file in 2099 read before the clock is set",
         R"({"end":"2099-01-01T00:00:00Z"})",
         3000,
         unix("2099-01-01T00:00:00Z"),
         {{year1, kClockSetFrom}}},
        {"an old file from a run in 1970: no end",
         R"({"end":"1970-01-01T01:00:00Z"})",
         now,
         std::nullopt,
         {{year1, 3600}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As the handler passes it, the minute row at or before now: 13:00:30 gives 13:00:00.
        const int64_t minuteRow = c.now - c.now % 60;
        auto record = ParseLastExport(c.text, c.now, minuteRow);
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(record->end, c.end);
        EXPECT_EQ(record->exported, c.exported);
        // Written and read again, it is the same.
        auto again = ParseLastExport(LastExportText(*record), c.now, minuteRow);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->end, record->end);
        EXPECT_EQ(again->exported, record->exported);
    }
    // A file cut off mid-value, an object with neither key, an array, and an unparsable end are
    // each refused.
    for (const char* bad : {R"({"end":"2026-03-04T1)", "{}", "[]", R"({"end":"yesterday"})"}) {
        EXPECT_FALSE(ParseLastExport(bad, now, now).ok()) << bad;
    }
    LastExport record;
    record.end = unix("2026-03-04T12:00:00Z");
    record.exported = {{unix("2026-03-04T11:00:00Z"), unix("2026-03-04T12:00:00Z")}};
    EXPECT_EQ(LastExportText(record),
              R"({"end":"2026-03-04T12:00:00Z","exported":[["2026-03-04T11:00:00Z",)"
              R"("2026-03-04T12:00:00Z"]]})"
              "\n");
    // An empty record has no end key but always an exported array.
    EXPECT_EQ(LastExportText({}), "{\"exported\":[]}\n");
}

// Rows lie on whole minutes, quarter hours or the zone's midnights; a stretch
// of a quarter hour or more without one is a gap.
TEST(LastExportRecord, RowTimesAndTheStretchesThatHeldNoRow) {
    // Row times here are for min, min15 and day; other resolutions get none.
    const auto berlin = cron::Zone::Locate("Europe/Berlin").value();
    struct Time {
        std::string resolution;
        std::string t;
        std::string atOrBefore;
        std::string next;
    };
    // min15 rows lie on quarter hours, so 12:14:59 rounds down to 12:00 and up to 12:15. Rounding
    // also holds below zero: 30 s before 1970 gives the minute before it.
    const Time times[] = {
        {"min", "2026-03-04T12:00:30+01:00", "2026-03-04T12:00:00+01:00",
         "2026-03-04T12:01:00+01:00"},
        {"min", "2026-03-04T12:00:00+01:00", "2026-03-04T12:00:00+01:00",
         "2026-03-04T12:01:00+01:00"},
        {"min15", "2026-03-04T12:14:59+01:00", "2026-03-04T12:00:00+01:00",
         "2026-03-04T12:15:00+01:00"},
        {"min", "1969-12-31T23:59:30Z", "1969-12-31T23:59:00Z", "1970-01-01T00:00:00Z"},
        // The day on which summer time begins has 23 hours.
        {"day", "2026-03-29T10:00:00+02:00", "2026-03-29T00:00:00+01:00",
         "2026-03-30T00:00:00+02:00"},
    };
    for (const Time& t : times) {
        SCOPED_TRACE(t.resolution + " " + t.t);
        EXPECT_EQ(RowTimeAtOrBefore(t.resolution, unix(t.t), berlin), unix(t.atOrBefore));
        EXPECT_EQ(NextRowTime(t.resolution, unix(t.t), berlin), unix(t.next));
    }
    // week has no row times, so there is no row at or before any time.
    EXPECT_FALSE(RowTimeAtOrBefore("week", unix("2026-03-04T12:00:00Z"), berlin));

    // Unix seconds the given number of minutes after 12:00 CET.
    const auto at12 = [](int minutes) { return unix("2026-03-04T12:00:00+01:00") + 60 * minutes; };
    // Every step-th minute from from up to, but not including, to.
    const auto every = [&](int from, int to, int step) {
        std::vector<int64_t> out;
        for (int m = from; m < to; m += step) out.push_back(at12(m));
        return out;
    };
    struct Gaps {
        std::string name;
        std::vector<int64_t> rows;
        std::vector<Range> want;
    };
    // A row every 5 minutes leaves 4-minute stretches, shorter than a quarter hour, so there is no
    // gap. Rows up to 12:10 and then none leave 12:11 to the range's end as one gap.
    const Gaps gaps[] = {
        {"a row each minute", every(0, 60, 1), {}},
        {"a row each 5 minutes: short stretches count as held", every(0, 60, 5), {}},
        {"none from 12:11 to 12:39", every(0, 11, 1), {{at12(11), at12(60)}}},
        {"a stretch inside",
         [&] {
             auto r = every(0, 11, 1);
             for (int64_t t : every(40, 60, 1)) r.push_back(t);
             return r;
         }(),
         {{at12(11), at12(40)}}},
        {"none before 12:20", every(20, 60, 1), {{at12(0), at12(20)}}},
        {"no row at all", {}, {{at12(0), at12(60)}}},
    };
    for (const Gaps& g : gaps) {
        SCOPED_TRACE(g.name);
        // Each case gets a fresh RowGaps over 12:00 to 13:00; Rows() must count every row given.
        RowGaps found("min", {at12(0), at12(60)}, berlin);
        for (int64_t t : g.rows) found.Row(t);
        EXPECT_EQ(found.Gaps(), g.want);
        EXPECT_EQ(found.Rows(), g.rows.size());
    }
    // Day rows around a missing day; another resolution has no row times.
    RowGaps days("day", {unix("2026-03-28T00:00:00+01:00"), unix("2026-03-31T00:00:00+02:00")},
                 berlin);
    // The day rows of the 28th and the 30th leave the 29th without a row; that day is 23 hours
    // long, from its midnight to the next.
    days.Row(unix("2026-03-28T00:00:00+01:00"));
    days.Row(unix("2026-03-30T00:00:00+02:00"));
    EXPECT_EQ(days.Gaps(), (std::vector<Range>{{unix("2026-03-29T00:00:00+01:00"),
                                                unix("2026-03-30T00:00:00+02:00")}}));
    // With week resolution no gap is reported, even though no row was given.
    RowGaps other("week", {at12(0), at12(60)}, berlin);
    EXPECT_EQ(other.Gaps(), std::vector<Range>{});
}

// ---- the handler -------------------------------------------------------------

struct Mark {
    // Positions in the shared server logs before an action: ftp counts lines of received, mails
    // counts accepted messages. Later reads look only past these.
    std::size_t ftp = 0;
    std::size_t mails = 0;
};

// Per suite: a private bus, the PlatformStandin serving kTokens and recording notifications, a
// notification client, and an MQTT broker with its client, made once. Per test: fresh databases,
// aggregators, CSV exporter, clock and scheduler. The handler holds references to config, csv,
// scheduler and notifications, so it must go before them.
class Schedule : public ::testing::Test {
protected:
    // If the built platform program cannot run here, nothing is made and bus stays null, which
    // SetUp turns into a skip of every fixture test.
    static void SetUpTestSuite() {
        ASSERT_TRUE(kRootSet);
        if (!testsupport::canRunBuiltProgram("standins/platform/kor-platform-standin")) return;
        bus = new testsupport::PrivateBus();
        standin =
            new testsupport::PlatformStandin(testsupport::PlatformStandin::Options{kTokens, {}});
        // release() passes ownership to the raw static, which TearDownTestSuite deletes.
        notifications = notification::NewClient("datalogger").value().release();
        broker = new testsupport::MosquittoBroker();
        client = mqtt::NewClient(broker->host(), broker->port(), "datalogger").release();
    }
    static void TearDownTestSuite() {
        // The client is closed and deleted before the broker it connects to goes, and the
        // notification client before the PlatformStandin and the bus.
        if (client != nullptr) client->Close();
        delete client;
        delete broker;
        delete notifications;
        delete standin;
        delete bus;
    }

    void SetUp() override {
        // A null bus means SetUpTestSuite found the platform program unusable.
        if (bus == nullptr) GTEST_SKIP() << "built programs cannot be started here";
        // Only errors are logged, so stderr captures count only the lines a test expects; one test
        // raises the level to warning to see clock messages.
        log::InitLogger("error", true);
        std::error_code ec;
        // data holds lastexport.json and the tmp directory; removing it, the auth files and the
        // two system settings files lets each test start from defaults.
        fs::remove_all(root() / "data", ec);
        fs::remove_all(root() / "cfglog/auth", ec);
        for (const char* f : {"ftp.json", "smtp.json"})
            fs::remove(root() / "cfglog/system" / f, ec);

        // One descriptor per data source. Each gets a database and an aggregation handler, and
        // CurHandler points into aggregators, which is why TearDown resets csv before clearing
        // aggregators.
        sources = agg::SourceTable();
        for (auto& desc : sources) {
            auto db = database::NewDBHandler(desc.Source, desc.DBVersion);
            ASSERT_TRUE(db) << db.error().message();
            aggregators.push_back(agg::NewHandler(*client, std::move(*db), desc.Source, false));
            desc.CurHandler = aggregators.back().get();
        }
        // The exporter reads all the sources through the descriptors just filled in.
        csv = csvexport::NewHandler(sources);
        // Every test starts at 12:00 CET on the same day unless it makes a clock of its own. The
        // scheduler plans in the device zone.
        clock = std::make_unique<testsupport::FakeClock>(at("2026-03-04T12:00:00+01:00"));
        scheduler = std::make_unique<cron::Scheduler>(
            *clock, cron::Zone::Locate("Europe/Berlin").value(), cron::SchedulerOptions{});
    }

    // The server goes first, so no route can call into a handler being destroyed; then the handler
    // before the scheduler and config it was built on; then csv before the aggregators its sources
    // point to.
    void TearDown() override {
        if (server) server->Shutdown();
        server.reset();
        handler.reset();
        scheduler.reset();
        config.reset();
        csv.reset();
        aggregators.clear();
    }

    // True when the Python script servers can be started here; delivery tests skip otherwise.
    static bool withServers() { return ScriptServer::available(); }

    // The handler, with the configuration file holding text (or missing).
    void make(std::optional<std::string> text = std::nullopt,
              csvexport::Handler* exporter = nullptr) {
        // Writes the configuration text if given; otherwise whatever file earlier steps left, or
        // none, is read. handlerClock lets a test give the runs a clock of their own while the
        // scheduler uses another.
        if (text) {
            // A temporary stream, so the file is flushed and closed before NewHandler reads it.
            std::ofstream(configFile) << *text;
        }
        config = configuration::NewHandler(configFile.string());
        Environment env;
        env.clock = handlerClock != nullptr ? handlerClock : clock.get();
        // Without the servers the CA file stays unset; the tests that deliver skip in that case.
        if (withServers()) env.smtp.caFile = (smtpServer().dir() / "ca.pem").string();
        // The 3 s I/O timeouts bound how long a failing delivery can hold a test.
        env.ftp.ioTimeout = 3s;
        env.smtp.ioTimeout = 3s;
        handler = NewHandler(*config, exporter ? *exporter : *csv, *scheduler, *notifications, env);
    }

    // The handler with the scheduler running and the body's schedule put,
    // delivering to the test server of the protocol (0 FTP, 1 SFTP).
    void scheduled(const std::string& body, int protocol = 0,
                   csvexport::Handler* exporter = nullptr) {
        // The FTP settings are written before the scheduler starts, and the schedule is put last,
        // so no run can fire before the files it reads exist.
        make(std::nullopt, exporter);
        // The port of the test server for the chosen protocol.
        ftpSettings(protocol, protocol == 0 ? ftpServer().port() : sftpServer().port());
        scheduler->Start();
        ASSERT_EQ(put(body).Status, 204);
    }

    // The routes as the program registers them, on a UNIX socket.
    void serve() {
        // Decoded path matching under /api/datalogger; every route of the handler is added with
        // its own role.
        server = std::make_unique<rest::Server>("/api/datalogger", rest::PathMatching::Decoded);
        for (const rest::Route& r : Routes(*handler)) {
            server->AddAuthRoute(r.Method, r.Pattern, r.Role, r.Handler);
        }
        // A UNIX socket in the per-test directory, so tests never share a port.
        auto listener = rest::Listen("unix", sock, "");
        ASSERT_TRUE(listener) << listener.error().message();
        server->Start(std::move(listener.value()));
    }

    // Returns nullopt when the request itself fails; tests assert against that before reading
    // status and body.
    std::optional<rest::testing::RawResponse> call(const std::string& method,
                                                   const std::string& path,
                                                   std::optional<std::string> token,
                                                   const std::string& body = "") {
        std::map<std::string, std::string> headers;
        // Without a token no Authorization header is sent at all, which the route test expects to
        // be refused.
        if (token) headers["Authorization"] = "Bearer " + *token;
        // Only a non-empty body gets the JSON content type.
        if (!body.empty()) headers["Content-Type"] = "application/json";
        return rest::testing::request(sock, method, "/api/datalogger" + path, headers, body);
    }

    // Direct calls, as a route would make them.
    rest::Response put(const std::string& body) {
        // Calls the handler's method directly, without routes or roles; value() takes the response
        // the method returns.
        rest::Request r;
        r.method = "PUT";
        r.body = body;
        return handler->SetExportScheduleHTTP(r).value();
    }
    // The test export, run at once on the calling thread; its status and body are the run's
    // result.
    rest::Response test() { return handler->TestExportScheduleHTTP(rest::Request{}).value(); }
    // A missing body reads as empty.
    std::string get() {
        return handler->GetExportScheduleHTTP(rest::Request{}).value().Body.value_or("");
    }

    // protocol 0 is FTP and 1 SFTP. The password is stored base64-encoded in the auth file.
    static void ftpSettings(int protocol, int port, const std::string& mode = "passive") {
        root().write("cfglog/system/ftp.json",
                     "{\"protocol\":" + std::to_string(protocol) +
                         ",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                         ",\"ftpmode\":\"" + mode + "\"}\n");
        root().write("cfglog/auth/ftp.json", std::string("{\"username\":\"") + kUser +
                                                 "\",\"password\":\"" + base64::Encode(kPassword) +
                                                 "\"}\n");
    }
    // TLS and authentication on, toward the local SMTP server on loopback.
    static void smtpSettings(const std::string& recipient) {
        // The recipient goes into the JSON unescaped, so a JSON escape such as \r\n in one test
        // reaches the handler as a real CR LF.
        root().write("cfglog/system/smtp.json", "{\"recipient\":\"" + recipient +
                                                    "\",\"server\":\"127.0.0.1\",\"port\":" +
                                                    std::to_string(smtpServer().port()) +
                                                    ",\"tls\":true,\"authentication\":true}\n");
        root().write("cfglog/auth/smtp.json", std::string("{\"username\":\"") + kUser +
                                                  "\",\"password\":\"" + base64::Encode(kPassword) +
                                                  "\"}\n");
    }

    // Rows of the smart meter (uuid m1) at the times, each with a sensor row
    // whose description uuid is given: a change of it starts a new part.
    void rows(const std::string& interval, const std::vector<int64_t>& times,
              const std::vector<std::string>& sensorUuids = {}) {
        // Each call opens the three databases afresh; the meter and group descriptions are written
        // on every call.
        auto meterDB = database::NewDBHandler("smart-meter", 1).value();
        auto sensorDB = database::NewDBHandler("sensors", 1).value();
        auto groupDB = database::NewDBHandler("groups", 1).value();
        describe(*meterDB, "m1", "meter", kEnergy);
        describe(*groupDB, "g1", "g0", kEnergy);
        std::set<std::string> described;
        for (std::size_t i = 0; i < times.size(); ++i) {
            agg::Energy e;
            // Each meter row's energy is 1000 times its position in this call, so rows differ in
            // content.
            e.EnergyMap["meter"].DataMap[kEnergy] = 1000 * (i + 1);
            const auto sets = agg::encodeSetToBytes(e, {});
            // Write returns a falsy value on success, so a failed write stops the test here.
            ASSERT_FALSE(meterDB->Write(interval, times[i], "m1", sets.energy, sets.live));
            if (i < sensorUuids.size()) {
                // A sensor uuid is described only the first time it appears in this call.
                if (described.insert(sensorUuids[i]).second) {
                    describe(*sensorDB, sensorUuids[i], "s-" + sensorUuids[i], kPower);
                }
                agg::Live l;
                l.LiveMap["s-" + sensorUuids[i]].DataMap[kPower] = {500, 100, 900};
                const auto s = agg::encodeSetToBytes({}, l);
                ASSERT_FALSE(sensorDB->Write(interval, times[i], sensorUuids[i], s.energy, s.live));
            }
        }
    }
    // No rows of any source (a device of its own for each case of a table).
    static void clearRows() {
        // Deleting values older than the largest int64 removes every row of each source at each
        // resolution.
        for (const char* source : {"smart-meter", "sensors", "groups"}) {
            auto db = database::NewDBHandler(source, 1).value();
            for (const char* interval : {"min", "min15", "day"}) {
                ASSERT_FALSE(db->DeleteDBOldValues(interval, std::numeric_limits<int64_t>::max()));
            }
        }
    }
    static void describe(database::DBHandler& db, const std::string& uuid, const std::string& id,
                         uint64_t code) {
        gdr::GCRs gcrs;
        gcrs.config_uuid = uuid;
        auto gcr = std::make_unique<gdr::GCR>();
        gcr->id = id;
        gcr->label = "Label " + id;
        gcr->codes = {code};
        gcrs.gcrs[id] = std::move(gcr);
        const auto bytes = gcrs.Encode();
        static int64_t nanos = 0;  // each record a time of its own
        // The counter is shared across tests, so every description in the process is written with
        // a later time than the one before it.
        ASSERT_FALSE(db.WriteGCRs(uuid, ++nanos, bytes));
    }

    // What GenerateCsv makes of the range: the content a plain part file must
    // hold.
    std::vector<std::string> parts(const std::string& interval, int64_t start, int64_t end) {
        // GenerateCsv is called again from each part's next until a part says there is no more or
        // fails. The result is the content files numbered 000, 001 and so on must hold.
        std::vector<std::string> out;
        for (;;) {
            csv::StringSink sink;
            const csvexport::Part p = csv->GenerateCsv(interval, start, end, sink);
            EXPECT_FALSE(p.error) << p.error.message();
            out.push_back(sink.data);
            // An error also ends the loop, after the EXPECT above has failed.
            if (!p.more || p.error) return out;
            start = p.next;
        }
    }

    Mark mark() {
        Mark m;
        // Without the servers the mark stays zero; tests that need servers skip before reading it.
        if (!withServers()) return m;
        m.ftp = lines(readFile(ftpServer().dir() / "received")).size();
        m.mails = countMails();
        return m;
    }
    static std::size_t countMails() {
        std::size_t n = 0;
        for (const auto& e : lines(readFile(smtpServer().dir() / "events"))) {
            n += e.starts_with("message ");
        }
        return n;
    }
    // Names the FTP server received since the mark.
    static std::vector<std::string> ftpReceived(const Mark& m) {
        // The names received after the mark's position in the shared received file.
        auto all = lines(readFile(ftpServer().dir() / "received"));
        // min guards against a file that has fewer lines than the mark.
        return {all.begin() + static_cast<long>(std::min(m.ftp, all.size())), all.end()};
    }
    // Counts STOR commands after the given line of the commands log, that is, upload attempts,
    // whether or not they succeeded.
    static std::vector<std::string> storsSince(std::size_t mark) {
        auto all = lines(readFile(ftpServer().dir() / "commands"));
        std::vector<std::string> out;
        for (std::size_t i = mark; i < all.size(); ++i) {
            if (all[i] == "STOR") out.push_back(all[i]);
        }
        return out;
    }
    // The newest mail the server kept.
    static std::string lastMail() {
        // The id is the word after "message " up to the next space; the last such line wins.
        std::string last;
        for (const auto& e : lines(readFile(smtpServer().dir() / "events"))) {
            if (e.starts_with("message ")) last = e.substr(8, e.find(' ', 8) - 8);
        }
        return readFile(smtpServer().dir() / ("mail-" + last + ".eml"));
    }

    // Counts PlatformStandin records that contain the key in quotes; records pile up across tests,
    // so callers compare before and after.
    std::size_t notified(const std::string& key) {
        std::size_t n = 0;
        for (const auto& line : standin->records()) {
            n += line.find("\"" + key + "\"") != std::string::npos;
        }
        return n;
    }

    // Where the handler writes parts before delivering them; tests expect it to be empty after
    // each run.
    fs::path tmp() const { return root() / "data/apps/datalogger/tmp"; }
    // The last export record; tables remove it between cases, so each case starts without one.
    static fs::path lastExportFile() { return root() / "data/apps/datalogger/lastexport.json"; }

    // Sets the wall clock alone (the scheduler plans anew from there) and lets
    // the scheduler handle it.
    void jumpTo(const std::string& t) {
        // Setting the wall clock one second short of t and then advancing by 1 s makes the clock
        // tick onto t, so the scheduler plans anew from a wall time it did not step through.
        clock->setWall(at(t) - 1s);
        clock->advance(1s);
        settle(at(t));
    }

    // Moves the fake clock and lets the runs due by then finish.
    void advanceTo(const std::string& t) {
        // Advances by the distance from the present wall time, moving the monotonic time too.
        clock->advance(at(t) - clock->wallNow());
        settle(at(t));
    }

    // Until the scheduler has handled the time (every run due by then has
    // started) and those runs have ended. "No run in progress" alone holds
    // also before a fired run has started, and a sleeper on the clock may be
    // the planner still in a sleep it began before the time was set.
    void settle(WallTime t) {
        // HandledUntil at or past t means every run due by t has been started.
        ASSERT_TRUE(testsupport::waitFor([&] { return scheduler->HandledUntil() >= t; }));
        // Only then does no active run mean that every one of them has ended.
        ASSERT_TRUE(testsupport::waitFor([&] { return scheduler->ActiveRuns() == 0; }));
    }
    // The same for the clock's present time, also when a run moved it on.
    void settleNow() {
        // A run may move the clock on while it works; the loop ends only once a settle leaves the
        // wall time where it began.
        for (WallTime t = clock->wallNow();; t = clock->wallNow()) {
            settle(t);
            if (clock->wallNow() == t) return;
        }
    }

    // Made once per suite and null when the platform program cannot run here; SetUp skips on that.
    static inline testsupport::PrivateBus* bus = nullptr;
    static inline testsupport::PlatformStandin* standin = nullptr;
    static inline notification::Client* notifications = nullptr;
    static inline testsupport::MosquittoBroker* broker = nullptr;
    static inline mqtt::Client* client = nullptr;

    // A directory of its own per test for the configuration file and the socket.
    TempDir dir{"kor-dl-schedule-cfg"};
    fs::path configFile = dir / "config.json";
    // The socket serve() listens on and call() connects to.
    std::string sock = (dir / "api.sock").string();
    // Filled in SetUp; csv keeps pointers into these descriptors.
    std::vector<agg::HandlerDesc> sources;
    std::vector<std::unique_ptr<agg::Handler>> aggregators;
    std::unique_ptr<csvexport::Handler> csv;
    std::unique_ptr<testsupport::FakeClock> clock;
    const Clock* handlerClock = nullptr;  // when not the fake clock itself
    std::unique_ptr<cron::Scheduler> scheduler;
    std::unique_ptr<configuration::Handler> config;
    std::unique_ptr<Handler> handler;
    std::unique_ptr<rest::Server> server;
};

TEST_F(Schedule, RoutesServeTheScheduleByRoleAndRefuseBadInputChangingNothing) {
    // No configuration file is written, so the handler starts from defaults.
    make();
    // All requests below go through the routes and their role checks.
    serve();
    // Before any schedule: the settings files are made, the start date is now.
    auto r = call("GET", "/csv/schedule/config", "tok-user");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The empty start_date of the defaults is shown as the clock's now, 12:00 CET.
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->body,
              R"({"email_recipient":"","ftp_servername":"","ftp_error":"","email_error":"",)"
              R"("push_interval":"","start_date":"2026-03-04T12:00:00+01:00","resolution":"",)"
              R"("compress":false,"ftp_folder":"","ftp_enabled":false,"email_enabled":false,)"
              R"("email_subject":""})");
    // Reading the schedule also created the settings files the handler uses.
    EXPECT_TRUE(fs::exists(root() / "cfglog/auth/ftp.json"));
    EXPECT_TRUE(fs::exists(root() / "cfglog/system/smtp.json"));

    // The body sends ftp_error as well; it is not among the fields stored below.
    const std::string good =
        R"({"push_interval":"day","start_date":"2026-03-04T10:37:00.5+01:00","resolution":"day",)"
        R"("compress":true,"ftp_folder":"exports/","ftp_enabled":true,"email_enabled":false,)"
        R"("email_subject":"Daily export","ftp_error":"ignored"})";
    // Roles: reading is for users, changing and testing for admins.
    for (const auto& [method, path, token] :
         std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
             {"GET", "/csv/schedule/config", "tok-admin"},
             {"GET", "/csv/schedule/config", std::nullopt},
             {"PUT", "/csv/schedule/config", "tok-user"},
             {"PUT", "/csv/schedule/test", "tok-user"},
             {"PUT", "/csv/schedule/config", "tok-unknown"}}) {
        // Every role or token mismatch is refused with 401 and an empty body, whether or not the
        // body is valid.
        auto denied = call(method, path, token, good);
        ASSERT_TRUE(denied);
        EXPECT_EQ(denied->status, 401) << method << " " << path << " " << token.value_or("-");
        EXPECT_EQ(denied->body, "");
    }
    // No refused request wrote the configuration file.
    EXPECT_FALSE(fs::exists(configFile));

    r = call("PUT", "/csv/schedule/config", "tok-admin", good);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    // The stored text keeps the start date with its fraction, as sent.
    const std::string stored = readFile(configFile);
    EXPECT_THAT(stored, HasSubstr(R"("csv_schedule":{"push_interval":"day",)"
                                  R"("start_date":"2026-03-04T10:37:00.5+01:00",)"
                                  R"("resolution":"day","compress":true,)"
                                  R"("ftp_folder":"exports/","ftp_enabled":true,)"
                                  R"("email_enabled":false,"email_subject":"Daily export"})"));
    // Settings written directly after the PUT; the GET then shows the server from ftp.json and the
    // recipient from smtp.json.
    ftpSettings(1, 2222);
    smtpSettings("ops@example.com");
    const std::string shown =
        R"({"email_recipient":"ops@example.com","ftp_servername":"127.0.0.1","ftp_error":"",)"
        R"("email_error":"","push_interval":"day","start_date":"2026-03-04T10:37:00.5+01:00",)"
        R"("resolution":"day","compress":true,"ftp_folder":"exports/","ftp_enabled":true,)"
        R"("email_enabled":false,"email_subject":"Daily export"})";
    // The JSON is compared whole, so field order and every value are part of the contract.
    EXPECT_EQ(get(), shown);

    // text holds the handler's own message; when empty, any non-empty JSON string from the decoder
    // passes.
    struct Bad {
        std::string body;
        std::string text;  // empty: the decoder's own
    };
    // A cut-off body, a string for a boolean and an unparsable date fail in decoding; an unknown
    // interval, a resolution too coarse for its interval, and CR LF in the subject or folder fail
    // the handler's own checks.
    const Bad bad[] = {
        {"", ""},
        {"{\"push_interval\":", ""},
        {R"({"push_interval":"day","resolution":"day","ftp_enabled":"yes"})", ""},
        {R"({"push_interval":"day","resolution":"day","start_date":"yesterday"})", ""},
        {R"({"push_interval":"fortnight","resolution":"day","ftp_enabled":true})",
         "invalid interval"},
        // Also with both channels off.
        {R"({"push_interval":"fortnight","resolution":"day"})", "invalid interval"},
        {R"({"push_interval":"hour","resolution":"day","ftp_enabled":true})", "invalid resolution"},
        {R"({"push_interval":"month","resolution":"min15","ftp_enabled":true})",
         "invalid resolution"},
        {R"({"push_interval":"day","resolution":"day","email_subject":"x\r\nBcc: a@b.c"})",
         "invalid e-mail subject"},
        {R"({"push_interval":"day","resolution":"day","ftp_folder":"in\nDELE x"})",
         "invalid ftp folder"},
    };
    // Every refused body answers 400 with a JSON string and leaves both the stored file and the
    // shown configuration unchanged.
    for (const Bad& b : bad) {
        r = call("PUT", "/csv/schedule/config", "tok-admin", b.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << b.body;
        EXPECT_EQ(r->header("content-type"), "application/json");
        if (b.text.empty()) {
            EXPECT_THAT(r->body, ContainsRegex("^\".+\"$")) << b.body;
        } else {
            EXPECT_EQ(r->body, "\"" + b.text + "\"") << b.body;
        }
        EXPECT_EQ(readFile(configFile), stored) << b.body;
        EXPECT_EQ(get(), shown) << b.body;
    }

    // Every allowed pair of interval and resolution is taken.
    const std::pair<const char*, const char*> allowed[] = {
        {"min15", "min"}, {"hour", "min"},   {"hour", "min15"}, {"day", "min"},   {"day", "min15"},
        {"day", "day"},   {"week", "min15"}, {"week", "day"},   {"month", "day"}, {"year", "day"}};
    // The resolution must be finer than the interval: min15 allows only min, and month and year
    // allow only day.
    for (const auto& [interval, resolution] : allowed) {
        EXPECT_EQ(put(std::string(R"({"push_interval":")") + interval + R"(","resolution":")" +
                      resolution + R"("})")
                      .Status,
                  204)
            << interval << " " << resolution;
    }

    // With both channels off the test export has nothing to do.
    r = call("PUT", "/csv/schedule/test", "tok-admin");
    // The last accepted pair has neither channel on, so the test export is refused with 502 and a
    // JSON message.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, "\"Export disabled\"");

    // A settings file that cannot be read: 500 without body, the file left.
    for (const char* file : {"cfglog/system/ftp.json", "cfglog/auth/smtp.json"}) {
        // The file is replaced by a directory of the same name, so reading it fails.
        const fs::path path = root() / file;
        const std::string kept = readFile(path);
        fs::remove(path);
        // The GET then answers 500 with no body and does not write a default file in its place.
        fs::create_directory(path);
        r = call("GET", "/csv/schedule/config", "tok-user");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500) << file;
        EXPECT_EQ(r->body, "") << file;
        EXPECT_TRUE(fs::is_directory(path)) << file;
        fs::remove(path);
        // The saved content is put back, so the next file's case and the final GET see valid
        // settings.
        std::ofstream(path) << kept;
    }
    // With both files restored, reading works again.
    EXPECT_EQ(call("GET", "/csv/schedule/config", "tok-user")->status, 200);
}

// An unknown interval stored in the file with FTP on: the handler logs the expression error once
// when it is built and adds no job, and the test export returns the same message.
TEST_F(Schedule, AStoredIntervalThatIsUnknownIsLoggedAndTheTestExportSaysSo) {
    testsupport::StderrCapture capture;
    make(R"({"cron":{"enabled":true},"csv_schedule":{"push_interval":"fortnight",)"
         R"("start_date":"2026-01-01T00:00:00Z","resolution":"day","ftp_enabled":true}})");
    // Logged as a whole line, exactly once.
    EXPECT_EQ(capture.countLine("Error determining cron schedule: not configured"), 1u);
    // No job is added for the failed expression.
    EXPECT_EQ(capture.countPrefix("Error adding cron job"), 0u);
    const rest::Response r = test();
    EXPECT_EQ(r.Status, 502);
    EXPECT_EQ(r.Body, "\"not configured\"");
}

// Worked case: rows at 11:40, 11:46, 11:50, 11:55 and 12:00 with sensor uuids a, a, a, b and c.
// From 11:45 on, the rows with a, then b, then c form three parts.
TEST_F(Schedule, DeliversEveryPartAsCsvByFtpAndAsZipBySftpAndByMail) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    // A test export at 12:00 covers 11:45 to 12:00; the sensors' description
    // changes twice in it: three parts.
    const int64_t now = unix("2026-03-04T12:00:00+01:00");
    // 1200, 840, 600, 300 and 0 seconds before 12:00.
    rows("min", {now - 1200, now - 840, now - 600, now - 300, now}, {"a", "a", "a", "b", "c"});
    // The exporter's own parts for the same range: the content each delivered file must have.
    const auto want = parts("min", now - 900, now);
    ASSERT_EQ(want.size(), 3u);
    // Names are SN, serial, resolution, the span's start and end as local readings, a three-digit
    // part number and the extension.
    const std::string base = std::string("SN") + kSerial + "-min-20260304114500-20260304120000-";

    // Built before the settings files exist; the test export reads them when it runs.
    make();
    ftpSettings(0, ftpServer().port());
    smtpSettings("ops@example.com");
    // A subject with non-ASCII letters, which goes into the mail header encoded.
    const std::string subject = "Zählerstände März";
    // Both channels are on, with an interval of 15 minutes, so the test export covers 11:45 to
    // 12:00.
    ASSERT_EQ(put(R"({"push_interval":"min15","start_date":"2026-03-01T00:00:00Z",)"
                  R"("resolution":"min","ftp_enabled":true,"email_enabled":true,)"
                  R"("email_subject":")" +
                  subject + "\"}")
                  .Status,
              204);
    // Deliveries and notifications counted from here on.
    Mark m = mark();
    const std::size_t notes = standin->records().size();
    rest::Response r = test();
    EXPECT_EQ(r.Status, 204) << r.Body.value_or("");

    // FTP: the three plain parts, in order, into the login directory.
    EXPECT_EQ(ftpReceived(m),
              (std::vector<std::string>{base + "000.csv", base + "001.csv", base + "002.csv"}));
    // Each file on the server must equal the exporter's part byte for byte.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readFile(ftpServer().dir() / "home" / (base + "00" + std::to_string(i) + ".csv")),
                  want[i]);
    }
    // E-mail: the head and text, then the three files.
    ASSERT_EQ(countMails(), m.mails + 1);
    // The newest mail, the one this test export sent.
    const std::string mail = lastMail();
    // The From name is the device's host name, read here the same way.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string head =
        std::string("From: ") + host + " <ops@example.com>\r\n" + "To: ops@example.com\r\n" +
        "Subject: " + smtp::EncodeHeaderText(subject) + " (S/N: " + kSerial + ")\r\n" +
        "MIME-Version: 1.0\r\n" +
        "Content-Type: multipart/mixed; boundary=\"simpleboundary\"\r\n"
        "\r\n--simpleboundary\r\n"
        "Content-Type: text/plain; charset=\"utf-8\"\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "\r\nAttached, please find the CSV export file sent by your device.\r\n\r\n"
        "Export details:\r\n"
        "S/N: " +
        kSerial +
        "\r\n"
        "Period: 2026-03-04 11:45:00 CET to 2026-03-04 12:00:00 CET\r\n"
        "Resolution: Minute\r\n"
        "\r\nPLEASE NOTE:\r\n"
        "This email was generated by an electronic system. Please do not reply.\r\n";
    // The head and text part are compared as a prefix, CR LF included.
    EXPECT_EQ(mail.substr(0, head.size()), head);
    // The subject travels as a base64 encoded word.
    EXPECT_THAT(smtp::EncodeHeaderText(subject), HasSubstr("=?utf-8?B?"));
    // Each part is an attachment whose base64 text is laid out as prepareAttachment does it.
    for (int i = 0; i < 3; ++i) {
        const std::string part =
            "Content-Type: text/csv; charset=\"utf-8\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment;filename=\"" +
            base + "00" + std::to_string(i) + ".csv\"\r\n\r\n" +
            smtp::prepareAttachment(base64::Encode(want[i]));
        EXPECT_THAT(mail, HasSubstr(part)) << i;
    }
    // The closing boundary ends the mail.
    EXPECT_TRUE(mail.ends_with("\r\n--simpleboundary--\r\n"));
    // Nothing to report, nothing left behind.
    EXPECT_EQ(standin->records().size(), notes);
    // Both checks: no file anywhere below tmp, and no empty folder left either.
    EXPECT_EQ(countFiles(tmp()), 0u);
    EXPECT_TRUE(fs::is_empty(tmp()));

    // SFTP and ZIP: each part an archive holding one CSV file of the same name.
    ftpSettings(1, sftpServer().port());
    // The same range with compress on: the same three part names, as archives.
    ASSERT_EQ(put(R"({"push_interval":"min15","start_date":"2026-03-01T00:00:00Z",)"
                  R"("resolution":"min","compress":true,"ftp_enabled":true,"email_enabled":true,)"
                  R"("email_subject":"Export"})")
                  .Status,
              204);
    m = mark();
    r = test();
    EXPECT_EQ(r.Status, 204) << r.Body.value_or("");
    for (int i = 0; i < 3; ++i) {
        const std::string name = base + "00" + std::to_string(i);
        // The SFTP upload goes into the server's root directory.
        const fs::path zip = sftpServer().dir() / "root" / (name + ".zip");
        ASSERT_TRUE(fs::exists(zip)) << zip;
        // unzip -t checks the archive, -Z1 lists its single entry and -p prints that entry, which
        // must equal the plain part.
        EXPECT_EQ(run("unzip -tq '" + zip.string() + "'").first, 0);
        EXPECT_EQ(run("unzip -Z1 '" + zip.string() + "'").second, name + ".csv\n");
        EXPECT_EQ(run("unzip -p '" + zip.string() + "'").second, want[i]);
    }
    // One more mail, this time carrying the archives.
    ASSERT_EQ(countMails(), m.mails + 1);
    const std::string zipped = lastMail();
    // An ASCII subject goes into the header as it is.
    EXPECT_THAT(zipped, HasSubstr("Subject: Export (S/N: 4711)\r\n"));
    // A zip attachment is labeled with the same charset as a CSV one.
    EXPECT_THAT(zipped, HasSubstr("Content-Type: application/zip; charset=\"utf-8\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n"
                                  "Content-Disposition: attachment;filename=\"" +
                                  base + "002.zip\"\r\n"));
    // The archives, like the plain parts, are removed after the run.
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(Schedule, FailedDeliveriesAreReportedAndTheResultIsThatOfTheRun) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    // Captures stderr to count the error lines below.
    testsupport::StderrCapture capture;
    const int64_t now = unix("2026-03-04T12:00:00+01:00");
    // Rows at 11:50, 11:55 and 12:00 with three uuids: three parts in the hour before 12:00.
    rows("min", {now - 600, now - 300, now}, {"a", "b", "c"});
    make();
    ftpSettings(0, ftpServer().port());
    smtpSettings("ops@example.com");
    // The first upload fails (no such folder): the other two are not tried,
    // the e-mail still carries all three.
    ASSERT_EQ(put(R"({"push_interval":"hour","start_date":"2026-03-01T00:00:00Z",)"
                  R"("resolution":"min","ftp_folder":"missing","ftp_enabled":true,)"
                  R"("email_enabled":true,"email_subject":"Export"})")
                  .Status,
              204);
    // The commands log's length before the run, so storsSince counts only this run's commands.
    const std::size_t commands = lines(readFile(ftpServer().dir() / "commands")).size();
    const std::size_t ftpNotes = notified(kFtpUploadErrorKey);
    const std::size_t mailNotes = notified(kEmailUploadErrorKey);
    // Notifications and deliveries counted from here.
    Mark m = mark();
    rest::Response r = test();
    // The run fails as a whole when one channel fails, with that channel's message.
    EXPECT_EQ(r.Status, 502);
    EXPECT_EQ(r.Body, "\"ftp upload failed\"");
    // Exactly one STOR: the first upload's failure stops the rest.
    EXPECT_EQ(storsSince(commands).size(), 1u);
    EXPECT_EQ(ftpReceived(m).size(), 0u);
    // The mail still goes, with every part attached.
    ASSERT_EQ(countMails(), m.mails + 1);
    const auto mailLines = lines(lastMail());
    EXPECT_EQ(std::count_if(mailLines.begin(), mailLines.end(),
                            [](const std::string& l) {
                                return l.starts_with("Content-Disposition: attachment;");
                            }),
              3);
    // The failed channel notifies once; the one that worked does not.
    EXPECT_EQ(notified(kFtpUploadErrorKey), ftpNotes + 1);
    EXPECT_EQ(notified(kEmailUploadErrorKey), mailNotes);
    // Logged once, with the cause after the prefix.
    EXPECT_EQ(capture.countPrefix("Error uploading CSV: "), 1u);
    // The FTP error is shown with the local time of the run and its message; the e-mail error
    // stays empty.
    EXPECT_THAT(get(),
                ContainsRegex(R"("ftp_error":"2026-03-04 12:00:00 CET: [^"]+","email_error":"")"));

    // The e-mail is refused at the end of its data too.
    smtpSettings("reject@example.com");
    // Thirty minutes later, so the new errors carry a stamp that differs from the first: 12:30.
    clock->advance(30min);
    r = test();
    EXPECT_EQ(r.Status, 502);
    // Both failures named in one message.
    EXPECT_EQ(r.Body, "\"ftp upload and e-mail delivery failed\"");
    EXPECT_EQ(notified(kEmailUploadErrorKey), mailNotes + 1);
    // The server's refusal at the end of the data is logged as it came.
    EXPECT_EQ(capture.countLine("Error sending email: 554 5.6.0 Message rejected"), 1u);
    EXPECT_THAT(get(), ContainsRegex(R"("ftp_error":"2026-03-04 12:30:00 CET: [^"]+",)"
                                     R"("email_error":"2026-03-04 12:30:00 CET: )"
                                     R"(554 5.6.0 Message rejected")"));

    // A recipient that is no address is not sent to.
    smtpSettings("ops@example.com>\\r\\nRCPT TO:<x@y.z");
    // A recipient with CR LF fails the address check before any mail is sent.
    m = mark();
    r = test();
    // The FTP upload still fails on the missing folder, and the mail fails too.
    EXPECT_EQ(r.Body, "\"ftp upload and e-mail delivery failed\"");
    // No new mail reached the server.
    EXPECT_EQ(countMails(), m.mails);
    // The shown e-mail error is the address message.
    EXPECT_THAT(get(), HasSubstr(": Format of recipient e-mail address is invalid\""));

    // FTP off: a good e-mail run succeeds although the FTP status still shows
    // its old failure; the e-mail status is cleared.
    smtpSettings("ops@example.com");
    // FTP is turned off while its folder stays wrong.
    ASSERT_EQ(put(R"({"push_interval":"hour","start_date":"2026-03-01T00:00:00Z",)"
                  R"("resolution":"min","ftp_folder":"missing","ftp_enabled":false,)"
                  R"("email_enabled":true,"email_subject":"Export"})")
                  .Status,
              204);
    r = test();
    // With only e-mail on, the run succeeds.
    EXPECT_EQ(r.Status, 204) << r.Body.value_or("");
    // The FTP status still shows its 12:30 failure, since FTP did not run; the e-mail status is
    // cleared by the good run.
    EXPECT_THAT(get(), ContainsRegex(R"("ftp_error":"2026-03-04 12:30:00 CET: [^"]+",)"
                                     R"("email_error":"")"));
    // No password, in any form, in the log.
    EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr(kPassword)));
    // Neither the password nor its base64 form was ever logged.
    EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr(base64::Encode(kPassword))));
    // Failed runs leave nothing in tmp either.
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(Schedule, APartThatCannotBeMadeIsReportedAndNothingIsDelivered) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    // Captures stderr to read the error line back.
    testsupport::StderrCapture capture;
    // A resolution no table has (a hand-edited file).
    make(R"({"csv_schedule":{"push_interval":"day","start_date":"2026-01-01T00:00:00Z",)"
         R"("resolution":"week","ftp_enabled":true,"email_enabled":true}})");
    ftpSettings(0, ftpServer().port());
    smtpSettings("ops@example.com");
    const std::size_t notes = notified(kCsvCreateErrorKey);
    const Mark m = mark();
    const rest::Response r = test();
    EXPECT_EQ(r.Status, 502);
    // The part's error is logged exactly once.
    ASSERT_EQ(capture.countPrefix("Error creating CSV: "), 1u);
    // The last captured line is that error.
    const std::string line = lines(capture.text()).back();
    // The test export's body is that log line's message, after the prefix.
    EXPECT_EQ(r.Body, "\"" + line.substr(std::string("Error creating CSV: ").size()) + "\"");
    // A failed part notifies once under the CSV error key.
    EXPECT_EQ(notified(kCsvCreateErrorKey), notes + 1);
    // Neither channel got anything: delivery starts only after every part has been made.
    EXPECT_EQ(ftpReceived(m).size(), 0u);
    EXPECT_EQ(countMails(), m.mails);
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(Schedule, JobsFireOnTheirExpressionInTheDeviceZoneFromTheStartDateOn) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    make();
    ftpSettings(0, ftpServer().port());
    scheduler->Start();
    // Every 15 minutes from minute 7; the start date lies ahead.
    ASSERT_EQ(put(R"({"push_interval":"min15","start_date":"2026-03-04T13:07:00+01:00",)"
                  R"("resolution":"min","ftp_enabled":true})")
                  .Status,
              204);
    Mark m = mark();
    // 12:07 is a fire time of the expression but lies before the start date: no run.
    advanceTo("2026-03-04T12:07:00+01:00");
    EXPECT_EQ(ftpReceived(m).size(), 0u);
    // At the start date itself it does not run yet.
    advanceTo("2026-03-04T13:07:00+01:00");
    EXPECT_EQ(ftpReceived(m).size(), 0u);
    // One second before the first fire after the start date.
    advanceTo("2026-03-04T13:21:59+01:00");
    EXPECT_EQ(ftpReceived(m).size(), 0u);
    // The first run comes one interval past the start date and covers from the start date: 13:07
    // to 13:22.
    advanceTo("2026-03-04T13:22:00+01:00");
    EXPECT_EQ(ftpReceived(m),
              std::vector<std::string>{std::string("SN") + kSerial +
                                       "-min-20260304130700-20260304132200-000.csv"});

    // A daily job at 10:37 of the device's clock: after the change to summer
    // time too. Its first run goes on from the 15-minute job's last one.
    ASSERT_EQ(put(R"({"push_interval":"day","start_date":"2026-03-04T10:37:00+01:00",)"
                  R"("resolution":"day","ftp_enabled":true})")
                  .Status,
              204);
    m = mark();
    // The jump moves the wall clock alone almost four weeks on, across many 10:37 fire times, and
    // none of them runs.
    jumpTo("2026-03-30T10:00:00+02:00");
    // After the switch to summer time the job still waits for 10:37 on the device's clock.
    advanceTo("2026-03-30T10:36:59+02:00");
    EXPECT_EQ(ftpReceived(m).size(), 0u);
    advanceTo("2026-03-30T10:37:00+02:00");
    // The day run's file starts where the 15-minute job's last file ended.
    EXPECT_EQ(ftpReceived(m),
              std::vector<std::string>{std::string("SN") + kSerial +
                                       "-day-20260304132200-20260330103700-000.csv"});

    // Both channels off: the job goes.
    ASSERT_EQ(put(R"({"push_interval":"day","start_date":"2026-03-04T10:37:00+01:00",)"
                  R"("resolution":"day"})")
                  .Status,
              204);
    m = mark();
    // The next 10:37 passes with no upload.
    advanceTo("2026-03-31T10:37:00+02:00");
    EXPECT_EQ(ftpReceived(m).size(), 0u);

    // No start date: the zero one, in year 1, long past; hourly at minute 0.
    ASSERT_EQ(put(R"({"push_interval":"hour","resolution":"min","ftp_enabled":true})").Status, 204);
    m = mark();
    // The hourly job at minute 0 runs at 11:00.
    advanceTo("2026-03-31T11:00:00+02:00");
    // Its file spans the hour from 10:00 to 11:00.
    EXPECT_EQ(ftpReceived(m),
              std::vector<std::string>{std::string("SN") + kSerial +
                                       "-min-20260331100000-20260331110000-000.csv"});
    // Nothing left in tmp after the scheduled runs.
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(Schedule, AMonthRunCoversTheTimeSinceThePreviousRun) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    // Day rows in January, February and March; a schedule on the 31st, which
    // February lacks.
    rows("day", {unix("2026-01-20T00:00:00+01:00"), unix("2026-02-15T00:00:00+01:00"),
                 unix("2026-03-10T00:00:00+01:00")});
    // The clock starts on the 31st at 10:00, before that day's fire. The start date's day 31 makes
    // the expression fire on the 31st of each month that has one.
    clock->setWall(at("2026-03-31T10:00:00+02:00"));
    make();
    ftpSettings(0, ftpServer().port());
    scheduler->Start();
    // A monthly schedule at 10:37, FTP on, day resolution.
    ASSERT_EQ(put(R"({"push_interval":"month","start_date":"2026-01-31T10:37:00+01:00",)"
                  R"("resolution":"day","ftp_enabled":true})")
                  .Status,
              204);
    const Mark m = mark();
    // The previous fire lies two months back, the month between having no 31st, so one file covers
    // both months.
    advanceTo("2026-03-31T10:37:00+02:00");
    const std::string name =
        std::string("SN") + kSerial + "-day-20260131103700-20260331103700-000.csv";
    // One file, spanning both months.
    ASSERT_EQ(ftpReceived(m), std::vector<std::string>{name});
    const auto got = lines(readFile(ftpServer().dir() / "home" / name));
    // Three header lines and two rows: the rows on the 15th and the 10th; the row on the 20th lies
    // before the span's start.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(got[3].starts_with("2026-02-15 00:00:00;")) << got[3];
    EXPECT_TRUE(got[4].starts_with("2026-03-10 00:00:00;")) << got[4];
}

// A day run at 02:30 fires at 03:00 on the day the clock skips from 02:00 to
// 03:00; it exports from the previous run on, the quarter at 02:45 included.
TEST_F(Schedule, ADayRunAcrossTheSpringForwardCoversTheTimeSinceThePreviousRun) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    // Quarter-hour rows: two on the day before the switch, one at 01:45 on the switch day, and one
    // after the clock moved on.
    rows("min15", {unix("2026-03-28T02:15:00+01:00"), unix("2026-03-28T02:45:00+01:00"),
                   unix("2026-03-29T01:45:00+01:00"), unix("2026-03-29T03:15:00+02:00")});
    // The clock starts at 02:00 on the day before the switch.
    clock->setWall(at("2026-03-28T02:00:00+01:00"));
    make();
    ftpSettings(0, ftpServer().port());
    scheduler->Start();
    ASSERT_EQ(put(R"({"push_interval":"day","start_date":"2026-03-01T02:30:00+01:00",)"
                  R"("resolution":"min15","ftp_enabled":true})")
                  .Status,
              204);
    const Mark m = mark();
    // The first fire: 02:30 on the day before the switch.
    advanceTo("2026-03-28T02:30:00+01:00");
    // On the switch day 02:30 does not exist, so the fire comes at 03:00 summer time.
    advanceTo("2026-03-29T03:00:00+02:00");
    // The next day fires at 02:30 again.
    advanceTo("2026-03-30T02:30:00+02:00");
    const std::string prefix = std::string("SN") + kSerial + "-min15-";
    const std::vector<std::string> names{prefix + "20260327023000-20260328023000-000.csv",
                                         prefix + "20260328023000-20260329030000-000.csv",
                                         prefix + "20260329030000-20260330023000-000.csv"};
    ASSERT_EQ(ftpReceived(m), names);
    const auto got = lines(readFile(ftpServer().dir() / "home" / names[1]));
    // The second file holds the row at 02:45 the day before and the one at 01:45 on the switch
    // day; 03:15 summer time lies after its 03:00 end.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(got[3].starts_with("2026-03-28 02:45:00;")) << got[3];
    EXPECT_TRUE(got[4].starts_with("2026-03-29 01:45:00;")) << got[4];
}

// A run that starts half a minute after its fire time names the span it
// exported, in its files and in its e-mail, not the time it ran.
TEST_F(Schedule, ALateRunNamesTheSpanItExported) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    // Rows at 12:10 and 12:21, both inside 12:07 to 12:22.
    rows("min", {unix("2026-03-04T12:10:00+01:00"), unix("2026-03-04T12:21:00+01:00")});
    smtpSettings("ops@example.com");
    // scheduled() starts the scheduler, so the runs below are the planner's own.
    scheduled(R"({"push_interval":"min15","start_date":"2026-03-01T00:07:00+01:00",)"
              R"("resolution":"min","ftp_enabled":true,"email_enabled":true,)"
              R"("email_subject":"Export"})");
    // The 12:07 run sets the record's end, so the next run covers exactly 12:07 to 12:22.
    advanceTo("2026-03-04T12:07:00+01:00");
    const Mark m = mark();
    // One step to 12:22:30: the 12:22 run starts only once the clock already shows half a minute
    // later.
    advanceTo("2026-03-04T12:22:30+01:00");
    const std::string name =
        std::string("SN") + kSerial + "-min-20260304120700-20260304122200-000.csv";
    EXPECT_EQ(ftpReceived(m), std::vector<std::string>{name});
    // Both rows, and only them.
    EXPECT_EQ(stamps(readFile(ftpServer().dir() / "home" / name)),
              (std::vector<int64_t>{unix("2026-03-04T12:10:00+01:00"),
                                    unix("2026-03-04T12:21:00+01:00")}));
    ASSERT_EQ(countMails(), m.mails + 1);
    const std::string mail = lastMail();
    // The mail's period names the span, not the time the run started.
    EXPECT_THAT(mail, HasSubstr("Period: 2026-03-04 12:07:00 CET to 2026-03-04 12:22:00 CET\r\n"));
    EXPECT_THAT(mail, HasSubstr("filename=\"" + name + "\""));
}

// The row stamped at a run's fire time goes out once, with the next run,
// whether the minute job writes it just before or just after the export
// reads the rows.
TEST_F(Schedule, ConsecutiveRunsDeliverTheRowOfAFireTimeOnce) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    // Wraps the real exporter so a step can be run just before or just after a part reads its
    // rows.
    HookedCsv hooked(*csv);
    // Protocol 0: FTP.
    scheduled(R"({"push_interval":"min15","start_date":"2026-03-01T00:07:00+01:00",)"
              R"("resolution":"min","ftp_enabled":true})",
              0, &hooked);
    struct Case {
        bool before;
        std::string fire;
        std::string next;
    };
    // Before: the fire-time row is written just before the run reads; after: just after it has
    // read. The two cases use different hours, so their rows do not mix.
    const Case cases[] = {{true, "2026-03-04T12:07:00+01:00", "2026-03-04T12:22:00+01:00"},
                          {false, "2026-03-04T13:07:00+01:00", "2026-03-04T13:22:00+01:00"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before ? "written before the export reads" : "written after");
        const int64_t fire = unix(c.fire);
        // The row of the minute before the fire time is already there when the run begins.
        rows("min", {fire - 60});
        // The step writes the row stamped at the fire time; it runs inside the next advanceTo,
        // while fire is still in scope.
        hooked.arm(c.before, [&] { rows("min", {fire}); });
        const Mark m = mark();
        // The run at the fire time exports only the row of the minute before.
        advanceTo(c.fire);
        advanceTo(c.next);
        const auto names = ftpReceived(m);
        // Exactly two files: the one at the fire time and the one at the next.
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(stamps(readFile(ftpServer().dir() / "home" / names[0])),
                  std::vector<int64_t>{fire - 60});
        EXPECT_EQ(stamps(readFile(ftpServer().dir() / "home" / names[1])),
                  std::vector<int64_t>{fire});
    }
}

// Every 15 minutes through the hour that the clock repeats in autumn, to an
// FTP and to an SFTP server: no file replaces another, and every row is on
// the server once.
TEST_F(Schedule, RunsThroughTheRepeatedHourReplaceNoDeliveredFile) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    // A row each minute from 01:50 summer time to 03:10 winter time.
    std::vector<int64_t> times;
    // 23:50 to 02:10 UTC is 01:50 summer time to 03:10 winter time, so the local hour from 02:00
    // to 03:00 appears twice.
    for (int64_t t = unix("2026-10-24T23:50:00Z"); t <= unix("2026-10-25T02:10:00Z"); t += 60) {
        times.push_back(t);
    }
    // Rows are written once; both protocols export the same rows.
    rows("min", times);
    // The runs at 02:07 summer time to 03:07 winter time cover 01:52 summer
    // time up to 03:07.
    std::vector<int64_t> want;
    // From the first run's start at 01:52 summer time up to the last fire at 03:07 winter time,
    // end not included.
    for (int64_t t : times) {
        if (t >= unix("2026-10-24T23:52:00Z") && t < unix("2026-10-25T02:07:00Z")) {
            want.push_back(t);
        }
    }
    const std::string prefix = std::string("SN") + kSerial + "-min-20261025";
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "FTP" : "SFTP");
        // A fresh clock and scheduler for each protocol, so both start from the same reading with
        // no record.
        handler.reset();
        scheduler.reset();
        // Without a record, the first run goes one interval back.
        fs::remove(lastExportFile());  // another device
        // The clock starts before the first fire at 02:07 summer time.
        clock = std::make_unique<testsupport::FakeClock>(at("2026-10-25T01:55:00+02:00"));
        scheduler = std::make_unique<cron::Scheduler>(
            *clock, cron::Zone::Locate("Europe/Berlin").value(), cron::SchedulerOptions{});
        scheduled(R"({"push_interval":"min15","start_date":"2026-10-01T00:07:00+02:00",)"
                  R"("resolution":"min","ftp_enabled":true})",
                  protocol);
        const Mark m = mark();
        // Nine fire times, from 00:07 to 02:07 UTC, a quarter hour apart, and so nine files.
        for (int64_t t = unix("2026-10-25T00:07:00Z"); t <= unix("2026-10-25T02:07:00Z");
             t += 900) {
            advanceTo(rfc3339(WallTime(std::chrono::seconds(t))));
        }

        const fs::path dir =
            protocol == 0 ? ftpServer().dir() / "home" : sftpServer().dir() / "root";
        std::vector<std::string> names;
        // FTP names come from its received log; SFTP names from a listing of its root directory.
        if (protocol == 0) {
            names = ftpReceived(m);
        } else {
            for (const auto& f : fs::directory_iterator(dir)) {
                if (f.path().filename().string().starts_with(prefix)) {
                    names.push_back(f.path().filename());
                }
            }
        }
        // Nine files, each under a name no other has.
        EXPECT_EQ(names.size(), 9u);
        // No two runs used the same name.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
        // The same clock readings as the run an hour before: numbered past it.
        EXPECT_TRUE(fs::exists(dir / (prefix + "020700-20261025022200-000.csv")));
        EXPECT_TRUE(fs::exists(dir / (prefix + "020700-20261025022200-016.csv")));
        // Every exported stamp, over all files.
        std::vector<int64_t> got;
        for (const std::string& name : names) {
            for (int64_t t : stamps(readFile(dir / name))) got.push_back(t);
        }
        std::sort(got.begin(), got.end());
        // Each row within the runs' spans reached the server exactly once, sorted for comparison.
        EXPECT_EQ(got, want);
        // The SFTP directory keeps no log of its own, so these files are removed to keep later
        // listings clean.
        if (protocol == 1) {
            for (const std::string& name : names) fs::remove(dir / name);
        }
    }
}

// Runs that start late, one run for several fire times, runs skipped while
// others hang, a schedule changed between two runs, and a planner held up
// just after the clock was set back: every row goes out once, and no run
// starts before its fire time.
TEST_F(Schedule, EveryRowGoesOutOnceAndNoRunStartsBeforeItsFireTime) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    // A row each minute from 11:20 to 13:59.
    std::vector<int64_t> times;
    for (int64_t t = unix("2026-03-04T11:20:00+01:00"); t < unix("2026-03-04T14:00:00+01:00");
         t += 60) {
        times.push_back(t);
    }
    // A row each minute, written once for the whole table.
    rows("min", times);
    // Every 15 minutes from minute 7.
    const std::string min15 =
        R"({"push_interval":"min15","start_date":"2026-03-01T00:07:00+01:00",)"
        R"("resolution":"min","ftp_enabled":true})";
    // Hourly at minute 30.
    const std::string hour = R"({"push_interval":"hour","start_date":"2026-03-01T00:30:00+01:00",)"
                             R"("resolution":"min","ftp_enabled":true})";
    // What each step does to the clocks, the schedule or the runs.
    enum class Do {
        AdvanceTo,      // both clocks, then until the scheduler has handled the time
                        // and, unless held, the runs have ended
        JumpTo,         // the wall clock alone, set forward
        SetWall,        // the wall clock alone, nothing waited for
        HoldUpPlanner,  // the planner, right after its next reading of the monotonic clock
        HoldUpRun,      // the next run, right after its one reading of the wall clock,
                        // which it makes having taken its span's lock
        Put,            // the schedule in arg
        Hold,           // the runs, from their first part on
        Release,        // them, then until they have ended
    };
    // One step of a case.
    struct Step {
        Do what;
        std::string arg;  // a clock reading of the day, or a schedule
        // How long a hold-up step holds its clock.
        std::chrono::milliseconds holdUp{0};
    };
    // A case: its steps, the rows that go out once, and the spans its files name.
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::string from;                // the rows from here, up to
        std::string to;                  // here, go out once each
        std::vector<std::string> spans;  // the files' names: the start and the run's time
    };
    // A run held up 18 minutes still exports its own span. Advancing from 12:22 to 13:07 in one
    // step makes one run for 12:37 to 13:07. A jump fires nothing, so the next run covers 12:22 to
    // 13:22. While four runs hang, the 13:22 fire is skipped and 13:37 covers from 13:07. A clock
    // set back 1 s must not start the 12:22 run early.
    const Case cases[] = {
        {"a run that starts after its successor's fire time",
         {{Do::Put, min15},
          {Do::AdvanceTo, "12:07:00"},
          {Do::HoldUpRun, "", 18min},
          {Do::AdvanceTo, "12:22:00"},
          {Do::AdvanceTo, "12:52:00"}},
         "11:52:00",
         "12:52:00",
         {"115200-120700", "120700-122200", "122200-123700", "123700-125200"}},
        {"one run for the fire times of 12:37 to 13:07",
         {{Do::Put, min15},
          {Do::AdvanceTo, "12:07:00"},
          {Do::AdvanceTo, "12:22:00"},
          {Do::AdvanceTo, "13:07:00"},
          {Do::AdvanceTo, "13:22:00"}},
         "11:52:00",
         "13:22:00",
         {"115200-120700", "120700-122200", "122200-130700", "130700-132200"}},
        {"the wall clock set forward across three fire times",
         {{Do::Put, min15},
          {Do::AdvanceTo, "12:07:00"},
          {Do::AdvanceTo, "12:22:00"},
          {Do::JumpTo, "13:07:30"},
          {Do::AdvanceTo, "13:22:00"}},
         "11:52:00",
         "13:22:00",
         {"115200-120700", "120700-122200", "122200-132200"}},
        {"a run skipped while four hang",
         {{Do::Put, min15},
          {Do::AdvanceTo, "12:07:00"},
          {Do::Hold, ""},
          {Do::AdvanceTo, "12:22:00"},
          {Do::AdvanceTo, "12:37:00"},
          {Do::AdvanceTo, "12:52:00"},
          {Do::AdvanceTo, "13:07:00"},
          {Do::AdvanceTo, "13:22:00"},
          {Do::Release, ""},
          {Do::AdvanceTo, "13:37:00"}},
         "11:52:00",
         "13:37:00",
         {"115200-120700", "120700-122200", "122200-123700", "123700-125200", "125200-130700",
          "130700-133700"}},
        {"every 15 minutes, then hourly",
         {{Do::Put, min15},
          {Do::AdvanceTo, "12:07:00"},
          {Do::AdvanceTo, "12:22:00"},
          {Do::Put, hour},
          {Do::AdvanceTo, "12:30:00"},
          {Do::AdvanceTo, "13:30:00"}},
         "11:52:00",
         "13:30:00",
         {"115200-120700", "120700-122200", "122200-123000", "123000-133000"}},
        {"hourly, then every 15 minutes from after its fire time",
         {{Do::Put, hour},
          {Do::AdvanceTo, "12:30:00"},
          {Do::AdvanceTo, "12:50:00"},
          {Do::Put, min15},
          {Do::AdvanceTo, "12:52:00"},
          {Do::AdvanceTo, "13:07:00"}},
         "11:30:00",
         "13:07:00",
         {"113000-123000", "123000-125200", "125200-130700"}},
        {"the planner held up after the clock was set back by 1 s",
         {{Do::Put, min15},
          {Do::AdvanceTo, "12:07:00"},
          {Do::AdvanceTo, "12:21:58"},
          {Do::SetWall, "12:21:57"},
          {Do::HoldUpPlanner, "", 500ms},
          {Do::AdvanceTo, "12:21:59"},
          {Do::AdvanceTo, "12:22:00"},
          {Do::AdvanceTo, "12:37:00"}},
         "11:52:00",
         "12:37:00",
         {"115200-120700", "120700-122200", "122200-123700"}},
    };
    // A clock reading of the test day, in winter time.
    const auto today = [](const std::string& reading) {
        return "2026-03-04T" + reading + "+01:00";
    };
    // "hh:mm" of each row, as the device's clock shows it.
    const auto minutes = [](const std::vector<int64_t>& stamps) {
        std::vector<std::string> out;
        for (int64_t t : stamps)
            out.push_back(rfc3339(WallTime(std::chrono::seconds(t))).substr(11, 5));
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Handler and scheduler of the last case go before new clocks are made.
        handler.reset();
        scheduler.reset();
        fs::remove(lastExportFile());  // another device
        // A fresh clock at 12:00 for each case.
        clock = std::make_unique<testsupport::FakeClock>(at(today("12:00:00")));
        // Two HeldUpClock wrappers on the same clock: one for the scheduler, one for the handler's
        // runs, so each hold-up affects only its own side.
        testsupport::HeldUpClock plannerClock(*clock);
        testsupport::HeldUpClock runsClock(*clock);
        // make() hands this clock to the handler.
        handlerClock = &runsClock;
        // Records each part's fire time and start, and can hold the runs.
        TimedCsv timed(*csv, *clock);
        // The scheduler reads the planner's clock.
        scheduler = std::make_unique<cron::Scheduler>(
            plannerClock, cron::Zone::Locate("Europe/Berlin").value(), cron::SchedulerOptions{});
        make(std::nullopt, &timed);
        ftpSettings(0, ftpServer().port());
        scheduler->Start();
        const Mark m = mark();
        // While true, runs are held and cannot end, so settling waits for something else.
        bool held = false;
        for (const Step& step : c.steps) {
            switch (step.what) {
                case Do::AdvanceTo:
                    clock->advance(at(today(step.arg)) - clock->wallNow());
                    // While runs are held they cannot end, so the wait is for every active run to
                    // reach the hold in TimedCsv.
                    if (held) {
                        ASSERT_TRUE(testsupport::waitFor([&] {
                            return scheduler->HandledUntil() >= clock->wallNow() &&
                                   timed.waiting() == scheduler->ActiveRuns();
                        }));
                    } else {
                        // Otherwise until handled and ended, even if a run moved the clock.
                        settleNow();
                    }
                    break;
                case Do::JumpTo:
                    jumpTo(today(step.arg));
                    break;
                case Do::SetWall:
                    // Nothing is waited for; the next steps see the set-back reading.
                    clock->setWall(at(today(step.arg)));
                    break;
                case Do::HoldUpPlanner:
                    // Holds up the planner after its next monotonic reading.
                    plannerClock.holdUpAfterNext(false, step.holdUp);
                    break;
                case Do::HoldUpRun:
                    // Holds up the next run after it reads the wall clock.
                    runsClock.holdUpAfterNext(true, step.holdUp);
                    break;
                case Do::Put:
                    EXPECT_EQ(put(step.arg).Status, 204);
                    break;
                case Do::Hold:
                case Do::Release:
                    // Holding or releasing the runs.
                    held = step.what == Do::Hold;
                    timed.hold(held);
                    // On release, the held runs finish before the next step.
                    if (!held) settleNow();
                    break;
            }
        }

        // Every stamp that reached the server, and the spans of the files.
        std::vector<int64_t> got;
        std::vector<std::string> spans;
        for (const std::string& name : ftpReceived(m)) {
            for (int64_t t : stamps(readFile(ftpServer().dir() / "home" / name))) got.push_back(t);
            // SN4711-min-20260304115200-20260304120700-000.csv: 115200-120700
            spans.push_back(name.substr(19, 6) + "-" + name.substr(34, 6));
        }
        // Sorted, since runs may deliver out of order.
        std::sort(got.begin(), got.end());
        std::vector<int64_t> want;
        for (int64_t t : times) {
            if (t >= unix(today(c.from)) && t < unix(today(c.to))) want.push_back(t);
        }
        // Compared as "hh:mm" readings, so a mismatch shows clock readings rather than raw
        // seconds.
        EXPECT_EQ(minutes(got), minutes(want));
        std::sort(spans.begin(), spans.end());
        EXPECT_EQ(spans, c.spans);
        // made pairs the fire time derived from each part's end with the wall time at which the
        // part began; none may have begun early.
        for (const auto& [fire, made] : timed.made()) {
            EXPECT_GE(made, fire)
                << "the run for " << rfc3339(fire) << " began "
                << std::chrono::duration_cast<std::chrono::milliseconds>(fire - made).count()
                << " ms early";
        }
        // The handler refers to timed and runsClock, and the scheduler to plannerClock, all locals
        // of this iteration, so both go before those locals do.
        handler.reset();
        scheduler.reset();
        handlerClock = nullptr;
    }
}

// Beside the table above: restarts, with the last export record in its file,
// broken, missing or old with an end in 2099 (read with the clock set or not); the clock set back a
// minute, a day, and over a stretch that held no row when it went out; set ahead a year and right
// again; a boot with the clock in 1970, with a record and without; a restart and a change of
// interval while the clock is behind; the job removed and added again; a day row that its job
// writes after a 00:01 run; and a start date moved forward. Every row goes out once, where it
// should go out at all; the record's ranges merge into one but where a clock set back or a stretch
// without rows leaves them apart.
TEST_F(Schedule, EveryRowGoesOutOnceAcrossRestartsAndClockSteps) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    // Captures stderr for the clock and record lines counted below.
    testsupport::StderrCapture capture;
    // Warning level, so the clock messages are logged.
    log::InitLogger("warning", true);
    // Hourly at minute 0, FTP on.
    const std::string hourly =
        R"({"push_interval":"hour","start_date":"2026-03-01T00:00:00+01:00",)"
        R"("resolution":"min","ftp_enabled":true})";
    // The steps: schedules, clock moves, restarts, and rows or files written directly.
    enum class Do {
        Put,        // the schedule in arg
        AdvanceTo,  // both clocks, then until the scheduler has handled the time and
                    // the runs have ended
        JumpTo,     // the wall clock alone, set forward or back
        Restart,    // the handler and the scheduler go, and come back at arg
        File,       // the last export record's file: "missing", "broken" or this text
        DayRow,     // a day row stamped at arg, as the day job writes it
        Rows,       // minute rows every 5 minutes, "from/to" (to not included), as the
                    // aggregation stores them while the clock shows that time
    };
    // One step.
    struct Step {
        Do what;
        std::string arg;  // a clock reading of 4 March 2026 or a whole time, or a schedule
    };
    // A case: its start, rows and steps, and what must result.
    struct Case {
        std::string name;
        std::string start;  // the clock when the device starts
        // Minute rows every 5 minutes, the end not included.
        std::vector<std::pair<std::string, std::string>> rows;
        std::vector<Step> steps;
        std::vector<std::pair<std::string, std::string>> want;  // the rows that go out once
        std::vector<std::string> spans;     // the files' names: "MMDDhhmm-MMDDhhmm"
        std::string recorded;               // the record's end afterwards, if any
        std::vector<std::string> exported;  // and its ranges, as the names show spans
        std::size_t clockLines;             // "The clock was set back...", "The clock reads..."
    };
    // Day at 00:01 with day resolution: the 00:01 run ends its span at midnight, so the midnight
    // day row, written only at 00:01:30, goes out with the next day's run.
    const std::string day = R"({"push_interval":"day","start_date":"2026-03-01T00:01:00+01:00",)"
                            R"("resolution":"day","ftp_enabled":true})";
    // No start date: the zero one, long before any clock reading.
    const std::string anyTime = R"({"push_interval":"hour","resolution":"min","ftp_enabled":true})";
    // In the start date case, the 14:00 and 15:00 fires do not run, and the 16:00 run covers 15:00
    // to 16:00 only: the rows from 13:00 to 15:00 never go out.
    const std::string later = R"({"push_interval":"hour","start_date":"2026-03-04T15:00:00+01:00",)"
                              R"("resolution":"min","ftp_enabled":true})";
    // Every quarter hour, used after a restart when the clock is a day behind.
    const std::string min15 =
        R"({"push_interval":"min15","start_date":"2026-03-01T00:00:00+01:00",)"
        R"("resolution":"min","ftp_enabled":true})";
    // Daily at 13:30: added again after the job was removed, its run covers 13:00 to 13:30, from
    // the record's end.
    const std::string daily = R"({"push_interval":"day","start_date":"2026-03-01T13:30:00+01:00",)"
                              R"("resolution":"min","ftp_enabled":true})";
    // Neither channel on: putting it removes the job, so the fires while it is off do not run, and
    // rows from 13:30 to 15:00 never go out.
    const std::string off = R"({"push_interval":"hour","resolution":"min"})";
    // Worked first case: the device is down across the 14:00 fire, and the 15:00 run goes on from
    // the record's end at 13:00 with one file up to 15:00. With the file broken or gone, the run
    // goes only one interval back, 14:00 to 15:00, and 13:00 to 14:00 never goes out.
    const Case cases[] = {
        {"down from 13:59:50 to 14:00:10",
         "11:30:00",
         {{"11:00:00", "16:00:00"}},
         {{Do::Put, hourly},
          {Do::AdvanceTo, "12:00:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::AdvanceTo, "13:59:50"},
          {Do::Restart, "14:00:10"},
          {Do::AdvanceTo, "15:00:00"}},
         {{"11:00:00", "15:00:00"}},
         {"03041100-03041200", "03041200-03041300", "03041300-03041500"},
         "15:00:00",
         {"03041100-03041500"},
         0},
        {"down across a fire time, the file cut mid-write",
         "11:30:00",
         {{"11:00:00", "16:00:00"}},
         {{Do::Put, hourly},
          {Do::AdvanceTo, "12:00:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::File, "broken"},
          {Do::Restart, "14:00:10"},
          {Do::AdvanceTo, "15:00:00"}},
         {{"11:00:00", "13:00:00"}, {"14:00:00", "15:00:00"}},
         {"03041100-03041200", "03041200-03041300", "03041400-03041500"},
         "15:00:00",
         {"03041400-03041500"},
         0},
        {"down across a fire time, the file gone",
         "11:30:00",
         {{"11:00:00", "16:00:00"}},
         {{Do::Put, hourly},
          {Do::AdvanceTo, "12:00:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::File, "missing"},
          {Do::Restart, "14:00:10"},
          {Do::AdvanceTo, "15:00:00"}},
         {{"11:00:00", "13:00:00"}, {"14:00:00", "15:00:00"}},
         {"03041100-03041200", "03041200-03041300", "03041400-03041500"},
         "15:00:00",
         {"03041400-03041500"},
         0},
        {"the clock set back a minute after a run",
         "11:30:00",
         {{"11:00:00", "15:00:00"}},
         {{Do::Put, hourly},
          {Do::AdvanceTo, "12:00:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::AdvanceTo, "13:00:30"},
          {Do::JumpTo, "12:59:30"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::AdvanceTo, "14:00:00"}},
         {{"11:00:00", "14:00:00"}},
         {"03041100-03041200", "03041200-03041300", "03041300-03041400"},
         "14:00:00",
         {"03041100-03041400"},
         1},
        {"a clock a day ahead set right",
         "2026-03-05T11:30:00+01:00",
         {{"2026-03-05T11:00:00+01:00", "2026-03-05T13:30:00+01:00"}, {"13:30:00", "16:00:00"}},
         {{Do::Put, hourly},
          {Do::AdvanceTo, "2026-03-05T12:00:00+01:00"},
          {Do::AdvanceTo, "2026-03-05T13:00:00+01:00"},
          {Do::AdvanceTo, "2026-03-05T13:30:00+01:00"},
          {Do::JumpTo, "13:30:00"},
          {Do::AdvanceTo, "14:00:00"},
          {Do::AdvanceTo, "15:00:00"}},
         {{"2026-03-05T11:00:00+01:00", "2026-03-05T13:00:00+01:00"}, {"13:30:00", "15:00:00"}},
         {"03041330-03041400", "03041400-03041500", "03051100-03051200", "03051200-03051300"},
         "15:00:00",
         {"03041330-03041500", "03051100-03051300"},
         1},
        {"a boot with the clock in 1970, then set",
         "11:30:00",
         {{"11:00:00", "13:00:00"},
          {"1970-01-01T05:00:00+01:00", "1970-01-01T06:00:00+01:00"},
          {"14:00:00", "16:00:00"}},
         {{Do::Put, anyTime},
          {Do::AdvanceTo, "12:00:00"},
          {Do::AdvanceTo, "12:30:00"},
          {Do::Restart, "1970-01-01T05:00:10+01:00"},
          {Do::AdvanceTo, "1970-01-01T06:00:00+01:00"},
          {Do::JumpTo, "14:20:00"},
          {Do::AdvanceTo, "15:00:00"}},
         // Rows stamped while the clock was not set do not go out.
         {{"11:00:00", "13:00:00"}, {"14:00:00", "15:00:00"}},
         {"03041100-03041200", "03041200-03041500"},
         "15:00:00",
         {"03041100-03041256", "03041400-03041500"},
         1},
        {"a day schedule at 00:01, the day row written at 00:01:30",
         "00:00:30",
         {},
         {{Do::Put, day},
          {Do::AdvanceTo, "00:01:00"},
          {Do::AdvanceTo, "00:01:30"},
          {Do::DayRow, "00:00:00"},
          {Do::AdvanceTo, "2026-03-05T00:01:00+01:00"},
          {Do::AdvanceTo, "2026-03-05T00:01:30+01:00"},
          {Do::DayRow, "2026-03-05T00:00:00+01:00"},
          {Do::AdvanceTo, "2026-03-06T00:01:00+01:00"}},
         {{"00:00:00", "2026-03-05T00:00:01+01:00"}},
         {"03030000-03040000", "03040000-03050000", "03050000-03060000"},
         "2026-03-06T00:00:00+01:00",
         {"03040000-03060000"},
         0},
        {"the start date moved forward",
         "11:30:00",
         {{"11:00:00", "17:00:00"}},
         {{Do::Put, hourly},
          {Do::AdvanceTo, "12:00:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::Put, later},
          {Do::AdvanceTo, "14:00:00"},
          {Do::AdvanceTo, "15:00:00"},
          {Do::AdvanceTo, "16:00:00"}},
         {{"11:00:00", "13:00:00"}, {"15:00:00", "16:00:00"}},
         {"03041100-03041200", "03041200-03041300", "03041500-03041600"},
         "16:00:00",
         {"03041100-03041300", "03041500-03041600"},
         0},
        {"set back over runs, rows stored where a run had found none",
         "11:30:00",
         {{"11:00:00", "13:00:00"}, {"13:30:00", "17:00:00"}},
         {{Do::Put, hourly},
          {Do::AdvanceTo, "12:00:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::AdvanceTo, "14:00:00"},
          {Do::AdvanceTo, "14:30:00"},
          {Do::JumpTo, "12:50:00"},
          {Do::Rows, "13:00:00/13:20:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::AdvanceTo, "14:00:00"},
          {Do::AdvanceTo, "15:00:00"}},
         {{"11:00:00", "15:00:00"}},
         {"03041100-03041200", "03041200-03041300", "03041300-03041330", "03041300-03041400",
          "03041400-03041500"},
         "15:00:00",
         {"03041100-03041500"},
         1},
        {"set back a day, down across two fire times, then every quarter hour",
         "11:30:00",
         {{"11:00:00", "14:05:00"}},
         {{Do::Put, hourly},
          {Do::AdvanceTo, "12:00:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::AdvanceTo, "14:00:00"},
          {Do::AdvanceTo, "14:05:00"},
          {Do::JumpTo, "2026-03-03T13:20:00+01:00"},
          {Do::Rows, "2026-03-03T13:20:00+01:00/2026-03-03T13:50:00+01:00"},
          {Do::AdvanceTo, "2026-03-03T13:50:00+01:00"},
          {Do::Restart, "2026-03-03T15:10:00+01:00"},
          {Do::Put, min15},
          {Do::Rows, "2026-03-03T15:10:00+01:00/2026-03-03T15:30:00+01:00"},
          {Do::AdvanceTo, "2026-03-03T15:15:00+01:00"},
          {Do::AdvanceTo, "2026-03-03T15:30:00+01:00"},
          {Do::JumpTo, "14:20:00"},
          {Do::Rows, "14:20:00/14:30:00"},
          {Do::AdvanceTo, "14:30:00"}},
         {{"2026-03-03T00:00:00+01:00", "14:30:00"}},
         {"03031320-03031515", "03031515-03031530", "03041100-03041200", "03041200-03041300",
          "03041300-03041400", "03041400-03041430"},
         "14:30:00",
         {"03031320-03031346", "03031510-03031530", "03041100-03041401", "03041420-03041430"},
         1},
        {"set ahead a year while running, set right, and on to the year ahead",
         "11:30:00",
         {{"11:00:00", "12:35:00"}},
         {{Do::Put, hourly},
          {Do::AdvanceTo, "12:00:00"},
          {Do::AdvanceTo, "12:30:00"},
          {Do::JumpTo, "2027-03-04T12:30:00+01:00"},
          {Do::Rows, "2027-03-04T12:30:00+01:00/2027-03-04T13:00:00+01:00"},
          {Do::AdvanceTo, "2027-03-04T13:00:00+01:00"},
          {Do::AdvanceTo, "2027-03-04T13:10:00+01:00"},
          {Do::JumpTo, "12:40:00"},
          {Do::Rows, "12:40:00/14:00:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::AdvanceTo, "14:00:00"},
          {Do::JumpTo, "2027-03-04T12:10:00+01:00"},
          {Do::Rows, "2027-03-04T12:10:00+01:00/2027-03-04T12:30:00+01:00"},
          {Do::AdvanceTo, "2027-03-04T13:00:00+01:00"}},
         {{"11:00:00", "2027-03-04T13:00:00+01:00"}},
         {"03041100-03041200", "03041200-03041300", "03041240-03041300", "03041300-03041400",
          "03041400-03041230"},
         "2027-03-04T13:00:00+01:00",
         {"03041100-03041231", "03041240-03041400", "03041210-03041300"},
         1},
        {"an old record that ends in 2099",
         "12:40:00",
         {{"11:00:00", "16:00:00"}},
         {{Do::Put, hourly},
          {Do::File, R"({"end":"2099-01-01T00:00:00Z"})"},
          {Do::Restart, "12:50:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::Restart, "14:10:00"},
          {Do::AdvanceTo, "15:00:00"}},
         {{"12:50:00", "15:00:00"}},
         {"03041250-03041300", "03041300-03041500"},
         "15:00:00",
         {"0001-03041500"},
         1},
        {"a boot with the clock in 1970 beside an old record that ends in 2099",
         "1970-01-01T00:50:00+01:00",
         {{"11:00:00", "16:00:00"}},
         {{Do::Put, hourly},
          {Do::File, R"({"end":"2099-01-01T00:00:00Z"})"},
          {Do::Restart, "1970-01-01T00:50:00+01:00"},
          {Do::AdvanceTo, "1970-01-01T01:00:00+01:00"},
          {Do::JumpTo, "12:50:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::AdvanceTo, "15:00:00"}},
         {{"12:50:00", "15:00:00"}},
         {"03041250-03041300", "03041300-03041500"},
         "15:00:00",
         {"0001-01010100", "03041250-03041500"},
         3},
        {"a boot with the clock in 1970, no record and no start date",
         "1970-01-01T00:50:00+01:00",
         {{"11:00:00", "16:00:00"}},
         {{Do::Put, anyTime},
          {Do::AdvanceTo, "1970-01-01T01:00:00+01:00"},
          {Do::JumpTo, "13:50:00"},
          {Do::AdvanceTo, "14:00:00"},
          {Do::AdvanceTo, "15:00:00"}},
         {{"13:00:00", "15:00:00"}},
         {"03041300-03041400", "03041400-03041500"},
         "15:00:00",
         {"03041300-03041500"},
         1},
        {"the job removed and added again, daily, then hourly",
         "11:30:00",
         {{"11:00:00", "17:00:00"}},
         {{Do::Put, hourly},
          {Do::AdvanceTo, "12:00:00"},
          {Do::AdvanceTo, "13:00:00"},
          {Do::AdvanceTo, "13:10:00"},
          {Do::Put, off},
          {Do::Restart, "13:20:00"},
          {Do::Put, daily},
          {Do::AdvanceTo, "13:30:00"},
          {Do::AdvanceTo, "13:40:00"},
          {Do::Put, off},
          {Do::Restart, "13:45:00"},
          {Do::AdvanceTo, "15:10:00"},
          {Do::Put, hourly},
          {Do::AdvanceTo, "16:00:00"}},
         {{"11:00:00", "13:30:00"}, {"15:00:00", "16:00:00"}},
         {"03041100-03041200", "03041200-03041300", "03041300-03041330", "03041500-03041600"},
         "16:00:00",
         {"03041100-03041330", "03041500-03041600"},
         0},
    };
    // Eight characters is a bare hh:mm:ss of 4 March in winter time; anything else is a full RFC
    // 3339 time.
    const auto when = [](const std::string& arg) {
        return at(arg.size() == 8 ? "2026-03-04T" + arg + "+01:00" : arg);
    };
    // Unix seconds of a wall time, floored to whole seconds.
    const auto seconds = [](WallTime t) {
        return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    };
    // The zone for the scheduler and for formatting the record's times.
    const auto berlin = cron::Zone::Locate("Europe/Berlin").value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Handler and scheduler of the last case go before the record file is removed and new rows
        // are written.
        handler.reset();
        scheduler.reset();
        fs::remove(lastExportFile());
        // Rows of earlier cases are deleted as well, so each case sees only its own.
        clearRows();
        // The stamps this case writes; every row step adds to it.
        std::vector<int64_t> times;
        for (const auto& [from, to] : c.rows) {
            for (WallTime t = when(from); t < when(to); t += 5min) times.push_back(seconds(t));
        }
        rows("min", times);
        // A fresh clock at the case's start.
        clock = std::make_unique<testsupport::FakeClock>(when(c.start));
        // Clock messages are counted from here, since earlier cases' lines stay in the capture.
        const std::size_t lines = capture.countPrefix("The clock ");
        // Until the planner has handled the clock's present reading and every
        // run it started has ended.
        const auto settled = [&] {
            // Equality, not at-or-past: after a set-back clock HandledUntil may lie ahead of now,
            // and only equality shows the planner has handled the new reading.
            ASSERT_TRUE(testsupport::waitFor(
                [&] { return scheduler->HandledUntil() == clock->wallNow(); }));
            ASSERT_TRUE(testsupport::waitFor([&] { return scheduler->ActiveRuns() == 0; }));
        };
        // Builds scheduler and handler on the shared clock, starts, and waits until startup is
        // handled.
        const auto up = [&] {
            scheduler = std::make_unique<cron::Scheduler>(*clock, berlin, cron::SchedulerOptions{});
            make(std::nullopt);
            scheduler->Start();
            settled();
        };
        // The device starts, before any settings or schedule exist.
        up();
        // The FTP settings for every later run.
        ftpSettings(0, ftpServer().port());
        // Deliveries counted from here.
        const Mark m = mark();
        for (const Step& step : c.steps) {
            switch (step.what) {
                case Do::Put:
                    EXPECT_EQ(put(step.arg).Status, 204);
                    break;
                case Do::AdvanceTo:
                    // Both clocks advance to the step's reading.
                    clock->advance(when(step.arg) - clock->wallNow());
                    settled();
                    break;
                case Do::JumpTo:
                    // The same tick onto the reading as in jumpTo, set forward or back.
                    clock->setWall(when(step.arg) - 1s);
                    clock->advance(1s);
                    settled();
                    break;
                case Do::Restart:
                    // The handler goes before the scheduler it was built on.
                    handler.reset();
                    scheduler.reset();
                    // Set while nothing runs, so no fire happens before up().
                    clock->setWall(when(step.arg));
                    up();
                    break;
                case Do::File:
                    // "missing" removes the file, "broken" writes a cut-off one, and any other
                    // text is written as given.
                    if (step.arg == "missing") {
                        fs::remove(lastExportFile());
                    } else {
                        // trunc replaces whatever the record held before.
                        std::ofstream(lastExportFile(), std::ios::trunc)
                            << (step.arg == "broken" ? R"({"end":"2026-03-04T1)" : step.arg);
                    }
                    break;
                case Do::DayRow:
                    // A day row is added to times, so the want check expects it too.
                    times.push_back(seconds(when(step.arg)));
                    rows("day", {times.back()});
                    break;
                case Do::Rows: {
                    // The arg is "from/to"; rows every 5 minutes from from, to not included.
                    const std::size_t slash = step.arg.find('/');
                    std::vector<int64_t> stored;
                    for (WallTime t = when(step.arg.substr(0, slash));
                         t < when(step.arg.substr(slash + 1)); t += 5min) {
                        stored.push_back(seconds(t));
                    }
                    rows("min", stored);
                    // Rows written mid-case go into times, so want counts them too.
                    times.insert(times.end(), stored.begin(), stored.end());
                    break;
                }
            }
        }

        // What reached the server, and the spans its file names show.
        std::vector<int64_t> got;
        std::vector<std::string> spans;
        for (const std::string& name : ftpReceived(m)) {
            for (int64_t t : stamps(readFile(ftpServer().dir() / "home" / name))) got.push_back(t);
            // SN4711-min-20260304115200-20260304120700-000.csv: 03041152-03041207
            const std::size_t from = name.find('-', name.find('-') + 1) + 1;
            spans.push_back(name.substr(from + 4, 8) + "-" + name.substr(from + 19, 8));
        }
        // The record, its times shown as the names show them (the start of
        // everything as "0001").
        const auto shown = [&](int64_t t) -> std::string {
            // The zero start date shown as "0001".
            if (t == configuration::Time::kZeroUnix) return "0001";
            const std::string text = rfc3339(WallTime(std::chrono::seconds(t)));
            return text.substr(5, 2) + text.substr(8, 2) + text.substr(11, 2) + text.substr(14, 2);
        };
        // The clock's present reading in seconds.
        const int64_t now = seconds(clock->wallNow());
        // Read with now as both the clock and the minute row.
        auto record = ParseLastExport(readFile(lastExportFile()), now, now);
        ASSERT_TRUE(record) << record.error().message();
        std::vector<std::string> exported;
        // Each range shown as "start-end", in the same form as the names.
        for (const Range& r : record->exported) {
            exported.push_back(shown(r.start) + "-" + shown(r.end));
        }
        std::vector<int64_t> want;
        // Stamps within any of the case's want ranges.
        for (int64_t t : times) {
            for (const auto& [from, to] : c.want) {
                if (t >= seconds(when(from)) && t < seconds(when(to))) want.push_back(t);
            }
        }
        // All three sorted, so order of delivery does not matter.
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        std::sort(spans.begin(), spans.end());
        // Each row in the want ranges reached the server exactly once, and no other row did.
        EXPECT_EQ(got, want);
        EXPECT_EQ(spans, c.spans);
        // An empty recorded means the record must have no end.
        EXPECT_EQ(record->end, c.recorded.empty()
                                   ? std::nullopt
                                   : std::optional<int64_t>(seconds(when(c.recorded))));
        EXPECT_EQ(exported, c.exported);
        // The clock messages of this case alone.
        EXPECT_EQ(capture.countPrefix("The clock ") - lines, c.clockLines);
        // Both go before the next case replaces the clock they use.
        handler.reset();
        scheduler.reset();
    }
    // The file cut mid-write is said; a missing one is no news.
    EXPECT_EQ(capture.countPrefix("Cannot read the last export record: "), 1u);
}

TEST_F(Schedule, TwoRunsInTheSameSecondKeepTheirOwnFiles) {
    if (!withServers()) GTEST_SKIP() << "cannot start the test servers here";
    const int64_t now = unix("2026-03-04T12:00:00+01:00");
    // Rows at 11:55, 11:56 and 11:57: a single part from 11:45 to 12:00.
    rows("min", {now - 300, now - 240, now - 180});
    const auto want = parts("min", now - 900, now);
    ASSERT_EQ(want.size(), 1u);
    // Both runs write their part at the same time, under the same name.
    GatedCsv gated(*csv, 2);
    // The handler exports through the gate, with want 2.
    make(std::nullopt, &gated);
    // FTP to the shared server.
    ftpSettings(0, ftpServer().port());
    ASSERT_EQ(put(R"({"push_interval":"min15","start_date":"2026-03-01T00:00:00Z",)"
                  R"("resolution":"min","ftp_enabled":true})")
                  .Status,
              204);
    // Deliveries counted from here.
    const Mark m = mark();
    rest::Response first, second;
    // Two test exports on threads of their own; each is held in GatedCsv until both have begun
    // their part.
    std::thread a([&] { first = test(); });
    std::thread b([&] { second = test(); });
    // The test waits for both runs.
    a.join();
    b.join();
    // Both runs succeed.
    EXPECT_EQ(first.Status, 204) << first.Body.value_or("");
    EXPECT_EQ(second.Status, 204) << second.Body.value_or("");
    const std::string name =
        std::string("SN") + kSerial + "-min-20260304114500-20260304120000-000.csv";
    // Two uploads under the same name; the file holds the full part, so neither run's temporary
    // file was touched by the other.
    EXPECT_EQ(ftpReceived(m), (std::vector<std::string>{name, name}));
    EXPECT_EQ(readFile(ftpServer().dir() / "home" / name), want[0]);
    // Both runs removed their own temporary files.
    EXPECT_TRUE(fs::is_empty(tmp()));
}

}  // namespace
}  // namespace kor::datalogger::schedule
