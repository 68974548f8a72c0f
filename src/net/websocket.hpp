// WebSocket client over plain TCP or TLS (Boost.Beast), for the bridge session. wss always
// verifies the peer against the trust store and the host name, with SNI set; plain ws goes only to
// this computer. One socket is driven from one strand: one read and one write may be outstanding
// at a time, and a ping is answered while a read is outstanding. Every wait on it is bounded: the
// connect by its deadline, each write by the caller's limit, the closing handshake (either side's)
// by kClosingWait; `drop` cuts any of them short from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// How long a closing handshake may take, whoever began it: then the TCP connection is shut.
inline constexpr std::chrono::seconds kClosingWait{5};

struct WebSocketStream;  // the Beast stream, plain or TLS

// An open socket; shared so that a close in flight keeps it alive.
using WebSocket = std::shared_ptr<WebSocketStream>;

enum class FrameType { text, binary };

struct Frame {
  FrameType type = FrameType::text;
  std::string payload;
};

struct ReadFailure {
  bool closed = false;        // a close frame from the peer or the end of the stream
  bool invalid_text = false;  // a text frame whose payload is not UTF-8
  bool cut_here = false;      // the read ended because this side shut the connection
  std::string message;        // the client's error text
};

enum class ControlFrame { ping, pong, close };

// A socket for `endpoint`, not yet connected (so that `drop` can cut its connect short).
Result<WebSocket> websocket_socket(boost::asio::any_io_executor strand, const Endpoint& endpoint,
                                   const WebSocketOptions& options);

// Connects to exactly the endpoint's host and port and performs the upgrade with the given extra
// request headers. Every operation of the socket then runs on its strand. The error is the
// client's own text (e.g. "certificate verify failed", "Connection refused").
boost::asio::awaitable<Result<void>> websocket_open(WebSocket socket, Endpoint endpoint,
                                                    std::vector<std::pair<std::string, std::string>> headers,
                                                    WebSocketOptions options);

// websocket_socket and websocket_open in one.
boost::asio::awaitable<Result<WebSocket>> websocket_connect(boost::asio::any_io_executor strand, Endpoint endpoint,
                                                            std::vector<std::pair<std::string, std::string>> headers,
                                                            WebSocketOptions options);

// One whole message as a text frame. A write not finished within `limit` shuts the connection
// and fails with the client's time-out text.
boost::asio::awaitable<Result<void>> send_text(WebSocket socket, std::string text, std::chrono::milliseconds limit);

// A ping carrying `payload` (at most 125 bytes), bounded as send_text.
boost::asio::awaitable<Result<void>> send_ping(WebSocket socket, std::string payload, std::chrono::milliseconds limit);

// Called on the socket's strand for each control frame a read takes in, with its payload, before
// the library answers it; it must not touch the socket.
void on_control_frame(WebSocket socket, std::function<void(ControlFrame, std::string_view payload)> seen);

// The next text or binary message; pings and pongs are handled underneath. After a close frame
// from the peer the read ends once the peer ends TCP, at most kClosingWait later.
boost::asio::awaitable<std::expected<Frame, ReadFailure>> read_frame(WebSocket socket);

// Starts the closing handshake with a close frame without status code and does not wait for it;
// the socket lives until the handshake ends, at most kClosingWait.
void close_without_waiting(WebSocket socket);

// Ends the connection at once without a close frame, from any thread: whatever is outstanding on
// the socket (connect, handshake, write, read, closing handshake) ends.
void drop(WebSocket socket);

}  // namespace net
