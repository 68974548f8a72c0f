// The local test double of the Worker: a real server on 127.0.0.1 with an ephemeral port, plain
// or TLS, answering scripted replies per path and recording every request it received. Its
// WebSocket endpoint "/api/device/ws" checks the bearer header, records every frame the device
// sends, and sends what a test asks: messages, pings, a close frame, an abrupt end, garbage.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/wait.hpp"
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
  Options(std::optional<TlsIdentity> tls_identity = std::nullopt) : tls(std::move(tls_identity)) {}

  std::optional<TlsIdentity> tls;  // serve https with this certificate
  // "/api/device/ws" upgrades only a request whose "authorization" is "Bearer {token}"; any other
  // gets 401. Without a token every upgrade is accepted.
  std::optional<std::string> bearer_token;
  // The loopback address to listen on (another one than the certificate names shows a host name
  // mismatch).
  std::string address = "127.0.0.1";
  // How long the WebSocket upgrade is held before it is answered (a slow handshake).
  std::chrono::milliseconds upgrade_delay{0};
};

struct Server;

std::shared_ptr<Server> start(const Options& options = {});
void stop(Server& server);
// Changes the upgrade delay for the upgrades asked from now on (one already held keeps its own).
void set_upgrade_delay(Server& server, std::chrono::milliseconds delay);

unsigned short port(const Server& server);
// "http://127.0.0.1:{port}" or, with TLS, "https://localhost:{port}" (the certificate's name).
std::string base_url(const Server& server);

// Queues a reply for a path; the last reply of a path answers every further request.
void script(Server& server, const std::string& path, Reply reply);
// Unscripted paths answer 404 with an empty body.

std::vector<Received> received(const Server& server);
std::size_t received_count(const Server& server, const std::string& path);

// ---- WebSocket endpoint "/api/device/ws" ------------------------------------------------------

inline constexpr const char* kWebSocketPath = "/api/device/ws";

enum class FrameKind { text, binary, close };

// One frame from the device, in arrival order. A close frame's payload is its status code as
// decimal text, empty when it had none.
struct WsFrame {
  FrameKind kind = FrameKind::text;
  std::string payload;
};

// Connections upgraded so far (a refused upgrade does not count).
std::size_t ws_connections(const Server& server);
std::vector<WsFrame> ws_frames(const Server& server, std::size_t connection);
// How many frames of `connection` have come so far.
std::size_t ws_frame_count(const Server& server, std::size_t connection);
// The text frames alone.
std::vector<std::string> ws_texts(const Server& server, std::size_t connection);
// Whether the connection has ended (either side).
bool ws_ended(const Server& server, std::size_t connection);

// On the newest connection, or on the one whose upgrade is being answered (nothing when there is
// none), in the order asked:
void ws_send_text(Server& server, std::string text);
void ws_send_binary(Server& server, std::string bytes);
void ws_ping(Server& server);
void ws_close(Server& server);               // a close frame (normal closure)
void ws_end(Server& server);                 // the TCP connection closed without a close frame
void ws_send_raw(Server& server, std::string bytes);  // bytes outside any frame: a broken stream

// The next connection upgraded reads `frames` frames, then stops reading and ends with a TCP
// reset: what the device is still sending is lost and its writes fail. Its receive buffer is kept
// small, so a message larger than the device's send buffer can never be taken in whole.
void ws_reset_after(Server& server, std::size_t frames);

// The newest connection stops reading for good but keeps TCP open: nothing the device sends is
// read or answered (not its close frame, not its pings), and its writes stall once the buffers
// are full. What the test sends after it still goes out (ws_send_raw for frames the double's
// library would no longer send, e.g. a close frame with TCP left open).
void ws_hold(Server& server);
// The next connection upgraded reads `frames` frames (0: none at all) and then holds as ws_hold.
void ws_hold_after(Server& server, std::size_t frames);
// The next connection upgraded sends `text` the moment it is upgraded, before it reads anything
// (a Worker with work queued for the device); called again, the texts go in that order.
void ws_greet_next(Server& server, std::string text);
// The payloads of the pings the device sent on `connection` that the double has read (it answers
// each with a pong carrying the same payload, as any WebSocket peer does).
std::vector<std::string> ws_pings(const Server& server, std::size_t connection);
// The next connection upgraded waits `delay` before reading each frame (a Worker reading slowly),
// with the small receive buffer.
void ws_read_slowly(Server& server, std::chrono::milliseconds delay);
// Ends the newest connection with a TCP reset, whatever is still unread.
void ws_reset(Server& server);
// Bytes the newest connection has received but not read (those still in its socket).
std::size_t ws_unread_bytes(Server& server);

// The frames of `connection` from index `first` on (nothing when there are no more).
std::vector<WsFrame> ws_frames_from(const Server& server, std::size_t connection, std::size_t first);

// A count of what the endpoint has seen so far: each connection upgraded, each frame, each end.
std::uint64_t ws_events(const Server& server);
// Waits until that count passes `seen`, without polling; answers the count then (`seen` when the
// time passed first).
std::uint64_t ws_wait_events(Server& server, std::uint64_t seen,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

// Waits until `ready` holds over the frames of `connection` (evaluated under the double's lock:
// it must not call the double), without polling; answers whether it held.
bool ws_wait(Server& server, std::size_t connection, const std::function<bool(const std::vector<WsFrame>&)>& ready,
             std::chrono::milliseconds timeout = test_support::kEventWait);

// Polls `condition` until it holds or the time passes; answers whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = test_support::kEventWait);

}  // namespace worker_double
