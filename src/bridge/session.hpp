// One bridge session: one outbound WebSocket to the Worker from the handshake to its end. It
// greets with the hello, replays the operations start-up reconciliation ended, then serves the
// stop signal, the heartbeat, the outbound queue and the incoming frames in one loop; it is the
// only writer to the socket, and never waits for the disk: an answer that tells a journal state
// not yet on disk waits in the queue, with what was queued after it, until it is. A stop
// (disconnect, quit) ends it at once whatever it waits for; every write is bounded; the replay
// counts as delivered only once the Worker has answered the ping that follows it (its payload is
// the session's own), otherwise it waits for the next session. The bridge sits below the
// application, so what it needs of the application state and the window comes in as the callbacks
// of `SessionHost`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/protocol.hpp"
#include "bridge/session_outbound.hpp"
#include "net/websocket.hpp"
#include "operations/coordinator.hpp"
#include "runtime/stop_signal.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace bridge {

// Texts a session ends with.
inline constexpr const char* kConnectFailed = "WebSocket connect failed: ";
inline constexpr const char* kHelloFailed = "Could not send hello: ";
inline constexpr const char* kReconcileFailed = "Could not send operation_reconcile: ";
inline constexpr const char* kHeartbeatFailed = "Heartbeat failed: ";
inline constexpr const char* kOutboundFailed = "Could not send outbound message: ";
inline constexpr const char* kRemoteClosed = "Remote WebSocket closed";
inline constexpr const char* kReadFailed = "WebSocket error: ";
inline constexpr const char* kInvalidTextFrame = "Invalid text frame: ";
// Activities of the session itself.
inline constexpr const char* kConnectedActivity = "Connected to remote MCP control plane";
inline constexpr const char* kInvalidJsonActivity = "Invalid JSON payload: ";

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{20000};
// A write still going on after two heartbeat periods ends the session as a failed send.
inline constexpr std::chrono::milliseconds kWriteLimit{2 * kHeartbeatPeriod};
// How long a stop lets a session finish what it is writing before its socket is shut: far more
// than a write the Worker takes needs, far less than a user notices.
inline constexpr std::chrono::milliseconds kStopGrace{250};

using ReconciledOperations = ReconcileInput;

struct SessionSettings {
  std::string worker_url;
  DeviceDescription device;
};

struct SessionHost {
  // The settings of this moment (read at the start and again for the hello).
  std::function<SessionSettings()> settings;
  // Sets "connected" with no last error while this connection is the current one; false when it
  // was stopped or replaced meanwhile (then nothing is set or told).
  std::function<bool()> set_connected;
  std::function<void()> emit_state;
  std::function<void(std::string_view kind, std::string_view message)> emit_activity;
  // The operations start-up reconciliation ended: taken once; what the Worker was not shown to
  // have read (no pong to the replay's ping) is handed back, whole, for the next session.
  std::function<ReconciledOperations()> take_reconciled;
  std::function<void(ReconciledOperations)> keep_reconciled;
  std::function<Result<std::shared_ptr<operations::OperationCoordinator>>()> coordinator;
  // An "operation_dispatch", handled to its end before the loop turns again.
  std::function<void(const util::OrderedJson& message, const Outbound& outbound)> dispatch;
  // A "command": starts a task of its own and returns at once.
  std::function<void(const util::OrderedJson& message, const Outbound& outbound)> command;
};

struct SessionOptions {
  std::chrono::milliseconds heartbeat = kHeartbeatPeriod;
  std::chrono::milliseconds write_limit = kWriteLimit;
  net::WebSocketOptions websocket{};
};

// Runs one session on a strand of `executor`. Success only after a stop request (or when the stop
// signal's sending side is gone): with one close frame when the loop serves it within kStopGrace,
// else with the connection shut; every other end is its error text.
boost::asio::awaitable<Result<void>> connect_once(boost::asio::any_io_executor executor, SessionHost host,
                                                  std::string token, runtime::StopReceiver stop,
                                                  SessionOptions options);

// The answer to one "operation_control", with the barrier it leaves behind (the session queues it
// so, and never waits for the disk itself).
struct ControlAnswer {
  util::Json answer;
  Barrier barrier;
};
ControlAnswer operation_control_answer(const SessionHost& host, const util::OrderedJson& message);
// The same answer once what it tells is on disk (waits on the calling thread).
util::Json handle_operation_control(const SessionHost& host, const util::OrderedJson& message);

}  // namespace bridge
