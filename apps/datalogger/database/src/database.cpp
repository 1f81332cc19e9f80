/*
 * Implements the per-source measurement database behind DBHandler. NewDBHandler builds a
 * DBHandlerImpl and runs its Open, which checks the schema version or stamps it, then creates the
 * three aggregation tables and the config table. Each query method validates the interval through
 * tableName, fills the table into its statement with withTable, binds the values and steps the
 * statement on the shared sqlite::Connection, under mutex_. Writes and prunes each run inside
 * their own db_.Transaction. Reads copy their rows into BlobRows, FullRows, ConfigRecord,
 * RangeSize or LastRow.
 */
#include "kor/datalogger/database.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "kor/base/paths.hpp"
#include "kor/log/log.hpp"
#include "sqlite.hpp"

namespace kor::datalogger::database {

namespace {

// Another process (the sqlite3 tool, a backup) may hold the file for a moment.
constexpr int kBusyTimeoutMs = 5000;

// Returned by every interval-taking method except DeleteDBOldValues, which words its own message.
const char* const kUnknownInterval = "unknown database interval";

// The table's own name for a known interval, else null: statements are
// built only from these literals, never from the caller's text.
const char* tableName(std::string_view interval) {
    // Returning string literals means the pointer stays valid after the caller's string is gone,
    // and an unknown name yields null instead of reaching SQL.
    if (interval == kMin) return "min";
    if (interval == kMin15) return "min15";
    if (interval == kDay) return "day";
    return nullptr;
}

// The statement with every "%s" replaced by the table name.
std::string withTable(std::string_view statement, const char* table) {
    std::string out;
    out.reserve(statement.size() + 16);
    // A '%' that is not followed by 's', including one at the very end, is copied unchanged; ++i
    // below skips the 's' of a match. For example, "FROM %s ... FROM %s" with "day" gives "FROM
    // day ... FROM day".
    for (std::size_t i = 0; i < statement.size(); ++i) {
        if (statement[i] == '%' && i + 1 < statement.size() && statement[i + 1] == 's') {
            out.append(table);
            ++i;
        } else {
            out.push_back(statement[i]);
        }
    }
    return out;
}

std::string creationScript() {
    const char* create =
        "CREATE TABLE IF NOT EXISTS %s (timestamp INTEGER PRIMARY KEY, config_uuid STRING, energy "
        "BLOB, live BLOB)";
    // The four statements are joined with ";" so one Exec creates them all. IF NOT EXISTS makes
    // rerunning this on a complete file harmless. Because timestamp is the INTEGER PRIMARY KEY, a
    // second insert with the same timestamp fails.
    return withTable(create, "min") + ";" + withTable(create, "min15") + ";" +
           withTable(create, "day") + ";" +
           "CREATE TABLE IF NOT EXISTS config (timestamp INTEGER PRIMARY KEY, uuid STRING, gcr "
           "BLOB)";
}

class DBHandlerImpl final : public DBHandler {
public:
    // version_ is the schema version this build expects; Open compares it with the file's
    // user_version.
    explicit DBHandlerImpl(int version) : version_(version) {}

    Error Open(const std::string& path) {
        std::lock_guard lock(mutex_);
        // The directory is created as needed; a failure shows when the file
        // cannot be opened.
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

        struct stat st {};
        // A missing file is fine, since opening creates it; any other stat failure ends Open
        // before SQLite is touched.
        if (::stat(path.c_str(), &st) != 0 && errno != ENOENT) {
            return Error("stat " + path + ": " + std::strerror(errno));
        }

        if (Error err = db_.Open(path, kBusyTimeoutMs)) return err;

        // A file without a single page is new: just created, or cut by a
        // power loss while it was being created (SQLite rolls a creation left
        // in its journal back to nothing before it answers).
        auto pages = queryInt("PRAGMA page_count;");
        if (!pages) return pages.error();
        const bool existed = *pages > 0;
        if (existed) {
            auto stored = queryInt("PRAGMA user_version;");
            if (!stored) return stored.error();
            // No migration happens here: a stored version of 2 against an expected 3 only logs and
            // fails, and a stored 4 against 3 fails as fatal.
            if (*stored < version_) {
                log::Info("Database version mismatch: need to migrate the outdated database");
                return Error(
                    "Error: Database version mismatch: need to migrate the outdated database");
            }
            if (*stored > version_) {
                return Error("Fatal error: Database is newer than the application");
            }
        }
        // The version and the tables together, so that a power loss leaves
        // either a new file or a complete one. Tables missing from an existing
        // file are created as well.
        return db_.Transaction([&] {
            // Only a new file is stamped. An existing file already holds exactly version_, since
            // both mismatches returned above.
            if (!existed) {
                if (Error err =
                        db_.Exec("PRAGMA user_version = " + std::to_string(version_) + ";")) {
                    return err;
                }
            }
            return db_.Exec(creationScript());
        });
    }

