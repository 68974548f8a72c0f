// Structured patches (exact, non-overlapping search and replace) and the approval card's diff.
#include "files/patch.hpp"

#include <string.h>  // memmem: linear-time search, so a long search text cannot stall a patch

#include <unordered_map>

#include "util/json_read.hpp"

namespace mutation {

namespace {

namespace jr = util::json_read;

// A JSON null succeeds with an empty optional, so apply_structured_patch falls back to 1 exactly
// as if the count had been left out. A value that cannot be read as an unsigned integer is an
// error, not a missing count.
Result<std::optional<std::size_t>> read_count(const util::Json& value) {
  if (value.is_null()) return std::optional<std::size_t>{};
  auto n = TRY(jr::as_u64(value));
  return std::optional<std::size_t>{static_cast<std::size_t>(n)};
}

// A null `count` pointer means the caller found no such key or element. It skips read_count, yet
// ends in the same empty optional as an explicit JSON null.
Result<StructuredEdit> edit_from_fields(const util::Json& old_text, const util::Json& new_text,
                                        const util::Json* count) {
  auto o = TRY(jr::as_string(old_text));
  auto n = TRY(jr::as_string(new_text));
  StructuredEdit edit{std::move(o), std::move(n), std::nullopt};
  if (count) edit.expected_occurrences = TRY(read_count(*count));
  return edit;
}

// Position of the next occurrence of `needle` at or after `from`, or npos.
std::size_t find_from(std::string_view hay, std::string_view needle, std::size_t from) {
  // Without this guard the unsigned subtraction below would wrap around. `from` equal to the size
  // is allowed and searches an empty rest. The needle must not be empty: it would match at `from`
  // itself, and the loops that step by needle.size() would never advance.
  if (from > hay.size()) return std::string_view::npos;
  const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()) : std::string_view::npos;
}

// Each search resumes after the whole match, so matches never overlap: "aa" in "aaaaa" is found at
// 0 and 2, which counts 2, not 4.
std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = find_from(hay, needle, 0); at != std::string_view::npos;
       at = find_from(hay, needle, at + needle.size()))
    ++count;
  return count;
}

// Steps through `hay` exactly as count_occurrences does, so the number of replacements equals the
// number counted before. The search never looks at `out`, so a replacement that contains the
// needle is not replaced again.
std::string replace_all(std::string_view hay, std::string_view needle, std::string_view replacement) {
  std::string out;
  out.reserve(hay.size());
  std::size_t done = 0;
  for (std::size_t at = find_from(hay, needle, 0); at != std::string_view::npos;
       at = find_from(hay, needle, at + needle.size())) {
    out.append(hay.substr(done, at - done));
    out.append(replacement);
    done = at + needle.size();
  }
  // The tail after the last match, or the whole text when nothing matched.
  out.append(hay.substr(done));
  return out;
}

std::string edit_text(std::size_t index, std::string_view before, std::string_view after) {
  return std::string(before) + std::to_string(index) + std::string(after);
}

// Lines end at a line feed (not part of the line); a carriage return right before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
  // line feed adds no empty line, and empty text has no lines. Texts that differ only in CRLF
  // against LF, or in the final line feed, therefore show no changed line in the diff.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // A last line without a line feed is taken as it stands, including a trailing carriage
      // return.
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t stop = end;
    // The `stop > start` test keeps an empty first line from reading before the start of the text.
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

Result<StructuredEdit> edit_from_json(const util::Json& value) {
  if (value.is_object()) {
    auto o = value.find("old_text");
    if (o == value.end()) return fail(jr::missing_field("old_text"));
    auto n = value.find("new_text");
    if (n == value.end()) return fail(jr::missing_field("new_text"));
    auto c = value.find("expected_occurrences");
    return edit_from_fields(*o, *n, c == value.end() ? nullptr : &*c);
  }
  if (value.is_array()) {
    // The size is checked before value[0] and value[1] are read; the third element is optional.
    if (value.size() < 2 || value.size() > 3)
      return fail(jr::invalid_length(value.size(), "struct StructuredEdit with 3 elements"));
    return edit_from_fields(value[0], value[1], value.size() == 3 ? &value[2] : nullptr);
  }
  return fail(jr::invalid_type(value, "struct StructuredEdit"));
}

Result<std::vector<StructuredEdit>> edits_from_json(const util::Json& value) {
  if (!value.is_array()) return fail(jr::invalid_type(value, "a sequence"));
  std::vector<StructuredEdit> edits;
  edits.reserve(value.size());
  // The first unreadable element ends the call, so the caller never gets a partial list. An empty
  // array is valid and leaves the content unchanged when applied.
  for (const auto& element : value) {
    edits.push_back(TRY(edit_from_json(element)));
  }
  return edits;
}

