// The compact and pretty writers: number forms, escapes, member order.
#include <gtest/gtest.h>

#include "util/json.hpp"

namespace {

struct FloatCase {
  double value;
  const char* text;
};

TEST(JsonWrite, FloatForms) {
  const FloatCase cases[] = {
      {1.0, "1.0"},          {1500.0, "1500.0"},        {0.015, "0.015"},       {0.00001, "0.00001"},
      {1e16, "1e+16"},       {1.5e16, "1.5e+16"},       {1e-6, "1e-6"},         {2.5e-7, "2.5e-7"},
      {0.0, "0.0"},          {-0.0, "-0.0"},            {1000.0, "1000.0"},     {-1.5, "-1.5"},
      {1.5, "1.5"},          {123456789012345.6, "123456789012345.6"},
      {1234567890123456.0, "1234567890123456.0"},  // e = 15 stays plain
      {0.1, "0.1"},          {0.000123, "0.000123"},    {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},    {12.5e20, "1.25e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::format_double(c.value), c.text) << c.text;
}

TEST(JsonWrite, NonFiniteIsNull) {
  EXPECT_EQ(util::compact(util::Json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(util::compact(util::Json(std::nan(""))), "null");
}

TEST(JsonWrite, IntegersPlainAndFloatsDistinct) {
  EXPECT_EQ(util::compact(util::Json(5)), "5");
  EXPECT_EQ(util::compact(util::Json(-5)), "-5");
  EXPECT_EQ(util::compact(util::Json(5.0)), "5.0");
  EXPECT_EQ(util::compact(util::Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(util::compact(util::Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(JsonWrite, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xff" "a", "\"\xef\xbf\xbd" "a\""},  // invalid UTF-8 replaced
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::compact(util::Json(in)), out);
}

// Long strings are written in runs of eight bytes at a time: every byte that needs an escape is
// still found wherever it falls in a run (its first, middle or last byte, or the short tail), and
// bytes that only look close to one (0x20, '!', '#', '[', ']', 0x7f, 0x80 and above) stay raw.
TEST(JsonWrite, EscapesAreFoundAtEveryPlaceInALongString) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", R"(\")"}, {"\\", R"(\\)"}, {"\n", R"(\n)"}, {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"}, {"\x01", R"(\u0001)"},
  };
  const std::string near_misses = " !#[]\x7f\xc3\xa9\xe2\x82\xac";
  for (const auto& [byte, escaped] : specials) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string in = std::string(at, 'a') + byte + std::string(40 - at, 'z') + near_misses;
      std::string out = "\"" + std::string(at, 'a') + escaped + std::string(40 - at, 'z') + near_misses + "\"";
      EXPECT_EQ(util::compact(util::Json(in)), out) << "escape at " << at;
    }
  }
  // A megabyte of text with an escape every few hundred bytes reads back as it was.
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + "\t\"quoted\" \\ caf\xc3\xa9\n";
  const util::Json value = {{"content", big}};
  auto back = util::parse_strict(util::compact(value));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["content"].get<std::string>(), big);
}

TEST(JsonWrite, SortedJsonIsCanonical) {
  auto v = util::Json::parse(R"({"b":1,"a":[true,null,"x"]})");
  EXPECT_EQ(util::compact(v), R"({"a":[true,null,"x"],"b":1})");
  EXPECT_EQ(util::compact(util::Json::parse(R"({"a":1,"B":2,"aa":3})")), R"({"B":2,"a":1,"aa":3})");
  EXPECT_EQ(util::compact(util::Json::object()), "{}");
  EXPECT_EQ(util::compact(util::Json::array()), "[]");
}

TEST(JsonWrite, OrderedKeepsFieldOrder) {
  util::OrderedJson v;
  v["z"] = 1;
  v["a"] = util::OrderedJson::array({1.5, "s"});
  EXPECT_EQ(util::compact(v), R"({"z":1,"a":[1.5,"s"]})");
}

TEST(JsonWrite, PrettyLayout) {
  util::OrderedJson v;
  v["workerUrl"] = "http://localhost:8788";
  v["allowedRoots"] = util::OrderedJson::array({"/a", "/b"});
  v["empty"] = util::OrderedJson::array();
  v["nested"] = util::OrderedJson::object();
  v["nested"]["x"] = 1e-7;
  v["none"] = util::OrderedJson::object();
  EXPECT_EQ(util::pretty(v),
            "{\n"
            "  \"workerUrl\": \"http://localhost:8788\",\n"
            "  \"allowedRoots\": [\n"
            "    \"/a\",\n"
            "    \"/b\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"nested\": {\n"
            "    \"x\": 1e-7\n"
            "  },\n"
            "  \"none\": {}\n"
            "}");
  EXPECT_EQ(util::pretty(util::OrderedJson::object()), "{}");
}

}  // namespace

namespace {

TEST(JsonWrite, CanonicalSortsOrderedValuesAtEveryLevel) {
  auto v = util::parse_strict(R"({"b":1,"a":[{"z":1e3,"B":"\n\u001f\u00e9\t"}],"aa":-0.0,"A":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(util::canonical(*v), "{\"A\":null,\"a\":[{\"B\":\"\\n\\u001f\xc3\xa9\\t\",\"z\":1000.0}],\"aa\":-0.0,\"b\":1}");
  EXPECT_EQ(util::canonical(util::OrderedJson()), "null");
  EXPECT_EQ(util::canonical(util::OrderedJson::object()), "{}");
}

}  // namespace
