// Wire messages of the bridge session.
#include "bridge/protocol.hpp"

#include "net/worker_url.hpp"
#include "operations/executor/device.hpp"
#include "platform/words.hpp"

namespace bridge {

Result<net::Endpoint> websocket_url(std::string_view worker_url) {
  const std::string cleaned = net::clean_worker_url(worker_url);
  auto checked = net::check_worker_url(cleaned);
  if (!checked) return fail(checked.error());
  util::url::Url url = std::move(*checked);
  const std::string socket_scheme = url.scheme == "https" ? "wss" : "ws";
  if (!util::url::set_scheme(url, socket_scheme)) return fail(kCouldNotCreateWebSocketUrl);
  url.path = kWebSocketPath;
  url.opaque_path = false;
  url.query.reset();
  url.fragment.reset();
  auto endpoint = net::endpoint_of(url);
  if (!endpoint) return fail(kCouldNotCreateWebSocketUrl);
  // The token never crosses a network in clear, whatever the settings file holds.
  if (!endpoint->tls() && !endpoint->loopback()) return fail(net::kWorkerUrlPlainRemote);
  return *endpoint;
}

Result<std::string> bearer_header(std::string_view token) {
  std::string value = "Bearer " + std::string(token);
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail(kInvalidTokenHeader);
  }
  return value;
}

util::Json hello_message(const DeviceDescription& device) {
  util::Json capabilities = {"read_file",       "list_directory", "search_files",  "stat_file",
                             "get_device_info", "get_workspace_authority",          "create_directory",
                             "create_file",     "patch_file",     "write_file",    "run_command"};
  util::Json described = {
      {"device_id", device.device_id},
      {"name", device.name},
      {"os", platform::kOs},
      {"arch", platform::kArch},
      {"app_version", operations::executor::kAppVersion},
      {"allowed_roots", operations::executor::allowed_root_entries(device.allowed_roots)},
      {"capabilities", std::move(capabilities)},
  };
  util::Json protocol = {
      {"versions", {1}},
      {"features",
       {"durable_operations", "idempotency", "operation_status", "operation_cancel", "bounded_result_snapshot"}},
  };
  return {{"type", "hello"}, {"device", std::move(described)}, {"operation_protocol", std::move(protocol)}};
}

std::string heartbeat_text() { return util::compact(util::Json{{"type", "heartbeat"}}); }

util::Json to_envelope(const operations::model::OperationRecord& record) {
  using operations::model::as_str;
  util::Json envelope = {
      {"operation_id", record.operation_id},
      {"request_id", record.request_id},
      {"state", std::string(as_str(record.state))},
      {"action", record.action},
      {"authority", std::string(as_str(record.authority))},
      {"side_effect_state", std::string(as_str(record.side_effect_state))},
      {"created_at", record.created_at},
      {"updated_at", record.updated_at},
      {"durability", "persisted_authoritative"},
  };
  if (record.started_at) envelope["started_at"] = *record.started_at;
  if (record.completed_at) envelope["completed_at"] = *record.completed_at;
  if (record.result_snapshot_json) {
    if (auto snapshot = util::parse_strict(*record.result_snapshot_json))
      envelope["result"] = operations::model::to_sorted_json(*snapshot);
  }
  if (record.error_json) {
    if (auto error = operations::model::operation_error_from_text(*record.error_json))
      envelope["error"] = operations::model::operation_error_to_json(*error);
  }
  return envelope;
}

std::vector<std::string> reconcile_batches(const ReconcileInput& records) {
  std::vector<std::string> batches;
  for (std::size_t start = 0; start < records.size(); start += kReconcileBatch) {
    util::Json operations = util::Json::array();
    const std::size_t end = std::min(records.size(), start + kReconcileBatch);
    for (std::size_t i = start; i < end; ++i) operations.push_back(records[i] ? to_envelope(*records[i]) : nullptr);
    util::Json batch = {{"type", "operation_reconcile"},
                        {"protocol_version", 1},
                        {"operations", std::move(operations)},
                        {"has_more", false}};
    batches.push_back(util::compact(batch));
  }
  return batches;
}

util::Json control_result_ok(const std::string& control_request_id, const operations::model::OperationRecord& record) {
  return {{"type", "operation_control_result"},
          {"protocol_version", 1},
          {"control_request_id", control_request_id},
          {"ok", true},
          {"operation", to_envelope(record)}};
}

util::Json control_result_error(const std::string& control_request_id, std::string code, std::string message) {
  return {{"type", "operation_control_result"},
          {"protocol_version", 1},
          {"control_request_id", control_request_id},
          {"ok", false},
          {"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
}

namespace {

template <class J>
std::string text_of(const J& message, std::string_view key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return {};
  return it->template get<std::string>();
}

// Only a JSON integer 1: not 1.0, not "1".
template <class J>
bool version_is_1(const J& message) {
  if (!message.is_object()) return false;
  auto it = message.find("protocol_version");
  if (it == message.end()) return false;
  if (it->is_number_unsigned()) return it->template get<std::uint64_t>() == 1;
  if (it->is_number_integer()) return it->template get<std::int64_t>() == 1;
  return false;
}

template <class J>
std::int64_t created_at_of(const J& message) {
  if (!message.is_object()) return 0;
  auto it = message.find("created_at");
  if (it == message.end()) return 0;
  if (it->is_number_unsigned()) {
    auto value = it->template get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value) : 0;
  }
  if (it->is_number_integer()) return it->template get<std::int64_t>();
  return 0;
}

}  // namespace

std::string read_text(const util::OrderedJson& message, std::string_view key) { return text_of(message, key); }
std::string read_text(const util::Json& message, std::string_view key) { return text_of(message, key); }
bool protocol_version_is_1(const util::OrderedJson& message) { return version_is_1(message); }
bool protocol_version_is_1(const util::Json& message) { return version_is_1(message); }
std::int64_t read_created_at(const util::OrderedJson& message) { return created_at_of(message); }
std::int64_t read_created_at(const util::Json& message) { return created_at_of(message); }

}  // namespace bridge
