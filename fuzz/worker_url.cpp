// The Worker URL check of the settings against the address the WebSocket session connects to.
// They agree: a URL the check accepts gives a socket address of exactly its host and port, wss
// for https and ws for http, the path /api/device/ws and nothing else, also once the cleaned text
// has been stored and read again; a URL the check refuses gives no address at all, with the same
// text. The address holds up at the connector: plain ws only to this computer, an address
// literal that the resolver reads as that address, a name the resolver cannot take for an address,
// a Host header and a normal form that name the same place; sign-in goes to the same host and port.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/socket_address.hpp"
#include "check.hpp"
#include "net/endpoint.hpp"
#include "net/worker_url.hpp"
#include "util/url.hpp"

namespace {

bool known_refusal(const std::string& e) {
  return e == net::kWorkerUrlInvalid || e == net::kWorkerUrlScheme || e == net::kWorkerUrlPlainRemote;
}

std::string describe(const net::Endpoint& e) {
  return e.scheme + " " + e.host + " " + std::to_string(e.port) + " " + e.target + " " + e.href;
}

bool same_place(const net::Endpoint& a, const net::Endpoint& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.target == b.target;
}

// What the connector does with the address: resolve connect_host (as a number when ip_literal),
// keep only loopback addresses for plain ws.
void check_connector(const net::Endpoint& e) {
  const std::string host = e.connect_host();
  FUZZ_CHECK(!host.empty(), describe(e));
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  const bool is_v6 = ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (e.ip_literal()) {
    FUZZ_CHECK(is_v4 || is_v6, "an address literal the resolver cannot read: " + describe(e));
    FUZZ_CHECK(is_v6 == e.host.starts_with("["), describe(e));
    if (e.loopback()) {
      const bool loop = is_v4 ? (ntohl(v4.s_addr) >> 24) == 127 : IN6_IS_ADDR_LOOPBACK(&v6);
      FUZZ_CHECK(loop, "a loopback host that is not a loopback address: " + describe(e));
    }
  } else {
    // A name the system's resolver would read as a number (inet_aton forms) is not a name.
    in_addr any{};
    FUZZ_CHECK(::inet_aton(host.c_str(), &any) == 0, "a name the resolver reads as an address: " + describe(e));
    FUZZ_CHECK(!is_v6, describe(e));
    if (e.loopback()) FUZZ_CHECK(host == "localhost", "a loopback name other than localhost: " + describe(e));
    for (unsigned char c : host) {
      const bool bad = c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' ||
                       c == ':' || c == '%' || c == '[' || c == ']' || (c >= 'A' && c <= 'Z');
      FUZZ_CHECK(!bad, "a host byte the request line or resolver would read otherwise: " + describe(e));
    }
  }
  FUZZ_CHECK(e.tls() || e.loopback(), "plain ws to another computer: " + describe(e));

  // The Host header and the normal form name the same place as the fields.
  FUZZ_CHECK(e.host_header() == (util::url::default_port(e.scheme) == e.port ? e.host : e.host + ":" + std::to_string(e.port)),
             describe(e));
  auto by_header = net::parse_endpoint(e.scheme + "://" + e.host_header() + e.target);
  FUZZ_CHECK(by_header && same_place(*by_header, e), describe(e));
  auto by_href = net::parse_endpoint(e.href);
  FUZZ_CHECK(by_href && same_place(*by_href, e), "the normal form names another place: " + describe(e));
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// For the plainest URLs, scheme://name[:port][/path] in ASCII, the expected address written out.
struct Plain {
  bool https = false;
  std::string host;
  std::uint16_t port = 0;
};
std::optional<Plain> plain_url(std::string_view text) {
  Plain out;
  std::string scheme;
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  for (char c : text.substr(0, colon)) scheme.push_back(lower(c));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  out.https = scheme == "https";
  std::string_view rest = text.substr(colon + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  for (char c : path)
    if (!alnum(c) && c != '/' && c != '.' && c != '_' && c != '-' && c != '~') return std::nullopt;
  auto port_at = authority.find(':');
  std::string_view name = authority.substr(0, port_at);
  out.port = out.https ? 443 : 80;
  if (port_at != std::string_view::npos) {
    std::string_view digits = authority.substr(port_at + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  // Labels of letters, digits and "-", the last not all digits (that would be an address).
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
    return std::nullopt;
  bool last_has_letter = false;
  for (char c : name) {
    if (!alnum(c) && c != '-' && c != '.') return std::nullopt;
    if (c == '.') last_has_letter = false;
    else if (!(c >= '0' && c <= '9')) last_has_letter = true;
    out.host.push_back(lower(c));
  }
  if (!last_has_letter || out.host.starts_with("xn--") || out.host.find(".xn--") != std::string::npos) return std::nullopt;
  // A last label such as 0x1f reads as a number.
  const auto last = out.host.substr(out.host.rfind('.') == std::string::npos ? 0 : out.host.rfind('.') + 1);
  if (last.starts_with("0x")) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string typed(reinterpret_cast<const char*>(data), size);

  // The settings command: cleaned, checked, stored as cleaned.
  const std::string saved = net::clean_worker_url(typed);
  auto checked = net::check_worker_url(saved);
  // The session, from the text as the settings file holds it (typed by hand, or saved).
  auto socket = bridge::websocket_url(typed);

  if (!checked) {
    FUZZ_CHECK(known_refusal(checked.error()), checked.error());
    // The plainest URLs are refused only for plain http to another computer.
    if (auto plain = plain_url(saved))
      FUZZ_CHECK(!plain->https && plain->host != "localhost" && checked.error() == net::kWorkerUrlPlainRemote,
                 saved + " -> " + checked.error());
    FUZZ_CHECK(!socket, "connects to a URL the check refuses: " + typed + " -> " + (socket ? describe(*socket) : ""));
    FUZZ_CHECK(socket.error() == checked.error(), socket.error() + " vs " + checked.error());
    return 0;
  }
  FUZZ_CHECK(socket.has_value(), "refuses to connect to a URL the check accepts: " + typed + " -> " + socket.error());
  const util::url::Url& url = *checked;
  const net::Endpoint& e = *socket;
  FUZZ_CHECK(url.scheme == "http" || url.scheme == "https", url.scheme);
  FUZZ_CHECK(e.scheme == (url.scheme == "https" ? "wss" : "ws"), describe(e));
  FUZZ_CHECK(e.host == url.host, "connects to another host: " + url.host + " vs " + describe(e));
  FUZZ_CHECK(e.port == url.port.value_or(*util::url::default_port(url.scheme)), describe(e));
  FUZZ_CHECK(e.target == bridge::kWebSocketPath, describe(e));
  FUZZ_CHECK(e.tls() == (url.scheme == "https"), describe(e));
  check_connector(e);

  // The stored text leads to the same address.
  auto from_saved = bridge::websocket_url(saved);
  FUZZ_CHECK(from_saved && same_place(*from_saved, e) && from_saved->href == e.href, saved);

  // The normal form of the checked URL reads back to itself.
  auto reparsed = util::url::parse(url.href());
  FUZZ_CHECK(reparsed && reparsed->href() == url.href(), url.href());

  // Sign-in goes to the same host and port on the same scheme.
  for (const char* path : {"/api/device/oauth/start", "/api/device/oauth/poll"}) {
    auto api = net::worker_endpoint(url, path);
    FUZZ_CHECK(api.has_value(), "no sign-in address for a checked URL: " + url.href());
    FUZZ_CHECK(api->scheme == url.scheme && api->host == e.host && api->port == e.port, describe(*api));
    // After a query or a fragment the path text lands in it, as the sign-in rule joins texts.
    if (!url.query && !url.fragment) FUZZ_CHECK(api->target.ends_with(path), describe(*api));
  }

  // The plainest URLs, read by hand.
  if (auto plain = plain_url(saved)) {
    FUZZ_CHECK(e.host == plain->host && e.port == plain->port && e.tls() == plain->https, saved + " -> " + describe(e));
  }
  return 0;
}
