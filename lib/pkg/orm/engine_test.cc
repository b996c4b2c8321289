/*
 * Checks the table operations against a real database, SQLite or PostgreSQL, by writing rows
 * through one call and reading them back through another. The fixture migrates the tables before
 * each EngineTest case, and Add supplies rows whose keys and times are already filled in. The
 * cases cover migration, value round trips, refused calls, paging, transactions, cancellation and
 * the connection pool. A second fixture captures the debug log and searches it for secret values.
 */
#include "lib/pkg/orm/engine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/pkg/orm/context.h"
#include "lib/pkg/orm/model.h"
#include "tests/support/orm_fixture.h"

namespace {

// The first version of a table; Camera below is the same table one release later.
struct CameraV1 {
  orm::Model model;
  std::string name;
  // Shares its table name with Camera, so migrating Camera alters the table this type made instead
  // of creating another.
  std::string TableName() const { return "cameras"; }
};

struct Camera {
  orm::Model model;
  std::string name;
  std::int32_t port = 0;
  bool enabled = false;
  // Optional, so that a NULL in the table can be told from an empty string.
  std::optional<std::string> note;
  orm::Bytes blob;
  orm::Time seen_at;
  std::string password;
  std::string TableName() const { return "cameras"; }
};

// Has a string key, which the test sets itself, and a field whose column has another name.
struct Tag {
  orm::ModelWithStrID model;
  std::string label;
  std::string TableName() const { return "tags"; }
};

struct Page {
  int limit, offset;
  int Limit() const { return limit; }
  int Offset() const { return offset; }
};

}  // namespace

OMB_REFLECT(CameraV1, OMB_FIELD(CameraV1, model, "", ""),
            OMB_FIELD(CameraV1, name, "Name", R"(gorm:"not null;default:'';uniqueIndex")"));
// The port column is "not null", so it needs a default before it can be added to a table that
// already holds rows.
OMB_REFLECT(Camera, OMB_FIELD(Camera, model, "", ""),
            OMB_FIELD(Camera, name, "Name", R"(gorm:"not null;default:'';uniqueIndex")"),
            OMB_FIELD(Camera, port, "Port", R"(gorm:"not null;default:554;index")"),
            OMB_FIELD(Camera, enabled, "Enabled", R"(gorm:"not null;default:false")"),
            OMB_FIELD(Camera, note, "Note", ""), OMB_FIELD(Camera, blob, "Blob", ""),
            OMB_FIELD(Camera, seen_at, "SeenAt", ""), OMB_FIELD(Camera, password, "Password", ""));
// The label is stored as label_text, and conditions must use that name because their text is SQL.
OMB_REFLECT(Tag, OMB_FIELD(Tag, model, "", ""), OMB_FIELD(Tag, label, "Label", R"(gorm:"column:label_text")"));

namespace orm {
namespace {

using testsupport::OrmTest;

class EngineTest : public OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the code below would go on to use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    engine_ = Engine(db());
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    ASSERT_TRUE((engine_.AutoMigrate<Camera, Tag>()));
  }
  // Returns the record as the insert left it, with its key and time stamps. It uses EXPECT because
  // gtest's ASSERT macros work only in functions that return void.
  Camera Add(std::string name, int port = 554) {
    Camera c;
    c.name = std::move(name);
    c.port = port;
    auto st = engine_.InsertOne(c);
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }
  Engine engine_;
};
OMB_BOTH_ENGINES(EngineTest);

