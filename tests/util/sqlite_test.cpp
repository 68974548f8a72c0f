// The SQLite layer against real database files.
#include "util/sqlite.hpp"

#include <gtest/gtest.h>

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
