// The forms a GitHub token could take in what the application writes or sends: the token itself,
// its Base64, the Base64 of the authorization header's user and token, and its URL encoding.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "util/hash.hpp"

namespace test_support {

// Every byte but the unreserved ones as %XX.
inline std::string url_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

inline std::vector<std::string> token_forms(const std::string& token) {
  return {token, util::base64_encode(token), util::base64_encode("x-access-token:" + token), url_encoded(token)};
}

// How often any form of the token occurs in `text`.
inline std::size_t token_hits(const std::string& text, const std::string& token) {
  std::size_t n = 0;
  for (const auto& form : token_forms(token)) {
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 1)) ++n;
  }
  return n;
}

}  // namespace test_support
