// Reads the columns of one result row in order by retention's reading rules: text must be SQL
// text in valid UTF-8, integers SQL integers, a real an SQL real or integer, NULL only where a
// column is optional. The first column that does not read is kept as the row's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/sqlite.hpp"

namespace harness::governance {

struct RowReader {
  const sqlite::Statement& st;
  int col = 0;
  std::optional<std::string> error;  // the database layer's text, without a prefix

  explicit RowReader(const sqlite::Statement& statement, int first = 0) : st(statement), col(first) {}

  std::string text();
  std::optional<std::string> optional_text();
  std::int64_t integer();
  std::optional<std::int64_t> optional_integer();
  // An integer within [min, max].
  std::int64_t integer_in(std::int64_t min, std::int64_t max);
  double real();

  bool ok() const { return !error.has_value(); }

 private:
  bool fault(const std::string& message);
};

}  // namespace harness::governance
