/*
 * Tests for the datalogger database handler, run against a temporary device root that is exported
 * as KOR_DEVICE_ROOT before any handler is opened. Each test starts with no data directory, opens
 * a handler through NewDBHandler, and checks results either through the handler's own reads or
 * through the sqlite3 command-line tool; without the tool, those checks are skipped. Rows needed
 * in bulk are written straight through libsqlite3. Lock waits are tested with a second raw
 * connection. Crash safety is tested with a separately built writer program that is killed over
 * and over.
 */
#include "kor/datalogger/database.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "kor/log/log.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/process.hpp"
#include "kor/testsupport/runnable.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace {

namespace database = kor::datalogger::database;
using database::AggrInterval;
using kor::testsupport::TempDir;

// The device root of this test process, set before anything reads it.
TempDir& root() {
    // A function-local static, so the one directory is created on first use and shared by
    // kRootSet, SetUp and every path below.
    static TempDir dir("kor-dl-db");
    return dir;
}
// Runs during static initialisation of this file; the overwrite flag 1 replaces any
// KOR_DEVICE_ROOT inherited from the environment. SetUp asserts it, which also keeps the variable
// from being unused.
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

// The three interval names the handler accepts; UnknownIntervalsTouchNothing shows that any other
// string, even a different case, is refused.
const AggrInterval kMin(database::kMin);
const AggrInterval kMin15(database::kMin15);
const AggrInterval kDay(database::kDay);

// What the sqlite3 command-line tool prints for the statements; nothing when
// the tool is not installed.
std::optional<std::string> cli(const std::string& file, const std::string& sql) {
    // `command -v` exits non-zero when no sqlite3 is on the PATH, and std::system then returns
    // non-zero too.
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) return std::nullopt;
    TempDir dir;
    const auto script = dir.write("script.sql", sql + "\n");
    const auto out = dir / "out";
    // Both stdout and stderr go to the out file, so an SQL error from the tool becomes part of the
    // returned text.
    const std::string cmd =
        "sqlite3 -batch '" + file + "' < '" + script.string() + "' > '" + out.string() + "' 2>&1";
    // A failing script still yields a value, prefixed with "failed: ", so comparisons against
    // expected output fail visibly instead of being skipped.
    if (std::system(cmd.c_str()) != 0) return "failed: " + kor::testsupport::readFile(out);
    return kor::testsupport::readFile(out);
}

// Rows written straight through SQLite in one transaction: setting up
// thousands of rows through the handler would take one synced transaction each.
void bulkInsert(const std::string& file, const char* table, int64_t step, int64_t count) {
    sqlite3* raw = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so the file must already exist; callers open a handler
    // first so that the schema is in place.
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // All inserts go into one string and run under one commit. For example, step 60 and count 3
    // give timestamps 60, 120 and 180, each with uuid 'u' and two empty blobs.
    std::string sql = "BEGIN;";
    for (int64_t i = 1; i <= count; ++i) {
        sql += "INSERT INTO " + std::string(table) + " VALUES (" + std::to_string(i * step) +
               ", 'u', x'', x'');";
    }
    sql += "COMMIT;";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
}

class Database : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kRootSet);
        // Only the data tree goes; the root directory stays, because the environment variable
        // still points at it.
        std::filesystem::remove_all(root() / "data");
    }

    static std::unique_ptr<database::DBHandler> open(const std::string& source = "smart-meter") {
        auto db = database::NewDBHandler(source, 1);
        EXPECT_TRUE(db) << db.error().message();
        // On failure the EXPECT has already recorded the message, and the nullptr makes the
        // caller's ASSERT_TRUE stop the test.
        return db ? std::move(db.value()) : nullptr;
    }
    static std::string file(const std::string& source = "smart-meter") {
        return database::DatabasePath(source);
    }
    static std::vector<uint8_t> bytes(std::string_view s) {
        return std::vector<uint8_t>(s.begin(), s.end());
    }
};