    Error DeleteDBOldValues(const AggrInterval& interval, int64_t olderThan) override {
        std::lock_guard lock(mutex_);
        const char* table = tableName(interval);
        if (table == nullptr) {
            return Error("Failed to prune database, unknown database interval");
        }
        std::string sql;
        // A positive olderThan selects the cutoff mode; 0 or a negative value selects keep-newest
        // pruning.
        if (olderThan > 0) {
            sql = withTable("DELETE FROM %s WHERE timestamp < ?", table);
        } else {
            // The interval was already validated, so the last branch can only be "day".
            const int64_t keep = interval == kMin     ? kKeepMin
                                 : interval == kMin15 ? kKeepMin15
                                                      : kKeepDay;
            // LIMIT -1 means no limit in SQLite, so the subquery yields every row past the newest
            // keep. With 3000 rows in "min", it skips the newest 2880 and deletes the 120 oldest;
            // with 2880 or fewer, nothing is deleted.
            sql = withTable(
                "DELETE FROM %s WHERE timestamp IN (SELECT timestamp FROM %s ORDER BY "
                "timestamp DESC LIMIT -1 OFFSET " +
                    std::to_string(keep) + ")",
                table);
        }
        return db_.Transaction([&]() -> Error {
            auto stmt = db_.Prepare(sql);
            if (!stmt) return stmt.error();
            // Only the cutoff statement has a parameter; the keep-newest one carries its count as
            // text built from the constants.
            if (olderThan > 0) stmt->Bind(olderThan);
            Error err;
            stmt->Step(err);
            return err;
        });
    }

    Result<ConfigRecord> ReadConfig(const std::string& uuid) override {
        std::lock_guard lock(mutex_);
        auto stmt = db_.Prepare("SELECT timestamp, gcr FROM config WHERE uuid = ? LIMIT 1;");
        if (!stmt) return stmt.error();
        stmt->BindText(uuid);
        // Without a match the record stays at timestamp 0 with an empty uuid and gcr; the uuid is
        // filled only on a match.
        ConfigRecord rec;
        Error err;
        if (stmt->Step(err)) {
            rec.timestamp = stmt->Int(0);
            rec.uuid = uuid;
            rec.gcr = stmt->Blob<Bytes>(1);
        }
        if (err) return err;
        return rec;
    }

    Error ScanEnergyValues(const AggrInterval& interval, int64_t start, int64_t end,
                           const RowVisitor& fn) override {
        std::lock_guard lock(mutex_);
        const char* table = tableName(interval);
        if (table == nullptr) return Error(kUnknownInterval);
        auto stmt = db_.Prepare(withTable(
            "SELECT timestamp, energy FROM %s WHERE timestamp >= ? AND timestamp <= ?", table));
        if (!stmt) return stmt.error();
        stmt->Bind(start).Bind(end);
        Error err;
        // fn runs while mutex_ is held, so it must not call back into this handler: that would
        // lock the std::mutex again from the same thread. The view points into the current row, so
        // fn must copy anything it keeps.
        while (stmt->Step(err)) {
            if (Error stop = fn(stmt->Int(0), stmt->BlobView(1))) return stop;
        }
        return err;
    }