// Every transaction with a rollback journal creates, syncs and deletes a file; the store keeps
// a write-ahead log, so another process (a backup, the operator's sqlite3) sees the mode too.
TEST_P(EngineTest, AnSqliteFileKeepsAWriteAheadLog) {
  if (postgres()) GTEST_SKIP() << "SQLite only";
  Add("cam-wal");
  sqlite3* h = nullptr;
  // Opens the file on a separate read-only connection, so the mode comes from the database file
  // and not from a setting of the handle under test.
  ASSERT_EQ(sqlite3_open_v2(dialector().dsn.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  // The statement is finalized before st is reused; sqlite3_close refuses to close a connection
  // that still has open statements.
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT count(*) FROM cameras WHERE name = 'cam-wal'", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);  // the committed row is read through the log
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST_P(EngineTest, MigrationAddsColumnsAndIsIdempotent) {
  // SetUp has already made the current table, so it is dropped to start again from the first
  // version.
  ASSERT_TRUE(Raw(db(), "DROP TABLE cameras"));
  ASSERT_TRUE(AutoMigrate<CameraV1>(db()));
  CameraV1 old;
  old.name = "old";
  ASSERT_TRUE(engine_.InsertOne(old));
  ASSERT_TRUE(AutoMigrate<Camera>(db()));
  ASSERT_TRUE(AutoMigrate<Camera>(db()));  // nothing left to do
  Camera c;
  ASSERT_TRUE(FirstWithContext({}, db(), c, {Where("name = ?", "old")}));
  // The row written through the old type keeps its key and creation time when read through the new
  // one.
  EXPECT_EQ(c.model.id, old.model.id);
  EXPECT_EQ(c.port, 554);  // the new column's default fills old rows
  EXPECT_FALSE(c.note.has_value());
  EXPECT_TRUE(c.model.created_at.Equal(old.model.created_at));
  // The unique index of the first version still holds.
  Camera dup;
  dup.name = "old";
  auto st = engine_.InsertOne(dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrDuplicatedKey);
}

TEST_P(EngineTest, InsertFillsKeyTimesAndDefaults) {
  Camera c = Add("gate");
  EXPECT_GT(c.model.id, 0);
  EXPECT_FALSE(c.model.created_at.IsZero());
  EXPECT_FALSE(c.model.updated_at.IsZero());
  Camera d;  // empty name: the column default applies
  ASSERT_TRUE(engine_.InsertOne(d));
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.port, 0);  // numbers are written as given
  EXPECT_NE(d.model.id, c.model.id);

  Tag t;
  // The key is made here and must come back unchanged, unlike the integer keys, which the database
  // assigns.
  t.model.id = GenerateRandomString(12);
  t.label = "x";
  ASSERT_TRUE(engine_.InsertOne(t));
  Tag back;
  ASSERT_TRUE(FirstWithContext({}, db(), back, {Where("label_text = ?", "x")}));
  EXPECT_EQ(back.model.id, t.model.id);
}

TEST_P(EngineTest, ValuesRoundTrip) {
  Camera c;
  // The quote would end a string literal if the value were pasted into the SQL; bound as an
  // argument, it comes back as plain text.
  c.name = "Robert'); DROP TABLE cameras;--";
  c.note = "长城 \"quoted\" \\ back";
  // Zero bytes at both ends would shorten the blob if it were handled as a C string.
  c.blob = {0, 1, 2, 0xff, 0};
  c.enabled = true;
  // The fraction is 123456 whole microseconds, the finest step a PostgreSQL timestamp keeps, so
  // exact equality can be expected.
  c.seen_at = Time::Unix(1704179045, 123456000, Zone::UTC());
  c.password = "s3cret";
  ASSERT_TRUE(engine_.InsertOne(c));
  Camera back;
  ASSERT_TRUE(FirstWithContext({}, db(), back, {Where("id = ?", c.model.id)}));
  EXPECT_EQ(back.name, c.name);
  EXPECT_EQ(back.note, c.note);
  EXPECT_EQ(back.blob, c.blob);
  EXPECT_TRUE(back.enabled);
  EXPECT_TRUE(back.seen_at.Equal(c.seen_at)) << back.seen_at.MarshalText();
  EXPECT_EQ(back.password, "s3cret");
  EXPECT_NEAR(static_cast<double>(back.model.created_at.UnixMilli()), static_cast<double>(c.model.created_at.UnixMilli()), 1);
}

TEST_P(EngineTest, TimeConditionsCompareInstantsWhateverTheZone) {
  Camera a;
  a.name = "a";
  // This instant reads 02:04:05 here, 07:04:05 in UTC and 16:04:05 at nine hours east. A
  // comparison by clock reading would miss the row.
  a.seen_at = Time::Unix(1704179045, 0, Zone::Fixed(-5 * 3600));
  ASSERT_TRUE(engine_.InsertOne(a));
  std::vector<Camera> rows;
  // The same instant in another zone is neither before nor after.
  for (Zone z : {Zone::UTC(), Zone::Local(), Zone::Fixed(9 * 3600)}) {
    Time same = a.seen_at.In(z);
    EXPECT_EQ(*Find(db(), rows, Page{10, 0}, {Where("seen_at = ?", same)}), 1);
    // One second either side is enough: a lost zone offset would move the bound by hours.
    EXPECT_EQ(*Find(db(), rows, Page{10, 0}, {Where("seen_at < ?", same.Add(std::chrono::seconds(1)))}), 1);
    EXPECT_EQ(*Find(db(), rows, Page{10, 0}, {Where("seen_at > ?", same.Add(-std::chrono::seconds(1)))}), 1);
  }
}

TEST_P(EngineTest, FirstNeedsAConditionAndReportsNotFound) {
  // With a row in the table, an unfiltered read would succeed, so the later errors can come only
  // from the missing condition.
  Add("a");
  Camera c;
  auto st = FirstWithContext({}, db(), c, {Where("name = ?", "nobody")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrRecordNotFound);
  st = FirstWithContext({}, db(), c, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "where is empty");
  st = FirstWithContext({}, db(), c, {Order("name")});  // ordering is not a condition
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrWhereEmpty);
}

// Insert, column update and whole-row update each run into the unique index on name, and all three
// must report the same error on both databases.
TEST_P(EngineTest, DuplicateKeysAreMappedOnInsertAndUpdate) {
  Add("a");
  Camera b = Add("b");
  Camera again;
  again.name = "a";
  auto st = engine_.InsertOne(again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrDuplicatedKey);
  st = engine_.UpdateOne(Camera{}, b.model.id, {{"name", Value("a")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrDuplicatedKey);
  // The name changes only in memory: the save fails inside the transaction, which then rolls back.
  st = UpdateWithContext<Camera>({}, db(), b, [](Camera& c) { c.name = "a"; }, {Where("id = ?", b.model.id)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrDuplicatedKey);
}

TEST_P(EngineTest, FindCountsThenPages) {
  // Cameras 1 to 45 get port 1 and the last five get port 2, so the filter has something to leave
  // out.
  for (int i = 1; i <= 50; ++i) Add("cam" + std::to_string(i), i <= 45 ? 1 : 2);
  std::vector<Camera> rows;
  // Skipping 20 of the 45 matches and taking 20 gives cam21 to cam40, while the total stays 45.
  auto total = FindWithContext({}, db(), rows, Page{20, 20}, {Where("port = ?", 1), Order("id")});
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 45);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front().name, "cam21");
  EXPECT_EQ(rows.back().name, "cam40");

  // Starts with three records, so that a vector left untouched differs from one that was cleared.
  std::vector<Camera> untouched(3);
  total = Find(db(), untouched, Page{20, 0}, {Where("port = ?", 9)});
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 0);
  EXPECT_EQ(untouched.size(), 3u);

  // Engine.Find: the total ignores the option's limit.
  std::vector<Camera> some;
  total = engine_.Find(some, {Where("port = ?", 1), Limit(5), Offset(3)});
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 45);
  EXPECT_EQ(some.size(), 5u);

  // Lists of values.
  total = Find(db(), some, Page{100, 0}, {Where("name IN (?)", std::vector<std::string>{"cam1", "cam2", "zz"})});
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 2);
}