TEST_F(Database, CreatesDirectoryFileVersionAndTables) {
    auto db = open("sensors");
    ASSERT_TRUE(db);
    // The path is the device root plus data/apps/datalogger/<source>.db.
    EXPECT_EQ(file("sensors"), (root() / "data/apps/datalogger/sensors.db").string());
    EXPECT_TRUE(std::filesystem::is_directory(root() / "data/apps/datalogger"));

    const auto schema =
        cli(file("sensors"), "PRAGMA user_version; SELECT sql FROM sqlite_master ORDER BY name;");
    if (!schema) GTEST_SKIP() << "no sqlite3 tool";
    // user_version 1 and the four tables, listed by name because of the ORDER BY.
    EXPECT_EQ(*schema,
              "1\n"
              "CREATE TABLE config (timestamp INTEGER PRIMARY KEY, uuid STRING, gcr BLOB)\n"
              "CREATE TABLE day (timestamp INTEGER PRIMARY KEY, config_uuid STRING, energy BLOB, "
              "live BLOB)\n"
              "CREATE TABLE min (timestamp INTEGER PRIMARY KEY, config_uuid STRING, energy BLOB, "
              "live BLOB)\n"
              "CREATE TABLE min15 (timestamp INTEGER PRIMARY KEY, config_uuid STRING, energy BLOB, "
              "live BLOB)\n");

    // Reopening keeps the file; a table dropped by hand comes back.
    db.reset();
    // The handler was closed first. Reopening recreates the dropped table, so sqlite_master counts
    // the four tables again; INTEGER PRIMARY KEY columns add no separate index rows.
    ASSERT_TRUE(cli(file("sensors"), "DROP TABLE min15;"));
    db = open("sensors");
    EXPECT_EQ(*cli(file("sensors"), "SELECT count(*) FROM sqlite_master;"), "4\n");
}

TEST_F(Database, VersionRules) {
    std::filesystem::create_directories(root() / "data/apps/datalogger");
    struct Case {
        const char* name;
        std::optional<std::string> setup;  // statements for the sqlite3 tool; none: empty file
        std::string error;
        bool infoLine;
    };
    // An empty file and a version 1 file are accepted. A version 0 file that already has a table
    // is refused, and its message is also logged. A newer version is refused as fatal without a
    // log line.
    const Case cases[] = {
        // A 0-byte file is what a power loss at creation leaves: it is new.
        {"empty file", std::nullopt, "", false},
        {"version 0 with a table", "CREATE TABLE t (a);",
         "Error: Database version mismatch: need to migrate the outdated database", true},
        {"version 2", "PRAGMA user_version = 2;",
         "Fatal error: Database is newer than the application", false},
        {"version 1", "PRAGMA user_version = 1;", "", false},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh file, so no case sees what an earlier one left.
        std::filesystem::remove(file("groups"));
        if (c.setup) {
            if (!cli(file("groups"), *c.setup)) GTEST_SKIP() << "no sqlite3 tool";
        } else {
            std::ofstream(file("groups")).close();
        }
        // The logger is set up again before each capture so that its output lands in the captured
        // stderr.
        kor::log::InitLogger("debug", true);
        ::testing::internal::CaptureStderr();
        auto db = database::NewDBHandler("groups", 1);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(db ? "" : db.error().message(), c.error) << c.name;
        EXPECT_EQ(logged, c.infoLine
                              ? "Database version mismatch: need to migrate the outdated database\n"
                              : "")
            << c.name;
        if (db) {
            // Every accepted file ends at version 1 with all four tables, so an empty file is
            // given the whole schema.
            EXPECT_EQ(*cli(file("groups"),
                           "PRAGMA user_version; SELECT count(*) FROM sqlite_master WHERE name IN "
                           "('min','min15','day','config');"),
                      "1\n4\n")
                << c.name;
        }
    }

    // Not a database at all.
    std::filesystem::remove(file("groups"));
    // SQLite's own message is passed through unchanged as the handler's error.
    std::ofstream(file("groups")) << "this is not a database, just some text long enough";
    auto db = database::NewDBHandler("groups", 1);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "file is not a database");
}

