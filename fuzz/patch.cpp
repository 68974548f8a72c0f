// The structured patch engine and the approval card's diff. Edits come either as the JSON an
// agent sends (read by the action's own reader) or built from the input, often cut out of the
// content so that they match. A patch is applied exactly as a plain search-and-replace model
// says, or refused with the model's PATCH_CONFLICT / PATCH_AMBIGUOUS text for the first edit that
// fails; the diff of any two texts gives back both texts' lines (up to its cut), counts what it
// shows, and does work linear in the number of lines.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "files/patch.hpp"
#include "util/json.hpp"

namespace {

using mutation::StructuredEdit;

// Counts matches left to right without overlap, since each search resumes past the end of the last
// match: "aa" occurs once in "aaa". The needle must not be empty, or the search would find the
// same position forever; apply_model turns empty ones away before calling this.
std::size_t count_model(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Edits run in order, each on the text the one before it left, so a later edit can match what an
// earlier one wrote. The first failing edit ends the run with its zero-based index in the message,
// and no partly edited text is returned.
Result<std::string> apply_model(std::string text, const std::vector<StructuredEdit>& edits) {
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const auto& e = edits[i];
    const std::string index = std::to_string(i);
    if (e.old_text.empty()) return fail("PATCH_CONFLICT: Edit #" + index + " old_text cannot be empty");
    const std::size_t found = count_model(text, e.old_text);
    if (found == 0) return fail("PATCH_CONFLICT: Edit #" + index + " target string not found in file content");
    // Without a count the target must occur exactly once. An explicit 0 can never succeed: no
    // match has already returned a conflict above, and one or more matches differ from 0 here.
    const std::size_t expected = e.expected_occurrences.value_or(1);
    if (found != expected)
      return fail("PATCH_AMBIGUOUS: Edit #" + index + " found " + std::to_string(found) +
                  " occurrences of target string, expected " + std::to_string(expected));
    std::string out;
    std::size_t done = 0;
    // Searches the unedited text and builds the result apart from it, so text just inserted is not
    // matched again: replacing "a" by "aa" in "aba" gives "aabaa".
    for (auto at = text.find(e.old_text); at != std::string::npos; at = text.find(e.old_text, at + e.old_text.size())) {
      out += text.substr(done, at - done) + e.new_text;
      done = at + e.old_text.size();
    }
    text = out + text.substr(done);
  }
  return text;
}

// Lines as the card shows them: a line feed ends a line, a carriage return before it goes.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Stopping at the end of the text means a final line feed opens no further line: "a\n\nb\n"
  // gives "a", "" and "b", and an empty text gives no lines.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // A last line without a line feed is kept whole, including a carriage return at its end.
      out.emplace_back(text.substr(start));
      break;
    }
    auto stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    out.emplace_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return out;
}

