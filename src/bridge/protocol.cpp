// Wire messages of the bridge session.
#include "bridge/protocol.hpp"

#include "actions/descriptors.hpp"
#include "operations/executor/device.hpp"
#include "platform/words.hpp"

namespace bridge {

// Joins the device's own settings with values fixed in the program (system, architecture, version,
// action names) and the operation protocol it offers. Nothing is sent here; the session compacts
// the result and writes it before any replay.
util::Json hello_message(const DeviceDescription& device) {
  util::Json capabilities = util::Json::array();
  for (std::string_view name : actions::hello_names()) capabilities.push_back(std::string(name));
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

// The one form in which a record goes out, shared by the reconcile batches and the successful
// control results, so a change here alters both messages. The fields set first are present in
// every envelope; the later ones appear only when the record has them, as missing keys rather than
// nulls.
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
  // The snapshot is stored as text and parsed again here. If it does not parse, the envelope goes
  // out without a result instead of failing.
  if (record.result_snapshot_json) {
    if (auto snapshot = util::parse_strict(*record.result_snapshot_json))
      envelope["result"] = operations::model::to_sorted_json(*snapshot);
  }
  // Same rule as for the result: an error text that cannot be read back leaves the key out, and
  // the state still tells how the operation stands.
  if (record.error_json) {
    if (auto error = operations::model::operation_error_from_text(*record.error_json))
      envelope["error"] = operations::model::operation_error_to_json(*error);
  }
  return envelope;
}

std::vector<std::string> reconcile_batches(const ReconcileInput& records) {
  std::vector<std::string> batches;
  // With 250 records the starts are 0, 100 and 200, giving batches of 100, 100 and 50; the min
  // below cuts the last one to what is left. With no records the body never runs.
  for (std::size_t start = 0; start < records.size(); start += kReconcileBatch) {
    util::Json operations = util::Json::array();
    const std::size_t end = std::min(records.size(), start + kReconcileBatch);
    // A null pointer in the list becomes a JSON null in its place, so it is not dereferenced and
    // the other entries keep their positions.
    for (std::size_t i = start; i < end; ++i) operations.push_back(records[i] ? to_envelope(*records[i]) : nullptr);
    util::Json batch = {{"type", "operation_reconcile"},
                        {"protocol_version", 1},
                        {"operations", std::move(operations)},
                        {"has_more", false}};
    batches.push_back(util::compact(batch));
  }
  return batches;
}

// Echoes the control request's id so the answer can be matched to it, and carries the whole
// envelope of the record as it stands.
util::Json control_result_ok(const std::string& control_request_id, const operations::model::OperationRecord& record) {
  return {{"type", "operation_control_result"},
          {"protocol_version", 1},
          {"control_request_id", control_request_id},
          {"ok", true},
          {"operation", to_envelope(record)}};
}

// Counterpart of control_result_ok: with ok false, an error of code and message takes the place of
// the operation.
util::Json control_result_error(const std::string& control_request_id, std::string code, std::string message) {
  return {{"type", "operation_control_result"},
          {"protocol_version", 1},
          {"control_request_id", control_request_id},
          {"ok", false},
          {"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
}

}  // namespace bridge
