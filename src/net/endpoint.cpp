// Endpoint records from parsed URLs.
#include "net/endpoint.hpp"

namespace net {

// Turns a parsed URL into one Endpoint record, from which the host to connect to, the Host header
// and the loopback and literal checks are derived. The host keeps its IPv6 brackets in the record,
// and connect_host takes them off.
std::string Endpoint::connect_host() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool Endpoint::ip_literal() const {
  if (!host.empty() && host.front() == '[') return true;
  // The parser writes every IPv4 form as four decimal numbers; a name never ends in a number.
  int parts = 1;
  bool digit_before = false;
  for (char c : host) {
    if (c == '.') {
      if (!digit_before) return false;
      ++parts;
      digit_before = false;
    } else if (c >= '0' && c <= '9') {
      digit_before = true;
    } else {
      return false;
    }
  }
  return parts == 4 && digit_before;
}

std::string Endpoint::host_header() const {
  if (util::url::default_port(scheme) == port) return host;
  return host + ":" + std::to_string(port);
}

bool Endpoint::loopback() const { return util::url::is_loopback_host(host); }

std::optional<Endpoint> endpoint_of(const util::url::Url& url) {
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") return std::nullopt;
  if (!url.has_host || url.host.empty()) return std::nullopt;
  Endpoint e;
  e.scheme = url.scheme;
  e.host = url.host;
  // The scheme check above guarantees a default port, so the dereference holds; the default is
  // looked up even when the URL names a port.
  e.port = url.port.value_or(*util::url::default_port(url.scheme));
  e.target = url.path.empty() ? "/" : url.path;
  if (url.query) e.target += "?" + *url.query;
  e.href = url.href();
  return e;
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  auto url = util::url::parse(text);
  if (!url) return std::nullopt;
  return endpoint_of(*url);
}

}  // namespace net
