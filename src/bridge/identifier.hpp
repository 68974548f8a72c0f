// The rule for identifiers chosen by the Worker (operation, request and control request ids).
#pragma once

#include <cstddef>
#include <string_view>

namespace bridge {

inline constexpr std::size_t kMaxIdLength = 128;

// 1 to 128 bytes, each an ASCII letter or digit, ':', '_', '-' or '.'.
inline bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (unsigned char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != ':' && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace bridge
