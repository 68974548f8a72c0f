// JSON shared layer: nlohmann aliases, the strict reader and the compact / pretty writers.
// nlohmann keeps the last of duplicate keys, reports no line/column, formats floats its own way and
// throws on invalid UTF-8 when it writes; the strict reader and the writers here close those gaps.
// Typed record readers (field errors with line and column) live in util/json_read.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace util {

using Json = nlohmann::json;                 // objects with sorted keys (messages built as maps)
using OrderedJson = nlohmann::ordered_json;  // objects keeping field order (typed records)

// ---- Writers ---------------------------------------------------------------------------------

// Compact text of a value: no whitespace; integers plain; floats in the shortest round-trip form
// ("1.0", "1500.0", "0.00001", "1e+16", "2.5e-7", "-0.0"; NaN and infinities as null); strings
// with the fewest escapes (\" \\ \b \t \n \f \r, other controls \u00xx, everything else raw,
// invalid UTF-8 replaced by U+FFFD). Members in the value's own order: sorted for Json (that is
// the canonical form: keys by their UTF-8 bytes), insertion order for OrderedJson.
std::string compact(const Json& value);
std::string compact(const OrderedJson& value);

// The canonical text of a value (hashed forms, request fingerprints): `compact` with the members
// of every object sorted by the UTF-8 bytes of their keys ("B" before "a", "a" before "aa").
std::string canonical(const Json& value);
std::string canonical(const OrderedJson& value);

// Pretty text (settings file): two-space indentation, `"key": value`, one entry per line, empty
// {} and [] compact, no line feed at the end. Same scalar forms as `compact`.
std::string pretty(const Json& value);
std::string pretty(const OrderedJson& value);

// The float form alone (e.g. for messages that quote a number).
std::string format_double(double value);
// A string in double quotes with the escapes of `compact`.
std::string quote(std::string_view text);

// ---- Strict reader ---------------------------------------------------------------------------

// Exactly one JSON value with optional surrounding whitespace. Failures are the reader's own
// description followed by " at line {L} column {C}", in the established JSON-reader wording and position:
// "EOF while parsing a value at line 1 column 0", "expected value at line 1 column 1",
// "trailing characters at line 1 column 3", "duplicate field `a` at line 1 column 10",
// "expected `,` or `}`", "expected `:`", "key must be a string", "trailing comma",
// "invalid escape", "invalid number", "number out of range",
// "control character (\u0000-\u001F) found while parsing a string", "recursion limit exceeded".
// Integers written without fraction or exponent keep their kind: fits u64 -> unsigned, else fits
// i64 -> signed, else a double. Invalid UTF-8 inside strings becomes U+FFFD.
// A key given twice in any object is refused ("duplicate field `k`" at the end of the second key).
Result<OrderedJson> parse_strict(std::string_view text);

// A line/column pair as the reader reports it: line counted from 1, column = bytes consumed on that
// line (so the column of the last byte read, 1-based; 0 right after a line feed or at the start).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Where a value stands in the text, as byte offsets. `begin` is the offset of its first byte;
// `end` the offset just past its last byte. For an object member, `key_end` is the offset just
// past the key's closing quote.
struct ValueSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t key_end = 0;
};

// One member of an object in text order; `duplicate` marks a key already given earlier in the
// same object (its value is not in the tree: the first one is kept). `value` is the number of the
// member's value in its document (unused for a duplicate).
struct MemberEntry {
  std::string key;
  std::size_t key_end = 0;
  bool duplicate = false;
  std::size_t value = 0;
};

enum class DuplicateKeys {
  kRefuse,  // fail with "duplicate field `k`" (parse_strict)
  kRecord,  // keep the first value and record the repeat in `members` (typed readers decide)
};

// One value of a JsonDocument: where it stands, and where its elements (array) or members
// (object) lie in the document's `elements` / `members` lists.
struct DocumentValue {
  ValueSpan span;
  std::size_t first = 0;
  std::size_t count = 0;
};

// A parsed value with the positions of every value in it. Values are numbered in the text order of
// their first byte (the root is 0); each value's entry is a fixed size whatever its depth or keys,
// so the positions cost memory in proportion to the text.
struct JsonDocument {
  OrderedJson value;
  std::vector<DocumentValue> values;  // by value number
  // Each array's elements (value numbers) and each object's members (duplicates included), in
  // text order, one run per array / object.
  std::vector<std::size_t> elements;
  std::vector<MemberEntry> members;
  // Offsets of each line feed in the text, to turn offsets into positions.
  std::vector<std::size_t> line_feeds;

  TextPosition position_of(std::size_t offset) const;
  // message + " at line L column C" for the given byte offset.
  std::string at(std::string message, std::size_t offset) const;
  const ValueSpan& span(std::size_t value) const { return values[value].span; }
  // The members of object `value` / the number of element `index` of array `value`.
  std::span<const MemberEntry> members_of(std::size_t value) const;
  std::size_t element_of(std::size_t value, std::size_t index) const;
};

Result<JsonDocument> parse_document(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::kRefuse);

// ---- Small helpers ---------------------------------------------------------------------------

// nlohmann's own parse without exceptions (last duplicate wins); none on any syntax error.
std::optional<OrderedJson> parse_lenient(std::string_view text);

}  // namespace util
