// WHATWG-style URL parsing (Boost.URL for IPv6 addresses), for the rules the system relies on:
// absolute URLs only, the scheme lower-cased, special schemes (http, https, ws, wss, ftp, file)
// need a host ("https:" is invalid), a bare "localhost:8788" has scheme "localhost" and the
// opaque path "8788", the scheme's default port is dropped, special hosts are lower-cased,
// IDNA-mapped and IPv4 forms normalised, paths have "." and ".." resolved, and everything is
// percent-encoded by the standard's sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util::url {

struct Url {
  std::string scheme;   // lower case, no ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  bool has_host = false;  // an authority was given ("foo:x" has none; "file:///x" has the empty host)
  std::string host;       // serialised: lower case for special schemes; IPv6 in brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialised ("/" at least for special schemes)
  bool opaque_path = false;           // "localhost:8788", "mailto:x"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The serialised form (WHATWG href).
  std::string href() const;
};

// Errors: "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name".
Result<Url> parse(std::string_view text);

bool is_special_scheme(std::string_view scheme);

// Each "%" with two hex digits as the byte it stands for; anything else as it is.
std::string percent_decode(std::string_view text);
// 80 for http/ws, 443 for https/wss, 21 for ftp; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The standard's scheme setter: special and non-special schemes do not swap, "file" takes no
// credentials or port, a file URL with an empty host keeps its scheme. A port that becomes the
// new scheme's default is dropped. Error: "scheme change refused".
Result<void> set_scheme(Url& url, std::string_view scheme);

// Loopback hosts: "localhost", 127.0.0.0/8, "[::1]" (also unbracketed "::1"), any letter case.
bool is_loopback_host(std::string_view host);

}  // namespace util::url