    Result<RangeSize> MeasureEnergyValues(const AggrInterval& interval, int64_t start,
                                          int64_t end) override {
        std::lock_guard lock(mutex_);
        const char* table = tableName(interval);
        if (table == nullptr) return Error(kUnknownInterval);
        // length() of a blob reads its size, not its content.
        auto stmt =
            db_.Prepare(withTable("SELECT count(*), sum(length(energy)) FROM %s WHERE "
                                  "timestamp >= ? AND timestamp <= ?",
                                  table));
        if (!stmt) return stmt.error();
        stmt->Bind(start).Bind(end);
        RangeSize size;
        Error err;
        // An aggregate query yields one row even for an empty range: count is 0 and sum is NULL
        // there.
        if (stmt->Step(err)) {
            size.rows = stmt->Int(0);
            size.energyBytes = stmt->Int(1);
        }
        if (err) return err;
        return size;
    }

    Result<BlobRows> ReadEnergyValues(const AggrInterval& interval, int64_t start,
                                      int64_t end) override {
        // Takes no lock itself: readBlobs locks mutex_, and locking here as well would lock it
        // twice on one thread.
        return readBlobs("SELECT timestamp, energy FROM %s WHERE timestamp >= ? AND timestamp <= ?",
                         interval, start, end);
    }

    Result<FullRows> ReadFull(const AggrInterval& interval, int64_t start, int64_t end,
                              int64_t limit) override {
        std::lock_guard lock(mutex_);
        const char* table = tableName(interval);
        if (table == nullptr) return Error(kUnknownInterval);
        auto stmt =
            db_.Prepare(withTable("SELECT timestamp, config_uuid, energy, live FROM %s WHERE "
                                  "timestamp >= ? AND timestamp <= ? ORDER BY timestamp "
                                  "ASC LIMIT ?;",
                                  table));
        if (!stmt) return stmt.error();
        // The third value fills LIMIT ?, where SQLite treats a negative limit as none. So -1
        // returns every row in the range and 0 returns none.
        stmt->Bind(start).Bind(end).Bind(limit);
        FullRows rows;
        Error err;
        while (stmt->Step(err)) {
            rows.timestamps.push_back(stmt->Int(0));
            rows.uuids.push_back(stmt->Text(1));
            rows.energy.push_back(stmt->Blob<Bytes>(2));
            rows.live.push_back(stmt->Blob<Bytes>(3));
        }
        if (err) return err;
        return rows;
    }

    Result<ConfigRecord> ReadLastConfig() override {
        std::lock_guard lock(mutex_);
        auto stmt =
            db_.Prepare("SELECT timestamp, uuid, gcr FROM config ORDER BY timestamp DESC LIMIT 1;");
        if (!stmt) return stmt.error();
        ConfigRecord rec;
        Error err;
        // An empty config table leaves timestamp 0, which callers can test as "no record".
        if (stmt->Step(err)) {
            rec.timestamp = stmt->Int(0);
            rec.uuid = stmt->Text(1);
            rec.gcr = stmt->Blob<Bytes>(2);
        }
        if (err) return err;
        return rec;
    }

    Result<BlobRows> ReadLastEnergyValue(const AggrInterval& interval, int64_t start,
                                         int64_t end) override {
        // The DESC order with LIMIT 1 gives at most one row, the newest in the range; an empty
        // range gives empty vectors.
        return readBlobs(
            "SELECT timestamp, energy FROM %s WHERE timestamp >= ? AND timestamp <= ? ORDER BY "
            "timestamp DESC LIMIT 1;",
            interval, start, end);
    }

    Result<LastRow> ReadLastTimestamp(const AggrInterval& interval) override {
        std::lock_guard lock(mutex_);
        const char* table = tableName(interval);
        if (table == nullptr) return Error(kUnknownInterval);
        auto stmt = db_.Prepare(withTable(
            "SELECT timestamp, config_uuid FROM %s ORDER BY timestamp DESC LIMIT 1;", table));
        if (!stmt) return stmt.error();
        LastRow row;
        Error err;
        // An empty table leaves timestamp 0 and an empty uuid, matching LastRow's documented empty
        // state.
        if (stmt->Step(err)) {
            row.timestamp = stmt->Int(0);
            row.uuid = stmt->Text(1);
        }
        if (err) return err;
        return row;
    }

