// The socket address of the Worker URL and the bearer header.
#include "bridge/socket_address.hpp"

#include "net/worker_url.hpp"

namespace bridge {

Result<net::Endpoint> websocket_url(std::string_view worker_url) {
  const std::string cleaned = net::clean_worker_url(worker_url);
  util::url::Url url = TRY(net::check_worker_url(cleaned));
  const std::string socket_scheme = url.scheme == "https" ? "wss" : "ws";
  if (!util::url::set_scheme(url, socket_scheme)) return fail(kCouldNotCreateWebSocketUrl);
  url.path = kWebSocketPath;
  url.opaque_path = false;
  url.query.reset();
  url.fragment.reset();
  auto endpoint = net::endpoint_of(url);
  if (!endpoint) return fail(kCouldNotCreateWebSocketUrl);
  // The token never crosses a network in clear, whatever the settings file holds.
  if (!endpoint->tls() && !endpoint->loopback()) return fail(net::kWorkerUrlPlainRemote);
  return *endpoint;
}

Result<std::string> bearer_header(std::string_view token) {
  std::string value = "Bearer " + std::string(token);
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail(kInvalidTokenHeader);
  }
  return value;
}

}  // namespace bridge
