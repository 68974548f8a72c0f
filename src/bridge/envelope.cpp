// Reading and checking an "operation_dispatch" envelope.
#include "bridge/envelope.hpp"

#include <cstdint>
#include <limits>

#include "bridge/identifier.hpp"
#include "operations/fingerprint.hpp"

namespace bridge {
namespace {

const util::Json* member(const util::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const util::Json& object, const char* key) {
  const util::Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Only a JSON integer 1: not 1.0, not "1".
bool is_version_one(const util::Json& object) {
  const util::Json* value = member(object, "protocol_version");
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 1;
  if (value->is_number_integer()) return value->get<std::int64_t>() == 1;
  return false;
}

std::int64_t created_at_of(const util::Json& object) {
  const util::Json* value = member(object, "created_at");
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n) : 0;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

}  // namespace

std::expected<operations::coordinator::OperationDispatch, EnvelopeRefusal> read_operation_dispatch(
    const util::Json& envelope) {
  operations::coordinator::OperationDispatch dispatch;
  dispatch.operation_id = text_member(envelope, "operation_id");
  dispatch.request_id = text_member(envelope, "request_id");
  dispatch.action = text_member(envelope, "action");
  dispatch.request_fingerprint = text_member(envelope, "request_fingerprint");
  if (const util::Json* params = member(envelope, "params")) dispatch.params = *params;
  dispatch.created_at = created_at_of(envelope);
  dispatch.protocol_version = 1;

  auto refused = [](const char* message) { return std::unexpected(EnvelopeRefusal{kInvalidEnvelope, message}); };
  if (!is_version_one(envelope)) return refused(kUnsupportedVersion);
  if (!is_valid_id(dispatch.operation_id)) return refused(kInvalidOperationId);
  if (!is_valid_id(dispatch.request_id)) return refused(kInvalidRequestId);
  const std::string expected = operations::fingerprint::request_fingerprint(1, dispatch.action, dispatch.params);
  if (expected != dispatch.request_fingerprint) return refused(kFingerprintMismatch);
  return dispatch;
}

}  // namespace bridge
