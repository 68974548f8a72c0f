// The one permission decision every single-capability action passes, with the authorization
// evidence it records into the operation's slot.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "permissions/approvals.hpp"
#include "permissions/capabilities.hpp"
#include "permissions/grants.hpp"
#include "permissions/operation_context.hpp"
#include "permissions/policies.hpp"
#include "util/result.hpp"

namespace permissions {

struct Allowed {
  std::string source;  // "base_policy", "operation_grant", "session_grant", "full_access", "auto_safe"
};
struct Denied {
  std::string message;  // the action's error text
};
struct NeedsApproval {
  PendingApproval approval;
  DecisionReceiver receiver;
};
using PermissionDecision = std::variant<Allowed, Denied, NeedsApproval>;

// What the action asks for; `details` fill the approval shown to the user (the risk level and
// command line also feed the command classification).
struct PermissionRequest {
  Capability capability = Capability::get_device_info;
  std::optional<std::string> target_path;
  GrantScope scope;  // what a grant given for this request covers
  std::string request_id;
  ApprovalDetails details;
};

// Deny policy, scope, allow policy, then for ask: operation grant, session grant (never for
// run_command), trust mode, and last a new pending approval.
PermissionDecision evaluate_permission(const OperationContext& context, const PermissionConfig& policies,
                                       const std::vector<SessionGrant>& session_grants,
                                       const ApprovalManager& approvals, PermissionRequest request);

// Allowed with `source`, unless the lifecycle's admission hook refuses ("OPERATION_LIFECYCLE: ...").
PermissionDecision permission_allowed(const OperationContext& context, std::string source);

// The trust context's scope authority on the target; success without a context or a target.
Result<void> enforce_current_trust_scope(const OperationContext& context, const std::optional<std::string>& target);

// The source that the trust mode approves an ask request with ("full_access", "auto_safe"), none
// when it approves nothing here, or the scope refusal text.
Result<std::optional<std::string>> trust_authorization_for_ask(const OperationContext& context,
                                                               Capability capability,
                                                               const std::optional<std::string>& target,
                                                               const std::optional<std::string>& command_line,
                                                               const std::optional<std::string>& risk_level);

// Replaces the slot's record (nothing without a slot). Without `assess_risk` the risk is "high_risk".
void record_authorization_evidence(const OperationContext& context, PolicySetting base_policy, Capability capability,
                                   bool assess_risk, const std::optional<std::string>& command_line,
                                   const std::optional<std::string>& risk_level, std::string decision,
                                   std::string source);

// Changes decision and source of the record already in the slot.
void record_authorization_resolution(const OperationContext& context, std::string decision, std::string source);

// The capabilities approve_for_me approves by themselves, and those it never does.
bool is_routine_capability(Capability capability);
bool is_never_automatic(Capability capability);

}  // namespace permissions
