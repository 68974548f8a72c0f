// WebSocket client: Beast streams behind one record, every call on the socket's strand.
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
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

// The layers under the WebSocket stream, as the library's own, with the end of a closing handshake
// of their own (below).
struct TcpLayer : beast::tcp_stream {
  using beast::tcp_stream::tcp_stream;
};
struct TlsLayer : beast::ssl_stream<beast::tcp_stream> {
  using beast::ssl_stream<beast::tcp_stream>::ssl_stream;
};

// The library ends every closing handshake with a teardown of the layer and, when the teardown
// fails, reports its error instead of the reason the connection closed: a protocol error's close
// answered by the peer ends TLS with "application data after close notify", one never answered
// ends when the closing wait shuts the socket. The connection is over either way, so a teardown
// always succeeds here and the read tells why it closed ("Invalid text frame", a close frame).
template <class Layer, class Handler>
void teardown_then_succeed(beast::role_type role, Layer& layer, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, layer, [handler = std::forward<Handler>(handler)](boost::system::error_code) mutable {
    std::move(handler)(boost::system::error_code{});
  });
}

template <class Handler>
void async_teardown(beast::role_type role, TcpLayer& layer, Handler&& handler) {
  teardown_then_succeed(role, static_cast<beast::tcp_stream&>(layer), std::forward<Handler>(handler));
}

template <class Handler>
void async_teardown(beast::role_type role, TlsLayer& layer, Handler&& handler) {
  teardown_then_succeed(role, static_cast<beast::ssl_stream<beast::tcp_stream>&>(layer),
                        std::forward<Handler>(handler));
}

struct WebSocketStream {
  // The TLS context outlives the stream that uses it (members end in reverse order).
  std::optional<ssl::context> tls_context;
  std::optional<websocket::stream<TcpLayer>> plain;
  std::optional<websocket::stream<TlsLayer>> secure;
  asio::any_io_executor strand;
  // The rest is touched on the strand only.
  std::optional<asio::ip::tcp::resolver> resolver;
  std::optional<asio::steady_timer> closing;  // bounds a closing handshake, once begun
  bool closing_armed = false;
  bool peer_closed = false;  // a close frame came in
  bool shut = false;         // the TCP connection was shut by this side
  std::function<void(ControlFrame, std::string_view)> on_control;
  std::weak_ptr<WebSocketStream> self;
};

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Shuts the TCP connection: every operation outstanding on the socket ends. On the strand.
void shut_now(WebSocketStream& s) {
  s.shut = true;
  if (s.resolver) s.resolver->cancel();
  if (s.closing) s.closing->cancel();
  boost::system::error_code ignored;
  if (s.secure) beast::get_lowest_layer(*s.secure).socket().close(ignored);
  else if (s.plain) beast::get_lowest_layer(*s.plain).socket().close(ignored);
}

// A closing handshake has begun (ours or the peer's): the connection is shut at the latest
// kClosingWait from now. On the strand.
void arm_closing(WebSocketStream& s) {
  if (s.closing_armed || s.shut) return;
  s.closing_armed = true;
  s.closing->expires_after(kClosingWait);
  s.closing->async_wait([weak = s.self](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto locked = weak.lock()) shut_now(*locked);
  });
}

bool stream_open(const WebSocketStream& s) { return s.secure ? s.secure->is_open() : s.plain->is_open(); }

// The library may begin a closing handshake inside a read without telling (after a protocol error
// it sends its close frame, then waits for the peer to end TCP). While a read is outstanding this
// looks every kClosingCheck whether the stream is still open, and bounds the handshake once it is
// not. On the strand.
constexpr std::chrono::milliseconds kClosingCheck{500};

void watch_closing(const std::shared_ptr<WebSocketStream>& socket, std::shared_ptr<asio::steady_timer> timer) {
  timer->expires_after(kClosingCheck);
  timer->async_wait([weak = std::weak_ptr<WebSocketStream>(socket), timer](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s || s->shut) return;
    if (!stream_open(*s)) arm_closing(*s);
    else watch_closing(s, timer);
  });
}

template <class Ws>
void watch_control_frames(Ws& ws, WebSocketStream* self) {
  // Runs inside a read on the strand; the stream owns the Beast stream that calls it.
  ws.control_callback([self](websocket::frame_type kind, beast::string_view payload) {
    const ControlFrame frame = kind == websocket::frame_type::ping   ? ControlFrame::ping
                               : kind == websocket::frame_type::pong ? ControlFrame::pong
                                                                     : ControlFrame::close;
    if (frame == ControlFrame::close) {
      // The library answers it, then waits for the peer to end TCP: not for longer than this.
      self->peer_closed = true;
      arm_closing(*self);
    }
    if (self->on_control) self->on_control(frame, std::string_view(payload.data(), payload.size()));
  });
}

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
  // From here on the library's handshake timer bounds only closing handshakes.
  timeouts.handshake_timeout = kClosingWait;
  ws.set_option(timeouts);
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

// A write racing a timer that shuts the connection when it runs out. On the strand.
struct WriteDeadline {
  std::shared_ptr<bool> timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer;

  WriteDeadline(const WebSocket& socket, std::chrono::milliseconds limit) : timer(socket->strand) {
    timer.expires_after(limit);
    timer.async_wait([weak = std::weak_ptr<WebSocketStream>(socket), flag = timed_out](const boost::system::error_code& ec) {
      if (ec) return;
      *flag = true;
      if (auto s = weak.lock()) shut_now(*s);
    });
  }

