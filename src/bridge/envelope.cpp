// Reading and checking an "operation_dispatch" envelope.
#include "bridge/envelope.hpp"

#include "bridge/identifier.hpp"
#include "bridge/wire_fields.hpp"
#include "operations/fingerprint.hpp"

namespace bridge {
namespace {

// Points into `object` rather than copying, so the result lasts only as long as the envelope; null
// when the key is absent or `object` is not a JSON object.
const util::Json* member(const util::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Fills every field first, then checks; the first failed check names the refusal, so a wrong
// version together with a bad operation id is refused for the version.
std::expected<operations::coordinator::OperationDispatch, EnvelopeRefusal> read_operation_dispatch(
    const util::Json& envelope) {
  operations::coordinator::OperationDispatch dispatch;
  dispatch.operation_id = read_text(envelope, "operation_id");
  dispatch.request_id = read_text(envelope, "request_id");
  dispatch.action = read_text(envelope, "action");
  dispatch.request_fingerprint = read_text(envelope, "request_fingerprint");
  if (const util::Json* params = member(envelope, "params")) dispatch.params = *params;
  dispatch.created_at = read_created_at(envelope);
  // Holds for every dispatch returned, since another version is refused below.
  dispatch.protocol_version = 1;

  auto refused = [](const char* message) { return std::unexpected(EnvelopeRefusal{kInvalidEnvelope, message}); };
  if (!protocol_version_is_1(envelope)) return refused(kUnsupportedVersion);
  if (!is_valid_id(dispatch.operation_id)) return refused(kInvalidOperationId);
  if (!is_valid_id(dispatch.request_id)) return refused(kInvalidRequestId);
  // Recomputed from version, action and params alone: changing either of the last two needs a new
  // fingerprint, changing an id or created_at does not.
  const std::string expected = operations::fingerprint::request_fingerprint(1, dispatch.action, dispatch.params);
  if (expected != dispatch.request_fingerprint) return refused(kFingerprintMismatch);
  return dispatch;
}

}  // namespace bridge
