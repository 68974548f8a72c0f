// Lossy UTF-8, Unicode white-space trimming and code-point cuts.
#include <gtest/gtest.h>

#include "util/text.hpp"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, LossyUtf8MaximalSubparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xffz", "a" + kFffd + "z"},
      {"\xe2\x82", kFffd},                      // truncated 3-byte sequence: one replacement
      {"\xe2\x82z", kFffd + "z"},
      {"\xf0\x9f\x98", kFffd},                  // truncated 4-byte sequence
      {"\xc0\xaf", kFffd + kFffd},              // overlong lead byte: each byte replaced
      {"\xed\xa0\x80", kFffd + kFffd + kFffd},  // surrogate: E0..9F range rule
      {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\x80\x80", kFffd + kFffd},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(util::lossy_utf8(in), out);
    EXPECT_EQ(util::is_valid_utf8(in), in == out);
  }
}

TEST(Text, TrimUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\f a", "a"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},            // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},        // zero-width space is not White_Space
      {"\xc2\x85x\xe2\x80\xa8", "x"},            // NEL, line separator
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::trim(in), out) << in;
  EXPECT_EQ(util::trim_start("  a  "), "a  ");
  EXPECT_EQ(util::trim_end("  a  "), "  a");
  EXPECT_TRUE(util::is_unicode_whitespace(U'\u2003'));
  EXPECT_FALSE(util::is_unicode_whitespace(U'a'));
}

TEST(Text, CutsOnCodePointBoundaries) {
  std::string s = "a\xc3\xa9\xe2\x82\xac";  // a, é (2 bytes), € (3 bytes)
  EXPECT_EQ(util::cut_at_char_boundary(s, 0), "");
  EXPECT_EQ(util::cut_at_char_boundary(s, 1), "a");
  EXPECT_EQ(util::cut_at_char_boundary(s, 2), "a");
  EXPECT_EQ(util::cut_at_char_boundary(s, 3), "a\xc3\xa9");
  EXPECT_EQ(util::cut_at_char_boundary(s, 5), "a\xc3\xa9");
  EXPECT_EQ(util::cut_at_char_boundary(s, 6), s);
  EXPECT_EQ(util::cut_at_char_boundary(s, 100), s);
  EXPECT_EQ(util::char_count(s), 3u);
  EXPECT_EQ(util::first_chars(s, 2), "a\xc3\xa9");
  EXPECT_EQ(util::first_chars(s, 9), s);
}

}  // namespace

namespace {

TEST(Text, CaseMappingAndClasses) {
  EXPECT_EQ(util::to_lower("ÀÉÎ Straße ΣΑΣ İ"), "àéî straße σας i̇");
  EXPECT_EQ(util::to_upper("straße"), "STRASSE");
  EXPECT_EQ(util::ascii_lower("ÀBc"), "Àbc");
  EXPECT_EQ(util::to_lower(""), "");
  EXPECT_TRUE(util::is_alphabetic(U'é'));
  EXPECT_TRUE(util::is_numeric(U'٣'));  // Arabic-Indic three
  EXPECT_TRUE(util::is_numeric(U'½'));
  EXPECT_FALSE(util::is_alphanumeric(U'_'));
  EXPECT_TRUE(util::is_alphanumeric(U'7'));
}

TEST(Text, DecodeAndEncode) {
  EXPECT_EQ(util::decode_utf8("a\xc3\xa9\xff"), std::u32string(U"a\u00e9\uFFFD"));
  EXPECT_EQ(util::encode_utf8(U"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(util::encode_utf8(char32_t(0xD800)), "\xEF\xBF\xBD");
}

TEST(Text, DecodeOneCodePointAtAByte) {
  struct AtCase {
    std::string text;
    std::size_t at;
    char32_t code_point;
    std::size_t length;
  };
  const AtCase cases[] = {
      {"a", 0, U'a', 1},
      {"a\xc3\xa9", 1, U'\u00e9', 2},
      {"\xe3\x80\x80", 0, U'\u3000', 3},
      {"\xf0\x9f\x98\x80", 0, U'\U0001F600', 4},
      {"\xc0\xa0", 0, U'\uFFFD', 1},      // an overlong blank is no blank
      {"\xe3\x80z", 0, U'\uFFFD', 2},     // truncated: the bytes lossy_utf8 replaces at once
      {"\xed\xa0\x80", 0, U'\uFFFD', 1},  // surrogate
      {"\x80", 0, U'\uFFFD', 1},
  };
  for (const auto& c : cases) {
    std::size_t length = 0;
    EXPECT_EQ(util::decode_utf8_at(c.text, c.at, length), c.code_point) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
}

}  // namespace
