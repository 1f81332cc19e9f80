// The program as it runs: the real binary against a mosquitto broker, a
// private system bus and the platform stand-in, on a device root of its own.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "http_client.hpp"
#include "kor/base/base64.hpp"
#include "kor/datalogger/database.hpp"
#include "kor/datalogger/dataset.hpp"
#include "kor/datalogger/service.hpp"
#include "kor/gdr/gdr.hpp"
#include "kor/testsupport/mosquitto_broker.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/script_server.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"
#include "kor/testsupport/wall_clock.hpp"

namespace kor::datalogger::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::readFile;
using testsupport::TempDir;

constexpr const char* kProgram = "apps/datalogger/service/kor-app-datalogger";
constexpr const char* kTokens = R"({"tok-user": {"user": "anna", "roles": ["user"]},)"
                                R"( "tok-admin": {"user": "ben", "roles": ["admin"]}})";

TempDir& root() {
    static TempDir dir("kor-dl-program");
    return dir;
}
// The test process opens the databases too (to fill and to break them).
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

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

class Program : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(kRootSet);
        if (!testsupport::canRunBuiltProgram(kProgram) ||
            !testsupport::canRunBuiltProgram("standins/platform/kor-platform-standin")) {
            return;
        }
        bus = new testsupport::PrivateBus();
        standin =
            new testsupport::PlatformStandin(testsupport::PlatformStandin::Options{kTokens, {}});
        broker = new testsupport::MosquittoBroker();
    }
    static void TearDownTestSuite() {
        delete broker;
        delete standin;
        delete bus;
    }

    void SetUp() override {
        if (bus == nullptr) GTEST_SKIP() << "built programs cannot be started here";
        fs::remove_all(root().path() / "data");
        fs::remove_all(root().path() / "run");
        fs::remove_all(root().path() / "cfglog");
        root().write("cfglog/system/timezone.json", "\"Europe/Berlin\"");
        root().write("etc/boardident.conf", "serial=SN42\n");
    }

    // Starts the program with these arguments (after the program name) and
    // its output in files.
    // With an address-space limit in bytes, it runs under prlimit, which sets
    // the limit and becomes the program.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                        std::map<std::string, std::string> env = {},
                                        std::optional<std::uint64_t> addressSpace = {}) {
        args.insert(args.begin(), testsupport::builtProgram(kProgram).string());
        if (addressSpace) {
            args.insert(args.begin(), {"prlimit", "--as=" + std::to_string(*addressSpace)});
        }
        env["KOR_DEVICE_ROOT"] = root().path().string();
        fs::remove(dir / "stdout");
        fs::remove(dir / "stderr");
        return std::make_unique<ChildProcess>(
            ChildProcess::Options{args, env, dir / "stdout", dir / "stderr", -1, dir.path()});
    }

    // The usual start: console log at info level, the test broker, no socket
    // group (the group "www" is not on the test machine).
    std::unique_ptr<ChildProcess> startService(std::map<std::string, std::string> env = {},
                                               std::optional<std::uint64_t> addressSpace = {}) {
        auto p = start({"--logconsole", "--loglevel", "info", "--broker-port",
                        std::to_string(broker->port()), "-g", "", "-c", config.string()},
                       std::move(env), addressSpace);
        EXPECT_TRUE(testsupport::waitFor([&] {
            return readFile(dir / "stderr").find("SIGINT or SIGTERM to terminate the program") !=
                   std::string::npos;
        })) << readFile(dir / "stderr");
        return p;
    }

    std::optional<rest::testing::RawResponse> call(const std::string& method,
                                                   const std::string& path,
                                                   const std::string& token,
                                                   const std::string& body = "") {
        return rest::testing::request(socket.string(), method, "/api/datalogger" + path,
                                      {{"Authorization", "Bearer " + token}}, body);
    }

    // Minute rows of the smart meter, stored before the program starts, and
    // their description: each with 1234 of the active energy (uuid m1).
    static void meterRows(const std::vector<int64_t>& times) {
        auto db = database::NewDBHandler("smart-meter", 1);
        ASSERT_TRUE(db) << db.error().message();
        gdr::GCRs gcrs;
        gcrs.config_uuid = "m1";
        auto gcr = std::make_unique<gdr::GCR>();
        gcr->codes = {gdr::OBISCode{1, 0, 1, 8, 0, 255}.Encode()};
        gcrs.gcrs["smart-meter"] = std::move(gcr);
        const auto bytes = gcrs.Encode();
        ASSERT_FALSE((*db)->WriteGCRs("m1", 1, bytes));
        moreMeterRows(times);
    }
    // More of them, as the aggregation stores them while the program runs.
    static void moreMeterRows(const std::vector<int64_t>& times) {
        auto db = database::NewDBHandler("smart-meter", 1);
        ASSERT_TRUE(db) << db.error().message();
        aggregator::Energy e;
        e.EnergyMap["smart-meter"].DataMap[gdr::OBISCode{1, 0, 1, 8, 0, 255}.Encode()] = 1234;
        const auto sets = aggregator::encodeSetToBytes(e, {});
        for (int64_t t : times) {
            ASSERT_FALSE((*db)->Write("min", t, "m1", sets.energy, sets.live));
        }
    }

    static int exitCode(std::optional<int> status) {
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    std::size_t notified(const std::string& key, const std::string& detail) {
        std::size_t n = 0;
        for (const auto& line : standin->records()) {
            n += line.find(key) != std::string::npos && line.find(detail) != std::string::npos;
        }
        return n;
    }

    static inline testsupport::PrivateBus* bus = nullptr;
    static inline testsupport::PlatformStandin* standin = nullptr;
    static inline testsupport::MosquittoBroker* broker = nullptr;

    TempDir dir{"kor-dl-program-run"};
    fs::path config = dir / "config.json";
    fs::path socket = root().path() / "run/kor/apps/datalogger/socket";
};

