// Bounded, redacted result snapshots, side-effect tables and the outcome of a failed action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "actions/descriptors.hpp"
#include "operations/model.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace operations::snapshot {

using SnapshotPolicy = actions::SnapshotPolicy;

inline constexpr std::size_t kContentCutBytes = 261'120;
inline constexpr std::size_t kStreamCutBytes = 102'400;
inline constexpr std::size_t kSnapshotCapBytes = 262'144;
inline constexpr std::string_view kRedactionMask = "[REDACTED]";

SnapshotPolicy snapshot_policy(std::string_view action);

// Masks the values of secret-bearing member names (matched whole, after Unicode lower-casing),
// at every depth. The input is not changed.
util::Json redact_recursive(const util::Json& value);

// Redaction, then the action's policy, then the size cap; compact JSON text.
Result<std::string> prepare_snapshot(std::string_view action, const util::Json& value);

// Adds the evidence under "authorization"; falls back to the cap marker with the evidence when
// the result would exceed the cap, and to the input on any obstacle.
std::string attach_authorization_evidence(const std::string& snapshot,
                                          const std::optional<model::AuthorizationEvidence>& evidence);

model::SideEffectState success_side_effect_state(std::string_view action);
model::SideEffectState failure_side_effect_state(std::string_view action);
// An action that only reads: whatever happens to it, it changes nothing.
bool is_reading_action(std::string_view action);

}  // namespace operations::snapshot

namespace operations::coordinator {

struct ErrorClassification {
  model::OperationState state = model::OperationState::Failed;
  model::SideEffectState side_effect_state = model::SideEffectState::None;
  std::string code;
  bool operator==(const ErrorClassification&) const = default;
};

// Terminal state, side effect and code of a failed action, from its error text's prefix.
ErrorClassification classify_error(std::string_view error_text, std::string_view action);

// Milliseconds since the Unix epoch; 0 when the clock reads a time before it.
std::uint64_t now_ms(const util::Clock& clock = util::default_clock());

}  // namespace operations::coordinator

namespace operations::executor {

// The executor's reply object, read back by the coordinator.
struct LegacyActionOutcome {
  bool ok = false;
  std::optional<util::Json> result;         // ok: the reply's "result", when it has one
  std::optional<std::string> error;         // failure: "error" when it is a string
  std::optional<util::Json> error_details;  // failure: "error_details" when present and not null
};

inline constexpr std::string_view kMissingOkField = "MISSING_OK_FIELD: Legacy action result missing 'ok' boolean";

Result<LegacyActionOutcome> decode_legacy_action_result(const util::Json& reply);

// The value a finished operation's snapshot is taken from: the result on success (null when
// absent), an empty object on failure, so the evidence still reaches the journal.
util::Json snapshot_source(const LegacyActionOutcome& outcome);

}  // namespace operations::executor
