// Small helpers over the SQLite wrapper for the harness modules: binding argument lists, running
// one statement, and reading columns strictly by their stored type (no conversion).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace harness::sql {

// Binds ?1, ?2, ... in order; stops at the first failure.
template <class... Args>
Result<void> bind_all(sqlite::Statement& st, const Args&... args) {
  Result<void> result = ok();
  int index = 1;
  ((result = result ? st.bind(index++, args) : result), ...);
  return result;
}

// Prepares, binds and runs one statement; answers the changed-row count or SQLite's message.
template <class... Args>
Result<std::int64_t> run(sqlite3* db, std::string_view text, const Args&... args) {
  auto st = TRY(sqlite::prepare(db, text));
  TRY(bind_all(st, args...));
  return sqlite::execute(st);
}

// SQLite's name of a stored value's type, as the column errors give it ("Integer", "Text", ...).
std::string type_name(int type);

// How the row decoders report a column they cannot read: "DB_ERROR: Failed to read {column}: {cause}".
std::string column_read_error(std::string_view column, std::string_view cause);

// Column readers: a stored value of another type is an error naming the column.
Result<std::string> text(const sqlite::Statement& st, int col);
Result<std::optional<std::string>> optional_text(const sqlite::Statement& st, int col);
Result<std::int64_t> int64(const sqlite::Statement& st, int col);
Result<std::optional<std::int64_t>> optional_int64(const sqlite::Statement& st, int col);

// "Integer {value} out of range at index {col}", the text of a stored integer outside its column's range.
std::string out_of_range(std::int64_t value, int col);

// Reads one result row's columns in order, strictly by their stored types: text must be SQL text,
// integers SQL integers, a real an SQL real or integer, NULL only where a column is optional. A
// failed read answers the database layer's text, without a prefix: each decoder adds its own.
struct RowReader {
  const sqlite::Statement& st;
  int col = 0;        // the next column read
  bool utf8 = false;  // texts must also be valid UTF-8
  // Faults come coded as the row decoders give them, under the column's name (column_read_error).
  bool coded = false;

  Result<std::string> text();
  Result<std::optional<std::string>> optional_text();
  Result<std::int64_t> int64();
  Result<std::optional<std::int64_t>> optional_int64();
  // An integer within [min, max].
  Result<std::int64_t> int64_in(std::int64_t min, std::int64_t max);
  Result<std::optional<std::int64_t>> optional_int64_in(std::int64_t min, std::int64_t max);
  Result<double> real();
};

// The one integer of a single-row query ("SELECT COUNT(*) ...").
template <class... Args>
Result<std::int64_t> scalar_int64(sqlite3* db, std::string_view query, const Args&... args) {
  auto st = TRY(sqlite::prepare(db, query));
  TRY(bind_all(st, args...));
  auto row = TRY(st.step());
  if (!row) return fail("Query returned no rows");
  return int64(st, 0);
}

// True while the connection is inside an open transaction.
bool in_transaction(sqlite3* db);

}  // namespace harness::sql