TEST_F(Program, VersionHelpAndUsageStartNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--version"}, 0, "v1.0.0\n", ""},
        {{"-h"}, 0, kUsage, ""},
        {{"--loglevel", "debug", "--help"}, 0, kUsage, ""},
        {{"-bp", "1884"}, 1, "", UsageLines() + "\n"},
        {{"--nonsense"}, 1, "", UsageLines() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto p = start(c.args);
        EXPECT_EQ(exitCode(p->waitExit(10s)), c.status);
        EXPECT_EQ(readFile(dir / "stdout"), c.out);
        EXPECT_EQ(readFile(dir / "stderr"), c.err);
    }
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(root().path() / "data"));
}

TEST_F(Program, ServesItsRoutesAndEndsOnSigterm) {
    // Three minute rows of the last hour and their description, stored
    // before the start.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t minute = now / 60 * 60;
    meterRows({minute - 1800, minute - 1740, minute - 1680});

    auto p = startService();
    ASSERT_TRUE(fs::exists(socket));
    const std::string err = readFile(dir / "stderr");
    EXPECT_NE(err.find("Listening on: unix:" + socket.string() + " with URI: /api/datalogger"),
              std::string::npos)
        << err;

    // The logging switch: reading is for users, switching for admins.
    auto r = call("GET", "/logging", "tok-user");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"enabled":true})");
    EXPECT_EQ(call("GET", "/logging", "tok-admin")->status, 401);
    EXPECT_EQ(call("PUT", "/logging", "tok-user", R"({"enabled":false})")->status, 401);
    EXPECT_EQ(call("GET", "/logging", "nobody")->status, 401);
    r = call("PUT", "/logging", "tok-admin", R"({"enabled":false})");
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(call("GET", "/logging", "tok-user")->body, R"({"enabled":false})");
    EXPECT_NE(readFile(config).find(R"("cron":{"enabled":false})"), std::string::npos);
    r = call("PUT", "/logging", "tok-admin", "");
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(call("PUT", "/logging", "tok-admin", "{\"enabled\":true}")->status, 204);

    // The energy of the last hour, and its download.
    r = call("GET",
             "/energy/smart-meter/1/" + std::to_string(now - 3600) + "/" + std::to_string(now),
             "tok-user");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"1099528929535\":1234"), std::string::npos) << r->body;
    EXPECT_EQ(call("GET", "/csv/1/0/60", "tok-admin")->status, 401);
    r = call("GET", "/csv/1/" + std::to_string(now - 3600) + "/" + std::to_string(now), "tok-user");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/zip");
    EXPECT_TRUE(r->header("content-disposition")
                    .value_or("")
                    .starts_with("attachment; filename=KOR-ManualCSVExport-SNSN42-min-"));
    const fs::path zip = dir / "hour.zip";
    std::ofstream(zip, std::ios::binary) << r->body;
    EXPECT_EQ(run("unzip -tq " + zip.string() + " >/dev/null 2>&1").first, 0);
    const std::string csv = run("unzip -p " + zip.string()).second;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 6) << csv;
    EXPECT_NE(csv.find(";1.234"), std::string::npos) << csv;
    // The export schedule: reading is for users, changing and testing for
    // admins; nothing is delivered while both channels are off.
    r = call("GET", "/csv/schedule/config", "tok-user");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(r->body.starts_with(R"({"email_recipient":)")) << r->body;
    EXPECT_NE(r->body.find(R"("push_interval":"")"), std::string::npos) << r->body;
    EXPECT_EQ(call("GET", "/csv/schedule/config", "tok-admin")->status, 401);
    const std::string daily = R"({"push_interval":"day","start_date":"2026-03-04T10:37:00+01:00",)"
                              R"("resolution":"min15","email_subject":"Export"})";
    EXPECT_EQ(call("PUT", "/csv/schedule/config", "tok-user", daily)->status, 401);
    r = call("PUT", "/csv/schedule/config", "tok-admin", daily);
    EXPECT_EQ(r->status, 204) << r->body;
    EXPECT_NE(readFile(config).find(R"("push_interval":"day")"), std::string::npos);
    EXPECT_NE(call("GET", "/csv/schedule/config", "tok-user")->body.find(R"("resolution":"min15")"),
              std::string::npos);
    r = call("PUT", "/csv/schedule/config", "tok-admin",
             R"({"push_interval":"hour","resolution":"day"})");
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"("invalid resolution")");
    EXPECT_EQ(call("PUT", "/csv/schedule/test", "tok-user")->status, 401);
    r = call("PUT", "/csv/schedule/test", "tok-admin");
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, R"("Export disabled")");

    fs::remove(config);
    p->signal(SIGTERM);
    EXPECT_EQ(exitCode(p->waitExit(20s)), 0);
    EXPECT_NE(readFile(dir / "stderr").find("\nexiting\n"), std::string::npos);
    // The configuration is written at shutdown.
    EXPECT_NE(readFile(config).find(R"("cron":{"enabled":true})"), std::string::npos);
}

