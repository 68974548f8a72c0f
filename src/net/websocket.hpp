// WebSocket client over plain TCP or TLS (Boost.Beast), for the bridge session. wss always
// verifies the peer against the trust store and the host name, with SNI set; plain ws goes only to
// this computer. One socket is driven from one strand: one read and one write may be outstanding
// at a time, and a ping is answered while a read is outstanding.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/endpoint.hpp"
#include "util/result.hpp"

namespace net {

struct WebSocketOptions {
  // PEM text of extra certificate authorities to trust besides the system store (tests).
  std::optional<std::string> extra_ca_pem;
  // Trust only extra_ca_pem, not the system store (tests that show refusal).
  bool system_trust = true;
  // TCP connect, TLS handshake and the upgrade together; a silent peer cannot hold an attempt.
  std::chrono::milliseconds connect_timeout{30000};
};

struct WebSocketStream;  // the Beast stream, plain or TLS

// An open socket; shared so that a close in flight keeps it alive.
using WebSocket = std::shared_ptr<WebSocketStream>;

enum class FrameType { text, binary };

struct Frame {
  FrameType type = FrameType::text;
  std::string payload;
};

struct ReadFailure {
  bool closed = false;  // a close frame from the peer or the end of the stream
  std::string message;  // the client's error text otherwise
};

// Connects to exactly the endpoint's host and port and performs the upgrade with the given extra
// request headers. Every operation of the socket then runs on `strand`. The error is the client's
// own text (e.g. "certificate verify failed", "Connection refused").
boost::asio::awaitable<Result<WebSocket>> websocket_connect(boost::asio::any_io_executor strand, Endpoint endpoint,
                                                            std::vector<std::pair<std::string, std::string>> headers,
                                                            WebSocketOptions options);

// One whole message as a text frame.
boost::asio::awaitable<Result<void>> send_text(WebSocket socket, std::string text);

// The next text or binary message; pings and pongs are handled underneath.
boost::asio::awaitable<std::expected<Frame, ReadFailure>> read_frame(WebSocket socket);

// Starts the closing handshake with a close frame without status code and does not wait for it;
// the socket lives until the handshake ends or times out.
void close_without_waiting(WebSocket socket);

// Ends the connection without a close frame (after a failure); a read still outstanding ends.
void drop(WebSocket socket);

}  // namespace net
