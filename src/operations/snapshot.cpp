// Snapshot bounds keep journal rows and terminal messages small and free of secrets.
#include "operations/snapshot.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace operations::snapshot {
namespace {

using model::SideEffectState;

// Decides what an operation leaves behind: a redacted, bounded snapshot of its result, the state
// and side effect that an error text stands for, and the decoded form of a legacy reply.
// prepare_snapshot masks by member name first and then shapes the value by the action's policy;
// attach_authorization_evidence works on finished snapshot text and applies the cap again.
// snapshot_source picks the value to record from a decoded reply. classify_error falls back on the
// action table when the error code itself does not settle the side effect.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// No action has this name (the executor answers it as unsupported), yet its snapshot keeps the
// streams form that the Worker has always been sent for it.
constexpr std::string_view kStreamsNameOfNoAction = "update_memory_status";

constexpr std::array<std::string_view, 3> kContentMembers = {"content", "text", "instructions"};
constexpr std::array<std::string_view, 4> kStreamMembers = {"stdout", "stderr", "preview", "diff"};
// The metadata form copies only these members, so a result member with another name does not reach
// that snapshot.
constexpr std::array<std::string_view, 10> kMetadataMembers = {
    "memory_id", "workspace_id", "category", "key",       "confidence",
    "lifecycle_state", "exit_code", "status", "change_id", "path",
};
// Entries must be lower case, since the name is lowered before it is compared. The whole name has
// to match: API_KEY does.
constexpr std::array<std::string_view, 13> kSecretNames = {
    "env",        "token",       "passwd",       "secret",        "apikey",       "api_key",      "password",
    "credential", "credentials", "environment",  "access_token",  "refresh_token", "authorization",
};

std::string lower_case(const std::string& name) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // for ASCII.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out = name;
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Full Unicode lower-casing, independent of the process locale: e.g. the Kelvin sign in
  // "TO\u212AEN" lowers to "token", and a Turkish locale does not turn "I" into a dotless i.
  return util::to_lower(name);
}

bool is_secret_name(const std::string& name) { return listed(kSecretNames, lower_case(name)); }

// Replaces the whole value, because cutting the JSON text at the cap would leave something that no
// longer parses.
util::Json cap_marker() {
  util::Json marker = util::Json::object();
  marker["result_unavailable"] = "bounded_snapshot_limit";
  marker["snapshot_truncated"] = true;
  return marker;
}

template <std::size_t N>
void cut_members(util::Json& object, const std::array<std::string_view, N>& members, std::size_t limit) {
  bool cut = false;
  for (std::string_view name : members) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) continue;
    // This refers into the member itself, so it must not be used once the member has been
    // overwritten below.
    const auto& text = it->get_ref<const std::string&>();
    // The limit counts bytes, and a text of exactly that size stays whole. A longer one may end up
    // slightly under the limit, so that no multi-byte character is split.
    if (text.size() <= limit) continue;
    *it = std::string(util::cut_at_char_boundary(text, limit));
    cut = true;
  }
  // One flag covers the whole object and does not tell which member was cut; it replaces a
  // truncated member that the result already had.
  if (cut) object["truncated"] = true;
}

}  // namespace

SnapshotPolicy snapshot_policy(std::string_view action) {
  if (const auto* d = actions::find(action)) return d->snapshot;
  // A name outside the action table gets the metadata form, apart from the one exception.
  return action == kStreamsNameOfNoAction ? SnapshotPolicy::BoundedStreams : SnapshotPolicy::MetadataOnly;
}

util::Json redact_recursive(const util::Json& value) {
  if (value.is_array()) {
    util::Json out = util::Json::array();
    for (const auto& element : value) out.push_back(redact_recursive(element));
    return out;
  }
  if (value.is_object()) {
    util::Json out = util::Json::object();
    for (const auto& [name, member] : value.items()) {
      // A match masks the whole member whatever its type, without descending: an env object
      // becomes one mask string, and the names inside it are gone too.
      out[name] = is_secret_name(name) ? util::Json(kRedactionMask) : redact_recursive(member);
    }
    return out;
  }
  return value;
}