// SIGTERM while a scheduled export crawls to a slow SFTP server: the upload is
// cancelled and the program ends at once, with its configuration written.
TEST_F(Program, SigtermCancelsADeliveryInProgress) {
    if (!testsupport::ScriptServer::available()) GTEST_SKIP() << "cannot start the test servers";
    // Each write of at most 30000 bytes waits 2 s: well within the stall
    // bound, about 15 kB/s.
    testsupport::ScriptServer sftp(
        testsupport::sourceDir() / "libs/ftp/tests/sftp_server.py",
        {"--user", "exporter", "--password", "pw", "--write-delay", "2"});
    root().write("cfglog/system/ftp.json", R"({"protocol":1,"server":"127.0.0.1","port":)" +
                                               std::to_string(sftp.port()) + R"(,"ftpmode":""})");
    root().write("cfglog/auth/ftp.json",
                 R"({"username":"exporter","password":")" + base64::Encode("pw") + R"("})");

    // A day of wide minute rows: an export of about 1.5 MB, minutes at that speed.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    {
        auto db = database::NewDBHandler("smart-meter", 1);
        ASSERT_TRUE(db) << db.error().message();
        gdr::GCRs gcrs;
        gcrs.config_uuid = "m1";
        aggregator::Energy e;
        for (uint8_t d = 0; d < 10; ++d) {
            auto gcr = std::make_unique<gdr::GCR>();
            const std::string id = "device-" + std::to_string(d);
            for (uint8_t c = 1; c <= 10; ++c) {
                const uint64_t code = gdr::OBISCode{1, d, c, 8, 0, 255}.Encode();
                gcr->codes.push_back(code);
                e.EnergyMap[id].DataMap[code] = 123456789;
            }
            gcrs.gcrs[id] = std::move(gcr);
        }
        ASSERT_FALSE((*db)->WriteGCRs("m1", 1, gcrs.Encode()));
        const auto sets = aggregator::encodeSetToBytes(e, {});
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(database::DatabasePath("smart-meter").c_str(), &raw), SQLITE_OK);
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "INSERT INTO min VALUES (?, 'm1', ?, ?)", -1, &st, nullptr);
        for (int64_t t = now / 60 * 60 - 1380 * 60; t < now; t += 60) {
            sqlite3_bind_int64(st, 1, t);
            sqlite3_bind_blob(st, 2, sets.energy.data(), static_cast<int>(sets.energy.size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(st, 3, sets.live.data(), static_cast<int>(sets.live.size()),
                              SQLITE_STATIC);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        EXPECT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }

    // libcurl gives up the SSH disconnect from a server this slow after a
    // second and leaves the session unfreed; the program ends right after.
    const char* asan = std::getenv("ASAN_OPTIONS");
    auto p = startService({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}});
    auto r = call("PUT", "/csv/schedule/config", "tok-admin",
                  R"({"push_interval":"day","resolution":"min","ftp_enabled":true})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 204) << r->body;
    std::thread exporting([&] { call("PUT", "/csv/schedule/test", "tok-admin"); });
    // Until the server has a part of the file.
    const bool started = testsupport::waitFor(
        [&] {
            for (const auto& f : fs::directory_iterator(sftp.dir() / "root")) {
                if (fs::file_size(f.path()) > 0) return true;
            }
            return false;
        },
        30s);
    EXPECT_TRUE(started) << readFile(dir / "stderr");

    fs::remove(config);
    p->signal(SIGTERM);
    // A few seconds; the upload alone would take minutes.
    EXPECT_EQ(exitCode(p->waitExit(20s)), 0) << readFile(dir / "stderr");
    exporting.join();
    const std::string err = readFile(dir / "stderr");
    EXPECT_NE(err.find("Error uploading CSV: transfer cancelled"), std::string::npos) << err;
    EXPECT_NE(readFile(config).find(R"("ftp_enabled":true)"), std::string::npos);
}

// Hourly scheduled exports of minute rows by FTP, on 4 March 2026 by the
// device's clock (+01:00), with a wall clock of the test's for the program.
class ProgramExports : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped()) return;
        if (!testsupport::ScriptServer::available())
            GTEST_SKIP() << "cannot start the test servers";
        if (!testsupport::ProgramWallClock::available()) GTEST_SKIP() << "no wall clock library";
        ftp = std::make_unique<testsupport::ScriptServer>(
            testsupport::sourceDir() / "libs/ftp/tests/ftp_server.py",
            std::vector<std::string>{"--user", "exporter", "--password", "pw"});
        root().write("cfglog/system/ftp.json", R"({"protocol":0,"server":"127.0.0.1","port":)" +
                                                   std::to_string(ftp->port()) +
                                                   R"(,"ftpmode":"passive"})");
        root().write("cfglog/auth/ftp.json",
                     R"({"username":"exporter","password":")" + base64::Encode("pw") + R"("})");
        wall = std::make_unique<testsupport::ProgramWallClock>(dir.path());
        env = wall->environment(testsupport::builtProgram(kProgram).string());
    }

    void schedule(const std::string& startDate) {
        std::ofstream(config) << R"({"cron":{"enabled":true},"csv_schedule":{"push_interval":)"
                                 R"("hour","start_date":")" +
                                     startDate + R"(","resolution":"min","ftp_enabled":true}})";
    }

    static WallTime at(int hour, int minute) {
        return WallTime(std::chrono::seconds(1772578800 + hour * 3600 + minute * 60));
    }
    // Where a test sets the clock to have a run fire soon: far enough before
    // fire for the program's planner, which looks every second, to see the
    // clock set before the fire time also on a busy machine. A run whose time
    // a forward jump passes over is not made up.
    static WallTime justBefore(WallTime fire) { return fire - testsupport::scaled(3s); }
    static int64_t unix(WallTime t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }
    // A row every 5 minutes from from up to to, not included.
    static std::vector<int64_t> every5(WallTime from, WallTime to) {
        std::vector<int64_t> out;
        for (WallTime t = from; t < to; t += std::chrono::minutes(5)) out.push_back(unix(t));
        return out;
    }

    // The names of the files the server received, in order.
    std::vector<std::string> received() const {
        std::istringstream in(readFile(ftp->dir() / "received"));
        std::vector<std::string> names;
        for (std::string line; std::getline(in, line);) names.push_back(line);
        return names;
    }
    // The stamps of the rows of a received file.
    std::vector<int64_t> rowsOf(const std::string& name) const {
        std::vector<int64_t> out;
        std::istringstream in(readFile(ftp->dir() / "home" / name));
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            if (++n <= 3) continue;  // the header lines
            const std::size_t a = line.find(';');
            out.push_back(std::stoll(line.substr(a + 1, line.find(';', a + 1) - a - 1)));
        }
        return out;
    }

    std::unique_ptr<testsupport::ScriptServer> ftp;
    std::unique_ptr<testsupport::ProgramWallClock> wall;
    std::map<std::string, std::string> env;
};

