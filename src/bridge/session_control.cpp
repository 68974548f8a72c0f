// "operation_control": read or cancel one journalled operation, answered in the session's loop.
#include "bridge/session.hpp"

namespace bridge {

util::Json handle_operation_control(const SessionHost& host, const util::OrderedJson& message) {
  const std::string control_request_id = read_text(message, "control_request_id");
  const std::string control = read_text(message, "control");
  const std::string operation_id = read_text(message, "operation_id");

  if (!protocol_version_is_1(message))
    return control_result_error(control_request_id, "INVALID_PROTOCOL_VERSION", "Unsupported protocol version; expected 1");
  if (!is_valid_id(control_request_id) || !is_valid_id(operation_id))
    return control_result_error(control_request_id, "INVALID_IDENTIFIER", "Invalid control_request_id or operation_id");
  auto coordinator = host.coordinator ? host.coordinator() : fail("no operation journal");
  if (!coordinator)
    return control_result_error(control_request_id, "OPERATION_STORAGE_UNAVAILABLE",
                                "Storage unavailable: " + coordinator.error());

  if (control == "cancel") {
    auto record = (*coordinator)->request_cancel(operation_id);
    if (!record) return control_result_error(control_request_id, "CANCEL_FAILED", record.error());
    return control_result_ok(control_request_id, *record);
  }
  if (control == "get") {
    auto record = (*coordinator)->shared->store.get(operation_id);
    if (!record) return control_result_error(control_request_id, "OPERATION_STORAGE_ERROR", record.error());
    if (!*record)
      return control_result_error(control_request_id, "OPERATION_NOT_FOUND", "Operation '" + operation_id + "' not found");
    return control_result_ok(control_request_id, **record);
  }
  return control_result_error(control_request_id, "INVALID_CONTROL", "Unknown control action '" + control + "'");
}

}  // namespace bridge