// The diff's own lines: joined by line feeds, any other byte is the line's.
std::vector<std::string> split_at_line_feeds(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Unlike lines_of, this yields at least one element, and a line feed at the end yields a last
  // empty one: "a\n" gives "a" and "".
  for (;;) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

bool is_prefix(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  if (part.size() > whole.size()) return false;
  for (std::size_t k = 0; k < part.size(); ++k)
    if (part[k] != whole[k]) return false;
  return true;
}

// Rebuilds both texts from the diff's prefixes: unchanged lines go to both sides, "- " lines to
// the old and "+ " lines to the new, then each side is compared with lines_of.
void check_diff(const std::string& before, const std::string& after) {
  std::size_t comparisons = 0;
  const auto diff = mutation::compute_diff(before, after, comparisons);
  const auto old_lines = lines_of(before);
  const auto new_lines = lines_of(after);
  // The bound grows with the sum of the line counts, not their product: 10 old and 12 new lines
  // allow 68 comparisons.
  FUZZ_CHECK(comparisons <= 3 * (old_lines.size() + new_lines.size()) + 2, std::to_string(comparisons));
  FUZZ_CHECK(diff == mutation::compute_diff(before, after), diff.text);

  std::vector<std::string> shown_old, shown_new;
  std::size_t added = 0, removed = 0, shown = 0;
  bool cut = false;
  // An empty diff has to be skipped, because splitting it would give one empty line that fails the
  // prefix check.
  if (!diff.text.empty()) {
    for (const auto& line : split_at_line_feeds(diff.text)) {
      FUZZ_CHECK(!cut, "a line after the cut: " + diff.text);
      ++shown;
      const std::string_view prefix = std::string_view(line).substr(0, 2);
      const std::string rest = line.size() >= 2 ? line.substr(2) : std::string();
      if (line == "... [Diff truncated: exceeded 500 lines] ...") {
        cut = true;
      } else if (prefix == "  ") {
        shown_old.push_back(rest);
        shown_new.push_back(rest);
      } else if (prefix == "- ") {
        shown_old.push_back(rest);
        ++removed;
      } else if (prefix == "+ ") {
        shown_new.push_back(rest);
        ++added;
      } else {
        FUZZ_CHECK(false, "a line without a prefix: " + line);
      }
    }
  }
  FUZZ_CHECK(added == diff.added_lines && removed == diff.removed_lines, diff.text);
  if (cut) {
    // The cut marker was counted in shown too, hence the one above the limit. Past the cut nothing
    // is known, so each side can only be held to be a prefix.
    FUZZ_CHECK(shown == mutation::kDiffLineLimit + 1, std::to_string(shown));
    FUZZ_CHECK(is_prefix(shown_old, old_lines) && is_prefix(shown_new, new_lines), diff.text);
  } else {
    FUZZ_CHECK(shown_old == old_lines, "the diff does not give back the old text: " + diff.text);
    FUZZ_CHECK(shown_new == new_lines, "the diff does not give back the new text: " + diff.text);
    FUZZ_CHECK(shown <= mutation::kDiffLineLimit, std::to_string(shown));
  }
  // Needed besides the rebuild checks, which a diff removing and re-adding the same lines would
  // also pass.
  if (before == after) FUZZ_CHECK(added == 0 && removed == 0, diff.text);
}

std::vector<StructuredEdit> built_edits(FuzzedDataProvider& p, const std::string& content) {
  std::vector<StructuredEdit> edits;
  const auto n = p.ConsumeIntegralInRange<int>(0, 4);
  for (int k = 0; k < n; ++k) {
    StructuredEdit e;
    if (p.ConsumeBool() && !content.empty()) {
      const auto at = p.ConsumeIntegralInRange<std::size_t>(0, content.size() - 1);
      // The length may be 0, which leaves old_text empty and exercises that refusal as well.
      const auto length = p.ConsumeIntegralInRange<std::size_t>(0, std::min<std::size_t>(32, content.size() - at));
      e.old_text = content.substr(at, length);
    } else {
      e.old_text = p.ConsumeRandomLengthString(16);
    }
    e.new_text = p.ConsumeRandomLengthString(32);
    if (p.ConsumeBool()) e.expected_occurrences = p.ConsumeIntegralInRange<std::size_t>(0, 6);
    edits.push_back(std::move(e));
  }
  return edits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider p(data, size);
  const bool as_json = p.ConsumeBool();
  const std::string content = p.ConsumeRandomLengthString(2048);
  std::vector<StructuredEdit> edits;
  if (as_json) {
    auto parsed = util::parse_strict(p.ConsumeRemainingBytesAsString());
    if (!parsed) return 0;
    auto read = mutation::edits_from_json(util::Json(*parsed));
    if (!read) {
      const std::string& e = read.error();
      FUZZ_CHECK(e.starts_with("invalid type: ") || e.starts_with("invalid value: ") || e.starts_with("invalid length ") ||
                     e.starts_with("missing field `"),
                 e);
      return 0;
    }
    edits = std::move(*read);
  } else {
    edits = built_edits(p, content);
    // Compares content with an unrelated text; it must follow built_edits, as it takes all the
    // input that is left.
    check_diff(content, p.ConsumeRemainingBytesAsString());
  }

  auto patched = mutation::apply_structured_patch(content, edits);
  auto model = apply_model(content, edits);
  if (!patched) {
    FUZZ_CHECK(!model.has_value(), "refused: " + patched.error());
    FUZZ_CHECK(patched.error() == model.error(), patched.error() + " vs " + model.error());
    FUZZ_CHECK(fuzz::is_coded_error(patched.error(), "PATCH_CONFLICT") || fuzz::is_coded_error(patched.error(), "PATCH_AMBIGUOUS"),
               patched.error());
    return 0;
  }
  FUZZ_CHECK(model.has_value(), "applied, the model refuses: " + model.error());
  FUZZ_CHECK(*patched == *model, "the patch wrote another text than the model");
  // Runs for both kinds of edits, and is the only diff check that edits read from JSON get.
  check_diff(content, *patched);
  return 0;
}
