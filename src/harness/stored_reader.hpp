// Small helpers over util::json_read for records stored as JSON in harness.db: a struct read from
// an object (any key order, unknown keys skipped, missing required keys refused) or from an array
// of its values in field order, and the list and optional readers these records share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_read.hpp"
#include "util/result.hpp"

namespace harness::stored_reader {

using Node = util::json_read::Node;

struct Field {
  std::string_view name;
  bool required;
};

// Calls on_field(index, value) for each field present (object members in text order; array
// elements in field order, the array holding exactly one value per field). A missing required
// field is "missing field `name`" at the object's closing brace. Null optional values are handed
// on too: the optional readers below take null as none.
Result<void> read_struct(const Node& node, std::span<const Field> fields, std::string_view struct_name,
                         const std::function<Result<void>(std::size_t field, const Node& value)>& on_field);

Result<std::vector<std::string>> string_list(const Node& node);
Result<std::optional<std::string>> optional_string(const Node& node);
Result<std::optional<std::int64_t>> optional_i64(const Node& node);

}  // namespace harness::stored_reader
