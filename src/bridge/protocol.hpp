// The control-plane wire protocol as the session writes and reads it: the socket address, the
// hello, heartbeats, operation envelopes, reconcile batches, control results and the reading
// rules of incoming fields. Messages built as maps (util::Json) come out with sorted keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/identifier.hpp"
#include "net/endpoint.hpp"
#include "operations/model.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace bridge {

inline constexpr const char* kWebSocketPath = "/api/device/ws";
inline constexpr std::size_t kReconcileBatch = 100;

inline constexpr const char* kCouldNotCreateWebSocketUrl = "Could not create WebSocket URL";
inline constexpr const char* kInvalidTokenHeader = "Invalid bridge token header";

// The records that start-up reconciliation ended, in its order.
using ReconcileInput = std::vector<std::shared_ptr<const operations::model::OperationRecord>>;

// What the hello tells of the device, read from the settings.
struct DeviceDescription {
  std::string device_id;
  std::string name;
  std::vector<std::string> allowed_roots;
};

// The socket address of a Worker URL, from one parse: trimmed, trailing slashes removed, http ->
// ws and https -> wss with user, host and port kept, the path "/api/device/ws", no query or
// fragment. Plain ws is refused unless the host is this computer (the bridge token travels on it).
Result<net::Endpoint> websocket_url(std::string_view worker_url);

// "Bearer {token}", or "Invalid bridge token header" when a byte is a control character other
// than TAB (or DEL).
Result<std::string> bearer_header(std::string_view token);

util::Json hello_message(const DeviceDescription& device);
std::string heartbeat_text();

util::Json to_envelope(const operations::model::OperationRecord& record);

// The reconciled records as "operation_reconcile" texts of at most 100 envelopes each, in order;
// none for no record.
std::vector<std::string> reconcile_batches(const ReconcileInput& records);

util::Json control_result_ok(const std::string& control_request_id, const operations::model::OperationRecord& record);
util::Json control_result_error(const std::string& control_request_id, std::string code, std::string message);

// Reading rules of incoming messages: a text field counts only when it is a string (else empty
// text); protocol_version only as a non-negative JSON integer; created_at only as a JSON integer
// that fits a signed 64-bit number (else 0).
// Both JSON kinds: the session reads with the strict (field-ordered) reader, dispatch with maps.
std::string read_text(const util::OrderedJson& message, std::string_view key);
std::string read_text(const util::Json& message, std::string_view key);
bool protocol_version_is_1(const util::OrderedJson& message);
bool protocol_version_is_1(const util::Json& message);
std::int64_t read_created_at(const util::OrderedJson& message);
std::int64_t read_created_at(const util::Json& message);

}  // namespace bridge