Result<std::string> apply_structured_patch(std::string_view content, const std::vector<StructuredEdit>& edits) {
  // Edits work on a copy, so when a later edit fails, the results of the earlier ones are dropped
  // with it.
  std::string current(content);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const StructuredEdit& edit = edits[i];
    // Must come before the counting, which would not end on an empty needle. The index in the
    // messages starts at 0, so the first edit is "Edit #0".
    if (edit.old_text.empty()) return fail(edit_text(i, "PATCH_CONFLICT: Edit #", " old_text cannot be empty"));
    const std::size_t found = count_occurrences(current, edit.old_text);
    // Tested before the expected count, so an edit expecting 0 occurrences fails here too when
    // there are none.
    if (found == 0) return fail(edit_text(i, "PATCH_CONFLICT: Edit #", " target string not found in file content"));
    const std::size_t expected = edit.expected_occurrences.value_or(1);
    // For "a b a" and old_text "a" without a count, found is 2 and expected 1, so the edit is
    // refused. With a count of 2 and new_text "b" it yields "b b b", where the next edit would
    // find "b" three times.
    if (found != expected)
      return fail("PATCH_AMBIGUOUS: Edit #" + std::to_string(i) + " found " + std::to_string(found) +
                  " occurrences of target string, expected " + std::to_string(expected));
    current = replace_all(current, edit.old_text, edit.new_text);
  }
  return current;
}

// Walks both line lists once. For old a,b,c and new a,x,c: "a" matches; "x" is nowhere in the old
// rest, so "+ x"; "c" still comes later in old, so "- b"; then "c" matches. That is one line added
// and one removed.
Diff compute_diff(std::string_view old_text, std::string_view new_text, std::size_t& line_comparisons) {
  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);
  line_comparisons = 0;

  // "Does new line n occur among the old lines from o on?" is "is its last old index >= o?",
  // so one index of last positions answers every step in constant time. Built at the first
  // differing line: texts that agree through the cut never need it.
  std::unordered_map<std::string_view, std::size_t> last_in_old;
  bool indexed = false;
  auto occurs_from = [&](std::string_view line, std::size_t o) {
    if (!indexed) {
      last_in_old.reserve(old_lines.size());
      // A repeated line overwrites its earlier index, leaving the last one. The keys are views
      // into old_text, so no line is copied.
      for (std::size_t i = 0; i < old_lines.size(); ++i) last_in_old[old_lines[i]] = i;
      line_comparisons += old_lines.size();
      indexed = true;
    }
    ++line_comparisons;
    auto it = last_in_old.find(line);
    return it != last_in_old.end() && it->second >= o;
  };

  Diff diff;
  std::size_t emitted = 0;
  auto emit = [&](std::string_view prefix, std::string_view line) {
    // The separator goes before every line but the first, so the text has no trailing line feed.
    if (emitted) diff.text += '\n';
    diff.text += prefix;
    diff.text += line;
    ++emitted;
  };
  // The marker comes on top of the limit, giving at most 501 output lines, and changes neither
  // count.
  auto truncate = [&] { emit("", "... [Diff truncated: exceeded 500 lines] ..."); };

  std::size_t o = 0, n = 0;
  // Each pass advances `o`, `n` or both, or leaves the loop, so there are at most as many passes
  // as old and new lines together.
  while (true) {
    if (o < old_lines.size()) {
      // Checked only when another line is due, so a diff of exactly 500 lines gets no marker.
      if (emitted == kDiffLineLimit) {
        truncate();
        break;
      }
      const bool new_left = n < new_lines.size();
      if (new_left) ++line_comparisons;
      if (new_left && old_lines[o] == new_lines[n]) {
        emit("  ", old_lines[o]);
        ++o, ++n;
      } else if (new_left && !occurs_from(new_lines[n], o)) {
        emit("+ ", new_lines[n]);
        ++n, ++diff.added_lines;
      } else {
        // Reached when the new line still occurs further on in the old text, or when the new lines
        // have run out.
        emit("- ", old_lines[o]);
        ++o, ++diff.removed_lines;
      }
    } else {
      if (n >= new_lines.size()) break;
      if (emitted == kDiffLineLimit) {
        truncate();
        break;
      }
      emit("+ ", new_lines[n]);
      ++n, ++diff.added_lines;
    }
  }
  return diff;
}

Diff compute_diff(std::string_view old_text, std::string_view new_text) {
  std::size_t unused = 0;
  return compute_diff(old_text, new_text, unused);
}

}  // namespace mutation
