// Where a request or a WebSocket session goes: one record made from one URL parse, so what was
// checked (host, port, scheme) is exactly what is connected to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/url.hpp"

namespace net {

struct Endpoint {
  std::string scheme;     // "http", "https", "ws" or "wss"
  std::string host;       // as the URL parser serialises it: lower-case name, dotted IPv4 or [IPv6]
  std::uint16_t port = 0;  // the URL's port, else the scheme's default
  std::string target;     // path and "?query" as the request line carries them (no fragment)
  std::string href;       // the whole address in its normal form (for messages)

  bool tls() const { return scheme == "https" || scheme == "wss"; }
  // The host to resolve or connect to: an IPv6 address without its brackets.
  std::string connect_host() const;
  // An IPv4 or IPv6 address rather than a name (no lookup; no TLS server name).
  bool ip_literal() const;
  // The Host header: the host, with ":port" when it is not the scheme's default.
  std::string host_header() const;
  // localhost, 127.0.0.0/8 or [::1].
  bool loopback() const;
};

// A parsed http, https, ws or wss URL with a host; none for any other.
std::optional<Endpoint> endpoint_of(const util::url::Url& url);
// Parses `text` with the URL parser first.
std::optional<Endpoint> parse_endpoint(std::string_view text);

}  // namespace net
