// JSON shared layer: nlohmann aliases, the strict reader and the compact writer.
// nlohmann keeps the last of duplicate keys, reports no line/column and formats floats its own
// way; the strict reader and the compact writer close those gaps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace util {

using Json = nlohmann::json;               // objects with sorted keys (messages built as maps)
using OrderedJson = nlohmann::ordered_json;  // objects keeping field order (typed records)

// Compact text of a value: no whitespace, the specification's number form (integers plain,
// floats shortest round-trip with ".0" / exponent rules), strings with the fewest escapes,
// raw UTF-8 (invalid bytes replaced by U+FFFD). Object members are written in the value's own
// order (sorted for Json, insertion order for OrderedJson).
std::string compact(const Json& value);
std::string compact(const OrderedJson& value);

// Pretty text with two-space indentation (settings file), same scalar forms as `compact`.
std::string pretty(const OrderedJson& value);

// The strict reader. Exactly one JSON value with surrounding whitespace; a key given twice,
// anything after the value or invalid syntax fails with the reader's own description followed
// by " at line {L} column {C}" (serde wording, e.g. "duplicate field `a` at line 1 column 9",
// "trailing characters at line 1 column 5", "EOF while parsing a value at line 1 column 0").
// Integers written without fraction or exponent that fit u64/i64 keep their integer kind.
Result<OrderedJson> parse_strict(std::string_view text);

}  // namespace util
