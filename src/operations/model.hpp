// Vocabulary of the operation journal: records, state words and their text and JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "permissions/evidence.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace operations::model {

enum class OperationState : std::uint8_t {
  Created = 0,
  Queued = 1,
  WaitingApproval = 2,
  Approved = 3,
  Running = 4,
  Completed = 5,
  Failed = 6,
  Denied = 7,
  Cancelled = 8,
  ApprovalExpired = 9,
  Interrupted = 10,
};
inline constexpr int kOperationStateCount = 11;

enum class SideEffectState : std::uint8_t { None = 0, Possible = 1, Confirmed = 2 };

enum class OperationAuthority : std::uint8_t { Desktop = 0, ControlPlane = 1 };

std::string_view as_str(OperationState state);
std::string_view as_str(SideEffectState state);
std::string_view as_str(OperationAuthority authority);

// Exact words only (case-sensitive, no trimming); anything else: "Unknown <Type> '<text>'".
Result<OperationState> operation_state_from_str(std::string_view text);
Result<SideEffectState> side_effect_state_from_str(std::string_view text);
Result<OperationAuthority> operation_authority_from_str(std::string_view text);

// States from "completed" on are terminal.
inline bool is_terminal(OperationState state) {
  return static_cast<int>(state) >= static_cast<int>(OperationState::Completed);
}

// The terminal words as the SQL list every journal statement uses.
inline constexpr std::string_view kTerminalStateList =
    "('completed', 'failed', 'denied', 'cancelled', 'approval_expired', 'interrupted')";

struct OperationError {
  std::string code;
  std::string message;
  std::optional<util::Json> details;
};

OperationError make_operation_error(std::string code, std::string message);

// Compact text: "code", "message", then "details" only when present.
std::string operation_error_compact(const OperationError& error);
// JSON value (sorted keys: code, details, message).
util::Json operation_error_to_json(const OperationError& error);
// Strict reading: "code" and "message" strings, "details" missing/null = absent, other members
// ignored, duplicates and trailing text refused.
Result<OperationError> operation_error_from_text(std::string_view text);

// A field-ordered value as a sorted one (number kinds kept).
util::Json to_sorted_json(const util::OrderedJson& value);

// Filled by the permission layer, which owns the record.
using AuthorizationEvidence = permissions::AuthorizationEvidence;

// Always a JSON value, so its keys come out sorted.
util::Json authorization_evidence_to_json(const AuthorizationEvidence& evidence);

struct OperationRecord {
  std::string operation_id;
  std::string request_id;
  std::string device_id;
  std::string action;
  std::uint32_t protocol_version = 1;
  OperationAuthority authority = OperationAuthority::Desktop;
  OperationState state = OperationState::Created;
  SideEffectState side_effect_state = SideEffectState::None;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::string request_fingerprint;
  std::optional<std::string> result_snapshot_json;
  std::optional<std::string> error_json;
  std::optional<std::string> workspace_id;
  std::optional<std::string> task_id;

  bool operator==(const OperationRecord&) const = default;
};

}  // namespace operations::model

namespace operations {
using model::AuthorizationEvidence;
using model::OperationAuthority;
using model::OperationError;
using model::OperationRecord;
using model::OperationState;
using model::SideEffectState;
}  // namespace operations
