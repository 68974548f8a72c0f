// Column reading with the first fault kept.
#include "harness/retention/row_reader.hpp"

#include "harness/sql_read.hpp"
#include "util/text.hpp"

namespace harness::governance {

// Walks one row from left to right with a shared cursor, so the calls must follow the column order
// of the SELECT. The first fault stays in error; from then on each read still advances the cursor
// but answers an empty text, zero or nullopt. A caller can thus read the whole row and test ok()
// once, before using any of the values.
bool RowReader::fault(const std::string& message) {
  if (!error) error = message;
  return false;
}

std::string RowReader::text() {
  const int c = col++;
  if (error) return {};
  if (st.column_type(c) != SQLITE_TEXT) {
    fault("Invalid column type " + sql::type_name(st.column_type(c)) + " at index: " + std::to_string(c) +
          ", name: " + st.column_name(c));
    return {};
  }
  std::string value = st.column_text(c);
  if (!util::is_valid_utf8(value)) {
    fault("Invalid UTF-8 text at index: " + std::to_string(c) + ", name: " + st.column_name(c));
    return {};
  }
  return value;
}

std::optional<std::string> RowReader::optional_text() {
  // A non-NULL column falls through to text(), which moves the cursor itself; advancing here as
  // well would skip a column.
  if (!error && st.column_is_null(col)) {
    ++col;
    return std::nullopt;
  }
  if (error) {
    ++col;
    return std::nullopt;
  }
  return text();
}

std::int64_t RowReader::integer() {
  const int c = col++;
  if (error) return 0;
  if (st.column_type(c) != SQLITE_INTEGER) {
    fault("Invalid column type " + sql::type_name(st.column_type(c)) + " at index: " + std::to_string(c) +
          ", name: " + st.column_name(c));
    return 0;
  }
  return st.column_int64(c);
}

std::optional<std::int64_t> RowReader::optional_integer() {
  if (!error && st.column_is_null(col)) {
    ++col;
    return std::nullopt;
  }
  const std::int64_t value = integer();
  // Without this test a failed read would come back as a present 0 rather than nullopt.
  if (error) return std::nullopt;
  return value;
}

std::int64_t RowReader::integer_in(std::int64_t min, std::int64_t max) {
  // Saved before integer() advances the cursor, so a range fault at column 3 reports index 3, not
  // 4.
  const int c = col;
  const std::int64_t value = integer();
  if (error) return 0;
  if (value < min || value > max) {
    fault("Integer " + std::to_string(value) + " out of range at index " + std::to_string(c));
    return 0;
  }
  return value;
}

double RowReader::real() {
  const int c = col++;
  if (error) return 0;
  const int type = st.column_type(c);
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) {
    return type == SQLITE_FLOAT ? st.column_double(c) : static_cast<double>(st.column_int64(c));
  }
  fault("Invalid column type " + sql::type_name(type) + " at index: " + std::to_string(c) +
        ", name: " + st.column_name(c));
  return 0;
}

}  // namespace harness::governance