TEST_F(Database, WritesAndReads) {
    auto db = open();
    ASSERT_TRUE(db);

    // Empty tables: no rows, no errors.
    auto last = db->ReadLastTimestamp(kMin);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->timestamp, 0);
    EXPECT_EQ(last->uuid, "");
    auto cfg = db->ReadLastConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->timestamp, 0);
    EXPECT_TRUE(cfg->gcr.empty());
    auto none = db->ReadConfig("x");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->timestamp, 0);

    // Rows are written as 120, 60, 180, yet reads return 60, 120, 180, so the order comes from the
    // query and not from insertion.
    EXPECT_FALSE(db->Write(kMin, 120, "u1", bytes("E2"), bytes("L2")));
    EXPECT_FALSE(db->Write(kMin, 60, "u1", bytes("E1"), {}));
    EXPECT_FALSE(db->Write(kMin, 180, "u2", bytes("E3"), bytes("L3")));
    // A second row of the same time is refused; the first stays as it was.
    auto dup = db->Write(kMin, 120, "u9", bytes("X"), bytes("X"));
    // The refusal carries SQLite's constraint text, which names the table min.
    EXPECT_EQ(dup.message(), "UNIQUE constraint failed: min.timestamp");

    auto energy = db->ReadEnergyValues(kMin, 0, 2'000'000'000);
    ASSERT_TRUE(energy);
    EXPECT_EQ(energy->timestamps, (std::vector<int64_t>{60, 120, 180}));
    EXPECT_EQ(energy->blobs[1], bytes("E2"));
    // Both ends of the range count: 60..120 gives 2 rows, and "E1" plus "E2" make 4 energy bytes.
    // A reversed range gives 0 rows, not an error.
    auto size = db->MeasureEnergyValues(kMin, 60, 120);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->rows, 2);
    EXPECT_EQ(size->energyBytes, 4);
    EXPECT_EQ(db->MeasureEnergyValues(kMin, 200, 100)->rows, 0);
    auto live = db->ReadLiveValues(kMin, 60, 120);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->timestamps, (std::vector<int64_t>{60, 120}));
    EXPECT_EQ(live->blobs, (std::vector<std::vector<uint8_t>>{{}, bytes("L2")}));
    // The newest row at or before 150 is the one at 120.
    auto newest = db->ReadLastEnergyValue(kMin, 0, 150);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->timestamps, (std::vector<int64_t>{120}));
    // A limit of 1 with ascending order keeps only the earliest row, 60.
    auto full = db->ReadFull(kMin, 0, 1000, 1);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->timestamps, (std::vector<int64_t>{60}));
    EXPECT_EQ(full->uuids, (std::vector<std::string>{"u1"}));
    full = db->ReadFull(kMin, 200, 100, 10);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->timestamps.empty());
    last = db->ReadLastTimestamp(kMin);
    EXPECT_EQ(last->timestamp, 180);
    EXPECT_EQ(last->uuid, "u2");

    // ReadConfig gives the earliest record of a uuid (5 for u1), while ReadLastConfig gives the
    // highest timestamp overall (7, u1), even though u2 was written after it with 6.
    EXPECT_FALSE(db->WriteGCRs("u1", 5, bytes("G1a")));
    EXPECT_FALSE(db->WriteGCRs("u1", 7, bytes("G1b")));
    EXPECT_FALSE(db->WriteGCRs("u2", 6, bytes("G2")));
    auto first = db->ReadConfig("u1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->timestamp, 5);
    EXPECT_EQ(first->gcr, bytes("G1a"));
    cfg = db->ReadLastConfig();
    EXPECT_EQ(cfg->timestamp, 7);
    EXPECT_EQ(cfg->uuid, "u1");

    // Each blob in its own column; an empty blob is stored as one, not NULL.
    const auto cols = cli(
        file(), "SELECT timestamp, config_uuid, energy, quote(live) FROM min ORDER BY timestamp;");
    // Without the tool, the column check is skipped silently.
    if (!cols) return;
    // quote() prints an empty blob as X'', where NULL would print NULL.
    EXPECT_EQ(*cols, "60|u1|E1|X''\n120|u1|E2|X'4C32'\n180|u2|E3|X'4C33'\n");
}