  Result<void> finish(const boost::system::error_code& ec) {
    timer.cancel();
    if (*timed_out) return fail(boost::system::error_code(beast::error::timeout).message());
    if (ec) return fail(ec.message());
    return ok();
  }
};

}  // namespace

Result<WebSocket> websocket_socket(asio::any_io_executor strand, const Endpoint& endpoint,
                                   const WebSocketOptions& options) {
  if (endpoint.scheme != "ws" && endpoint.scheme != "wss") return fail("not a WebSocket address");
  auto s = std::make_shared<WebSocketStream>();
  s->strand = strand;
  s->resolver.emplace(strand);
  s->closing.emplace(strand);
  if (endpoint.tls()) {
    TRY(prepare_tls(*s, endpoint, options));
  } else {
    s->plain.emplace(strand);
  }
  s->self = s;
  if (s->secure) watch_control_frames(*s->secure, s.get());
  else watch_control_frames(*s->plain, s.get());
  return s;
}

asio::awaitable<Result<void>> websocket_open(WebSocket s, Endpoint endpoint, Headers headers,
                                             WebSocketOptions options) {
  try {
    if (s->secure) {
      auto& tcp = beast::get_lowest_layer(*s->secure);
      tcp.expires_after(options.connect_timeout);
      co_await connect_tcp(tcp, endpoint, *s->resolver);
      co_await s->secure->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
      co_await upgrade(*s->secure, endpoint, headers, options.connect_timeout);
    } else {
      auto& tcp = beast::get_lowest_layer(*s->plain);
      tcp.expires_after(options.connect_timeout);
      co_await connect_tcp(tcp, endpoint, *s->resolver);
      co_await upgrade(*s->plain, endpoint, headers, options.connect_timeout);
    }
  } catch (const boost::system::system_error& e) {
    co_return fail(e.code().message());
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  // A shut that came between two steps must not leave a connection that looks open.
  if (s->shut) co_return fail(boost::system::error_code(asio::error::operation_aborted).message());
  co_return ok();
}

asio::awaitable<Result<WebSocket>> websocket_connect(asio::any_io_executor strand, Endpoint endpoint, Headers headers,
                                                     WebSocketOptions options) {
  CO_TRY(auto socket, websocket_socket(strand, endpoint, options));
  CO_TRY_VOID(co_await websocket_open(socket, std::move(endpoint), std::move(headers), std::move(options)));
  co_return socket;
}

asio::awaitable<Result<void>> send_text(WebSocket socket, std::string text, std::chrono::milliseconds limit) {
  WriteDeadline deadline(socket, limit);
  boost::system::error_code ec;
  if (socket->secure) {
    socket->secure->text(true);
    std::tie(ec, std::ignore) = co_await socket->secure->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  } else {
    socket->plain->text(true);
    std::tie(ec, std::ignore) = co_await socket->plain->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }
  co_return deadline.finish(ec);
}

asio::awaitable<Result<void>> send_ping(WebSocket socket, std::string payload, std::chrono::milliseconds limit) {
  if (payload.size() > websocket::ping_data::static_capacity) co_return fail("ping payload too long");
  const websocket::ping_data data(payload.data(), payload.size());
  WriteDeadline deadline(socket, limit);
  boost::system::error_code ec;
  if (socket->secure) std::tie(ec) = co_await socket->secure->async_ping(data, asio::as_tuple(asio::use_awaitable));
  else std::tie(ec) = co_await socket->plain->async_ping(data, asio::as_tuple(asio::use_awaitable));
  co_return deadline.finish(ec);
}

void on_control_frame(WebSocket socket, std::function<void(ControlFrame, std::string_view)> seen) {
  socket->on_control = std::move(seen);
}

asio::awaitable<std::expected<Frame, ReadFailure>> read_frame(WebSocket socket) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bool text = false;
  auto closing_check = std::make_shared<asio::steady_timer>(socket->strand);
  watch_closing(socket, closing_check);
  if (socket->secure) {
    std::tie(ec, std::ignore) = co_await socket->secure->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    text = socket->secure->got_text();
  } else {
    std::tie(ec, std::ignore) = co_await socket->plain->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    text = socket->plain->got_text();
  }
  closing_check->cancel();
  if (ec) {
    const bool cut_here = socket->shut;
    // Nothing more comes over this connection: let nothing (a closing timer) wait on it.
    shut_now(*socket);
    // After the peer's close frame, any end of the read (the peer's end of TCP, or the closing
    // timer shutting it) is the peer closing.
    co_return std::unexpected(ReadFailure{socket->peer_closed || end_of_stream(ec),
                                          ec == websocket::error::bad_frame_payload, cut_here, ec.message()});
  }
  co_return Frame{text ? FrameType::text : FrameType::binary, beast::buffers_to_string(buffer.data())};
}

void close_without_waiting(WebSocket socket) {
  auto strand = socket->strand;
  asio::co_spawn(
      strand,
      [](WebSocket s) -> asio::awaitable<void> {
        arm_closing(*s);
        // The default reason has no status code, so the frame carries no payload.
        if (s->secure) co_await s->secure->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
        else co_await s->plain->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
        shut_now(*s);
      }(std::move(socket)),
      asio::detached);
}

void drop(WebSocket socket) {
  auto strand = socket->strand;
  asio::dispatch(strand, [s = std::move(socket)] { shut_now(*s); });
}

}  // namespace net
