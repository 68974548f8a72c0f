// WebSocket client: Beast streams behind one record, every call on the socket's strand.
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include "net/connect.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

struct WebSocketStream {
  // The TLS context outlives the stream that uses it (members end in reverse order).
  std::optional<ssl::context> tls_context;
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  asio::any_io_executor strand;
};

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::chrono::seconds kCloseReplyWait{3};

template <class Ws>
asio::awaitable<void> upgrade(Ws& ws, const Endpoint& endpoint, const Headers& headers,
                              std::chrono::milliseconds timeout) {
  // Messages are small and answered at once: no waiting to fill a segment (Nagle).
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  // Beast's own timer takes over from the TCP deadline for the upgrade and the closing handshake.
  beast::get_lowest_layer(ws).expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = timeout;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    request.set(beast::http::field::user_agent, "vorlanthe");
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  co_await ws.async_handshake(endpoint.host_header(), endpoint.target, asio::use_awaitable);
}

Result<void> prepare_tls(WebSocketStream& s, const Endpoint& endpoint, const WebSocketOptions& options) {
  s.tls_context.emplace(ssl::context::tls_client);
  boost::system::error_code ec;
  if (options.system_trust) s.tls_context->set_default_verify_paths(ec);
  if (options.extra_ca_pem) {
    s.tls_context->add_certificate_authority(asio::buffer(*options.extra_ca_pem), ec);
    if (ec) return fail(ec.message());
  }
  s.tls_context->set_verify_mode(ssl::verify_peer);
  s.secure.emplace(s.strand, *s.tls_context);
  auto& tls = s.secure->next_layer();
  const std::string host = endpoint.connect_host();
  // A server name is a name: an address literal is not sent as one.
  if (!endpoint.ip_literal() && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
    return fail("could not set the TLS server name");
  tls.set_verify_callback(ssl::host_name_verification(host));
  return ok();
}

bool end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace

asio::awaitable<Result<WebSocket>> websocket_connect(asio::any_io_executor strand, Endpoint endpoint, Headers headers,
                                                     WebSocketOptions options) {
  auto s = std::make_shared<WebSocketStream>();
  s->strand = strand;
  try {
    if (endpoint.scheme != "ws" && endpoint.scheme != "wss") co_return fail("not a WebSocket address");
    if (endpoint.tls()) {
      if (auto prepared = prepare_tls(*s, endpoint, options); !prepared) co_return fail(prepared.error());
      auto& tcp = beast::get_lowest_layer(*s->secure);
      tcp.expires_after(options.connect_timeout);
      co_await connect_tcp(tcp, endpoint);
      co_await s->secure->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
      co_await upgrade(*s->secure, endpoint, headers, options.connect_timeout);
    } else {
      s->plain.emplace(strand);
      auto& tcp = beast::get_lowest_layer(*s->plain);
      tcp.expires_after(options.connect_timeout);
      co_await connect_tcp(tcp, endpoint);
      co_await upgrade(*s->plain, endpoint, headers, options.connect_timeout);
    }
  } catch (const boost::system::system_error& e) {
    co_return fail(e.code().message());
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  co_return s;
}

asio::awaitable<Result<void>> send_text(WebSocket socket, std::string text) {
  boost::system::error_code ec;
  if (socket->secure) {
    socket->secure->text(true);
    std::tie(ec, std::ignore) = co_await socket->secure->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  } else {
    socket->plain->text(true);
    std::tie(ec, std::ignore) = co_await socket->plain->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return fail(ec.message());
  co_return ok();
}

asio::awaitable<std::expected<Frame, ReadFailure>> read_frame(WebSocket socket) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bool text = false;
  if (socket->secure) {
    std::tie(ec, std::ignore) = co_await socket->secure->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    text = socket->secure->got_text();
  } else {
    std::tie(ec, std::ignore) = co_await socket->plain->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    text = socket->plain->got_text();
  }
  if (ec) co_return std::unexpected(ReadFailure{end_of_stream(ec), ec.message()});
  co_return Frame{text ? FrameType::text : FrameType::binary, beast::buffers_to_string(buffer.data())};
}

void close_without_waiting(WebSocket socket) {
  auto strand = socket->strand;
  asio::co_spawn(
      strand,
      [](WebSocket s) -> asio::awaitable<void> {
        // The Worker's closing reply is waited for only briefly: the socket is let go soon either way.
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = kCloseReplyWait;
        if (s->secure) s->secure->set_option(timeouts);
        else s->plain->set_option(timeouts);
        // The default reason has no status code, so the frame carries no payload.
        if (s->secure) co_await s->secure->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
        else co_await s->plain->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
      }(std::move(socket)),
      asio::detached);
}

void drop(WebSocket socket) {
  auto strand = socket->strand;
  asio::dispatch(strand, [s = std::move(socket)] {
    boost::system::error_code ec;
    if (s->secure) beast::get_lowest_layer(*s->secure).socket().close(ec);
    else if (s->plain) beast::get_lowest_layer(*s->plain).socket().close(ec);
  });
}

}  // namespace net
