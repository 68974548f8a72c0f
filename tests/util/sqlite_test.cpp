// The SQLite layer against real database files.
#include "util/sqlite.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using test_support::TempDir;

sqlite::Connection open_in(const TempDir& dir) {
  auto conn = sqlite::open(dir.file("t.db").string());
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error());
  return conn ? std::move(*conn) : sqlite::Connection();
}

TEST(Sqlite, BindsAndReadsEveryKind) {
  TempDir dir;
  auto db = open_in(dir);
  ASSERT_TRUE(sqlite::exec(db.get(), "CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT, b BLOB, e TEXT)"));
  auto ins = sqlite::prepare(db.get(), "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(ins) << ins.error();
  ASSERT_TRUE(ins->bind(1, std::int64_t{9007199254740993}));
  ASSERT_TRUE(ins->bind(2, 1.5));
  ASSERT_TRUE(ins->bind(3, std::string("a\0b", 3)));
  ASSERT_TRUE(ins->bind(4, std::optional<std::string>()));
  ASSERT_TRUE(ins->bind_blob(5, std::string("\x01\x02", 2)));
  ASSERT_TRUE(ins->bind(6, std::string_view()));  // empty text stays text, not NULL
  auto changed = sqlite::execute(*ins);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 1);

  auto sel = sqlite::prepare(db.get(), "SELECT i, r, s, n, b, e FROM t");
  ASSERT_TRUE(sel);
  auto row = sel->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->column_int64(0), 9007199254740993);
  EXPECT_DOUBLE_EQ(sel->column_double(1), 1.5);
  EXPECT_EQ(sel->column_text(2), std::string("a\0b", 3));
  EXPECT_TRUE(sel->column_is_null(3));
  EXPECT_EQ(sel->column_optional_text(3), std::nullopt);
  EXPECT_EQ(sel->column_text(3), "");
  EXPECT_EQ(sel->column_type(4), SQLITE_BLOB);
  EXPECT_EQ(sel->column_type(5), SQLITE_TEXT);
  EXPECT_EQ(sel->column_optional_text(5), std::optional<std::string>(""));
  EXPECT_EQ(sel->column_count(), 6);
  EXPECT_EQ(sel->column_name(2), "s");
  row = sel->step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST(Sqlite, ErrorsCarrySqliteMessages) {
  TempDir dir;
  auto db = open_in(dir);
  auto bad = sqlite::prepare(db.get(), "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");

  ASSERT_TRUE(sqlite::exec(db.get(), "CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(sqlite::exec(db.get(), "INSERT INTO u VALUES ('x')"));
  auto dup = sqlite::exec(db.get(), "INSERT INTO u VALUES ('x')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: u.k");
  EXPECT_EQ(sqlite::last_error_code(db.get()), SQLITE_CONSTRAINT_PRIMARYKEY);

  auto ins = sqlite::prepare(db.get(), "INSERT INTO u VALUES (?1)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, "x"));
  auto again = sqlite::execute(*ins);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "UNIQUE constraint failed: u.k");
  EXPECT_FALSE(ins->bind(7, "out of range"));
}

TEST(Sqlite, OpenFailsWhereNoFileCanBeMade) {
  TempDir dir;
  auto conn = sqlite::open(dir.file("missing/t.db").string());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "unable to open database file");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = open_in(dir);
  ASSERT_TRUE(sqlite::exec(db.get(), "CREATE TABLE t (v INTEGER)"));
  {
    auto tx = sqlite::begin(db.get(), "IMMEDIATE");
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(sqlite::exec(db.get(), "INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = sqlite::begin(db.get());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(sqlite::exec(db.get(), "INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto sel = sqlite::prepare(db.get(), "SELECT group_concat(v) FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->step());
  EXPECT_EQ(sel->column_text(0), "2");
  EXPECT_FALSE(sqlite::begin(db.get(), "DEFERRED; DROP TABLE t"));
  EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);
}

}  // namespace

// ---- Write turns and the statement cache ------------------------------------------------------

namespace write_turns {

// A second connection that gives up at the first sign of a lock: it can only succeed when the
// process's own write lock, not SQLite's busy handler, makes it wait.
sqlite::Connection impatient(const TempDir& dir) {
  auto conn = open_in(dir);
  sqlite3_busy_timeout(conn.get(), 0);
  return conn;
}

std::uint64_t queued(sqlite::FileWriteLock& lock) {
  std::lock_guard<std::mutex> held(lock.mutex);
  return lock.next_ticket - lock.serving;
}

TEST(SqliteWriteLock, ServesWaitersInTheOrderTheyCame) {
  auto lock = sqlite::file_write_lock("/write-lock-order-test");
  EXPECT_EQ(lock, sqlite::file_write_lock("/write-lock-order-test"));  // one per file
  lock->lock();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      lock->lock();
      {
        std::lock_guard<std::mutex> held(order_mutex);
        order.push_back(i);
      }
      lock->unlock();
    });
    // The next waiter starts only once this one holds its ticket.
    while (queued(*lock) != static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
  }
  lock->lock();  // the holder may take it again without waiting for itself
  lock->unlock();
  lock->unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(SqliteWriteLock, AnotherConnectionWaitsForItsTurnInsteadOfFailing) {
  TempDir dir;
  auto first = open_in(dir);
  ASSERT_TRUE(sqlite::exec(first.get(), "PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)"));
  auto second = impatient(dir);

  auto tx = sqlite::begin(first.get(), "IMMEDIATE");
  ASSERT_TRUE(tx) << tx.error();
  ASSERT_TRUE(sqlite::exec(first.get(), "INSERT INTO t VALUES (1)"));

  // A read snapshot takes no turn: it answers while the write transaction is still open.
  auto reader = std::async(std::launch::async, [&] {
    auto snapshot = sqlite::begin_read(second.get());
    if (!snapshot) return std::string("begin_read: ") + snapshot.error();
    auto st = sqlite::prepare(second.get(), "SELECT COUNT(*) FROM t");
    if (!st || !st->step()) return std::string("read failed");
    return std::to_string(st->column_int64(0));
  });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), "0");

  // Writes of the other connection, in a transaction and outside one, wait for the commit.
  std::atomic<bool> committed{false};
  auto writer = std::async(std::launch::async, [&] {
    std::vector<std::string> seen;
    {
      auto other = sqlite::begin(second.get(), "IMMEDIATE");
      seen.push_back(other ? (committed ? "after" : "before") : other.error());
      if (other) {
        auto st = sqlite::prepare(second.get(), "INSERT INTO t VALUES (2)");
        auto done = st ? sqlite::execute(*st) : Result<std::int64_t>(std::unexpected(st.error()));
        seen.push_back(done ? "inserted" : done.error());
        auto ended = other->commit();
        seen.push_back(ended ? "committed" : ended.error());
      }
    }
    auto st = sqlite::prepare(second.get(), "INSERT INTO t VALUES (3)");
    auto done = st ? sqlite::execute(*st) : Result<std::int64_t>(std::unexpected(st.error()));
    seen.push_back(done ? "inserted" : done.error());
    return seen;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  committed = true;
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(writer.get(), (std::vector<std::string>{"after", "inserted", "committed", "inserted"}));
  auto sel = sqlite::prepare(first.get(), "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)");
  ASSERT_TRUE(sel && sel->step());
  EXPECT_EQ(sel->column_text(0), "1,2,3");
}

// The thread that holds the turn does not wait for itself through a second connection: that
// connection meets SQLite's lock (here at once) instead of hanging.
TEST(SqliteWriteLock, TheHoldingThreadDoesNotWaitForItself) {
  TempDir dir;
  auto first = open_in(dir);
  ASSERT_TRUE(sqlite::exec(first.get(), "PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)"));
  auto second = impatient(dir);
  auto tx = sqlite::begin(first.get(), "IMMEDIATE");
  ASSERT_TRUE(tx);
  auto st = sqlite::prepare(second.get(), "INSERT INTO t VALUES (1)");
  ASSERT_TRUE(st);
  auto refused = sqlite::execute(*st);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "database is locked");
  ASSERT_TRUE(tx->commit());
  EXPECT_TRUE(sqlite::execute(*st));
}

TEST(SqliteStatementCache, LendsOneStatementPerTextResetAndUnbound) {
  TempDir dir;
  auto db = open_in(dir);
  sqlite::StatementCache cache{db.get(), {}};
  sqlite3_stmt* first_handle = nullptr;
  {
    auto lease = cache.get("SELECT ?1");
    ASSERT_TRUE(lease) << lease.error();
    ASSERT_TRUE((*lease)->bind(1, std::int64_t{5}));
    ASSERT_TRUE((*lease)->step().value_or(false));
    EXPECT_EQ((*lease)->column_int64(0), 5);
    first_handle = (*lease)->handle.get();

    // Lent twice at once: the second borrower gets a statement of its own.
    auto nested = cache.get("SELECT ?1");
    ASSERT_TRUE(nested);
    EXPECT_NE((*nested)->handle.get(), first_handle);
    ASSERT_TRUE((*nested)->bind(1, "x"));
    ASSERT_TRUE((*nested)->step().value_or(false));
    EXPECT_EQ((*nested)->column_text(0), "x");
  }
  auto again = cache.get("SELECT ?1");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->handle.get(), first_handle);
  EXPECT_EQ(sqlite3_stmt_busy(first_handle), 0);  // reset: no read left open
  ASSERT_TRUE((*again)->step().value_or(false));
  EXPECT_TRUE((*again)->column_is_null(0));  // the old binding is gone
  EXPECT_EQ(cache.entries.size(), 1u);

  auto bad = cache.get("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
}

}  // namespace write_turns
