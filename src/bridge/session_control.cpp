// "operation_control": read or cancel one journalled operation, answered in the session's loop.
#include "bridge/session.hpp"

#include "operations/store.hpp"

namespace bridge {

namespace {

// The answer when what it was read from can no longer reach the disk.
util::Json lost_answer(const std::string& control_request_id, const std::string& control, const std::string& failure) {
  // A cancel gets its own code and any other control text the storage code. These are the codes
  // operation_control_answer gives when the journal call itself fails, so a failed call and a
  // failed flush look alike to the client.
  const std::string code = control == "cancel" ? "CANCEL_FAILED" : "OPERATION_STORAGE_ERROR";
  return control_result_error(control_request_id, code, std::string(operations::store::kLogLost) + failure);
}

}  // namespace

// Checks run in a fixed order: protocol version, both identifiers, journal, then the control word,
// so an unknown control is reported only once the journal could be opened. An answer returned with
// an empty barrier rests on nothing read from the journal.
ControlAnswer operation_control_answer(const SessionHost& host, const util::OrderedJson& message) {
  const std::string control_request_id = read_text(message, "control_request_id");
  const std::string control = read_text(message, "control");
  const std::string operation_id = read_text(message, "operation_id");

  if (!protocol_version_is_1(message))
    return {control_result_error(control_request_id, "INVALID_PROTOCOL_VERSION", "Unsupported protocol version; expected 1"), {}};
  if (!is_valid_id(control_request_id) || !is_valid_id(operation_id))
    return {control_result_error(control_request_id, "INVALID_IDENTIFIER", "Invalid control_request_id or operation_id"), {}};
  auto coordinator = host.coordinator ? host.coordinator() : fail("no operation journal");
  if (!coordinator)
    return {control_result_error(control_request_id, "OPERATION_STORAGE_UNAVAILABLE",
                                 "Storage unavailable: " + coordinator.error()),
            {}};

  // The callback captures the request id and control by value because the barrier is returned and
  // outlives this call. The ticket stays 0 until the journal call below supplies one.
  Barrier barrier{(*coordinator)->log(), 0, [control_request_id, control](const std::string& failure) {
                    return util::compact(lost_answer(control_request_id, control, failure));
                  }};
  if (control == "cancel") {
    auto record = (*coordinator)->request_cancel(operation_id);
    // Taken before the answer is tested, so an error answer also waits for the log through this
    // ticket.
    barrier.ticket = record.ticket;
    if (!record.answer) return {control_result_error(control_request_id, "CANCEL_FAILED", record.answer.error()), barrier};
    return {control_result_ok(control_request_id, *record.answer), barrier};
  }
  if (control == "get") {
    auto record = (*coordinator)->get(operation_id);
    barrier.ticket = record.ticket;
    if (!record.answer)
      return {control_result_error(control_request_id, "OPERATION_STORAGE_ERROR", record.answer.error()), barrier};
    // The outer result tells whether the read worked, the inner optional whether the operation
    // exists. Not found also came from the journal, so it keeps the barrier.
    if (!*record.answer)
      return {control_result_error(control_request_id, "OPERATION_NOT_FOUND", "Operation '" + operation_id + "' not found"),
              barrier};
    return {control_result_ok(control_request_id, **record.answer), barrier};
  }
  return {control_result_error(control_request_id, "INVALID_CONTROL", "Unknown control action '" + control + "'"), {}};
}

util::Json handle_operation_control(const SessionHost& host, const util::OrderedJson& message) {
  auto answer = operation_control_answer(host, message);
  // A null log marks an answer with no barrier, which needs no flush.
  if (!answer.barrier.log) return answer.answer;
  auto flushed = util::group_flush::flush_through(*answer.barrier.log, answer.barrier.ticket);
  if (flushed) return answer.answer;
  // The prepared answer is discarded when the flush fails: a cancel that was recorded but not
  // flushed is reported as CANCEL_FAILED, not as a success.
  return lost_answer(read_text(message, "control_request_id"), read_text(message, "control"), flushed.error());
}

}  // namespace bridge
