// Compact JSON objects written member by member, in the caller's order, for stored texts and for
// every hashed text of retention governance: no whitespace, the shared writer's string escapes and
// float form. Writing straight to text keeps the member order exact and costs no JSON tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace harness::governance {

struct CompactObject {
  std::string out = "{";

  CompactObject& text(std::string_view key, std::string_view value);
  CompactObject& optional_text(std::string_view key, const std::optional<std::string>& value);
  CompactObject& integer(std::string_view key, std::int64_t value);
  CompactObject& unsigned_integer(std::string_view key, std::uint64_t value);
  CompactObject& optional_integer(std::string_view key, const std::optional<std::int64_t>& value);
  CompactObject& boolean(std::string_view key, bool value);
  CompactObject& real(std::string_view key, double value);
  // A value already written as compact JSON (an array, a nested object).
  CompactObject& raw(std::string_view key, std::string_view json);
  std::string finish() &&;

 private:
  void key_of(std::string_view key);
};

// A compact JSON array of strings ("[]" when empty).
template <class Range>
std::string string_array_json(const Range& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += util::quote(item);
  }
  out += ']';
  return out;
}

// SHA-256 over the version tag, one zero byte and the JSON text, as 64 lower-case hex digits.
std::string tagged_sha256(std::string_view tag, std::string_view json);

}  // namespace harness::governance
