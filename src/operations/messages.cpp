// Typed operation messages.
#include "operations/messages.hpp"

namespace operations::messages {

// Builds the wire objects for an operation's state, its acceptance and its end, plus a plain error
// reply. The three operation messages are field-ordered objects, so the order of the assignments
// is the order of the members on the wire. Enums go out as the words of the model, and the
// terminal builder turns the record's stored JSON text back into values before nesting it.
util::OrderedJson to_json(const OperationStateMsg& m) {
  util::OrderedJson out = util::OrderedJson::object();
  out["type"] = "operation_state";
  out["protocol_version"] = m.protocol_version;
  out["operation_id"] = m.operation_id;
  out["state"] = std::string(model::as_str(m.state));
  out["updated_at"] = m.updated_at;
  if (m.side_effect_state) out["side_effect_state"] = std::string(model::as_str(*m.side_effect_state));
  if (m.queue_reason) out["queue_reason"] = *m.queue_reason;
  if (m.blocked_by_operation_id) out["blocked_by_operation_id"] = *m.blocked_by_operation_id;
  if (m.resource_key) out["resource_key"] = *m.resource_key;
  return out;
}

util::OrderedJson make_accepted_msg(const model::OperationRecord& record) {
  util::OrderedJson out = util::OrderedJson::object();
  out["type"] = "operation_accepted";
  out["protocol_version"] = record.protocol_version;
  out["operation_id"] = record.operation_id;
  out["request_id"] = record.request_id;
  out["state"] = std::string(model::as_str(record.state));
  out["accepted_at"] = record.created_at;
  return out;
}

util::OrderedJson make_terminal_msg(const model::OperationRecord& record) {
  util::OrderedJson out = util::OrderedJson::object();
  out["type"] = "operation_terminal";
  out["protocol_version"] = record.protocol_version;
  out["operation_id"] = record.operation_id;
  out["state"] = std::string(model::as_str(record.state));
  out["side_effect_state"] = std::string(model::as_str(record.side_effect_state));
  out["completed_at"] = record.completed_at.value_or(record.updated_at);
  if (record.result_snapshot_json) {
    // Text that fails the strict parse leaves both members out, and the message still goes out
    // with its state.
    if (auto snapshot = util::parse_strict(*record.result_snapshot_json)) {
      util::Json sorted = model::to_sorted_json(*snapshot);
      out["result_snapshot"] = sorted;
      out["result"] = sorted;
    }
  }
  // Set before the stored text is tried, so the member exists as null whenever no readable error
  // replaces it below.
  out["error"] = nullptr;
  if (record.error_json) {
    if (auto error = model::operation_error_from_text(*record.error_json)) {
      // Members in the compact form's order; only the details inside keep sorted keys.
      util::OrderedJson ordered = util::OrderedJson::object();
      ordered["code"] = error->code;
      ordered["message"] = error->message;
      if (error->details) ordered["details"] = *error->details;
      out["error"] = std::move(ordered);
    }
  }
  return out;
}

util::Json make_error_msg(std::string code, std::string message) {
  // A braced list made up of pairs that begin with a string becomes a JSON object, so both levels
  // here are objects, not arrays.
  return {{"type", "error"}, {"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
}

}  // namespace operations::messages
