// The checks of an "operation_dispatch" envelope, in their order: protocol version, operation id,
// request id, request fingerprint. The action is not checked here: an unknown one is journalled
// and fails when it runs.
#pragma once

#include <expected>
#include <string>

#include "operations/coordinator.hpp"
#include "util/json.hpp"

namespace bridge {

inline constexpr const char* kInvalidEnvelope = "INVALID_OPERATION_ENVELOPE";
inline constexpr const char* kUnsupportedVersion = "Unsupported protocol version; expected 1";
inline constexpr const char* kInvalidOperationId = "Invalid or missing operation_id";
inline constexpr const char* kInvalidRequestId = "Invalid or missing request_id";
inline constexpr const char* kFingerprintMismatch = "Request fingerprint mismatch";

struct EnvelopeRefusal {
  std::string code;
  std::string message;
  bool operator==(const EnvelopeRefusal&) const = default;
};

// Missing or non-string texts read as empty, missing params as null, a created_at that is not a
// signed 64-bit integer as 0; then the first check that fails refuses the envelope.
std::expected<operations::coordinator::OperationDispatch, EnvelopeRefusal> read_operation_dispatch(
    const util::Json& envelope);

}  // namespace bridge