    Result<BlobRows> ReadLiveValues(const AggrInterval& interval, int64_t start,
                                    int64_t end) override {
        return readBlobs("SELECT timestamp, live FROM %s WHERE timestamp >= ? AND timestamp <= ?",
                         interval, start, end);
    }

    Error Write(const AggrInterval& interval, int64_t timestamp, const std::string& uuid,
                std::span<const uint8_t> energy, std::span<const uint8_t> live) override {
        std::lock_guard lock(mutex_);
        const char* table = tableName(interval);
        if (table == nullptr) return Error(kUnknownInterval);
        const std::string sql = withTable(
            "INSERT INTO %s (timestamp, config_uuid, live, energy) VALUES (?,?,?,?)", table);
        return db_.Transaction([&]() -> Error {
            auto stmt = db_.Prepare(sql);
            if (!stmt) return stmt.error();
            // The binding order follows the column list, where live comes before energy, not the
            // order of this method's parameters; swapping it would store each blob in the other
            // column.
            stmt->Bind(timestamp).BindText(uuid).BindBlob(live).BindBlob(energy);
            Error err;
            stmt->Step(err);
            return err;
        });
    }

    Error WriteGCRs(const std::string& uuid, int64_t timestamp,
                    std::span<const uint8_t> gcr) override {
        std::lock_guard lock(mutex_);
        return db_.Transaction([&]() -> Error {
            // Shares the rule of the aggregation tables: timestamp is the primary key, so a second
            // record with the same timestamp fails and its error is returned.
            auto stmt = db_.Prepare("INSERT INTO config (uuid, timestamp, gcr) VALUES (?, ?, ?)");
            if (!stmt) return stmt.error();
            stmt->BindText(uuid).Bind(timestamp).BindBlob(gcr);
            Error err;
            stmt->Step(err);
            return err;
        });
    }

private:
    // The first column of the first row; 0 without a row.
    Result<int64_t> queryInt(std::string_view sql) {
        // Takes no lock because its only caller, Open, already holds mutex_.
        auto stmt = db_.Prepare(sql);
        if (!stmt) return stmt.error();
        Error err;
        const int64_t v = stmt->Step(err) ? stmt->Int(0) : 0;
        if (err) return err;
        return v;
    }

    Result<BlobRows> readBlobs(std::string_view statement, const AggrInterval& interval,
                               int64_t start, int64_t end) {
        // The single lock for ReadEnergyValues, ReadLastEnergyValue and ReadLiveValues, which pass
        // their statement here unlocked.
        std::lock_guard lock(mutex_);
        const char* table = tableName(interval);
        if (table == nullptr) return Error(kUnknownInterval);
        auto stmt = db_.Prepare(withTable(statement, table));
        if (!stmt) return stmt.error();
        stmt->Bind(start).Bind(end);
        BlobRows rows;
        Error err;
        while (stmt->Step(err)) {
            rows.timestamps.push_back(stmt->Int(0));
            rows.blobs.push_back(stmt->Blob<Bytes>(1));
        }
        if (err) return err;
        return rows;
    }

    // Serializes every statement on db_, including a whole ScanEnergyValues run.
    std::mutex mutex_;
    sqlite::Connection db_;
    const int version_;
};

}  // namespace

// Shares tableName with the queries, so the accepted names and the table names cannot drift apart.
bool IsAggrInterval(std::string_view interval) { return tableName(interval) != nullptr; }

std::string DatabasePath(const std::string& source) {
    // For the source "pv1", the path "/data/apps/datalogger/pv1.db" is handed to devicePath.
    return devicePath(std::string(kDirectory) + "/" + source + ".db");
}

Result<std::unique_ptr<DBHandler>> NewDBHandler(const std::string& source, int version) {
    auto handler = std::make_unique<DBHandlerImpl>(version);
    // The handler is handed out only after Open succeeded; on failure it is destroyed here, so
    // callers never see an unopened connection.
    if (Error err = handler->Open(DatabasePath(source))) return err;
    return std::unique_ptr<DBHandler>(std::move(handler));
}

}  // namespace kor::datalogger::database