// The last export record outlives the program: the program down across a
// fire time, and its first run after the start goes on from where the last
// one ended, also from a record in the form the program wrote before the
// record kept ranges. A file cut mid-write costs that catch-up alone.
TEST_F(ProgramExports, TheEndOfTheLastExportOutlivesTheProgram) {
    schedule("2026-03-01T00:00:00+01:00");
    meterRows(every5(at(11, 0), at(17, 0)));
    const fs::path lastExport = root().path() / "data/apps/datalogger/lastexport.json";
    // The program started with its clock at up and set to just before the run
    // at fire: the name of the file that run delivered and the stamps of
    // its rows.
    std::size_t count = 0;
    const auto runAcross = [&](WallTime up, WallTime fire) {
        wall->set(up);
        auto p = startService(env);
        wall->set(justBefore(fire));
        std::vector<std::string> names;
        EXPECT_TRUE(testsupport::waitFor([&] {
            names = received();
            return names.size() > count;
        })) << readFile(dir / "stderr");
        p->signal(SIGTERM);
        EXPECT_EQ(exitCode(p->waitExit(20s)), 0);
        std::pair<std::string, std::vector<int64_t>> out;
        if (names.size() != count + 1) return out;
        count = names.size();
        return std::pair{names.back(), rowsOf(names.back())};
    };
    const auto recorded = [&] { return readFile(lastExport); };

    // No file yet: the run at 13:00 exports the hour before it.
    auto run = runAcross(at(12, 50), at(13, 0));
    EXPECT_EQ(run.first, "SNSN42-min-20260304120000-20260304130000-000.csv");
    EXPECT_EQ(run.second, every5(at(12, 0), at(13, 0)));
    EXPECT_EQ(recorded(), R"({"end":"2026-03-04T12:00:00Z","exported":[["2026-03-04T11:00:00Z",)"
                          R"("2026-03-04T12:00:00Z"]]})"
                          "\n");

    // Down across 14:00, the record as the program wrote it before it kept
    // ranges: the run at 15:00 goes on from 13:00.
    std::ofstream(lastExport, std::ios::trunc) << "{\"end\":\"2026-03-04T12:00:00Z\"}\n";
    run = runAcross(at(14, 0) + std::chrono::seconds(10), at(15, 0));
    EXPECT_EQ(run.first, "SNSN42-min-20260304130000-20260304150000-000.csv");
    EXPECT_EQ(run.second, every5(at(13, 0), at(15, 0)));
    EXPECT_EQ(recorded(), R"({"end":"2026-03-04T14:00:00Z","exported":[["0001-01-01T00:00:00Z",)"
                          R"("2026-03-04T14:00:00Z"]]})"
                          "\n");

    // Cut mid-write, and down across 16:00: the hour before 17:00 goes out
    // as after a first start, and the file is whole again.
    std::ofstream(lastExport, std::ios::trunc) << R"({"end":"2026-03-04T1)";
    run = runAcross(at(16, 0) + std::chrono::seconds(10), at(17, 0));
    EXPECT_EQ(run.first, "SNSN42-min-20260304160000-20260304170000-000.csv");
    EXPECT_EQ(run.second, every5(at(16, 0), at(17, 0)));
    EXPECT_EQ(recorded(), R"({"end":"2026-03-04T16:00:00Z","exported":[["2026-03-04T15:00:00Z",)"
                          R"("2026-03-04T16:00:00Z"]]})"
                          "\n");
    EXPECT_NE(readFile(dir / "stderr").find("Cannot read the last export record: "),
              std::string::npos);
}