TEST_F(Database, UnknownIntervalsTouchNothing) {
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->Write(kDay, 86400, "u", {}, {}));
    // The list covers an injection attempt, an empty string and a case variant. Each write returns
    // an error, each read returns a failed result, and pruning names the cause.
    for (const AggrInterval bad : {"hour", "day; DROP TABLE day", "", "DAY"}) {
        EXPECT_EQ(db->DeleteDBOldValues(bad, 0).message(),
                  "Failed to prune database, unknown database interval");
        EXPECT_EQ(db->DeleteDBOldValues(bad, 5).message(),
                  "Failed to prune database, unknown database interval");
        EXPECT_TRUE(db->Write(bad, 1, "u", {}, {}));
        EXPECT_FALSE(db->ReadEnergyValues(bad, 0, 10));
        EXPECT_FALSE(db->MeasureEnergyValues(bad, 0, 10));
        EXPECT_FALSE(db->ReadLiveValues(bad, 0, 10));
        EXPECT_FALSE(db->ReadLastEnergyValue(bad, 0, 10));
        EXPECT_FALSE(db->ReadFull(bad, 0, 10, 1));
        EXPECT_FALSE(db->ReadLastTimestamp(bad));
    }
    // The day row written before the loop is still the newest, so none of the refused calls
    // changed that table.
    EXPECT_EQ(db->ReadLastTimestamp(kDay)->timestamp, 86400);
}

TEST_F(Database, PruningKeepsTheNewestRows) {
    auto db = open();
    ASSERT_TRUE(db);
    // With age 0, pruning keeps a fixed count per interval. min keeps 2880 of 2881, so 60 goes and
    // 120 is first; day keeps 3650 of 3652, starting at 3*86400; all 1000 min15 rows stay.
    bulkInsert(file(), "min", 60, 2881);
    bulkInsert(file(), "min15", 900, 1000);
    bulkInsert(file(), "day", 86400, 3652);
    EXPECT_FALSE(db->DeleteDBOldValues(kMin, 0));
    EXPECT_FALSE(db->DeleteDBOldValues(kMin15, 0));
    EXPECT_FALSE(db->DeleteDBOldValues(kDay, 0));
    auto min = db->ReadEnergyValues(kMin, 0, INT64_MAX);
    ASSERT_EQ(min->timestamps.size(), 2880u);
    EXPECT_EQ(min->timestamps.front(), 120);
    EXPECT_EQ(db->ReadEnergyValues(kMin15, 0, INT64_MAX)->timestamps.size(), 1000u);
    auto day = db->ReadEnergyValues(kDay, 0, INT64_MAX);
    ASSERT_EQ(day->timestamps.size(), 3650u);
    EXPECT_EQ(day->timestamps.front(), 3 * 86400);

    // By age instead of count.
    EXPECT_FALSE(db->DeleteDBOldValues(kMin15, 900 * 501));
    EXPECT_EQ(db->ReadEnergyValues(kMin15, 0, INT64_MAX)->timestamps.size(), 500u);
}

// Another process holding the file: a write waits for it, within a bound.
TEST_F(Database, WaitsBoundedForAnotherConnection) {
    auto db = open();
    ASSERT_TRUE(db);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // An exclusive lock held by the second connection makes the handler's write wait for it.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The lock is released after 300 ms; the write succeeding shows that the handler waits at
    // least that long.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_FALSE(db->Write(kMin, 60, "u", {}, {}));  // waited
    release.join();

    // This time the lock is never released, so the write gives up with SQLite's busy text and the
    // row at 120 is not stored.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(db->Write(kMin, 120, "u", {}, {}).message(), "database is locked");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(db->ReadEnergyValues(kMin, 0, 1000)->timestamps, (std::vector<int64_t>{60}));
}

