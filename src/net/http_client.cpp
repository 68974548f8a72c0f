// HTTP POST client: one private io_context per request, run until the deadline.
#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <map>

#include "net/connect.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

using Response = http::response<http::string_body>;

// Sends one POST and reads its answer in a coroutine, on an io_context that post creates and runs
// on the calling thread until the work ends or the timeout passes. post checks the address and
// prepares TLS, run_request connects, and exchange writes the request and reads the response. They
// share one Outcome, filled step by step: a non-zero status means the final response header
// arrived, and from then on a failure gives an incomplete response instead of an error. post reads
// the Outcome once the io_context is gone.
struct Outcome {
  std::optional<std::string> error;  // transport failure before a response header
  unsigned status = 0;
  std::string body;
  bool body_complete = true;
  bool done = false;
};

template <class Stream>
asio::awaitable<void> exchange(Stream& stream, const Endpoint& e, const std::optional<std::string>& body,
                               std::size_t body_limit, Outcome& out) {
  http::request<http::string_body> req{http::verb::post, e.target, 11};
  req.set(http::field::host, e.host_header());
  req.set(http::field::user_agent, "vorlanthe");
  req.set(http::field::accept, "*/*");
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  // Must follow the body assignment, because it derives Content-Length from the body; a POST
  // without a body gets a length of 0.
  req.prepare_payload();
  co_await http::async_write(stream, req, asio::use_awaitable);

  // One buffer serves all reads of the exchange: a read may take in bytes past the header it was
  // after, and the next parser or the body read needs them.
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> reading;
  for (;;) {
    // A parser handles a single message, so the answer after an interim one needs a fresh parser.
    reading.emplace();
    // The cap is applied after the header, so an oversized answer still gives its status.
    reading->body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, *reading, asio::use_awaitable);
    unsigned status = reading->get().result_int();
    // "100 Continue", "103 Early Hints" and the like come before the answer; the deadline bounds
    // how many a server may send. 101 ends HTTP on this connection, so it is the answer.
    if (status < 100 || status > 199 || status == 101) break;
  }
  auto& parser = *reading;
  // Stored before the body is read, so a deadline during the body still leaves the status. Interim
  // statuses are not stored: a connection that breaks after "100 Continue" counts as a send error.
  out.status = parser.get().result_int();
  // With a limit of 1000, a declared length of 1000 is read, while 1001 ends here with the status
  // and an empty body. An answer without a declared length goes on and is stopped by the parser's
  // own limit during the read.
  if (auto length = parser.content_length(); length && *length > body_limit) {
    out.body_complete = false;
    out.done = true;
    co_return;
  }
  parser.body_limit(body_limit);
  // From here on the exchange has a response; a body that cannot be read is the caller's concern.
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  out.body_complete = !ec;
  out.body = std::move(parser.get().body());
  out.done = true;
}

asio::awaitable<void> run_request(asio::io_context& ioc, ssl::context* tls, Endpoint e,
                                  std::optional<std::string> body, std::size_t body_limit, Outcome& out) {
  try {
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(ioc, *tls);
      // Certificate checking needs the bare address, so "[::1]" becomes "::1" here.
      const std::string host = e.connect_host();
      // A server name is a name: an address literal is not sent as one.
      if (!e.ip_literal() && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        out.error = "could not set the TLS server name";
        co_return;
      }
      // Has to be in place before the handshake: verify_peer alone would accept a valid
      // certificate issued for another host.
      stream.set_verify_callback(ssl::host_name_verification(host));
      co_await connect_tcp(beast::get_lowest_layer(stream), e);
      co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      co_await exchange(stream, e, body, body_limit, out);
    } else {
      beast::tcp_stream stream(ioc);
      co_await connect_tcp(stream, e);
      co_await exchange(stream, e, body, body_limit, out);
    }
  } catch (const boost::system::system_error& e) {
    if (out.status == 0) out.error = e.code().message();
    else out.done = true, out.body_complete = false;
  } catch (const std::exception& e) {
    if (out.status == 0) out.error = e.what();
    else out.done = true, out.body_complete = false;
  }
}

}  // namespace

// The cause is left out of the text, so a caller that wants to log it must read error.cause.
std::string describe(const HttpError& error) {
  switch (error.kind) {
    case HttpErrorKind::Builder: return "builder error for url (" + error.url + ")";
    case HttpErrorKind::Send: break;
  }
  return "error sending request for url (" + error.url + ")";
}

std::string status_text(unsigned status) {
  // The registered reason phrases; anything else has none.
  static const std::map<unsigned, const char*> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = phrases.find(status);
  return std::to_string(status) + " " + (it == phrases.end() ? "<unknown status code>" : it->second);
}

std::expected<HttpResponse, HttpError> post(const Endpoint& endpoint, const std::optional<std::string>& json_body,
                                            const HttpOptions& options) {
  const std::string& url = endpoint.href;
  // An Endpoint may also hold ws or wss, which are turned away here.
  if (endpoint.scheme != "http" && endpoint.scheme != "https")
    return std::unexpected(HttpError{HttpErrorKind::Builder, url, "not an http address"});
  // connect_tcp refuses such an address too; checking it here gives a Builder error instead of a
  // Send error and starts no io_context.
  if (!endpoint.tls() && !endpoint.loopback())
    return std::unexpected(HttpError{HttpErrorKind::Builder, url, "plain http goes only to this computer"});

  std::optional<ssl::context> tls;
  if (endpoint.tls()) {
    tls.emplace(ssl::context::tls_client);
    boost::system::error_code ec;
    if (options.system_trust) tls->set_default_verify_paths(ec);
    if (options.extra_ca_pem) {
      tls->add_certificate_authority(asio::buffer(*options.extra_ca_pem), ec);
      // Extra authorities that cannot be loaded end the request before a connection is made.
      if (ec) return std::unexpected(HttpError{HttpErrorKind::Builder, url, ec.message()});
    }
    tls->set_verify_mode(ssl::verify_peer);
  }

  // Declared outside the block, like tls: destroying the io_context also destroys a coroutine that
  // is still suspended, and its frame refers to both.
  Outcome out;
  {
    asio::io_context ioc;
    asio::co_spawn(ioc, run_request(ioc, tls ? &*tls : nullptr, endpoint, json_body, options.body_limit, out),
                   asio::detached);
    ioc.run_for(options.timeout);
    // Past the deadline the loop stops; destroying it cancels whatever is still in flight.
  }
  if (out.done) return HttpResponse{out.status, std::move(out.body), out.body_complete};
  // The deadline fell after the header. The body moves out of the parser only when its read ends,
  // so a 200 cut off here is returned as 200 with an empty, incomplete body.
  if (out.status != 0) return HttpResponse{out.status, std::move(out.body), false};
  // No response header arrived. Without an error text the coroutine was stopped midway rather than
  // failing, which means that the time ran out.
  return std::unexpected(HttpError{HttpErrorKind::Send, url, out.error.value_or("deadline passed")});
}

}  // namespace net