TEST_P(EngineTest, SortColumnsComeOnlyFromTheTable) {
  Add("b");
  Add("a");
  std::vector<Camera> rows;
  auto total = Find(db(), rows, Page{10, 0}, {Where("port > ?", 0), OrderBy("name", true)});
  ASSERT_TRUE(total);
  EXPECT_EQ(rows.front().name, "b");
  // The name must equal a column's name exactly: even a real column is refused when it comes with
  // quotes or a direction.
  for (const char* bad : {"name; DROP TABLE cameras", "nope", "name DESC", "\"name\""}) {
    total = Find(db(), rows, Page{10, 0}, {Where("port > ?", 0), OrderBy(bad)});
    ASSERT_FALSE(total) << bad;
    EXPECT_EQ(total.error().code(), Errc::kInvalid);
  }
  // Pasted into the SET clause, this key would assign two columns. It is no column of the table,
  // so the call fails before any statement is sent.
  auto st = engine_.UpdateOne(Camera{}, 1, {{"name = 'x', port", Value(1)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Errc::kInvalid);
  std::vector<Camera> all;
  // Both rows are still there, so none of the refused names had an effect.
  EXPECT_EQ(*engine_.Find(all, {Where("1 = 1")}), 2);
}

TEST_P(EngineTest, UpdateIsALockedReadChangeAndSave) {
  Camera c = Add("a", 1);
  Time before = c.model.updated_at;
  // Starts blank. The locked read fills it before change runs, which is why the name survives a
  // save of the whole row although only the port was set.
  Camera rec;
  auto st = UpdateWithContext<Camera>({}, db(), rec, [](Camera& x) { x.port = 99; }, {Where("name = ?", "a")});
  ASSERT_TRUE(st) << st.error().message();
  Camera back;
  ASSERT_TRUE(FirstWithContext({}, db(), back, {Where("id = ?", c.model.id)}));
  EXPECT_EQ(back.port, 99);
  EXPECT_EQ(back.name, "a");
  // Not strictly later, since both stamps may fall on the same clock reading.
  EXPECT_GE(back.model.updated_at, before);
  EXPECT_TRUE(back.model.created_at.Equal(c.model.created_at));

  bool called = false;
  // The flag shows that change is skipped both when no row matches and when the call is refused
  // for lack of a condition.
  st = UpdateWithContext<Camera>({}, db(), rec, [&](Camera&) { called = true; }, {Where("name = ?", "none")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrRecordNotFound);
  EXPECT_FALSE(called);
  st = UpdateWithContext<Camera>({}, db(), rec, [&](Camera&) { called = true; }, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrWhereEmpty);
  EXPECT_FALSE(called);
}

// Four threads add one ten times each, so the port must end at 40. If two of them read the same
// value before saving, one increment would vanish and the sum fall short.
TEST_P(EngineTest, ConcurrentUpdatesDoNotLoseChanges) {
  Camera c = Add("counter", 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Each round reads into a record of its own, so the threads share nothing but the row.
        Camera rec;
        if (!UpdateWithContext<Camera>({}, db(), rec, [](Camera& x) { ++x.port; }, {Where("id = ?", c.model.id)}))
          ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Camera back;
  ASSERT_TRUE(FirstWithContext({}, db(), back, {Where("id = ?", c.model.id)}));
  EXPECT_EQ(back.port, 40);
}

TEST_P(EngineTest, DeleteNeedsAConditionAndReturnsTheRow) {
  Camera a = Add("a", 7);
  Add("b");
  // A blank record: its id and port after the call can come only from the deleted row.
  Camera gone;
  ASSERT_TRUE(DeleteWithContext({}, db(), gone, {Where("name = ?", "a")}));
  EXPECT_EQ(gone.model.id, a.model.id);
  EXPECT_EQ(gone.port, 7);

  // Its id is 0, which does not count as a key, so DeleteOne has nothing to narrow the delete
  // with.
  Camera any;
  auto st = DeleteWithContext({}, db(), any, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "where is empty");
  st = engine_.DeleteOne(any, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "没有指定删除参数");
  st = engine_.DeleteOne(any, {Limit(1)});  // a limit alone would delete every row
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "没有指定删除参数");
  std::vector<Camera> rows;
  // Camera "b" outlived the three refused deletes.
  EXPECT_EQ(*engine_.Find(rows, {Where("1 = 1")}), 1);
  ASSERT_TRUE(engine_.DeleteOne(any, {Where("name = ?", "b")}));
  EXPECT_EQ(*engine_.Find(rows, {Where("1 = 1")}), 0);
}

TEST_P(EngineTest, TransactionsCommitOrRollBack) {
  auto st = db().Transaction({}, [&](Executor& tx) -> Status {
    Camera c;
    c.name = "kept";
    // Calls the core function because Engine works on a DB, while a transaction hands out an
    // Executor.
    return detail::Insert({}, tx, TableOf<Camera>(), &c, Loc::current());
  });
  ASSERT_TRUE(st) << st.error().message();
  st = db().Transaction({}, [&](Executor& tx) -> Status {
    Camera c;
    c.name = "dropped";
    if (auto s = detail::Insert({}, tx, TableOf<Camera>(), &c, Loc::current()); !s) return s;
    // The insert itself succeeded; it is the returned error that undoes it, and the caller gets
    // that same error back.
    return Fail(Errc::kInvalid, "changed my mind");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "changed my mind");
  // An exception passes through Transaction to the caller, and the final count shows that its row
  // was rolled back as well.
  EXPECT_THROW((void)db().Transaction({}, [&](Executor& tx) -> Status {
    Camera c;
    c.name = "thrown";
    (void)detail::Insert({}, tx, TableOf<Camera>(), &c, Loc::current());
    throw std::runtime_error("boom");
  }), std::runtime_error);
  // A nested failure rolls back to its savepoint only.
  st = db().Transaction({}, [&](Executor& tx) -> Status {
    Camera c;
    c.name = "outer";
    if (auto s = detail::Insert({}, tx, TableOf<Camera>(), &c, Loc::current()); !s) return s;
    (void)tx.Transaction({}, [&](Executor& inner) -> Status {
      Camera d;
      d.name = "inner";
      (void)detail::Insert({}, inner, TableOf<Camera>(), &d, Loc::current());
      // The outer function ignores this error and returns success, so "outer" is committed
      // although "inner" is undone.
      return Fail(Errc::kInvalid, "no");
    });
    return {};
  });
  ASSERT_TRUE(st);
  std::vector<Camera> rows;
  ASSERT_TRUE(engine_.Find(rows, {Where("1 = 1"), Order("id")}));
  // Five rows were inserted; "dropped", "thrown" and "inner" are gone.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "kept");
  EXPECT_EQ(rows[1].name, "outer");
}

TEST_P(EngineTest, ManyThreadsShareTheHandle) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Camera c;
        // Thread and round make the name unique, so the unique index is never hit and 8 times 25
        // gives 200 rows.
        c.name = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (!engine_.InsertOne(c)) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<Camera> rows;
  EXPECT_EQ(*engine_.Find(rows, {Where("1 = 1")}), 200);
}

TEST_P(EngineTest, FirstOrCreateInsertsOnce) {
  Camera c;
  // A set key makes the call look for exactly this row; with id 0 it would take the first row of
  // the table.
  c.model.id = 222;
  c.name = "builtin";
  auto created = engine_.FirstOrCreate(c);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  Camera again;
  again.model.id = 222;
  again.name = "other";
  created = engine_.FirstOrCreate(again);
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  // The stored row replaces the values the caller brought, so "other" is neither kept nor written.
  EXPECT_EQ(again.name, "builtin");
}

TEST_P(EngineTest, TypeRepositoryFollowsTheSameRules) {
  Type<Camera> repo(db());
  // Works through the base class, so the calls reach the repository by its virtual methods.
  Universal<Camera>& u = repo;
  Camera c;
  c.name = "r1";
  ASSERT_TRUE(u.Create(c));
  Camera got;
  ASSERT_TRUE(u.First(got, {Where("name = ?", "r1")}));
  EXPECT_EQ(got.model.id, c.model.id);
  ASSERT_TRUE(u.Update(got, [](Camera& x) { x.port = 8; }, {Where("id = ?", c.model.id)}));
  std::vector<Camera> rows;
  auto total = u.Find(rows, Page{10, 0}, {Where("port = ?", 8)});
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 1);
  // The refused delete leaves the row in place for the one below.
  EXPECT_EQ(u.Delete(got, {}).error(), ErrWhereEmpty);
  ASSERT_TRUE(u.Delete(got, {Where("port = ?", 8)}));
  EXPECT_EQ(u.First(got, {Where("name = ?", "r1")}).error(), ErrRecordNotFound);
}

TEST_P(EngineTest, NextSeqOnlyOnPostgres) {
  auto n = engine_.NextSeq(Camera{});
  // SQLite has no nextval function, so an error is the expected result there.
  EXPECT_EQ(n.has_value(), postgres());
}

TEST_P(EngineTest, CanceledCallsStopEarly) {
  std::stop_source src;
  // The stop is requested before the call. The table is empty, so a query that ran anyway would
  // give ErrRecordNotFound instead of kCanceled.
  src.request_stop();
  Camera c;
  auto st = FirstWithContext(src.get_token(), db(), c, {Where("id = ?", 1)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Errc::kCanceled);
}

TEST_P(EngineTest, AnEndedContextStopsTheCall) {
  auto [ctx, cancel] = conc::WithCancel(conc::Background());
  ContextStop live(ctx);
  Camera c = Add("a");
  Camera back;
  // The same query succeeds while the context is live, so the later failure is due to the cancel
  // alone.
  ASSERT_TRUE(FirstWithContext(live.token(), db(), back, {Where("id = ?", c.model.id)}));
  cancel();
  auto st = FirstWithContext(live.token(), db(), back, {Where("id = ?", c.model.id)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Errc::kCanceled);
}

TEST_P(EngineTest, StopEndsARunningStatement) {
  std::stop_source src;
  // Exec blocks this thread, so the stop has to come from another; the delay gives the statement
  // time to start.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    src.request_stop();
  });
  // Sleeps for ten minutes on PostgreSQL and counts an endless recursion on SQLite. Neither would
  // finish by itself in useful time.
  Stmt endless{postgres() ? "SELECT pg_sleep(600)"
                          : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
               {}};
  auto r = db().Exec(endless, src.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::kCanceled) << r.error().message();
  // The connection is still good afterwards.
  EXPECT_TRUE(Raw(db(), "SELECT 1"));
}

TEST_P(EngineTest, NestedUseOfTheOnlyConnectionIsAnErrorNotADeadlock) {
  if (postgres()) GTEST_SKIP() << "PostgreSQL pools more than one connection";
  // The function ignores its Executor and goes back to db(), while the transaction holds the only
  // connection. Waiting for that connection could never end, because its holder is the one
  // waiting.
  auto st = db().Transaction({}, [&](Executor&) -> Status {
    Camera c;
    return FirstWithContext({}, db(), c, {Where("id = ?", 1)});
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Errc::kInvalid);
}

// More callers than idle connections: the burst runs on the pool's connections instead of
// opening and closing one per query, and those over the idle count close once unused.
TEST_P(EngineTest, ABurstOverTheIdleCountRunsOnThePoolsConnections) {
  if (!postgres()) GTEST_SKIP() << "SQLite has one connection";
  db().SetMaxOpenConns(6);
  db().SetMaxIdleConns(1);
  // Taken as a baseline, so connections opened during setup do not count.
  const auto before = db().Stats().dialled;
  // Makes 640 short queries from 16 threads, far more callers than the six connections allowed.
  constexpr int kThreads = 16, kQueries = 40;
  std::atomic<int> failed{0};
  {
    // The threads join when this vector leaves its scope, so the results below are read after the
    // last query.
    std::vector<std::jthread> ts;
    for (int k = 0; k < kThreads; ++k)
      ts.emplace_back([&] {
        for (int q = 0; q < kQueries; ++q)
          if (!db().Exec(Stmt{"SELECT pg_sleep(0.002)", {}})) ++failed;
      });
  }
  EXPECT_EQ(failed.load(), 0);
  const auto dialled = db().Stats().dialled - before;
  EXPECT_LE(dialled, 6u) << "of " << kThreads * kQueries << " queries";
  // Surplus connections close some time after the burst, so this polls for up to about five
  // seconds instead of checking once.
  for (int k = 0; k < 50 && db().Stats().open > 1; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(db().Stats().open, 1);
  EXPECT_EQ(db().Stats().idle, 1);
}

// Debug mode logs every statement, without the values of secret columns.
class DebugLogTest : public OrmTest {
 protected:
  void Configure(Config& cfg) override {
    cfg.debug = true;
    cfg.log = [this](LogLevel, std::string_view msg, const LogAttrs& attrs) {
      // Guards lines_, which the test body reads under the same lock.
      std::lock_guard lk(mu_);
      std::string line(msg);
      for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
      lines_.push_back(line);
    };
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};
OMB_BOTH_ENGINES(DebugLogTest);

TEST_P(DebugLogTest, SecretsNeverReachTheLog) {
  Engine e(db());
  ASSERT_TRUE(e.AutoMigrate<Camera>());
  Camera c;
  c.name = "visible-name";
  c.password = "pw-in-column";
  // The note is an ordinary column, so here the secrets have to be recognised inside the JSON
  // text.
  c.note = R"({"password":"pw-in-json","token":"tk-in-json"})";
  ASSERT_TRUE(e.InsertOne(c));
  Camera back;
  // Each way a secret can reach a statement has its own marker: insert, condition, save and column
  // map. A failure then tells which one leaked.
  ASSERT_TRUE(FirstWithContext({}, db(), back, {Where("password <> ?", "pw-in-where")}));
  ASSERT_TRUE(UpdateWithContext<Camera>({}, db(), back, [](Camera& x) { x.password = "pw-in-save"; },
                                        {Where("id = ?", c.model.id)}));
  ASSERT_TRUE(e.UpdateOne(Camera{}, c.model.id, {{"password", Value("pw-in-map")}}));
  std::lock_guard lk(mu_);
  ASSERT_FALSE(lines_.empty());
  // The harmless name must appear; otherwise a log that hides every value would pass too.
  bool saw_name = false;
  for (const auto& l : lines_) {
    saw_name |= l.find("visible-name") != std::string::npos;
    for (const char* secret : {"pw-in-column", "pw-in-json", "tk-in-json", "pw-in-where", "pw-in-save", "pw-in-map"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  EXPECT_TRUE(saw_name);
  // The default source location is taken where the call is written, so the last line names this
  // test and not the engine.
  EXPECT_NE(lines_.back().find("file=engine_test.cc:"), std::string::npos) << lines_.back();
}

}  // namespace
}  // namespace orm
