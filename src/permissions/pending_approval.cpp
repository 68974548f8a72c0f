// JSON form of a pending approval and the decision words.
#include "permissions/pending_approval.hpp"

#include <string>

namespace permissions {
namespace {

// Keeps the key in the output when the value is absent. Only absence gives null: a present 0 is
// written as 0 and a present empty string as "".
template <class T>
util::OrderedJson or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return util::OrderedJson(*value);
}

}  // namespace

std::string_view decision_word(ApprovalDecision decision) {
  switch (decision) {
    case ApprovalDecision::allow_once: return "allow_once";
    case ApprovalDecision::allow_session: return "allow_session";
    case ApprovalDecision::deny: return "deny";
  }
  // For a number outside the enumerators the fallback is the word that permits nothing.
  return "deny";
}

std::optional<ApprovalDecision> parse_decision(std::string_view text) {
  std::string lowered(text);
  for (char& ch : lowered) {
    // Shifts only the letters A to Z and does not depend on the locale. "Allow_Once" becomes
    // "allow_once" and is accepted, while " deny" with its leading space matches no word.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lowered == "allow_once") return ApprovalDecision::allow_once;
  if (lowered == "allow_session") return ApprovalDecision::allow_session;
  if (lowered == "deny") return ApprovalDecision::deny;
  // Unknown text is reported as no decision, not turned into deny, so the caller must handle the
  // empty result.
  return std::nullopt;
}

// The order of the assignments is the order of the members in the output, so moving a line changes
// the JSON text.
util::OrderedJson to_json(const PendingApproval& a) {
  util::OrderedJson out = util::OrderedJson::object();
  out["approval_id"] = a.approval_id;
  out["request_id"] = a.request_id;
  out["capability"] = std::string(snake_name(a.capability));
  out["tool_name"] = a.tool_name;
  out["target"] = a.target;
  out["scope"] = to_json(a.scope);
  // From here to timeout_secs the details are written beside the other members, not under a key of
  // their own. A new field in ApprovalDetails needs its own line here to be shown.
  out["requester_login"] = a.details.requester_login;
  out["diff_preview"] = or_null(a.details.diff_preview);
  out["added_lines"] = or_null(a.details.added_lines);
  out["removed_lines"] = or_null(a.details.removed_lines);
  out["change_size_bytes"] = or_null(a.details.change_size_bytes);
  out["command_line"] = or_null(a.details.command_line);
  out["resolved_binary"] = or_null(a.details.resolved_binary);
  out["binary_sha256"] = or_null(a.details.binary_sha256);
  out["binary_size"] = or_null(a.details.binary_size);
  out["binary_mtime"] = or_null(a.details.binary_mtime);
  out["binary_inode"] = or_null(a.details.binary_inode);
  out["cwd"] = or_null(a.details.cwd);
  out["risk_level"] = or_null(a.details.risk_level);
  out["timeout_secs"] = or_null(a.details.timeout_secs);
  out["is_mutation"] = a.is_mutation;
  out["created_at"] = a.created_at;
  return out;
}

}  // namespace permissions
