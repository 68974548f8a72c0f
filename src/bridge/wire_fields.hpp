// Reading rules of the fields of incoming messages: a text field counts only when it is a string
// (else empty text); protocol_version only as a non-negative JSON integer; created_at only as a
// JSON integer that fits a signed 64-bit number (else 0).
// Both JSON kinds: the session reads with the strict (field-ordered) reader, dispatch with maps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace bridge {

std::string read_text(const util::OrderedJson& message, std::string_view key);
std::string read_text(const util::Json& message, std::string_view key);
bool protocol_version_is_1(const util::OrderedJson& message);
bool protocol_version_is_1(const util::Json& message);
std::int64_t read_created_at(const util::OrderedJson& message);
std::int64_t read_created_at(const util::Json& message);

}  // namespace bridge
