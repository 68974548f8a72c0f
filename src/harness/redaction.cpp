// Secret masking of free text: fixed markers, each replaced together with its value.
#include "harness/redaction.hpp"

#include <array>

#include "util/text.hpp"

namespace harness::events {
namespace {

// Token prefixes first, then the name= forms, then the authorization schemes.
constexpr std::array<std::string_view, 14> kMarkers = {
    "ghp_",        // GitHub classic personal access token
    "github_pat_",  // GitHub fine-grained personal access token
    "sk-",         // secret API keys of the OpenAI form
    "xoxb-",       // Slack bot token
    "xoxp-",       // Slack user token
    "sq0csp-",     // Square application secret
    "access_token=", "api_key=", "apikey=", "secret=", "password=", "passwd=", "Bearer ", "Basic ",
};

// Length of the UTF-8 sequence at `i` and its code point; an invalid byte counts as one
// non-space character.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) {
    cp = 0xFFFD;
    return 1;
  }
  if (len == 1) {
    cp = b0;
    return 1;
  }
  char32_t value = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return len;
}

bool ends_value(char32_t cp) {
  return cp == '"' || cp == '\'' || cp == '&' || cp == ';' || cp == ',' || util::is_unicode_whitespace(cp);
}

// Where the value that begins at `start` ends.
std::size_t value_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_at(text, i, cp);
    if (ends_value(cp)) break;
    i += len;
  }
  return i;
}

}  // namespace

RedactedText redact_sensitive_content(std::string_view input) {
  RedactedText out{std::string(input), false};
  std::string& text = out.text;
  const std::string_view marker_text = kRedactedMarker;
  for (const std::string_view marker : kMarkers) {
    std::size_t from = 0;
    while (from <= text.size()) {
      const std::size_t at = text.find(marker, from);
      if (at == std::string::npos) break;
      const std::size_t end = value_end(text, at + marker.size());
      text.replace(at, end - at, marker_text);
      out.redacted = true;
      from = at + marker_text.size();
    }
  }
  if (text.size() > kRedactedTextMaxBytes) text = bound_free_text(text, kRedactedTextMaxBytes);
  return out;
}

std::string bound_free_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::size_t keep = max_bytes >= 3 ? max_bytes - 3 : 0;
  std::string out(util::first_chars(text, keep));
  out += "...";
  return out;
}

RedactedText mask_free_text(std::string_view text, std::size_t max_bytes) {
  RedactedText masked = redact_sensitive_content(text);
  masked.text = bound_free_text(masked.text, max_bytes);
  return masked;
}

}  // namespace harness::events
