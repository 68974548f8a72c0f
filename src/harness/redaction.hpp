// Masking of secrets in free text that the remote side hands to the harness, and the length bound
// applied to such text before it is stored or shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harness::events {

struct RedactedText {
  std::string text;
  bool redacted = false;  // at least one secret was replaced (cutting alone does not count)
};

inline constexpr const char* kRedactedMarker = "[REDACTED]";
inline constexpr std::size_t kRedactedTextMaxBytes = 1000;

// Replaces every recognised token or credential (marker and value) by "[REDACTED]", with no
// length bound: the form memories and context packs use.
RedactedText mask_secrets(std::string_view text);

// Replaces every recognised token or credential (marker and value) by "[REDACTED]"; a result
// longer than 1000 bytes keeps its first 997 characters followed by "...". Never fails.
RedactedText redact_sensitive_content(std::string_view text);

// Bounded free text: when longer than `max_bytes` bytes, the first (max_bytes - 3) characters
// (whole code points) followed by "..."; otherwise unchanged.
std::string bound_free_text(std::string_view text, std::size_t max_bytes);

// Masks, then bounds: what every free text from an agent goes through before it is stored.
RedactedText mask_free_text(std::string_view text, std::size_t max_bytes);

}  // namespace harness::events
