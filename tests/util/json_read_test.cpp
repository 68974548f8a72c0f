// The strict reader (syntax errors with positions, integer kinds, duplicates) and the typed
// field readers (their wording and positions).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/json_read.hpp"

namespace {

using util::OrderedJson;
namespace jr = util::json_read;

// Feeds JSON text to the strict parser and to the typed readers above it, then compares values,
// byte spans or whole error strings. parse_strict gives a value or an error, while parse_document
// also keeps where each value was written and, when asked, repeated keys; jr::Node then walks that
// document by key or index. read_policy exercises the typed layer by filling a struct from an
// object's members. Because messages are compared in full, a change in wording or column counting
// shows up in these tables.
struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonStrict, SyntaxErrorsWithPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"{\n\"a\":1,\n\"a\":2}", "duplicate field `a` at line 3 column 3"},
      {R"({"a":{"b":1,"b":1}})", "duplicate field `b` at line 1 column 15"},
      {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 15"},  // keys compare decoded
      {R"({"b":1,"a":2,"c":3,"a":4})", "duplicate field `a` at line 1 column 22"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1 x)", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e999", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\n\n  x", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto r = util::parse_strict(c.text);
    // Ends the test at the first text that is wrongly accepted, since there is then no error to
    // compare.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonStrict, RecursionLimit) {
  // The limit lies between these two: 127 open brackets are accepted, and the 128th is refused at
  // its own column, before any closing bracket is read.
  std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(util::parse_strict(deep_ok).has_value());
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(util::parse_strict(too_deep).error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonStrict, IntegerKindsKept) {
  struct KindCase {
    const char* text;
    OrderedJson::value_t kind;
    const char* compact;
  };
  // The written form decides the kind. A minus sign gives a signed integer, plain digits an
  // unsigned one, and a fraction or exponent a float even for whole numbers. Integers beyond 64
  // bits fall back to float: 18446744073709551615 is 2^64-1 and fits, one more does not. Underflow
  // as in 1e-400 becomes 0.0, whereas the overflow 1e999 is an error in the table above.
  const KindCase cases[] = {
      {"5", OrderedJson::value_t::number_unsigned, "5"},
      {"-5", OrderedJson::value_t::number_integer, "-5"},
      {"-0", OrderedJson::value_t::number_integer, "0"},
      {"18446744073709551615", OrderedJson::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", OrderedJson::value_t::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775808", OrderedJson::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", OrderedJson::value_t::number_float, "-9.223372036854776e+18"},
      {"5.0", OrderedJson::value_t::number_float, "5.0"},
      {"5e0", OrderedJson::value_t::number_float, "5.0"},
      {"1e3", OrderedJson::value_t::number_float, "1000.0"},
      {"1e16", OrderedJson::value_t::number_float, "1e+16"},
      {"0.000001", OrderedJson::value_t::number_float, "1e-6"},
      {"0.00001", OrderedJson::value_t::number_float, "0.00001"},
      {"-0.0", OrderedJson::value_t::number_float, "-0.0"},
      {"1e-400", OrderedJson::value_t::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    auto r = util::parse_strict(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->type(), c.kind) << c.text;
    EXPECT_EQ(util::compact(*r), c.compact) << c.text;
  }
}

TEST(JsonStrict, StringsAndWhitespace) {
  auto r = util::parse_strict(" \t\r\n{\"a\" : [ 1 , \"\\u00e9\\ud83d\\ude00\\n\\/\" ] , \"b\":null} \n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["a"][1], "\xc3\xa9\xf0\x9f\x98\x80\n/");
  // The newline is escaped again on output, but the slash is written plainly although it came in
  // as an escape.
  EXPECT_EQ(util::compact(*r), "{\"a\":[1,\"\xc3\xa9\xf0\x9f\x98\x80\\n/\"],\"b\":null}");
  // Invalid UTF-8 inside a string becomes U+FFFD; field order is kept.
  auto bad = util::parse_strict("{\"z\":\"a\xff\",\"a\":true}");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(util::compact(*bad), "{\"z\":\"a\xef\xbf\xbd\",\"a\":true}");
}

TEST(JsonStrict, DocumentRecordsDuplicatesWhenAsked) {
  auto doc = util::parse_document(R"({"a":1,"a":2,"b":[true]})", util::DuplicateKeys::kRecord);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->value["a"], 1);  // the first value stays
  // Number 0 is the root value. The member list includes the repeat, so it has three entries
  // although the object holds two keys.
  const auto members = doc->members_of(0);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_FALSE(members[0].duplicate);
  EXPECT_TRUE(members[1].duplicate);
  const auto b = jr::root(*doc).get("b");
  ASSERT_TRUE(b.has_value());
  // Spans are byte offsets from 0 with an exclusive end, unlike error columns, which start at 1:
  // the bracket is at 17, true fills 18 to 21, and the closing bracket is at 22.
  const auto& span = doc->span(b->element(0)->number);
  EXPECT_EQ(span.begin, 18u);
  EXPECT_EQ(span.end, 22u);
}

// Key `i` of a large object: "k" and four base-36 digits, all distinct, all the same length.
std::string nth_key(std::size_t i) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string key = "k0000";
  // Fills the digits from the right, so 37 gives k0011. pos is unsigned and stops at 1, which
  // leaves the k in place. Keys stay distinct for i below 36^4 = 1,679,616.
  for (std::size_t pos = 4; pos >= 1; --pos, i /= 36) key[pos] = kDigits[i % 36];
  return key;
}

// An object of `count` distinct keys, `tail` written after the last member.
std::string many_keys(std::size_t count, std::string_view tail = "") {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += '"' + nth_key(i) + "\":" + std::to_string(i % 10);
  }
  // Inserted as it stands, so a tail that adds a member must bring its own leading comma.
  text += tail;
  text += '}';
  return text;
}

// A Worker answer may hold this many keys under the 1 MiB message cap: reading it stays linear
// (this runs in well under a second, sanitizers included; a quadratic reader takes minutes).
TEST(JsonStrict, NinetySixThousandDistinctKeysAreRead) {
  const std::string text = many_keys(96'000);
  // Nine bytes per member, a comma between members and two braces make 864,000 + 95,999 + 2 =
  // 960,001 bytes, below 1,048,576.
  ASSERT_LT(text.size(), std::size_t{1} << 20);
  auto r = util::parse_strict(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 96'000u);
  EXPECT_EQ(r->begin().key(), "k0000");
  // Members keep their written order, so the last one is the last key generated.
  EXPECT_EQ((--r->end()).key(), nth_key(95'999));
  EXPECT_EQ((*r)[nth_key(12'345)], 5);

  // A repeat of the first key after all the others is still found, at the repeat.
  const std::string repeated = many_keys(96'000, ",\"k0000\":1");
  auto refused = util::parse_strict(repeated);
  ASSERT_FALSE(refused.has_value());
  // Counted from the end, the closing brace is at column size, the 1 at size - 1, the colon at
  // size - 2 and the key's closing quote at size - 3.
  EXPECT_EQ(refused.error(), "duplicate field `k0000` at line 1 column " + std::to_string(repeated.size() - 3));

  auto doc = util::parse_document(repeated, util::DuplicateKeys::kRecord);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->members_of(0).size(), 96'001u);
  // The first k0000 was written with 0 % 10 = 0 and the repeat with 1, so the value tells which
  // one was kept.
  EXPECT_EQ(jr::root(*doc).get("k0000")->value(), 0);  // the first value stays
}

// Positions of values below duplicates, in arrays in objects, under keys holding "/" and "~".
TEST(JsonStrict, DocumentPositionsOfNestedValues) {
  const std::string text =
      R"({"x":{"y":[1,{"z":[]}]},"x":[{"q":1}],"list":[[1,22],{"k":"v","k":0}],"a/b":{"~":true}})";
  auto doc = util::parse_document(text, util::DuplicateKeys::kRecord);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const jr::Node root = jr::root(*doc);
  struct SpanCase {
    std::optional<jr::Node> node;
    std::string_view written;  // the value's text, which occurs once in the document
  };
  // x and the inner k are both repeated, and get() has to lead to the first of each. Recording the
  // later value must not shift the numbers or spans that belong to the first.
  const SpanCase cases[] = {
      {root, text},
      {root.get("x"), R"({"y":[1,{"z":[]}]})"},
      {root.get("x")->get("y")->element(1)->get("z"), "[]"},
      {root.get("list")->element(0)->element(1), "22"},
      {root.get("list")->element(1), R"({"k":"v","k":0})"},
      {root.get("list")->element(1)->get("k"), R"("v")"},
      {root.get("a/b")->get("~"), "true"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.node.has_value()) << c.written;
    const auto& span = doc->span(c.node->number);
    const std::size_t begin = text.find(c.written);
    EXPECT_EQ(span.begin, begin) << c.written;
    EXPECT_EQ(span.end, begin + c.written.size()) << c.written;
  }
  EXPECT_EQ(root.get("list")->element(1)->get("k")->value(), "v");
  // q exists only below the second x, not at the root. Asking an object for an element by index
  // likewise gives an empty result.
  EXPECT_FALSE(root.get("q").has_value());
  EXPECT_FALSE(root.get("x")->element(0).has_value());
  const auto k_members = doc->members_of(root.get("list")->element(1)->number);
  ASSERT_EQ(k_members.size(), 2u);
  EXPECT_TRUE(k_members[1].duplicate);
  // key_end is the offset just past the key's closing quote, three bytes after the start of "k".
  EXPECT_EQ(k_members[1].key_end, text.find(R"("k":0)") + 3);
}

// A stored document deep in long keys: positions cost memory in proportion to the text, not to
// the depth times the length of the keys above each value (about 2 GB here when they did).
TEST(JsonStrict, DocumentDeepInLongKeysStaysSmall) {
  // 100 objects and the array inside them make 101 levels, which stays under the recursion limit
  // of 127.
  constexpr std::size_t kDepth = 100;
  const std::string key(1000, 'k');
  std::string text;
  for (std::size_t d = 0; d < kDepth; ++d) text += "{\"" + key + "\":";
  text += '[';
  for (std::size_t i = 0; i < 20'000; ++i) text += i ? ",0" : "0";
  text += ",\"last\"]";
  text += std::string(kDepth, '}');
  auto doc = util::parse_document(text, util::DuplicateKeys::kRecord);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  jr::Node node = jr::root(*doc);
  for (std::size_t d = 0; d < kDepth; ++d) node = *node.get(key);
  // The 20,000 zeros take indexes 0 to 19,999, so the string comes right after them.
  const auto last = node.element(20'000);
  ASSERT_TRUE(last.has_value());
  // After the string's closing quote come one bracket and kDepth braces; taking them off the size
  // gives the quote's column.
  EXPECT_EQ(last->u32().error(), "invalid type: string \"last\", expected u32 at line 1 column " +
                                     std::to_string(text.size() - kDepth - 1));
  // 100 objects, one array and its 20,001 elements: each value is counted once, and keys are not
  // counted.
  EXPECT_EQ(doc->values.size(), kDepth + 20'002);
}

// ---- Typed field readers ----------------------------------------------------------------------

struct Policy {
  std::uint32_t ttl = 0;
  bool flag = false;
  std::size_t mode = 0;
};

constexpr std::string_view kModes[] = {"a", "b", "c"};

// read_record supplies the root node, read_members hands over the known fields one by one, and
// each typed getter either fills p or returns an error that already carries its position. The
// required fields are checked after the walk, because members may come in any order.
Result<Policy> read_policy(std::string_view text) {
  return jr::read_record<Policy>(text, [](const jr::Node& root) -> Result<Policy> {
    // The callback receives the index into this list, so its order must match the branches below.
    static constexpr std::string_view kFields[] = {"ttl", "flag", "mode"};
    Policy p;
    // Presence needs its own flags, since 0 and false are also valid field values.
    bool have_ttl = false, have_flag = false;
    auto walked = jr::read_members(root, kFields, "struct Policy", [&](std::size_t field, const jr::Node& v) -> Result<void> {
      if (field == 0) {
        auto x = v.u32();
        if (!x) return fail(x.error());
        p.ttl = *x;
        have_ttl = true;
      } else if (field == 1) {
        auto b = v.boolean();
        if (!b) return fail(b.error());
        p.flag = *b;
        have_flag = true;
      } else {
        auto m = v.variant(kModes);
        if (!m) return fail(m.error());
        p.mode = *m;
      }
      return ok();
    });
    if (!walked) return fail(walked.error());
    // ttl is asked for first, so an object lacking both fields is reported as missing ttl. The
    // position is that of the object's closing brace.
    if (!have_ttl) return fail(root.missing("ttl"));
    if (!have_flag) return fail(root.missing("flag"));
    return p;
  });
}

TEST(JsonRecord, ReadsFieldsAndSkipsUnknownOnes) {
  // x occurs twice without an error: a repeat is refused for known fields, while unknown ones are
  // skipped each time. The variant "c" becomes index 2.
  auto p = read_policy(R"({"x":{"y":[1,2]},"x":3,"ttl":7,"mode":"c","flag":true})");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->ttl, 7u);
  EXPECT_TRUE(p->flag);
  EXPECT_EQ(p->mode, 2u);
}

TEST(JsonRecord, FaultsWithReaderWordingAndPositions) {
  // Scalars of the wrong type are reported at their last byte, but a list or map at the byte
  // before its opening bracket: with [1] starting at column 9, the error says 8. A wrong kind is
  // an invalid type, while an integer outside the range, such as 4294967296 = 2^32 for u32, is an
  // invalid value. Faults come in text order, so a bad flag written before a bad ttl is the one
  // named.
  const ErrorCase cases[] = {
      {R"({"ttl": "a", "flag": true})", "invalid type: string \"a\", expected u32 at line 1 column 11"},
      {R"({"ttl": [1], "flag": true})", "invalid type: sequence, expected u32 at line 1 column 8"},
      {R"({"ttl": 1.5, "flag": true})", "invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
      {R"({"ttl": 4294967296, "flag": true})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"ttl": -1, "flag": true})", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {R"({"flag": true})", "missing field `ttl` at line 1 column 14"},
      {"{\"ttl\": 1\n}", "missing field `flag` at line 2 column 1"},
      {R"({"ttl":1,"ttl":2})", "duplicate field `ttl` at line 1 column 14"},
      {R"({"flag": 1, "ttl": "a"})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      {R"({"flag": null})", "invalid type: null, expected a boolean at line 1 column 13"},
      {R"({"mode":"bogus"})", "unknown variant `bogus`, expected one of `a`, `b`, `c` at line 1 column 15"},
      {R"({"mode":3})", "expected value at line 1 column 9"},
      {R"("x")", "invalid type: string \"x\", expected struct Policy at line 1 column 3"},
      {" {\"ttl\":{}}", "invalid type: map, expected u32 at line 1 column 8"},
      {R"({"ttl":1,)", "EOF while parsing a value at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = read_policy(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonRecord, ValueConversionsWithoutPositions) {
  // These converters take a bare value with no source text behind it, so the messages match those
  // of the node readers but end without a line and column.
  EXPECT_EQ(jr::as_u64(util::Json("a")).error(), "invalid type: string \"a\", expected u64");
  EXPECT_EQ(jr::as_u64(util::Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(*jr::as_u64(util::Json(5)), 5u);
  EXPECT_EQ(*jr::as_i64(util::Json(-5)), -5);
  EXPECT_EQ(jr::as_string(util::Json(true)).error(), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(jr::as_bool(util::Json::object()).error(), "invalid type: map, expected a boolean");
  EXPECT_EQ(jr::as_f64(util::Json("x")).error(), "invalid type: string \"x\", expected f64");
  // An integer is accepted where a float is wanted, though 1.5 is refused for u32.
  EXPECT_EQ(*jr::as_f64(util::Json(3)), 3.0);
  // This wording differs from the node reader, which answers "expected value" with a position for
  // a number in the same place.
  EXPECT_EQ(jr::as_variant(util::Json(5), kModes).error(), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(jr::as_variant(util::Json("z"), kModes).error(), "unknown variant `z`, expected one of `a`, `b`, `c`");
  // describe writes the exponent without a plus sign, whereas compact gives 1e+16 for the same
  // number.
  EXPECT_EQ(jr::describe(util::Json(1e16)), "floating point `1e16`");
  EXPECT_EQ(jr::describe(util::Json("q\"\n")), "string \"q\\\"\\n\"");
}

TEST(JsonRecord, VariantListForms) {
  // The wording depends on how many variants there are: none, one, two joined by "or", and for the
  // three in kModes a list after "one of".
  EXPECT_EQ(jr::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(jr::unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(jr::unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(jr::missing_field("state"), "missing field `state`");
  EXPECT_EQ(jr::duplicate_field("state"), "duplicate field `state`");
}

}  // namespace