Result<std::string> prepare_snapshot(std::string_view action, const util::Json& value) {
  const SnapshotPolicy policy = snapshot_policy(action);
  // Comes before the policies, so the metadata copy and the cuts below work on masked values.
  util::Json redacted = redact_recursive(value);
  if (policy == SnapshotPolicy::MetadataOnly) {
    util::Json out = util::Json::object();
    out["action"] = std::string(action);
    if (redacted.is_object()) {
      for (std::string_view name : kMetadataMembers) {
        auto it = redacted.find(name);
        if (it != redacted.end()) out[std::string(name)] = *it;
      }
    } else {
      // An array or a scalar has no members to pick from, so [1,2] from an action x is recorded as
      // {"action":"x","metadata_only":true}.
      out["metadata_only"] = true;
    }
    return util::compact(out);
  }
  if (redacted.is_object()) {
    if (policy == SnapshotPolicy::BoundedContent) {
      cut_members(redacted, kContentMembers, kContentCutBytes);
    } else {
      cut_members(redacted, kStreamMembers, kStreamCutBytes);
    }
  }
  std::string text = util::compact(redacted);
  // Measured on the compact text after the cuts, so escapes and the members that were not cut
  // count as well. Exactly the cap still passes.
  if (text.size() > kSnapshotCapBytes) return util::compact(cap_marker());
  return text;
}

std::string attach_authorization_evidence(const std::string& snapshot,
                                          const std::optional<model::AuthorizationEvidence>& evidence) {
  if (!evidence) return snapshot;
  // With these arguments bad text yields a discarded value instead of an exception, and the
  // snapshot is then returned unchanged.
  util::Json parsed = util::Json::parse(snapshot, nullptr, false);
  if (parsed.is_discarded()) return snapshot;
  const util::Json evidence_value = model::authorization_evidence_to_json(*evidence);
  if (parsed.is_object()) {
    parsed["authorization"] = evidence_value;
    std::string enriched = util::compact(parsed);
    if (enriched.size() <= kSnapshotCapBytes) return enriched;
  }
  // Reached when the snapshot is not an object or when the evidence pushes it over the cap. The
  // result is given up and the evidence kept, so a snapshot that fitted on its own can end as the
  // marker.
  util::Json marker = cap_marker();
  marker["authorization"] = evidence_value;
  return util::compact(marker);
}

SideEffectState success_side_effect_state(std::string_view action) {
  const auto* d = actions::find(action);
  return d && d->confirmed_on_success ? SideEffectState::Confirmed : SideEffectState::None;
}

SideEffectState failure_side_effect_state(std::string_view action) {
  // An unknown name is not a reading action, so its failure counts as possible: without a table
  // row nothing rules out a change.
  return is_reading_action(action) ? SideEffectState::None : SideEffectState::Possible;
}

bool is_reading_action(std::string_view action) {
  const auto* d = actions::find(action);
  return d && d->reads_only;
}

}  // namespace operations::snapshot

