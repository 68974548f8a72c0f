// Text functions of the change path: exact search-and-replace patches and the short line diff
// shown on approval cards. Pure: no file access, no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace mutation {

// One edit: every counted occurrence of old_text becomes new_text.
struct StructuredEdit {
  std::string old_text;
  std::string new_text;
  std::optional<std::size_t> expected_occurrences;  // absent means 1
  bool operator==(const StructuredEdit&) const = default;
};

// One edit from JSON: {"old_text", "new_text", "expected_occurrences"?} (other keys ignored) or
// [old_text, new_text, expected_occurrences?]. A null count is absent.
Result<StructuredEdit> edit_from_json(const util::Json& value);
// A list of edits; anything but an array of readable edits is an error.
Result<std::vector<StructuredEdit>> edits_from_json(const util::Json& value);

// Applies the edits in order, each to the text the ones before produced. The first failing edit
// ends the call with its PATCH_CONFLICT / PATCH_AMBIGUOUS text.
Result<std::string> apply_structured_patch(std::string_view content, const std::vector<StructuredEdit>& edits);

struct Diff {
  std::string text;
  std::size_t added_lines = 0;
  std::size_t removed_lines = 0;
  bool operator==(const Diff&) const = default;
};

inline constexpr std::size_t kDiffLineLimit = 500;

// Greedy line diff, cut after kDiffLineLimit output lines; the counts count emitted lines only.
Diff compute_diff(std::string_view old_text, std::string_view new_text);

// The same diff, also reporting how many line comparisons it made (work stays linear in the
// number of lines, however the texts differ).
Diff compute_diff(std::string_view old_text, std::string_view new_text, std::size_t& line_comparisons);

}  // namespace mutation
