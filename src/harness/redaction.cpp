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

bool ends_value(char32_t cp) {
  return cp == '"' || cp == '\'' || cp == '&' || cp == ';' || cp == ',' || util::is_unicode_whitespace(cp);
}

// Where the value that begins at `start` ends. An invalid UTF-8 sequence is one non-space
// character, so a malformed byte cannot end a secret early.
std::size_t value_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    std::size_t len = 0;
    if (ends_value(util::decode_utf8_at(text, i, len))) break;
    i += len;
  }
  return i;
}

// Every occurrence of `marker`, with its value, becomes "[REDACTED]"; the search goes on after
// the value (right after the inserted marker). The result is built in one copy, in `out`, which
// then trades places with `text`: replacing in place moved the rest of the text at every occurrence.
bool mask_marker(std::string& text, std::string& out, std::string_view marker) {
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return false;
  out.clear();
  std::size_t from = 0;
  do {
    out.append(text, from, at - from);
    out += kRedactedMarker;
    from = value_end(text, at + marker.size());
    at = text.find(marker, from);
  } while (at != std::string::npos);
  out.append(text, from);
  text.swap(out);
  return true;
}

}  // namespace

RedactedText mask_secrets(std::string_view input) {
  RedactedText out{std::string(input), false};
  std::string spare;
  // Marker by marker, each over the text as the earlier ones left it.
  for (const std::string_view marker : kMarkers) {
    if (mask_marker(out.text, spare, marker)) out.redacted = true;
  }
  return out;
}

RedactedText redact_sensitive_content(std::string_view input) {
  RedactedText out = mask_secrets(input);
  if (out.text.size() > kRedactedTextMaxBytes) out.text = bound_free_text(out.text, kRedactedTextMaxBytes);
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
