// Random identifiers: version-4 UUIDs from the system's secure random source.
#pragma once

#include <string>
#include <string_view>

namespace util::ids {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string uuid_v4();
// The same without hyphens: 32 lower-case hex digits.
std::string uuid_v4_simple();
// prefix followed by the 32 lower-case hex digits of a fresh v4 UUID, e.g. "ws_0f3c...".
std::string prefixed(std::string_view prefix);
// true when text is a hyphenated lower- or upper-case UUID.
bool is_uuid(std::string_view text);

}  // namespace util::ids
