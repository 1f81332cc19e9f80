#pragma once

// The one wrapper over libsqlite3: a connection, prepared statements that are
// released with their scope, and errors as values with SQLite's own text.

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kor/base/error.hpp"

namespace kor::datalogger::sqlite {

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(Statement&& o) noexcept
        : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), bindErr_(o.bindErr_) {}
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;

    // Binds parameters 1, 2, ... in order; the first failure is kept and
    // reported by Step.
    Statement& Bind(int64_t v) { return check(sqlite3_bind_int64(stmt_, next_++, v)); }
    Statement& BindText(std::string_view v) {
        return check(
            sqlite3_bind_text64(stmt_, next_++, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    // An empty span binds an empty blob, not NULL.
    Statement& BindBlob(std::span<const uint8_t> v) {
        static const uint8_t kNone = 0;
        return check(sqlite3_bind_blob64(stmt_, next_++, v.empty() ? &kNone : v.data(), v.size(),
                                         SQLITE_TRANSIENT));
    }

    // Advances: true with a row, false when done or on an error (then
    // err is set).
    bool Step(Error& err) {
        if (bindErr_ != SQLITE_OK) {
            err = Error(sqlite3_errstr(bindErr_));
            return false;
        }
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) err = Error(sqlite3_errmsg(db_));
        return false;
    }

    // The blob as SQLite holds it, valid until the next step.
    std::span<const uint8_t> BlobView(int col) const {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
        const int n = sqlite3_column_bytes(stmt_, col);
        return p != nullptr ? std::span<const uint8_t>(p, static_cast<size_t>(n))
                            : std::span<const uint8_t>();
    }
    int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string Text(int col) const {
        const auto* p = sqlite3_column_text(stmt_, col);
        const int n = sqlite3_column_bytes(stmt_, col);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
    }
    // NULL and an empty blob both read as no bytes.
    template <class Bytes>
    Bytes Blob(int col) const {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
        const int n = sqlite3_column_bytes(stmt_, col);
        return p != nullptr ? Bytes(p, p + n) : Bytes();
    }

private:
    Statement& check(int rc) {
        if (rc != SQLITE_OK && bindErr_ == SQLITE_OK) bindErr_ = rc;
        return *this;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int next_ = 1;
    int bindErr_ = SQLITE_OK;
};

class Connection {
public:
    Connection() = default;
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens read-write, creating the file when missing; waits up to busyMs
    // for a lock held by another connection.
    Error Open(const std::string& path, int busyMs) {
        const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            Error err(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
            sqlite3_close_v2(db_);
            db_ = nullptr;
            return err;
        }
        sqlite3_busy_timeout(db_, busyMs);
        return Error::none();
    }

    // Runs one or more statements without results.
    Error Exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) {
            return Error::none();
        }
        Error err(msg != nullptr ? msg : sqlite3_errmsg(db_));
        sqlite3_free(msg);
        return err;
    }

    Result<Statement> Prepare(std::string_view sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK) {
            return Error(sqlite3_errmsg(db_));
        }
        return Statement(db_, stmt);
    }

    // Runs fn (which returns an Error) inside BEGIN ... COMMIT; rolls back
    // when it or the commit fails.
    template <class F>
    Error Transaction(F&& fn) {
        if (Error err = Exec("BEGIN")) return err;
        Error err = fn();
        if (!err) err = Exec("COMMIT");
        if (err) Exec("ROLLBACK");
        return err;
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace kor::datalogger::sqlite
