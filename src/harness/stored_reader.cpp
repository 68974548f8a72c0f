// Struct, list and optional readers for JSON stored in harness.db columns.
#include "harness/stored_reader.hpp"

namespace harness::stored_reader {

// Turns one parsed JSON node into the fields of a stored record, or into a string list or optional
// value, and returns the first failure as the result. The struct reader knows only field names and
// positions: the caller's callback receives each index with its node and stores the value, so the
// order of `fields` must match the indexes the callback expects.
Result<void> read_struct(const Node& node, std::span<const Field> fields, std::string_view struct_name,
                         const std::function<Result<void>(std::size_t field, const Node& value)>& on_field) {
  const std::string expected = "struct " + std::string(struct_name);
  if (node.value().is_array()) {
    // The array form has no names to show which value is absent, so optional fields count too:
    // with three fields, two values are refused even if the third is not required.
    if (node.size() != fields.size()) {
      return fail(node.error_at_end(util::json_read::invalid_length(
          node.size(), expected + " with " + std::to_string(fields.size()) + " elements")));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto r = on_field(i, *node.element(i));
      if (!r) return r;
    }
    return ok();
  }
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  std::vector<bool> seen(fields.size(), false);
  auto walked = util::json_read::read_members(node, names, expected, [&](std::size_t field, const Node& value) {
    seen[field] = true;
    return on_field(field, value);
  });
  if (!walked) return walked;
  // Runs after the whole object is read, so a bad value is reported before a missing field; among
  // several missing ones, the first in `fields` order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail(node.missing(fields[i].name));
  }
  return ok();
}

Result<std::vector<std::string>> string_list(const Node& node) {
  if (!node.value().is_array()) return fail(node.wrong_type("a sequence"));
  std::vector<std::string> out;
  out.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto text = TRY(node.element(i)->string());
    out.push_back(std::move(text));
  }
  return out;
}

Result<std::optional<std::string>> optional_string(const Node& node) {
  if (node.is_null()) return std::optional<std::string>{};
  auto text = TRY(node.string());
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::int64_t>> optional_i64(const Node& node) {
  if (node.is_null()) return std::optional<std::int64_t>{};
  auto number = TRY(node.i64());
  return std::optional<std::int64_t>(number);
}

}  // namespace harness::stored_reader