// The program's clock moved as a time service moves it: a boot with the
// clock in 1970 that is set later, a clock set back a day and set right
// again, a clock set forward across a fire time. Every stored row goes out
// once.
TEST_F(ProgramExports, EveryRowGoesOutOnceWhateverTheClockDoes) {
    schedule("1970-01-01T00:00:00Z");
    const std::vector<int64_t> stored = every5(at(12, 0), at(17, 0));
    meterRows(stored);
    // Runs until the files received hold rows up to until (not included).
    const auto deliveredUpTo = [&](WallTime until) {
        return testsupport::waitFor([&] {
            for (const std::string& name : received()) {
                for (int64_t t : rowsOf(name)) {
                    if (t == unix(until) - 300) return true;
                }
            }
            return false;
        });
    };

    wall->set(at(12, 50));
    auto p = startService(env);
    wall->set(justBefore(at(13, 0)));
    EXPECT_TRUE(deliveredUpTo(at(13, 0))) << readFile(dir / "stderr");
    p->signal(SIGTERM);
    EXPECT_EQ(exitCode(p->waitExit(20s)), 0);

    // A boot before the clock is set: the run at 02:00 in 1970 exports
    // nothing, then the time service sets the clock.
    wall->set(WallTime(std::chrono::seconds(3000)));
    p = startService(env);
    wall->set(justBefore(WallTime(std::chrono::seconds(3600))));
    EXPECT_TRUE(testsupport::waitFor([&] {
        return readFile(dir / "stderr")
                   .find(
                       "Scheduled export for 1970-01-01 02:00:00 CET: none, the clock is not "
                       "set") != std::string::npos;
    })) << readFile(dir / "stderr");
    wall->set(justBefore(at(14, 0)));
    EXPECT_TRUE(deliveredUpTo(at(14, 0))) << readFile(dir / "stderr");

    // Set back a day while it runs, then set right again.
    wall->set(justBefore(at(-9, 0)));
    const std::size_t files = received().size();
    EXPECT_TRUE(testsupport::waitFor([&] { return received().size() > files; }))
        << readFile(dir / "stderr");
    wall->set(justBefore(at(15, 0)));
    EXPECT_TRUE(deliveredUpTo(at(15, 0))) << readFile(dir / "stderr");

    // Set forward across 16:00 to just before 17:00.
    wall->set(justBefore(at(17, 0)));
    EXPECT_TRUE(deliveredUpTo(at(17, 0))) << readFile(dir / "stderr");
    p->signal(SIGTERM);
    EXPECT_EQ(exitCode(p->waitExit(20s)), 0);

    std::vector<int64_t> rows;
    for (const std::string& name : received()) {
        for (int64_t t : rowsOf(name)) rows.push_back(t);
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, stored) << ::testing::PrintToString(received());
}

// The cases the last export record was made for, on the real program: rows
// stored in a stretch that a run set back goes over again; a restart and a
// change of interval while the clock is behind; a boot in 1970 with no record
// and no start date; an old record that ends in 2099; the job removed and
// added again. Each case states the rows stored and those due, which go out
// once each; no other row goes out.
struct ExportCase {
    enum class Do {
        Start,    // the program, its clock at t
        Stop,     // SIGTERM, and it ends
        Kill,     // SIGKILL
        Fire,     // the clock set just before t, until the program has logged its run at t
                  // (and delivered its files, when it exports)
        SetBack,  // the clock set to t, until the program has logged it
        Set,      // the clock set to t
        Rows,     // rows every 5 minutes from t up to to, as the aggregation stores them
        Put,      // the schedule in text, over REST
        File,     // the last export record's file holds text
    };
    struct Step {
        Step(Do w, WallTime at = {}, WallTime until = {}) : what(w), t(at), to(until) {}
        Step(Do w, std::string body) : what(w), text(std::move(body)) {}
        Do what;
        WallTime t;
        WallTime to;
        std::string text;
    };
    std::string name;
    std::string schedule;                               // the configuration file's "csv_schedule"
    std::vector<std::pair<WallTime, WallTime>> stored;  // rows every 5 minutes, end not included
    std::vector<Step> steps;
    std::vector<std::pair<WallTime, WallTime>> due;  // the stored rows that go out, once each
    std::size_t rows;       // stored in all (before the start and while it runs)
    std::size_t delivered;  // of them due, each delivered once; the others never
};

