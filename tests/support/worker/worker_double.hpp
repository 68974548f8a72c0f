// The local test double of the Worker: a real server on 127.0.0.1 with an ephemeral port, plain
// or TLS, answering scripted replies per path and recording every request it received.
// Routes are looked up by path, so the WebSocket endpoint "/api/device/ws" can join beside the
// sign-in endpoints.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/worker/test_pki.hpp"

namespace worker_double {

struct Reply {
  Reply(unsigned status_code = 200, std::string body_text = {}) : status(status_code), body(std::move(body_text)) {}

  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before answering (a stall when longer than the client waits)
  bool hang_up = false;                // close the connection without any (final) answer
  std::size_t declared_length = 0;     // when set: announce this Content-Length but send only `body`
  std::vector<unsigned> interim;       // 1xx answers sent first (100 Continue, 103 Early Hints, ...)
};

struct Received {
  std::string method;
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct Options {
  std::optional<TlsIdentity> tls;  // serve https with this certificate
};

struct Server;

std::shared_ptr<Server> start(const Options& options = {});
void stop(Server& server);

unsigned short port(const Server& server);
// "http://127.0.0.1:{port}" or, with TLS, "https://localhost:{port}" (the certificate's name).
std::string base_url(const Server& server);

// Queues a reply for a path; the last reply of a path answers every further request.
void script(Server& server, const std::string& path, Reply reply);
// Unscripted paths answer 404 with an empty body.

std::vector<Received> received(const Server& server);
std::size_t received_count(const Server& server, const std::string& path);

}  // namespace worker_double
