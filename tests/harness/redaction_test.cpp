// Secret masking of free text: every marker, the value's end rule and the length bound.
#include "harness/redaction.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using harness::events::redact_sensitive_content;

// One row of the table. The name becomes the test's suffix through the lambda at the end of the
// instantiation, so it must be unique and hold only letters, digits and underscores. The strings
// are built from plain literals, so a zero byte would end a row's text early.
struct MaskCase {
  const char* name;
  std::string input;
  std::string expected;
  bool redacted;
};

class MaskingTable : public ::testing::TestWithParam<MaskCase> {};

// The flag is checked apart from the text, so a result that is masked correctly but reports
// nothing, or the reverse, fails too.
TEST_P(MaskingTable, MasksMarkerAndValue) {
  const MaskCase& c = GetParam();
  const auto out = redact_sensitive_content(c.input);
  EXPECT_EQ(out.text, c.expected);
  EXPECT_EQ(out.redacted, c.redacted);
}

// Markers run one after another, not by position. "Bearer ghp_x y" first becomes "Bearer
// [REDACTED] y", then the Bearer pass takes that mask as its value and leaves "[REDACTED] y". A
// bare "key=" is no marker, which is why it survives before sk-. The split literals in the
// malformed rows are needed: a hex escape takes every hex digit after it, so a joined b would
// become part of the escape.
INSTANTIATE_TEST_SUITE_P(
    EveryMarker, MaskingTable,
    ::testing::Values(
        MaskCase{"plain_text_unchanged", "ran the tests, all green", "ran the tests, all green", false},
        MaskCase{"github_classic_token", "token ghp_abcDEF123456 used", "token [REDACTED] used", true},
        MaskCase{"github_fine_grained_token", "github_pat_11AAAA_bbbb rest", "[REDACTED] rest", true},
        MaskCase{"secret_api_key", "key=sk-proj-abc123 end", "key=[REDACTED] end", true},
        MaskCase{"slack_bot_token", "xoxb-1-2-3 posted", "[REDACTED] posted", true},
        MaskCase{"slack_user_token", "as xoxp-9-8-7", "as [REDACTED]", true},
        MaskCase{"square_secret", "sq0csp-AbC_dEf!", "[REDACTED]", true},
        MaskCase{"access_token_param", "url?access_token=abc&x=1", "url?[REDACTED]&x=1", true},
        MaskCase{"api_key_query_keeps_ampersand", "GET /v1?api_key=zzz&page=2", "GET /v1?[REDACTED]&page=2", true},
        MaskCase{"apikey_param", "apikey=123;next", "[REDACTED];next", true},
        MaskCase{"secret_inside_longer_word", "client_secret=s3cr3t done", "client_[REDACTED] done", true},
        MaskCase{"password_keeps_following_words", "login password=hunter2 then more words",
                 "login [REDACTED] then more words", true},
        MaskCase{"passwd_separate_marker", "passwd=x1,y", "[REDACTED],y", true},
        MaskCase{"capitalised_name_not_masked", "Password=hunter2", "Password=hunter2", false},
        MaskCase{"bearer_header_line", "Authorization: Bearer abc.def.ghi\nnext", "Authorization: [REDACTED]\nnext",
                 true},
        MaskCase{"basic_header", "Authorization: Basic dXNlcjpwdw== ok", "Authorization: [REDACTED] ok", true},
        MaskCase{"marker_at_end_without_value", "the password=", "the [REDACTED]", true},
        MaskCase{"value_ends_at_quote", "{\"k\":\"secret=abc\"}", "{\"k\":\"[REDACTED]\"}", true},
        MaskCase{"value_ends_at_apostrophe", "'api_key=v' x", "'[REDACTED]' x", true},
        MaskCase{"value_ends_at_tab", "secret=v\tz", "[REDACTED]\tz", true},
        MaskCase{"value_ends_at_no_break_space", "secret=v\u00a0z", "[REDACTED]\u00a0z", true},
        MaskCase{"value_ends_at_ideographic_space", "secret=v\u3000z", "[REDACTED]\u3000z", true},
        MaskCase{"value_runs_through_non_space_letters", "secret=v\u00e9\u4e2dz end", "[REDACTED] end", true},
        MaskCase{"every_occurrence", "ghp_a ghp_b", "[REDACTED] [REDACTED]", true},
        MaskCase{"markers_in_order_bearer_after_token", "Bearer ghp_x y", "[REDACTED] y", true},
        MaskCase{"earlier_marker_masked_first_inside_a_later_one", "password=secret=x y", "[REDACTED] y", true},
        MaskCase{"search_goes_on_after_the_value", "sk-sk- sk-", "[REDACTED] [REDACTED]", true},
        MaskCase{"empty_values_between_terminators", "ghp_;ghp_,ghp_", "[REDACTED];[REDACTED],[REDACTED]", true},
        // Malformed UTF-8 is no white space: an overlong blank does not end the secret.
        MaskCase{"overlong_blank_inside_value", "secret=a\xc0\xa0" "b c", "[REDACTED] c", true},
        MaskCase{"invalid_bytes_inside_value", "secret=a\xff\xe3\x80" "b c", "[REDACTED] c", true}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

// The bound includes 1000 itself; the next test shows that one byte more starts the cut.
TEST(Masking, TextOfExactly1000BytesIsNotCut) {
  const std::string text(1000, 'a');
  const auto out = redact_sensitive_content(text);
  EXPECT_EQ(out.text, text);
  EXPECT_FALSE(out.redacted);
}

// The dots count towards the bound: 997 kept characters plus 3 dots make 1000.
TEST(Masking, LongAsciiTextKeeps997CharactersAndDots) {
  const auto out = redact_sensitive_content(std::string(1001, 'a'));
  EXPECT_EQ(out.text, std::string(997, 'a') + "...");
  EXPECT_EQ(out.text.size(), 1000u);
  EXPECT_FALSE(out.redacted);  // cutting alone is no masking
}

// Bytes decide whether to cut, but characters decide how much stays. The 1200 letters take 2400
// bytes, so the cut applies, and the result holds 997 * 2 + 3 = 1997 bytes.
TEST(Masking, LongTextOfTwoByteLettersKeeps997LettersAndMayStayOver1000Bytes) {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += "\u00e9";
  const auto out = redact_sensitive_content(text);
  std::string expected;
  for (int i = 0; i < 997; ++i) expected += "\u00e9";
  EXPECT_EQ(out.text, expected + "...");
  EXPECT_GT(out.text.size(), 1000u);
}

// Masking comes before cutting, so the mask's characters count towards the 997. "password=abc "
// turns into the 11 characters "[REDACTED] ", which leaves room for 997 - 11 = 986 letters.
TEST(Masking, CutAfterMaskingNeverSplitsACharacter) {
  std::string text = "password=abc ";
  for (int i = 0; i < 1000; ++i) text += "\u00e9";
  const auto out = redact_sensitive_content(text);
  EXPECT_TRUE(out.redacted);
  ASSERT_TRUE(out.text.starts_with("[REDACTED] "));
  ASSERT_TRUE(out.text.ends_with("..."));
  // 11 ASCII characters then 986 two-byte letters.
  EXPECT_EQ(out.text.size(), 11u + 986u * 2u + 3u);
}

// The masking rule written out plainly: marker by marker, each occurrence replaced in place, the
// value ending at the first byte where one of the terminating characters begins.
harness::events::RedactedText reference_mask(std::string text) {
  // The order is part of the rule, because a later marker can swallow the mask left by an earlier
  // one. A new marker must go in at the same place here as in the tested code, or the generated
  // texts will disagree.
  static constexpr std::array<std::string_view, 14> kMarkers = {
      "ghp_", "github_pat_", "sk-", "xoxb-", "xoxp-", "sq0csp-", "access_token=", "api_key=", "apikey=",
      "secret=", "password=", "passwd=", "Bearer ", "Basic "};
  // Five punctuation marks, then white space. The non-ASCII entries are whole UTF-8 sequences, so
  // a stray \xa0 byte without its \xc2 does not end a value.
  static constexpr std::string_view kEnds[] = {
      "\"", "'", "&", ";", ",", "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
      "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  // The text is captured by reference, so each call sees it as the replacements so far have left
  // it.
  auto ends_at = [&](std::size_t i) {
    for (std::string_view end : kEnds)
      if (std::string_view(text).substr(i).starts_with(end)) return true;
    return false;
  };
  // Shared by all markers and never set back: one hit anywhere is enough.
  bool redacted = false;
  for (std::string_view marker : kMarkers) {
    // Each marker searches from the start again, over text that earlier markers have already
    // changed.
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(marker, from)) != std::string::npos;) {
      // The end starts right behind the marker, so an empty value is allowed: in "ghp_;" it stays
      // at 4 and just the marker is replaced. The terminator itself is kept.
      std::size_t end = at + marker.size();
      while (end < text.size() && !ends_at(end)) ++end;
      text.replace(at, end - at, "[REDACTED]");
      redacted = true;
      // 10 is the length of "[REDACTED]". Going on behind the mask keeps the search out of its own
      // output: in "ghp_;ghp_" the second marker is then found at 11.
      from = at + 10;
    }
  }
  // The cut runs once, after the last marker, so the bound applies to the masked text.
  return {harness::events::bound_free_text(text, 1000), redacted};
}

// Texts made of markers, pieces of markers, terminators, letters and malformed bytes.
std::string random_text(std::mt19937& rng, std::size_t pieces) {
  // Neighbouring pieces can join into something new: "gh" and "p_" make a marker, and "\xe2\x80"
  // followed by "\x80" makes U+2000, which ends a value.
  static const std::vector<std::string> kPieces = {
      "ghp_", "github_pat_", "sk-", "xoxb-", "xoxp-", "sq0csp-", "access_token=", "api_key=", "apikey=", "secret=",
      "password=", "passwd=", "Bearer ", "Basic ", "gh", "p_", "github_", "s", "k-", "xox", "b-", "api", "key=",
      "pass", "word=", "Bear", "er", "ic ", "=", "[REDACTED]", " ", "\t", "\n", "\"", "'", "&", ";", ",",
      "\u0085", "\u00a0", "\u2028", "\u3000", "a", "Z", "7", "\u00e9", "\u4e2d", "\U0001F600", "\xff", "\x80",
      "\xc0\xa0", "\xe0\x80\xa0", "\xe3\x80", "\xed\xa0\x80", "\xe2\x80", "\xc2"};
  // Both bounds of this distribution are inclusive, hence the - 1.
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::string text;
  for (std::size_t k = 0; k < pieces; ++k) text += kPieces[pick(rng)];
  return text;
}

// Compares the tested function with the plain reference on 4000 texts, and stops at the first
// difference.
TEST(Masking, SameAsThePlainRuleOnGeneratedTexts) {
  // The fixed seed repeats the same texts on each run with the same standard library; another
  // library may map the numbers to other pieces.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<std::size_t> short_length(0, 40), long_length(150, 600);
  for (int n = 0; n < 4000; ++n) {
    // Every 50th text is long, 80 in all. A short one has at most 40 pieces of at most 13 bytes,
    // 520 bytes, so the cut is left to the long ones.
    const std::string text = random_text(rng, n % 50 == 0 ? long_length(rng) : short_length(rng));
    const auto expected = reference_mask(text);
    const auto out = redact_sensitive_content(text);
    // The printed input has its unprintable bytes escaped, so a failing text can be copied into
    // the table above.
    ASSERT_EQ(out.text, expected.text) << ::testing::PrintToString(text);
    ASSERT_EQ(out.redacted, expected.redacted) << ::testing::PrintToString(text);
  }
}

// Masking runs under the harness database lock: a megabyte of markers costs one copy per marker
// (replacing in place moved the rest of the text at every occurrence: seconds).
TEST(Masking, MegabyteOfMarkersIsMaskedThroughout) {
  // One round is 21 bytes with three markers, the last with an empty value, which gives about
  // 50000 rounds. No time is asserted: slow masking shows up just as a slow test.
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += "ghp_x password=y sk- ";
  const auto out = redact_sensitive_content(text);
  EXPECT_TRUE(out.redacted);
  // Each masked marker and its blank take 11 characters. 997 is 90 * 11 + 7, so the cut falls
  // inside the 91st mask and the text ends in "[REDACT...".
  std::string expected;
  while (expected.size() < 997) expected += "[REDACTED] ";
  EXPECT_EQ(out.text, expected.substr(0, 997) + "...");
}

// With a bound of 20, 17 characters stay before the dots. "token [REDACTED] " is exactly 17 long,
// so the mask survives whole.
TEST(BoundedFreeText, MaskThenCutToBound) {
  const auto out = harness::events::mask_free_text("token ghp_abcdef and more text here", 20);
  EXPECT_TRUE(out.redacted);
  EXPECT_EQ(out.text, "token [REDACTED] ...");
  EXPECT_EQ(harness::events::bound_free_text("short", 20), "short");
}

}  // namespace