namespace operations::coordinator {
namespace {

// Errors with these codes are recorded without a side effect even for an action that writes. The
// comparison is exact and case-sensitive.
constexpr std::array<std::string_view, 16> kCodesWithoutSideEffect = {
    "NOT_FOUND",          "RUN_NOT_FOUND",          "SCOPE_BOUNDARY",          "FILE_NOT_FOUND",
    "PATCH_CONFLICT",     "SECURITY_BLOCKED",       "INVALID_ARGUMENT",        "CHANGE_NOT_FOUND",
    "COMMAND_NOT_FOUND",  "ROLLBACK_CONFLICT",      "FILE_ALREADY_EXISTS",     "CHECKPOINT_NOT_FOUND",
    "SENSITIVE_FILE_BLOCKED", "TASK_WORKSPACE_MISMATCH", "DIRECTORY_PARENT_MISSING", "PATH_OUTSIDE_ALLOWED_ROOT",
};

}  // namespace

// The four special words are tested as prefixes before the split at the colon, so they are
// recognised with or without a colon and detail after them. They alone lead to a state other than
// Failed.
ErrorClassification classify_error(std::string_view error_text, std::string_view action) {
  using model::OperationState;
  using model::SideEffectState;
  if (error_text.starts_with("USER_DENIED")) return {OperationState::Denied, SideEffectState::None, "USER_DENIED"};
  if (error_text.starts_with("MUTATION_CANCELLED_BEFORE_COMMIT")) {
    return {OperationState::Cancelled, SideEffectState::None, "MUTATION_CANCELLED_BEFORE_COMMIT"};
  }
  if (error_text.starts_with("EXEC_CANCELLED")) {
    // A command that was cancelled may already have changed something before it stopped, so
    // run_command keeps the doubt.
    return {OperationState::Cancelled, action == "run_command" ? SideEffectState::Possible : SideEffectState::None,
            "EXEC_CANCELLED"};
  }
  if (error_text.starts_with("APPROVAL_TIMEOUT")) {
    return {OperationState::ApprovalExpired, SideEffectState::None, "APPROVAL_TIMEOUT"};
  }
  const auto colon = error_text.find(':');
  if (colon == std::string_view::npos) {
    // Without a colon there is no code to read, so the text gets the general one and the action
    // alone decides the side effect.
    return {OperationState::Failed, snapshot::failure_side_effect_state(action), "EXECUTION_FAILED"};
  }
  // "FILE_NOT_FOUND: a.txt" gives a listed code and no side effect. "disk full: x" gives the code
  // "disk full", which is not listed, so an action that does not only read is recorded as
  // possible.
  std::string code = util::trim(error_text.substr(0, colon));
  const bool harmless = std::find(kCodesWithoutSideEffect.begin(), kCodesWithoutSideEffect.end(), code) !=
                        kCodesWithoutSideEffect.end();
  return {OperationState::Failed, harmless ? SideEffectState::None : snapshot::failure_side_effect_state(action),
          std::move(code)};
}

std::uint64_t now_ms(const util::Clock& clock) {
  const std::int64_t ms = clock.now_ms();
  // Casting a negative time directly would wrap: -1 would become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace operations::coordinator

namespace operations::executor {

// Fails only when the reply has no boolean ok. An ok of false is a successful decode of a failed
// action, so callers have two levels to check.
Result<LegacyActionOutcome> decode_legacy_action_result(const util::Json& reply) {
  if (!reply.is_object()) return fail(std::string(kMissingOkField));
  auto ok_member = reply.find("ok");
  if (ok_member == reply.end() || !ok_member->is_boolean()) return fail(std::string(kMissingOkField));
  LegacyActionOutcome outcome;
  outcome.ok = ok_member->get<bool>();
  if (outcome.ok) {
    // A missing result stays empty while an explicit null is stored as a value; snapshot_source
    // turns both into null.
    if (auto it = reply.find("result"); it != reply.end()) outcome.result = *it;
    return outcome;
  }
  // An error of another type is passed over rather than failing the decode, and null error_details
  // count as absent.
  if (auto it = reply.find("error"); it != reply.end() && it->is_string()) outcome.error = it->get<std::string>();
  if (auto it = reply.find("error_details"); it != reply.end() && !it->is_null()) outcome.error_details = *it;
  return outcome;
}

util::Json snapshot_source(const LegacyActionOutcome& outcome) {
  // A failed action yields an empty object, not null, so its metadata snapshot holds just the
  // action name, without the metadata_only flag.
  if (!outcome.ok) return util::Json::object();
  return outcome.result.value_or(util::Json(nullptr));
}

}  // namespace operations::executor
