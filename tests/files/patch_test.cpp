// Structured patches and the approval card's diff, as tables of cases.
#include "files/patch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mutation::Diff;
using mutation::StructuredEdit;

namespace {

// Puts a line feed after each item, the last one included. An empty list gives an empty text, not
// one empty line.
std::string lines(const std::vector<std::string>& ls) {
  std::string text;
  for (const auto& l : ls) text += l + "\n";
  return text;
}

// In the expected diff each line starts with two characters, "+ " for added, "- " for removed and
// two spaces for unchanged. Lines are joined by line feeds with none at the end.
struct DiffCase {
  const char* name;
  std::string old_text;
  std::string new_text;
  std::string diff;
  std::size_t added;
  std::size_t removed;
};

TEST(ComputeDiff, TableOfCases) {
  // The order follows from whether the current new line still occurs further on in old. In the
  // first row "x" does not, so "+ x" comes first; then "c" does, so "- b" is written before "c"
  // matches. In the last row "a" lies ahead in old, so "x" is removed and "a" kept; old is then
  // used up and the second "x" is added, although old once had it.
  const std::vector<DiffCase> cases = {
      {"added line found nowhere in old is added before the removal", "a\nb\nc\n", "a\nx\nc\n",
       "  a\n+ x\n- b\n  c", 1, 1},
      {"new line found later in old removes the old line first", "a\nb\n", "b\n", "- a\n  b", 0, 1},
      {"new file", "", "one\ntwo\nthree\n", "+ one\n+ two\n+ three", 3, 0},
      {"emptied file", "one\ntwo\n", "", "- one\n- two", 0, 2},
      {"windows line endings equal the plain ones", "a\r\nb\r\n", "a\nb\n", "  a\n  b", 0, 0},
      {"last line without a line feed", "a\nb", "a\nb\n", "  a\n  b", 0, 0},
      {"carriage return not before a line feed is kept", "a\r", "a", "+ a\n- a\r", 1, 1},
      {"empty lines are lines", "\n\n", "\n", "  \n- ", 0, 1},
      {"both empty", "", "", "", 0, 0},
      {"old runs out first", "a\n", "a\nb\nc\n", "  a\n+ b\n+ c", 2, 0},
      {"new runs out first", "a\nb\nc\n", "a\n", "  a\n- b\n- c", 0, 2},
      {"a new line equal to an earlier old line only counts from o on", "x\na\n", "a\nx\n", "- x\n  a\n+ x", 1, 1},
  };
  for (const auto& c : cases) {
    const Diff d = mutation::compute_diff(c.old_text, c.new_text);
    EXPECT_EQ(d.text, c.diff) << c.name;
    EXPECT_EQ(d.added_lines, c.added) << c.name;
    EXPECT_EQ(d.removed_lines, c.removed) << c.name;
  }
}

TEST(ComputeDiff, CutsAfterFiveHundredLines) {
  std::vector<std::string> seven_hundred;
  for (int i = 0; i < 700; ++i) seven_hundred.push_back("line " + std::to_string(i));
  // Against an empty text all 700 lines are additions, so the cut falls among them and the count
  // stops at 500.
  const Diff d = mutation::compute_diff("", lines(seven_hundred));
  EXPECT_EQ(d.added_lines, 500u);
  EXPECT_EQ(d.removed_lines, 0u);
  const auto last_break = d.text.rfind('\n');
  EXPECT_EQ(d.text.substr(last_break + 1), "... [Diff truncated: exceeded 500 lines] ...");
  EXPECT_EQ(d.text.substr(last_break - 10, 10), "+ line 499");
  // 500 diff lines and the cut line make 501 lines, which are joined by 500 breaks.
  EXPECT_EQ(std::count(d.text.begin(), d.text.end(), '\n'), 500);

  // Exactly 500 lines: no cut line. The cut also applies when old lines remain.
  seven_hundred.resize(500);
  EXPECT_EQ(mutation::compute_diff("", lines(seven_hundred)).text.find("truncated"), std::string::npos);
  // The extra line makes 501 old lines against an empty new text, one more than fits, so the cut
  // has to be reached through removals alone.
  const Diff removed = mutation::compute_diff(lines(seven_hundred) + "extra\n", "");
  EXPECT_EQ(removed.removed_lines, 500u);
  EXPECT_TRUE(removed.text.ends_with("\n... [Diff truncated: exceeded 500 lines] ..."));
}

// The worst case for a scan of the remaining old lines at every step: no new line occurs in the
// old text. The work must stay a small multiple of the line count.
TEST(ComputeDiff, WorkStaysLinearOnFiveThousandLineFiles) {
  std::vector<std::string> old_ls, new_ls;
  // The two texts share no line, so a search for a new line among the old ones never succeeds.
  for (int i = 0; i < 5000; ++i) {
    old_ls.push_back("old " + std::to_string(i));
    new_ls.push_back("new " + std::to_string(i));
  }
  const std::string old_text = lines(old_ls), new_text = lines(new_ls);
  std::size_t work = 0;
  // This overload reports its number of steps through the last argument. Counting steps instead of
  // time keeps the test independent of the machine.
  const Diff d = mutation::compute_diff(old_text, new_text, work);
  // No new line occurs in old, so additions come first and fill all 500 lines before a single
  // removal is written.
  EXPECT_EQ(d.added_lines, 500u);
  EXPECT_EQ(d.removed_lines, 0u);
  // The bound is 3 * 10,000 = 30,000 steps. Scanning 5,000 old lines for each of the 500 lines
  // written would take about 2,500,000.
  EXPECT_LE(work, 3 * (old_ls.size() + new_ls.size()));

  // Identical large files: every line unchanged, no cut needed past 500 but still linear.
  const Diff same = mutation::compute_diff(old_text, old_text, work);
  EXPECT_EQ(same.added_lines + same.removed_lines, 0u);
  // The bound is again 30,000, since both texts have 5,000 lines. The counter from the first call
  // is passed in again without being reset here.
  EXPECT_LE(work, 3 * 2 * old_ls.size());
}

// The expected result holds either the patched text or the whole error, so one comparison covers
// success and failure alike.
struct PatchCase {
  const char* name;
  std::string content;
  std::vector<StructuredEdit> edits;
  Result<std::string> expected;
};

TEST(ApplyStructuredPatch, TableOfCases) {
  // Edits run in order, each on the result of the one before, and messages number them from 0. In
  // the three-edit row the first edit has turned "a" into "A", so the third finds nothing. Matches
  // are counted from the left without overlap: "aaa" holds "aa" once and becomes "ba". A missing
  // count means exactly 1, and a count of 0 can't succeed: absent text is a conflict, present text
  // is ambiguous.
  const std::vector<PatchCase> cases = {
      {"one replacement", "hello world", {{"world", "there", std::nullopt}}, "hello there"},
      {"empty list keeps the content", "same", {}, "same"},
      {"empty new text removes", "abc", {{"b", "", std::nullopt}}, "ac"},
      {"across line breaks", "a\nb\nc", {{"a\nb", "x", std::nullopt}}, "x\nc"},
      {"case-sensitive", "Abc", {{"abc", "x", std::nullopt}},
       std::unexpected<std::string>("PATCH_CONFLICT: Edit #0 target string not found in file content")},
      {"empty search text", "abc", {{"", "x", std::nullopt}},
       std::unexpected<std::string>("PATCH_CONFLICT: Edit #0 old_text cannot be empty")},
      {"occurrences do not overlap", "aaa", {{"aa", "b", std::nullopt}}, "ba"},
      {"twice without a count", "x.x", {{"x", "y", std::nullopt}},
       std::unexpected<std::string>("PATCH_AMBIGUOUS: Edit #0 found 2 occurrences of target string, expected 1")},
      {"twice with a count of two", "x.x", {{"x", "y", 2}}, "y.y"},
      {"count of zero, text absent", "abc", {{"z", "y", 0}},
       std::unexpected<std::string>("PATCH_CONFLICT: Edit #0 target string not found in file content")},
      {"count of zero, text present", "abc", {{"a", "y", 0}},
       std::unexpected<std::string>("PATCH_AMBIGUOUS: Edit #0 found 1 occurrences of target string, expected 0")},
      {"second edit finds what the first inserted", "one", {{"one", "two", std::nullopt}, {"two", "three", std::nullopt}},
       "three"},
      {"third of three fails and names edit #2", "abc",
       {{"a", "A", std::nullopt}, {"b", "B", std::nullopt}, {"a", "x", std::nullopt}},
       std::unexpected<std::string>("PATCH_CONFLICT: Edit #2 target string not found in file content")},
      {"new text containing the old text is not searched again", "ab ab", {{"ab", "abab", 2}}, "abab abab"},
      {"multi-byte text", "héllo wörld", {{"ö", "o", std::nullopt}}, "héllo world"},
  };
  for (const auto& c : cases) EXPECT_EQ(mutation::apply_structured_patch(c.content, c.edits), c.expected) << c.name;
}

// A search text that is long and nearly matches everywhere must not make the search quadratic;
// this is only a correctness check, the bench measures the time.
TEST(ApplyStructuredPatch, LongNearlyMatchingSearchText) {
  const std::string content(1'000'000, 'a');
  // Comparing at each start would run through 200,000 equal characters before the "b" fails. With
  // 800,000 possible starts that is about 160 billion comparisons, enough to make a naive search
  // stand out.
  const std::string needle = std::string(200'000, 'a') + "b";
  EXPECT_EQ(mutation::apply_structured_patch(content, {{needle, "x", std::nullopt}}).error(),
            "PATCH_CONFLICT: Edit #0 target string not found in file content");
}

// A refused case only has to fail; its message is not compared.
struct EditJsonCase {
  const char* name;
  util::Json json;
  std::optional<StructuredEdit> expected;  // none: refused
};

TEST(EditsFromJson, ObjectAndArrayForms) {
  // Named keys and positions carry the same three values. A null count equals a missing one,
  // unknown keys are ignored, and a count that is negative or fractional refuses the edit. Arrays
  // must have two or three elements, so an extra fourth is refused and not dropped.
  const std::vector<EditJsonCase> cases = {
      {"object", {{"old_text", "a"}, {"new_text", "b"}}, StructuredEdit{"a", "b", std::nullopt}},
      {"object with count and other keys", {{"old_text", "a"}, {"new_text", ""}, {"expected_occurrences", 3}, {"x", 1}},
       StructuredEdit{"a", "", 3}},
      {"object with null count", {{"old_text", "a"}, {"new_text", "b"}, {"expected_occurrences", nullptr}},
       StructuredEdit{"a", "b", std::nullopt}},
      {"object without new_text", {{"old_text", "a"}}, std::nullopt},
      {"object without old_text", {{"new_text", "a"}}, std::nullopt},
      {"object with numeric text", {{"old_text", 1}, {"new_text", "a"}}, std::nullopt},
      {"object with negative count", {{"old_text", "a"}, {"new_text", "b"}, {"expected_occurrences", -1}}, std::nullopt},
      {"object with fractional count", {{"old_text", "a"}, {"new_text", "b"}, {"expected_occurrences", 1.5}},
       std::nullopt},
      {"pair", util::Json::array({"a", "b"}), StructuredEdit{"a", "b", std::nullopt}},
      {"triple", util::Json::array({"a", "b", 2}), StructuredEdit{"a", "b", 2}},
      {"triple with null", util::Json::array({"a", "b", nullptr}), StructuredEdit{"a", "b", std::nullopt}},
      {"one element", util::Json::array({"a"}), std::nullopt},
      {"four elements", util::Json::array({"a", "b", 1, 2}), std::nullopt},
      {"string", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto edit = mutation::edit_from_json(c.json);
    if (c.expected) {
      // Must stop the test on failure, because the next line dereferences the edit.
      ASSERT_TRUE(edit.has_value()) << c.name << ": " << edit.error();
      EXPECT_EQ(*edit, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(edit.has_value()) << c.name;
    }
  }

  // An empty list is valid and gives no edits, which apply_structured_patch answers with the
  // unchanged content.
  EXPECT_EQ(mutation::edits_from_json(util::Json::array()).value(), std::vector<StructuredEdit>{});
  // A single edit may be an object, but the list around the edits must be an array, even when
  // there is nothing in it.
  EXPECT_FALSE(mutation::edits_from_json(util::Json::object()).has_value());
  EXPECT_FALSE(mutation::edits_from_json("edits").has_value());
  // The first entry is complete and the second lacks new_text. One bad entry refuses the whole
  // list, so no partial set of edits comes back.
  const util::Json one_bad = util::Json::array({{{"old_text", "a"}, {"new_text", "b"}}, {{"old_text", "a"}}});
  EXPECT_FALSE(mutation::edits_from_json(one_bad).has_value());
}

}  // namespace
