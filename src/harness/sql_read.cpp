// Strict column readers for the harness modules.
#include "harness/sql_read.hpp"

#include "util/text.hpp"

namespace harness::sql {

// Reads SQLite columns only when their stored type fits, since SQLite's own getters would silently
// convert, for instance text to a number. The free functions check one given column; RowReader
// runs them at its cursor and adds the UTF-8 and range checks. Its faults pass through row_fault,
// which adds the coded prefix if asked. The cursor moves past a column even when its read fails,
// and each read reports its own error.
std::string type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    // SQLITE_NULL lands here, so a NULL in a required column is reported as type "Null".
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

// Text in an integer column "n" at index 2 gives "Invalid column type Text at index: 2, name: n".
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
  // NULL has to be tested first, as the type check below would reject it.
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

std::string out_of_range(std::int64_t value, int col) {
  return "Integer " + std::to_string(value) + " out of range at index " + std::to_string(col);
}

namespace {

// The reader's fault for column `col`, coded when the reader is.
std::unexpected<std::string> row_fault(const RowReader& r, int col, std::string text) {
  if (r.coded) return fail(column_read_error(r.st.column_name(col), text));
  return fail(std::move(text));
}

template <class T>
Result<T> checked(const RowReader& r, int col, Result<T> value) {
  // The free readers return bare text, so this is where their errors get the prefix, once.
  if (!value) return row_fault(r, col, std::move(value).error());
  return value;
}

}  // namespace

Result<std::string> RowReader::text() {
  const int c = col++;
  auto value = checked(*this, c, sql::text(st, c));
  if (value && utf8 && !util::is_valid_utf8(*value)) {
    return row_fault(*this, c, "Invalid UTF-8 text at index: " + std::to_string(c) + ", name: " + st.column_name(c));
  }
  return value;
}

Result<std::optional<std::string>> RowReader::optional_text() {
  if (st.column_is_null(col)) {
    ++col;
    return std::optional<std::string>();
  }
  // text() does the advancing and has already shaped its error, so TRY passes it on unchanged.
  return std::optional<std::string>(TRY(text()));
}

Result<std::int64_t> RowReader::int64() {
  const int c = col++;
  return checked(*this, c, sql::int64(st, c));
}

Result<std::optional<std::int64_t>> RowReader::optional_int64() {
  const int c = col++;
  return checked(*this, c, sql::optional_int64(st, c));
}

Result<std::int64_t> RowReader::int64_in(std::int64_t min, std::int64_t max) {
  const int c = col;
  auto value = int64();
  // Only the range fault is wrapped here; an error from int64() has been through row_fault already
  // and would otherwise get the prefix twice.
  if (value && (*value < min || *value > max)) return row_fault(*this, c, out_of_range(*value, c));
  return value;
}

Result<std::optional<std::int64_t>> RowReader::optional_int64_in(std::int64_t min, std::int64_t max) {
  if (st.column_is_null(col)) {
    ++col;
    return std::optional<std::int64_t>();
  }
  return std::optional<std::int64_t>(TRY(int64_in(min, max)));
}

Result<double> RowReader::real() {
  const int c = col++;
  const int type = st.column_type(c);
  // SQLite converts a stored integer to double, which can round values beyond 2^53.
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return st.column_double(c);
  return row_fault(*this, c, wrong_type(st, c).error());
}

// BEGIN switches autocommit off until the commit or rollback, so 0 means that a transaction is
// open.
bool in_transaction(sqlite3* db) { return sqlite3_get_autocommit(db) == 0; }

}  // namespace harness::sql
