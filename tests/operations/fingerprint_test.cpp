// Canonical JSON and request fingerprints, byte for byte.
#include <gtest/gtest.h>

#include "operations/fingerprint.hpp"
#include "util/json.hpp"

namespace {

using operations::fingerprint::canonical_json;
using operations::fingerprint::request_fingerprint;

// Parses JSON text strictly and writes it back in canonical form, so the tables below can pair an
// input with its exact output. Text that fails to parse is reported as a test failure and yields
// an empty string, letting the remaining cases run. The fingerprint tests build on that form: they
// pin whole digests, then check which inputs change them.
std::string canonical_of(std::string_view text) {
  auto parsed = util::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
  return parsed ? canonical_json(*parsed) : std::string();
}

struct Case {
  const char* input;
  const char* canonical;
};

TEST(CanonicalJson, WritesEachKindOfValueCanonically) {
  // The float rows sit on both sides of each switch to exponent form: 0.00001 stays plain but
  // 0.000001 becomes 1e-6, and 1234567890123456.0 stays plain but 1e16 becomes 1e+16. The long
  // integers are the unsigned 64-bit maximum and the signed minimum, which would lose digits if
  // they passed through a double.
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"a":1,"B":2})", R"({"B":2,"a":1})"},
      {R"({"aa":1,"a":2,"b":3})", R"({"a":2,"aa":1,"b":3})"},
      {R"( { "k" : [ 1 , 2 ] } )", R"({"k":[1,2]})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"null", "null"},
      {"false", "false"},
      // Integers stay integers; every other number is a float.
      {"5", "5"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"5.0", "5.0"},
      {"5e0", "5.0"},
      {"1e3", "1000.0"},
      {"1.5", "1.5"},
      {"1500.0", "1500.0"},
      {"0.015", "0.015"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"2.5e-7", "2.5e-7"},
      {"1e16", "1e+16"},
      {"1.5e16", "1.5e+16"},
      {"1234567890123456.0", "1234567890123456.0"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"-1.25", "-1.25"},
      {"-1e-7", "-1e-7"},
      {"0.1", "0.1"},
      {"1e300", "1e+300"},
      // Strings: the fewest escapes, raw UTF-8.
      {R"("line\nfeed")", R"("line\nfeed")"},
      {R"("tab\there")", R"("tab\there")"},
      {R"("\u001f")", R"("\u001f")"},
      {R"("\u0000\u0008\u000c\r")", R"("\u0000\b\f\r")"},
      {R"("quote\" back\\ slash\/")", R"("quote\" back\\ slash/")"},
      {R"("\u00e9")", "\"\xC3\xA9\""},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {R"("\u007f")", "\"\x7f\""},
      {R"({"new\nline":"v"})", R"({"new\nline":"v"})"},
  };
  for (const auto& c : cases) {
    // Does not stop at a mismatch, and names the input, so one run shows every row that differs.
    EXPECT_EQ(canonical_of(c.input), c.canonical) << "input: " << c.input;
  }
}

TEST(CanonicalJson, SortsKeysOfSortedAndOrderedValuesAlike) {
  util::Json sorted = {{"z", 1}, {"a", util::Json::object({{"y", 2.0}, {"b", nullptr}})}};
  // This type keeps insertion order, z before a and y before b, so the writer has to sort at both
  // levels itself.
  util::OrderedJson ordered = {{"z", 1}, {"a", util::OrderedJson::object({{"y", 2.0}, {"b", nullptr}})}};
  EXPECT_EQ(canonical_json(sorted), R"({"a":{"b":null,"y":2.0},"z":1})");
  EXPECT_EQ(canonical_json(ordered), R"({"a":{"b":null,"y":2.0},"z":1})");
}

// The bytes must compare as unsigned: Z is 0x5A and z is 0x7A, while 0xC3 taken as a signed char
// would be negative and sort first.
TEST(CanonicalJson, SortsNonAsciiKeysByTheirBytes) {
  // "é" (0xC3 0xA9) sorts after every ASCII key.
  EXPECT_EQ(canonical_of("{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}"), "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}");
}

TEST(RequestFingerprint, HashesVersionActionAndCanonicalParams) {
  auto params = util::parse_strict(R"({"path":"/tmp/a.txt"})");
  ASSERT_TRUE(params);
  // sha256 of "1\nread_file\n{\"path\":\"/tmp/a.txt\"}"
  EXPECT_EQ(request_fingerprint(1, "read_file", *params),
            "62329bc47aa71a05b4e84f3c209046f249b67171aee7625fcbc04bbdad6671d8");
}

// Absent params are hashed as the text null and an empty object as {}, so the two calls get
// different digests.
TEST(RequestFingerprint, AbsentParamsAreNullAndDifferFromEmptyObject) {
  const util::Json null_params = nullptr;
  EXPECT_EQ(request_fingerprint(1, "list_workspaces", null_params),
            "8b8f125f530fd567d2c0127cec8a4e48a513529df904992e8d39c61a705eda8f");
  EXPECT_EQ(request_fingerprint(1, "list_workspaces", util::Json::object()),
            "55b3d4efbcfe8e1593dadf28dbbc41a0311ffeecec265b81428877f1459bd865");
}

TEST(RequestFingerprint, IsLowerCaseAndChangesWithKeyOrderNever) {
  auto a = util::parse_strict(R"({"b":1,"a":2})");
  auto b = util::parse_strict(R"({"a":2,"b":1})");
  // Both must have parsed before they are dereferenced below.
  ASSERT_TRUE(a && b);
  const auto fa = request_fingerprint(1, "stat_file", *a);
  EXPECT_EQ(fa, request_fingerprint(1, "stat_file", *b));
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(fa.size(), 64u);
  EXPECT_EQ(fa.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same params under another action, or under another version on the next line, must not
  // share a fingerprint.
  EXPECT_NE(fa, request_fingerprint(1, "read_file", *a));
  EXPECT_NE(fa, request_fingerprint(2, "stat_file", *a));
}

}  // namespace
