// The store tests' fixture: a migrated store on SQLite and on PostgreSQL, and helpers that
// make a statement fail on a chosen row.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/media/store/devicedb/db.h"
#include "tests/support/orm_fixture.h"

namespace devicedb {

// Gives each store test a freshly built store whose tables are already migrated, with helpers to
// arrange and inspect rows. SetUp builds store_ over the base fixture's database, so the other
// helpers count on its having run. AddDevice and AddChannel write through the store, while Exec
// and Count send SQL straight to the database, so rows written with Exec need a Recount before the
// store's kept counts and index can be relied on. TracedStoreTest records the logged statements as
// well, and Sorted and IDs reduce rows to strings that a test can compare.
class StoreTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    // A skip or a fatal failure in the base SetUp only ends that call, so this one has to stop by
    // itself before it uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<DB>(db());
    ASSERT_NO_THROW(store_->AutoMigrate(true));
    ASSERT_NO_THROW(store_->AutoMigrate(true));  // a second start finds the tables in place
  }

  DB& store() { return *store_; }

  void Exec(const std::string& sql) {
    auto r = db().Exec(orm::Stmt{sql, {}});
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Any insert or update of table whose column equals value fails with "injected".
  void FailOn(const std::string& table, const std::string& column, const std::string& value) {
    // The name depends on the table alone, so a second call for the same table in one database
    // fails on the trigger already there.
    const std::string name = "fail_" + table;
    if (postgres()) {
      // OR REPLACE lets calls for several tables share this one function.
      Exec("CREATE OR REPLACE FUNCTION fail_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
           "'injected'; END $$");
      Exec("CREATE TRIGGER " + name + " BEFORE INSERT OR UPDATE ON " + table + " FOR EACH ROW WHEN (NEW." + column +
           " = '" + value + "') EXECUTE FUNCTION fail_row()");
    } else {
      // A SQLite trigger takes a single event, so channels gets fail_channels_INSERT and
      // fail_channels_UPDATE.
      for (const char* op : {"INSERT", "UPDATE"})
        Exec("CREATE TRIGGER " + name + "_" + op + " BEFORE " + op + " ON " + table + " WHEN NEW." + column + " = '" +
             value + "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
    }
  }

  std::int64_t Count(const std::string& sql) {
    auto r = db().Exec(orm::Stmt{sql, {}});
    EXPECT_TRUE(r) << sql;
    // No count is negative, so -1 marks a failed or empty query. The checks are EXPECT because
    // gtest's ASSERT needs a void function.
    if (!r || r->rows.empty()) return -1;
    std::int64_t n = -1;
    EXPECT_TRUE(orm::detail::ScanInt(r->rows[0][0], n));
    return n;
  }

  media::Device AddDevice(const std::string& id, const std::string& name, const std::string& protocol,
                          bool status = false) {
    media::Device d;
    d.ID = id;
    d.Name = name;
    d.Protocol = protocol;
    d.Status = status;
    auto st = store().CreateDevice(d);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  media::Channel AddChannel(const std::string& id, const std::string& device, const std::string& bid,
                            const std::string& name, bool status = false, const std::string& pid = "") {
    media::Channel c{.ID = id, .DeviceID = device, .Name = name, .BID = bid, .Status = status};
    c.PID = pid;
    auto st = store().SaveChannel(c);
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }

  std::unique_ptr<DB> store_;
};

// Every statement traced, as with the database's debug switch on.
class TracedStoreTest : public StoreTest {
 protected:
  void Configure(orm::Config& cfg) override {
    cfg.debug = true;
    cfg.log = [this](orm::LogLevel, std::string_view msg, const orm::LogAttrs& attrs) {
      std::string line(msg);
      for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
      std::lock_guard lk(mu_);
      if (tracing_) lines_.push_back(std::move(line));
    };
  }
  std::vector<std::string> Lines() {
    // The copy is taken under the lock, so a test can walk it while further statements are logged.
    std::lock_guard lk(mu_);
    return lines_;
  }
  // on: keeps only the statements from now; off: keeps no more.
  void Trace(bool on) {
    std::lock_guard lk(mu_);
    tracing_ = on;
    if (on) lines_.clear();
  }

 private:
  std::mutex mu_;
  bool tracing_ = true;
  std::vector<std::string> lines_;
};

template <class T, class F>
std::vector<std::string> Sorted(const std::vector<T>& rows, F key) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(key(r));
  // Sorting makes the comparison independent of the order in which the database returned the rows.
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> IDs(const std::vector<media::Device>& rows) {
  return Sorted(rows, [](const media::Device& d) { return d.ID; });
}
inline std::vector<std::string> IDs(const std::vector<media::Channel>& rows) {
  std::vector<std::string> out;
  for (const auto& c : rows) out.push_back(c.ID);
  return out;  // the listing's own order
}

}  // namespace devicedb
