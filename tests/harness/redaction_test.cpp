// Secret masking of free text: every marker, the value's end rule and the length bound.
#include "harness/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using harness::events::redact_sensitive_content;

struct MaskCase {
  const char* name;
  std::string input;
  std::string expected;
  bool redacted;
};

class MaskingTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskingTable, MasksMarkerAndValue) {
  const MaskCase& c = GetParam();
  const auto out = redact_sensitive_content(c.input);
  EXPECT_EQ(out.text, c.expected);
  EXPECT_EQ(out.redacted, c.redacted);
}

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
        MaskCase{"markers_in_order_bearer_after_token", "Bearer ghp_x y", "[REDACTED] y", true}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST(Masking, TextOfExactly1000BytesIsNotCut) {
  const std::string text(1000, 'a');
  const auto out = redact_sensitive_content(text);
  EXPECT_EQ(out.text, text);
  EXPECT_FALSE(out.redacted);
}

TEST(Masking, LongAsciiTextKeeps997CharactersAndDots) {
  const auto out = redact_sensitive_content(std::string(1001, 'a'));
  EXPECT_EQ(out.text, std::string(997, 'a') + "...");
  EXPECT_EQ(out.text.size(), 1000u);
  EXPECT_FALSE(out.redacted);  // cutting alone is no masking
}

TEST(Masking, LongTextOfTwoByteLettersKeeps997LettersAndMayStayOver1000Bytes) {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += "\u00e9";
  const auto out = redact_sensitive_content(text);
  std::string expected;
  for (int i = 0; i < 997; ++i) expected += "\u00e9";
  EXPECT_EQ(out.text, expected + "...");
  EXPECT_GT(out.text.size(), 1000u);
}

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

TEST(BoundedFreeText, MaskThenCutToBound) {
  const auto out = harness::events::mask_free_text("token ghp_abcdef and more text here", 20);
  EXPECT_TRUE(out.redacted);
  EXPECT_EQ(out.text, "token [REDACTED] ...");
  EXPECT_EQ(harness::events::bound_free_text("short", 20), "short");
}

}  // namespace