// Cases are named by their names (in the test's name too).
void PrintTo(const ExportCase& c, std::ostream* out) { *out << c.name; }

// 4 March 2026 (+01:00); a day before with hour - 24.
WallTime on4March(int hour, int minute) {
    return WallTime(std::chrono::seconds(1772578800 + hour * 3600 + minute * 60));
}

const std::string kHourly = R"({"push_interval":"hour","start_date":"2026-03-01T00:00:00+01:00",)"
                            R"("resolution":"min","ftp_enabled":true})";

const ExportCase kExportCases[] = {
    {"SetBackOverAStretchThatWentOut",
     kHourly,
     // No row from 12:30 to 12:50 (the program was down).
     {{on4March(12, 0), on4March(12, 30)}, {on4March(12, 50), on4March(15, 0)}},
     {{ExportCase::Do::Start, on4March(12, 50)},
      {ExportCase::Do::Fire, on4March(13, 0)},
      {ExportCase::Do::Fire, on4March(14, 0)},
      // Set back to 12:33: rows are stored again where there were none.
      {ExportCase::Do::SetBack, on4March(12, 33)},
      {ExportCase::Do::Rows, on4March(12, 35), on4March(12, 45)},
      {ExportCase::Do::Fire, on4March(13, 0)},
      {ExportCase::Do::Fire, on4March(14, 0)},
      {ExportCase::Do::Fire, on4March(15, 0)}},
     {{on4March(12, 0), on4March(15, 0)}},
     34,
     34},
    {"RestartAndIntervalChangeWhileBehind",
     kHourly,
     {{on4March(12, 0), on4March(14, 0)}},
     {{ExportCase::Do::Start, on4March(12, 50)},
      {ExportCase::Do::Fire, on4March(13, 0)},
      {ExportCase::Do::Fire, on4March(14, 0)},
      // Set back a day; six rows stored, killed, down across 14:00 and 15:00.
      {ExportCase::Do::SetBack, on4March(13 - 24, 20)},
      {ExportCase::Do::Rows, on4March(13 - 24, 20), on4March(13 - 24, 50)},
      {ExportCase::Do::Kill},
      {ExportCase::Do::Start, on4March(15 - 24, 10)},
      {ExportCase::Do::Put, R"({"push_interval":"min15","start_date":"2026-03-01T00:00:00+01:00",)"
                            R"("resolution":"min","ftp_enabled":true})"},
      {ExportCase::Do::Rows, on4March(15 - 24, 10), on4March(15 - 24, 30)},
      {ExportCase::Do::Fire, on4March(15 - 24, 15)},
      {ExportCase::Do::Fire, on4March(15 - 24, 30)}},
     {{on4March(-24, 0), on4March(14, 0)}},
     34,
     34},
    {"BootIn1970WithoutRecordOrStartDate",
     R"({"push_interval":"hour","resolution":"min","ftp_enabled":true})",
     {{on4March(11, 0), on4March(15, 0)}},
     {{ExportCase::Do::Start, WallTime(std::chrono::seconds(3000))},
      {ExportCase::Do::Fire, WallTime(std::chrono::seconds(3600))},
      // The time service sets the clock.
      {ExportCase::Do::Fire, on4March(14, 0)},
      {ExportCase::Do::Fire, on4March(15, 0)}},
     // Rows before the first run's interval are not the schedule's.
     {{on4March(13, 0), on4March(15, 0)}},
     48,
     24},
    {"AnOldRecordThatEndsIn2099",
     kHourly,
     {{on4March(12, 0), on4March(16, 0)}},
     {{ExportCase::Do::File, R"({"end":"2099-01-01T00:00:00Z"})"},
      {ExportCase::Do::Start, on4March(12, 50)},
      {ExportCase::Do::Fire, on4March(13, 0)},
      // Down across 14:00.
      {ExportCase::Do::Stop},
      {ExportCase::Do::Start, on4March(14, 10)},
      {ExportCase::Do::Fire, on4March(15, 0)}},
     // The record says that what lies before the start went out.
     {{on4March(12, 50), on4March(15, 0)}},
     48,
     26},
    {"TheJobRemovedAndAddedAgain",
     kHourly,
     {{on4March(12, 0), on4March(17, 0)}},
     {{ExportCase::Do::Start, on4March(12, 50)},
      {ExportCase::Do::Fire, on4March(13, 0)},
      {ExportCase::Do::Put, R"({"push_interval":"hour","resolution":"min"})"},
      {ExportCase::Do::Stop},
      // Daily at 13:30: its first run goes a day back.
      {ExportCase::Do::Start, on4March(13, 20)},
      {ExportCase::Do::Put, R"({"push_interval":"day","start_date":"2026-03-01T13:30:00+01:00",)"
                            R"("resolution":"min","ftp_enabled":true})"},
      {ExportCase::Do::Fire, on4March(13, 30)},
      {ExportCase::Do::Put, R"({"push_interval":"hour","resolution":"min"})"},
      // Hourly again at 15:10: what was stored while no job ran is not due.
      {ExportCase::Do::Set, on4March(15, 10)},
      {ExportCase::Do::Put, kHourly},
      {ExportCase::Do::Fire, on4March(16, 0)}},
     {{on4March(12, 0), on4March(13, 30)}, {on4March(15, 0), on4March(16, 0)}},
     60,
     30},
};

