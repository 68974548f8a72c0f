// Helpers for typed record readers: field conversions with the reader's error wording and, for records
// read from text, " at line L column C" positions.
//
// Two ways to use it:
//  * From a value already in memory (no positions, like deserialising a parsed value):
//      auto n = util::json_read::as_u64(args["limit"]);   // "invalid type: string \"a\", expected u64"
//  * From text (positions as the reader reports them):
//      auto rec = util::json_read::read_record<Policy>(text, [](const util::json_read::Node& root)
//          -> Result<Policy> {
//        static constexpr std::string_view kFields[] = {"ttl", "flag"};
//        Policy p; bool have_flag = false;
//        TRY(read_members(root, kFields, "struct Policy",
//            [&](std::size_t field, const Node& v) -> Result<void> {
//              if (field == 0) p.ttl = TRY(v.u32());
//              else { p.flag = TRY(v.boolean()); have_flag = true; }
//              return ok();
//            }));
//        if (!have_flag) return fail(root.missing("flag"));
//        return p;
//      });
// read_members walks members in text order (the first fault in the text wins),
// reports a known field given twice as "duplicate field `k`" at the end of the second key and
// skips unknown keys with their values. (A struct may also be written as a list of its fields;
// readers that accept that form handle arrays before calling read_members.) Positions: a wrong scalar is reported at its
// last byte, a wrong list/object just before its opening bracket, a missing field at the closing
// brace of the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace util::json_read {

// ---- Message texts (reader wording, without position) ------------------------------------------

// The value as the messages name an unexpected one: "null", "boolean `true`", "integer `5`",
// "integer `-5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const OrderedJson& value);
std::string describe(const Json& value);

std::string invalid_type(const OrderedJson& value, std::string_view expected);  // "invalid type: {}, expected {}"
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const OrderedJson& value, std::string_view expected);  // "invalid value: {}, expected {}"
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);  // "invalid length 2, expected {}"
std::string missing_field(std::string_view name);    // "missing field `name`"
std::string duplicate_field(std::string_view name);  // "duplicate field `name`"
// "unknown variant `x`, expected `a`" / "... expected `a` or `b`" / "... expected one of `a`, `b`, `c`"
// / "unknown variant `x`, there are no variants".
std::string unknown_variant(std::string_view word, std::span<const std::string_view> variants);
std::string unknown_variant(std::string_view word, std::initializer_list<std::string_view> variants);
// "unknown field `x`, expected ..." (same list forms; "there are no fields" when empty).
std::string unknown_field(std::string_view name, std::span<const std::string_view> fields);

// ---- Conversions of in-memory values (no position) ------------------------------------------
// Integer kinds: an unsigned or signed integer in range converts; out of range is
// "invalid value: integer `N`, expected u32"; a float or any other kind is "invalid type".

Result<std::uint64_t> as_u64(const OrderedJson& value);
Result<std::uint32_t> as_u32(const OrderedJson& value);
Result<std::uint16_t> as_u16(const OrderedJson& value);
Result<std::int64_t> as_i64(const OrderedJson& value);
Result<std::int32_t> as_i32(const OrderedJson& value);
Result<double> as_f64(const OrderedJson& value);        // any number
Result<bool> as_bool(const OrderedJson& value);         // expected "a boolean"
Result<std::string> as_string(const OrderedJson& value);  // expected "a string"
// A unit-variant word: index into `variants`; another word is "unknown variant ...", another
// kind "invalid type: ..., expected string or map" (the wording for an enum read from a value).
Result<std::size_t> as_variant(const OrderedJson& value, std::span<const std::string_view> variants);

Result<std::uint64_t> as_u64(const Json& value);
Result<std::uint32_t> as_u32(const Json& value);
Result<std::int64_t> as_i64(const Json& value);
Result<double> as_f64(const Json& value);
Result<bool> as_bool(const Json& value);
Result<std::string> as_string(const Json& value);
Result<std::size_t> as_variant(const Json& value, std::span<const std::string_view> variants);

// ---- Values of a parsed document (positioned errors) ------------------------------------------

// One value of a JsonDocument with its number there. Cheap to copy; valid while the document lives.
struct Node {
  const JsonDocument* doc = nullptr;
  std::size_t number = 0;
  const OrderedJson* json = nullptr;

  const OrderedJson& value() const { return *json; }
  bool is_null() const { return json->is_null(); }

  // Positioned conversions (same wording as the as_* functions).
  Result<std::uint64_t> u64() const;
  Result<std::uint32_t> u32() const;
  Result<std::uint16_t> u16() const;
  Result<std::int64_t> i64() const;
  Result<std::int32_t> i32() const;
  Result<double> f64() const;
  Result<bool> boolean() const;
  Result<std::string> string() const;
  // From text, a non-string for an enum is "expected value" at the value's first byte.
  Result<std::size_t> variant(std::span<const std::string_view> variants) const;

  // Member (first occurrence) / element; none when absent or not an object / array.
  std::optional<Node> get(std::string_view key) const;
  std::optional<Node> element(std::size_t index) const;
  std::size_t size() const { return json->is_structured() ? json->size() : 0; }

  // message + position, anchored by the kind of fault:
  std::string error_at_end(std::string message) const;    // the value's last byte (scalars, closing bracket)
  std::string error_at_begin(std::string message) const;  // just before the value's first byte
  std::string error_for_type(std::string message) const;  // scalar: end; list/object: begin
  // "missing field `name`" at this object's closing brace.
  std::string missing(std::string_view name) const;
  // "invalid type: ..., expected {expected}" for this value, positioned.
  std::string wrong_type(std::string_view expected) const;
};

Node root(const JsonDocument& doc);

// Walks the members of `object` in text order: a key equal to fields[i] calls on_field(i, value);
// a known key given twice fails "duplicate field `k`" at the end of the second key; unknown keys
// are skipped. A non-object fails "invalid type: ..., expected {expected}" (e.g. "struct Policy").
// The first error (from the walk or from on_field) ends it.
Result<void> read_members(const Node& object, std::span<const std::string_view> fields, std::string_view expected,
                          const std::function<Result<void>(std::size_t field, const Node& value)>& on_field);

// Parses `text` (one value, duplicates recorded rather than refused) and hands the root to `read`.
// Syntax errors come back as the strict reader's texts.
template <class T, class Fn>
Result<T> read_record(std::string_view text, Fn&& read) {
  auto doc = TRY(parse_document(text, DuplicateKeys::kRecord));
  return read(root(doc));
}

}  // namespace util::json_read