// The writer is killed again and again, also while it creates the file;
// every database it leaves behind opens and passes SQLite's integrity check.
TEST_F(Database, KilledWritersLeaveIntactDatabases) {
    const std::string writer = "apps/datalogger/database/kor-datalogger-dbwriter";
    if (!kor::testsupport::canRunBuiltProgram(writer))
        GTEST_SKIP() << "built programs cannot be started here";
    TempDir out;
    int kills = 0;
    for (int round = 0; round < 40; ++round) {
        // Rounds 0, 8, 16, 24 and 32 start without a data directory, so the writer is killed while
        // it creates the file.
        if (round % 8 == 0) {
            std::filesystem::remove_all(root() / "data");  // from creation on
        }
        kor::testsupport::ChildProcess::Options options;
        options.argv = {kor::testsupport::builtProgram(writer).string(), "smart-meter"};
        options.extraEnv = {{"KOR_DEVICE_ROOT", root().path().string()}};
        const auto stdoutFile = out / ("stdout" + std::to_string(round));
        options.stdoutFile = stdoutFile;
        options.stderrFile = out / "stderr";
        kor::testsupport::ChildProcess child(options);
        if (round % 8 == 0) {
            // Somewhere in the creation of the file. The next round's writer
            // has to open whatever this leaves.
            ASSERT_TRUE(kor::testsupport::waitFor([&] { return std::filesystem::exists(file()); },
                                                  std::chrono::seconds(10)));
            // The delay after the file appears grows with the round: 0, 480, 960, 1440, 1920 µs.
            std::this_thread::sleep_for(std::chrono::microseconds(round * 60));
        } else {
            // Mid-stream: a transaction is open most of the time.
            ASSERT_TRUE(kor::testsupport::waitFor(
                [&] { return kor::testsupport::readFile(stdoutFile) == "open\n"; }));
            // The delay after "open" varies between rounds, e.g. round 1 waits 1931 µs and round 9
            // waits 17379 % 15000 = 2379 µs.
            std::this_thread::sleep_for(std::chrono::microseconds((round * 1931) % 15000));
        }
        child.signal(SIGKILL);
        const auto status = child.waitExit(std::chrono::seconds(10));
        ASSERT_TRUE(status);
        // Death by signal is required; a writer that exits by itself, for example after a write
        // error, fails the test with its stderr.
        if (WIFSIGNALED(*status)) {
            ++kills;
        } else {
            FAIL() << "writer ended by itself: " << kor::testsupport::readFile(out / "stderr");
        }
        // Files left during creation are not checked here; the next round's writer must open them
        // and print "open", or its wait fails.
        if (round % 8 != 0) {
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open_v2(file().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
                      SQLITE_OK);
            std::string result;
            // The callback appends the first column of each row, so a healthy database yields
            // exactly the single row "ok".
            sqlite3_exec(
                raw, "PRAGMA integrity_check;",
                [](void* r, int, char** v, char**) {
                    static_cast<std::string*>(r)->append(v[0] != nullptr ? v[0] : "NULL");
                    return 0;
                },
                &result, nullptr);
            sqlite3_close(raw);
            ASSERT_EQ(result, "ok") << "round " << round;
        }
    }
    // All 40 rounds must have ended by the kill.
    EXPECT_EQ(kills, 40);
    // After the last kill, the handler must still open the file, and the tool, when present,
    // confirms its integrity.
    EXPECT_TRUE(open());
    if (auto check = cli(file(), "PRAGMA integrity_check;")) {
        EXPECT_EQ(*check, "ok\n");
    }
}

}  // namespace
