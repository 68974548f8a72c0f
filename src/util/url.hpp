// WHATWG-style URL parsing over Boost.URL, for the rules the system relies on: absolute URLs
// only, the scheme lower-cased, special schemes need a host ("https:" is invalid), a bare
// "localhost:8788" has scheme "localhost".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util::url {

struct Url {
  std::string scheme;              // lower case, no ":"
  std::string username;
  std::string password;
  std::string host;                // lower case for special schemes; IPv6 in brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  // The serialised form (WHATWG href).
  std::string href() const;
};

// Errors are the URL standard's failure words, e.g. "relative URL without a base",
// "empty host", "invalid port number".
Result<Url> parse(std::string_view text);

// Loopback hosts: "localhost", 127.0.0.0/8, "[::1]".
bool is_loopback_host(std::string_view host);

}  // namespace util::url
