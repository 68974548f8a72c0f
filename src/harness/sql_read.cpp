// Strict column readers for the harness modules.
#include "harness/sql_read.hpp"

namespace harness::sql {

std::string type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

std::string column_read_error(std::string_view column, std::string_view cause) {
  std::string out = "DB_ERROR: Failed to read ";
  out += column;
  out += ": ";
  out += cause;
  return out;
}

namespace {

std::unexpected<std::string> wrong_type(const sqlite::Statement& st, int col) {
  return fail("Invalid column type " + type_name(st.column_type(col)) + " at index: " + std::to_string(col) +
              ", name: " + st.column_name(col));
}

}  // namespace

Result<std::string> text(const sqlite::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return wrong_type(st, col);
  return st.column_text(col);
}

Result<std::optional<std::string>> optional_text(const sqlite::Statement& st, int col) {
  if (st.column_is_null(col)) return std::optional<std::string>();
  if (st.column_type(col) != SQLITE_TEXT) return wrong_type(st, col);
  return std::optional<std::string>(st.column_text(col));
}

Result<std::int64_t> int64(const sqlite::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return wrong_type(st, col);
  return st.column_int64(col);
}

Result<std::optional<std::int64_t>> optional_int64(const sqlite::Statement& st, int col) {
  if (st.column_is_null(col)) return std::optional<std::int64_t>();
  if (st.column_type(col) != SQLITE_INTEGER) return wrong_type(st, col);
  return std::optional<std::int64_t>(st.column_int64(col));
}

bool in_transaction(sqlite3* db) { return sqlite3_get_autocommit(db) == 0; }

}  // namespace harness::sql
