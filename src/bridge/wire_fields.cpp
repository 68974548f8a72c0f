// Field reading rules of incoming wire messages.
#include "bridge/wire_fields.hpp"

namespace bridge {
namespace {

// Reads single fields of incoming messages, giving a fallback (empty text, false or 0) when the
// message is no object, the key is missing or the type is wrong. Callers therefore can't tell a
// missing field from one that holds the fallback. Each rule is written once as a template, and the
// overloads at the end only choose the JSON kind, so both kinds follow the same rule.
template <class J>
std::string text_of(const J& message, std::string_view key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return {};
  return it->template get<std::string>();
}

// Only a JSON integer 1: not 1.0, not "1".
template <class J>
bool version_is_1(const J& message) {
  if (!message.is_object()) return false;
  auto it = message.find("protocol_version");
  if (it == message.end()) return false;
  // Tested first because is_number_integer is also true for unsigned numbers.
  if (it->is_number_unsigned()) return it->template get<std::uint64_t>() == 1;
  if (it->is_number_integer()) return it->template get<std::int64_t>() == 1;
  return false;
}

template <class J>
std::int64_t created_at_of(const J& message) {
  if (!message.is_object()) return 0;
  auto it = message.find("created_at");
  if (it == message.end()) return 0;
  if (it->is_number_unsigned()) {
    auto value = it->template get<std::uint64_t>();
    // 9223372036854775807 is kept; 9223372036854775808 doesn't fit the signed type and becomes 0.
    return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value) : 0;
  }
  // Only signed values get here, and a negative one is returned as it is.
  if (it->is_number_integer()) return it->template get<std::int64_t>();
  return 0;
}

}  // namespace

std::string read_text(const util::OrderedJson& message, std::string_view key) { return text_of(message, key); }
std::string read_text(const util::Json& message, std::string_view key) { return text_of(message, key); }
bool protocol_version_is_1(const util::OrderedJson& message) { return version_is_1(message); }
bool protocol_version_is_1(const util::Json& message) { return version_is_1(message); }
std::int64_t read_created_at(const util::OrderedJson& message) { return created_at_of(message); }
std::int64_t read_created_at(const util::Json& message) { return created_at_of(message); }

}  // namespace bridge
