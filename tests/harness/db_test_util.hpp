// Small query helpers for tests that inspect harness.db directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/sqlite.hpp"

namespace db_test {

// Opens a test database without waiting for the disk on every commit (the ladder commits once
// per version; durability is not what these tests check).
inline sqlite::Connection open_fast(const std::string& path) {
  auto conn = sqlite::open(path);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error());
  if (!conn) return {};
  EXPECT_TRUE(sqlite::exec(conn->get(), "PRAGMA synchronous = OFF").has_value());
  return std::move(*conn);
}

// Runs SQL that must succeed.
inline void exec(sqlite3* db, std::string_view sql) {
  auto done = sqlite::exec(db, sql);
  ASSERT_TRUE(done.has_value()) << done.error() << "\nin: " << sql;
}

// Every row of a query, each row's columns joined with "|" (NULL as "NULL").
inline std::vector<std::string> rows(sqlite3* db, std::string_view sql) {
  std::vector<std::string> out;
  auto st = sqlite::prepare(db, sql);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error()) << "\nin: " << sql;
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error());
    if (!row || !*row) break;
    std::string line;
    for (int col = 0; col < st->column_count(); ++col) {
      if (col > 0) line += "|";
      line += st->column_is_null(col) ? std::string("NULL") : st->column_text(col);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The first column of the first row ("" when there is none).
inline std::string scalar(sqlite3* db, std::string_view sql) {
  auto all = rows(db, sql);
  if (all.empty()) return {};
  return all.front().substr(0, all.front().find('|'));
}

// Column names of a table in order, through PRAGMA table_info.
inline std::vector<std::string> columns(sqlite3* db, const std::string& table) {
  return rows(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// The whole schema (type, name, SQL), for "nothing changed" comparisons.
inline std::vector<std::string> schema(sqlite3* db) {
  return rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

}  // namespace db_test
