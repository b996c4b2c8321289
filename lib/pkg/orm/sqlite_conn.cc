#include <sqlite3.h>

#include <unordered_map>

#include "lib/pkg/orm/driver.h"

namespace orm::driver {
namespace {

Error SqliteError(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) return ErrDuplicatedKey;
  if (rc == SQLITE_INTERRUPT) return Error(Errc::kCanceled, "context canceled");
  return Error(Errc::kDatabase, msg);
}

int Progress(void* p) {
  auto* stop = static_cast<const std::stop_token*>(p);
  return stop && stop->stop_requested() ? 1 : 0;
}

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  bool Broken() const override { return false; }

  Result<Rows> Exec(const std::string& sql, std::span<const Arg> args, const std::stop_token& stop) override {
    if (stop.stop_requested()) return Fail(Errc::kCanceled, "context canceled");
    sqlite3_progress_handler(db_, 1000, &Progress, const_cast<std::stop_token*>(&stop));
    struct Reset {
      sqlite3* db;
      ~Reset() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
    } reset{db_};

    sqlite3_stmt* raw = nullptr;
    int rc = SQLITE_OK;
    bool cached = false;
    if (auto it = cache_.find(sql); it != cache_.end()) {
      raw = it->second;
      cached = true;
    } else {
      rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
      if (rc != SQLITE_OK) return std::unexpected(SqliteError(db_, rc));
      if (cache_.size() < kCacheSize) cache_.emplace(sql, raw), cached = true;
    }
    // A cached statement is reset for the next use; any other is finalised.
    struct Done {
      sqlite3_stmt* st;
      bool cached;
      ~Done() {
        if (cached) {
          sqlite3_reset(st);
          sqlite3_clear_bindings(st);
        } else {
          sqlite3_finalize(st);
        }
      }
    } done{raw, cached};
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(raw)) != args.size())
      return Fail(Errc::kInvalid, "orm: statement takes " + std::to_string(sqlite3_bind_parameter_count(raw)) +
                                      " arguments, got " + std::to_string(args.size()));
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (auto s = Bind(raw, static_cast<int>(i + 1), args[i].value); s != SQLITE_OK) return std::unexpected(SqliteError(db_, s));
    }
    Rows out;
    int ncol = sqlite3_column_count(raw);
    for (int c = 0; c < ncol; ++c) out.columns.emplace_back(sqlite3_column_name(raw, c));
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      std::vector<Value> row;
      row.reserve(static_cast<std::size_t>(ncol));
      for (int c = 0; c < ncol; ++c) row.push_back(Column(raw, c));
      out.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return std::unexpected(SqliteError(db_, rc));
    out.affected = ncol > 0 ? static_cast<std::int64_t>(out.rows.size()) : sqlite3_changes64(db_);
    return out;
  }

 private:
  static int Bind(sqlite3_stmt* st, int i, const Value& v) {
    if (v.is_null()) return sqlite3_bind_null(st, i);
    if (auto* x = v.get<std::int64_t>()) return sqlite3_bind_int64(st, i, *x);
    if (auto* x = v.get<double>()) return sqlite3_bind_double(st, i, *x);
    if (auto* x = v.get<bool>()) return sqlite3_bind_int(st, i, *x ? 1 : 0);
    if (auto* x = v.get<std::string>())
      return sqlite3_bind_text64(st, i, x->data(), x->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (auto* x = v.get<Bytes>())
      return sqlite3_bind_blob64(st, i, x->empty() ? "" : static_cast<const void*>(x->data()), x->size(), SQLITE_TRANSIENT);
    // One zone for every stored time, so SQLite's text comparisons order them correctly.
    std::string t = v.get<Time>()->Local().DbText();
    return sqlite3_bind_text64(st, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }

  static Value Column(sqlite3_stmt* st, int c) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(st, c)));
      case SQLITE_FLOAT: return Value(sqlite3_column_double(st, c));
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        return Value(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
        return Value(Bytes(p, p + sqlite3_column_bytes(st, c)));
      }
      default: return Value();
    }
  }

  static constexpr std::size_t kCacheSize = 128;
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;  // prepared statements by text
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenSQLite(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail(Errc::kConnection, "unable to open database file " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // A rollback journal is created, synced and deleted for every transaction; a storm of device
  // registrations (several transactions a device) spent most of its time there. The write-ahead
  // log appends instead, and readers no longer wait for the writer. synchronous stays FULL: a
  // commit is on disk when it returns. The mode is kept in the file; a store that cannot take
  // it (in memory, read-only) keeps its own, which is not an error.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  return std::unique_ptr<Conn>(new SqliteConn(db));
}

}  // namespace orm::driver
