// HTTP POST client over plain TCP or TLS (Boost.Beast). TLS always verifies the peer against the
// trust store and the host name, with SNI set. No redirect is followed, interim (1xx) answers are
// skipped, the body is capped and the whole exchange has one deadline, so a request can never hang.
// Plain http goes only to this computer.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "net/endpoint.hpp"

namespace net {

struct HttpOptions {
  std::chrono::milliseconds timeout{30000};
  std::size_t body_limit = 1024 * 1024;
  // PEM text of extra certificate authorities to trust besides the system store (tests).
  std::optional<std::string> extra_ca_pem;
  // Trust only extra_ca_pem, not the system store (tests that show refusal).
  bool system_trust = true;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  // False when the body could not be read to its end or was larger than the limit.
  bool body_complete = true;
};

enum class HttpErrorKind {
  Builder,  // the address cannot be used for a request
  Send,     // no connection, TLS refused, broken before a response, or the deadline passed
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Send;
  std::string url;
  std::string cause;  // the underlying failure, for diagnostics only
};

// "error sending request for url ({url})" / "builder error for url ({url})".
std::string describe(const HttpError& error);

// POSTs to the endpoint (http or https; plain http only to a loopback host, else a builder
// error). With a body, the content type is "application/json". Errors name the endpoint's href.
std::expected<HttpResponse, HttpError> post(const Endpoint& endpoint, const std::optional<std::string>& json_body,
                                            const HttpOptions& options = {});

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(unsigned status);

}  // namespace net