class ProgramExportCases : public ProgramExports, public ::testing::WithParamInterface<ExportCase> {
protected:
    // "2026-03-04 13:00:00 CET": all times of the cases lie in winter time.
    static std::string shown(WallTime t) {
        const std::time_t local = static_cast<std::time_t>(unix(t) + 3600);
        std::tm tm{};
        ::gmtime_r(&local, &tm);
        char text[40];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S CET", &tm);
        return text;
    }
    std::size_t logged(const std::string& text) const {
        const std::string err = readFile(dir / "stderr");
        std::size_t n = 0;
        for (std::size_t at = err.find(text); at != std::string::npos;
             at = err.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_P(ProgramExportCases, EachDueRowGoesOutOnceAndNoOtherRow) {
    const ExportCase& c = GetParam();
    std::ofstream(config) << R"({"cron":{"enabled":true},"csv_schedule":)" + c.schedule + "}";
    std::vector<int64_t> stored;
    for (const auto& [from, to] : c.stored) {
        for (int64_t t : every5(from, to)) stored.push_back(t);
    }
    meterRows(stored);
    const fs::path lastExport = root().path() / "data/apps/datalogger/lastexport.json";
    // How often each row went out, read from each file as it arrives: a file
    // sent again under its name replaces the first on the server.
    std::map<int64_t, int> sent;
    std::size_t seen = 0;
    const auto collect = [&] {
        const std::vector<std::string> names = received();
        for (; seen < names.size(); ++seen) {
            for (int64_t t : rowsOf(names[seen])) ++sent[t];
        }
    };

    std::unique_ptr<ChildProcess> p;
    for (const ExportCase::Step& step : c.steps) {
        switch (step.what) {
            case ExportCase::Do::Start:
                wall->set(step.t);
                p = startService(env);
                break;
            case ExportCase::Do::Stop:
                p->signal(SIGTERM);
                EXPECT_EQ(exitCode(p->waitExit(20s)), 0);
                p.reset();
                break;
            case ExportCase::Do::Kill:
                p->signal(SIGKILL);
                EXPECT_TRUE(p->waitExit(20s));
                p.reset();
                break;
            case ExportCase::Do::Fire: {
                const std::string line = "Scheduled export for " + shown(step.t) + ": ";
                const std::size_t runs = logged(line);
                const std::size_t exports = logged(line + "from ");
                const std::size_t files = received().size();
                wall->set(justBefore(step.t));
                EXPECT_TRUE(testsupport::waitFor([&] { return logged(line) > runs; }))
                    << shown(step.t) << "\n"
                    << readFile(dir / "stderr");
                if (logged(line + "from ") > exports) {
                    EXPECT_TRUE(testsupport::waitFor([&] { return received().size() > files; }))
                        << readFile(dir / "stderr");
                }
                break;
            }
            case ExportCase::Do::SetBack: {
                const std::size_t lines = logged("The clock was set back");
                wall->set(step.t);
                EXPECT_TRUE(testsupport::waitFor([&] {
                    return logged("The clock was set back") > lines;
                })) << readFile(dir / "stderr");
                break;
            }
            case ExportCase::Do::Set:
                wall->set(step.t);
                break;
            case ExportCase::Do::Rows: {
                const std::vector<int64_t> more = every5(step.t, step.to);
                moreMeterRows(more);
                stored.insert(stored.end(), more.begin(), more.end());
                break;
            }
            case ExportCase::Do::Put: {
                auto r = call("PUT", "/csv/schedule/config", "tok-admin", step.text);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->status, 204) << r->body;
                // Without a job the record keeps no end: a job added again
                // starts afresh.
                if (step.text.find("_enabled\":true") == std::string::npos) {
                    EXPECT_EQ(readFile(lastExport).find("\"end\""), std::string::npos)
                        << readFile(lastExport);
                }
                break;
            }
            case ExportCase::Do::File:
                root().write("data/apps/datalogger/lastexport.json", step.text);
                break;
        }
        collect();
    }
    if (p) {
        p->signal(SIGTERM);
        EXPECT_EQ(exitCode(p->waitExit(20s)), 0);
    }
    collect();

    // Each stored row: how often it went out, against whether it is due.
    std::size_t once = 0, twice = 0, never = 0, undue = 0;
    std::string wrong;
    for (int64_t t : stored) {
        const bool due = std::any_of(c.due.begin(), c.due.end(), [&](const auto& d) {
            return t >= unix(d.first) && t < unix(d.second);
        });
        const int n = sent[t];
        if (due) {
            once += n == 1;
            twice += n > 1;
            never += n == 0;
        } else {
            undue += n > 0;
        }
        if (n > 1 || (due && n != 1) || (!due && n != 0)) {
            wrong += " " + shown(WallTime(std::chrono::seconds(t))) + " x" + std::to_string(n);
        }
    }
    EXPECT_EQ(stored.size(), c.rows);
    EXPECT_EQ(once, c.delivered);
    EXPECT_EQ(wrong, "") << stored.size() << " rows stored; of the due ones " << once
                         << " went out once, " << twice << " more often, " << never << " never; "
                         << undue << " not due went out\n"
                         << ::testing::PrintToString(received());
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramExportCases, ::testing::ValuesIn(kExportCases),
                         [](const auto& info) { return info.param.name; });

// One wide day row (a device with thousands of counters, an answer of about
// 100 kB) is answered by a program limited to 256 MB of address space, as on
// the 32-bit device.
TEST_F(Program, AWideRowIsAnsweredWithinASmallAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory: an address-space "
                    "limit leaves the program none";
#endif
    if (testsupport::programCommand(testsupport::builtProgram(kProgram).string()).size() > 1) {
        GTEST_SKIP() << "qemu-arm reserves the guest's whole 4 GB address space for itself: an "
                        "address-space limit leaves it none";
    }
    const int64_t day = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() /
                        86400 * 86400;
    {
        auto db = database::NewDBHandler("smart-meter", 1);
        ASSERT_TRUE(db) << db.error().message();
        aggregator::Energy e;
        for (uint8_t c = 1; c <= 100; ++c) {
            for (uint8_t f = 0; f < 40; ++f) {
                e.EnergyMap["meter"].DataMap[gdr::OBISCode{1, 0, c, 8, 0, f}.Encode()] = 123456789;
            }
        }
        const auto sets = aggregator::encodeSetToBytes(e, {});
        ASSERT_FALSE((*db)->Write("day", day, "m1", sets.energy, sets.live));
    }

    auto p = startService({}, std::uint64_t{256} << 20);
    auto r = call("GET", "/energy/smart-meter/3/0/" + std::to_string(day), "tok-user");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << readFile(dir / "stderr");
    EXPECT_GT(r->body.size(), 100000U);
    EXPECT_NE(r->body.find("\"1099528929319\":123456789"), std::string::npos);
    p->signal(SIGTERM);
    EXPECT_EQ(exitCode(p->waitExit(20s)), 0);
}

TEST_F(Program, ADatabaseOfANewerVersionEndsTheStartNormally) {
    // The sensors' database was written by a newer program.
    ASSERT_TRUE(database::NewDBHandler("sensors", 2));
    const std::string text = "Fatal error: Database is newer than the application";
    const std::size_t before = notified("datalogger.notifications.opendberror", text);

    auto p = start({"--logconsole", "--broker-port", std::to_string(broker->port()), "-g", "", "-c",
                    config.string()});
    EXPECT_EQ(exitCode(p->waitExit(20s)), 0);
    const std::string err = readFile(dir / "stderr");
    EXPECT_NE(err.find(text + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("exiting"), std::string::npos);
    EXPECT_EQ(notified("datalogger.notifications.opendberror", text) - before, 1U);
    // The smart meter's database was opened before; nothing after it; the
    // configuration was written on the way out; REST never listened.
    EXPECT_TRUE(fs::exists(database::DatabasePath("smart-meter")));
    EXPECT_FALSE(fs::exists(database::DatabasePath("groups")));
    EXPECT_TRUE(fs::exists(config));
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(Program, StartUpFailures) {
    // No broker at that port.
    const std::string port = std::to_string(broker->port());
    broker->stop();
    auto p = start({"--logconsole", "--broker-port", port, "-g", "", "-c", config.string()});
    EXPECT_EQ(exitCode(p->waitExit(20s)), 1);
    EXPECT_NE(readFile(dir / "stderr").find("Unable to connect to MQTT broker 127.0.0.1:" + port),
              std::string::npos);
    broker->start();

    // No system bus.
    p = start({"--logconsole", "--broker-port", port, "-g", "", "-c", config.string()},
              {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "nobus").string()}});
    EXPECT_EQ(exitCode(p->waitExit(20s)), 1);
    EXPECT_NE(readFile(dir / "stderr").find("error creating notification client: "),
              std::string::npos)
        << readFile(dir / "stderr");

    // A socket that cannot be made: a critical line and an abort.
    root().write("run/blocker", "");
    p = start({"--logconsole", "--broker-port", port, "-g", "", "-c", config.string(), "-l",
               "/run/blocker/socket"});
    const auto status = p->waitExit(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;
}

}  // namespace
}  // namespace kor::datalogger::service
