// evaluate_permission and the pieces the composite decisions share.
#include "permissions/decision.hpp"

#include "permissions/trust/command_risk.hpp"
#include "util/text.hpp"

namespace permissions {
namespace {

// The risk word for the evidence record; it does not influence the decision. Only run_command is
// judged by its content, the others by a fixed table.
std::string assessed_risk(Capability capability, const std::optional<std::string>& command_line,
                          const std::optional<std::string>& risk_level) {
  switch (capability) {
    case Capability::run_command:
      return std::string(trust::class_word(trust::classify_command_for_auto_approval(command_line, risk_level)));
    case Capability::register_workspace:
    case Capability::remember_memory:
    case Capability::promote_memory:
    case Capability::forget_memory:
    case Capability::set_retention_policy:
    case Capability::execute_retention: return "high_risk";
    // Never approved automatically either, yet recorded apart from the high-risk group.
    case Capability::abandon_task: return "unknown";
    // A capability added later lands here and also counts as routine below, so one that must not
    // be approved automatically has to be entered both here and in is_never_automatic.
    default: return "routine";
  }
}

// Path text, then command line, then the capability's label.
std::string approval_target(const PermissionRequest& request) {
  if (request.target_path) return util::lossy_utf8(*request.target_path);
  if (request.details.command_line) return *request.details.command_line;
  return std::string(display_label(request.capability));
}

}  // namespace

// Holds the same seven capabilities that assessed_risk records as "high_risk" or "unknown".
bool is_never_automatic(Capability c) {
  switch (c) {
    case Capability::register_workspace:
    case Capability::abandon_task:
    case Capability::remember_memory:
    case Capability::promote_memory:
    case Capability::forget_memory:
    case Capability::set_retention_policy:
    case Capability::execute_retention: return true;
    default: return false;
  }
}

// run_command belongs to neither group, because whether it is routine depends on its command line.
bool is_routine_capability(Capability c) { return c != Capability::run_command && !is_never_automatic(c); }

void record_authorization_evidence(const OperationContext& context, PolicySetting base_policy, Capability capability,
                                   bool assess_risk, const std::optional<std::string>& command_line,
                                   const std::optional<std::string>& risk_level, std::string decision,
                                   std::string source) {
  if (!context.evidence) return;
  AuthorizationEvidence record;
  record.base_policy = std::string(policy_word(base_policy));
  // Without a trust context the mode is recorded as guarded, which matches the behaviour: nothing
  // is approved automatically then.
  record.trust_mode = std::string(trust::mode_word(context.trust ? context.trust->policy.mode : trust::TrustMode::guarded));
  // An unassessed request is recorded as high risk whatever its capability; evaluate_permission
  // uses this for scope refusals.
  record.risk = assess_risk ? assessed_risk(capability, command_line, risk_level) : "high_risk";
  record.decision = std::move(decision);
  record.source = std::move(source);
  context.evidence->store(std::move(record));
}

void record_authorization_resolution(const OperationContext& context, std::string decision, std::string source) {
  if (context.evidence) context.evidence->resolve(std::move(decision), std::move(source));
}

// The last gate of every allowed result, here and in the composite decisions. Evidence has to be
// recorded before the call: when admission is refused, a record of "allowed" by "base_policy" is
// turned into "denied" by "operation_lifecycle", and recording afterwards would overwrite that.
PermissionDecision permission_allowed(const OperationContext& context, std::string source) {
  if (!context.approval_lifecycle) return Allowed{std::move(source)};
  auto admitted = context.approval_lifecycle->admit();
  if (admitted) return Allowed{std::move(source)};
  record_authorization_resolution(context, "denied", "operation_lifecycle");
  return Denied{"OPERATION_LIFECYCLE: " + admitted.error()};
}

Result<void> enforce_current_trust_scope(const OperationContext& context, const std::optional<std::string>& target) {
  if (!context.trust || !target) return ok();
  auto authorized = context.trust->authority.authorize_path(*target);
  if (!authorized) return fail(authorized.error().to_string());
  return ok();
}

// Separates a refusal from having no opinion: the error carries the scope text, while an empty
// optional sends the caller on to its next step. With no trust context there is nothing to approve
// with, so the optional is empty.
Result<std::optional<std::string>> trust_authorization_for_ask(const OperationContext& context,
                                                               Capability capability,
                                                               const std::optional<std::string>& target,
                                                               const std::optional<std::string>& command_line,
                                                               const std::optional<std::string>& risk_level) {
  if (!context.trust) return std::optional<std::string>();
  // Returns the scope error early, so no mode, not even full access, approves a path outside the
  // scope.
  TRY(enforce_current_trust_scope(context, target));
  bool routine = capability == Capability::run_command
                     ? trust::classify_command_for_auto_approval(command_line, risk_level) ==
                           trust::CommandAutoApprovalClass::routine
                     : is_routine_capability(capability);
  switch (context.trust->policy.mode) {
    case trust::TrustMode::guarded: return std::optional<std::string>();
    // Ignores the routine flag, so this mode also approves the capabilities that approve_for_me
    // never does.
    case trust::TrustMode::full_access: return std::optional<std::string>("full_access");
    case trust::TrustMode::approve_for_me:
      return routine ? std::optional<std::string>("auto_safe") : std::optional<std::string>();
  }
  // Only a mode outside the enumerators gets here, and it approves nothing.
  return std::optional<std::string>();
}

PermissionDecision evaluate_permission(const OperationContext& context, const PermissionConfig& policies,
                                       const std::vector<SessionGrant>& session_grants,
                                       const ApprovalManager& approvals, PermissionRequest request) {
  const Capability capability = request.capability;
  const PolicySetting policy = policies.policy(capability);
  // References into the request, which the record lambda also reads. They hold the original values
  // only until the details are moved into the approval, so all recording must come before that.
  const auto& command_line = request.details.command_line;
  const auto& risk_level = request.details.risk_level;
  auto record = [&](bool assess, std::string decision, std::string source) {
    record_authorization_evidence(context, policy, capability, assess, command_line, risk_level, std::move(decision),
                                  std::move(source));
  };

  // Comes first, so no grant or trust mode can outweigh a deny.
  if (policy == PolicySetting::deny) {
    record(true, "denied", "base_policy");
    return Denied{"Action '" + std::string(snake_name(capability)) + "' is denied by your local desktop policy."};
  }
  // Checked ahead of the allow policy, so an allowed action is still confined to the trust scope.
  if (auto scoped = enforce_current_trust_scope(context, request.target_path); !scoped) {
    record(false, "denied", "scope_boundary");
    return Denied{scoped.error()};
  }
  if (policy == PolicySetting::allow) {
    record(true, "allowed", "base_policy");
    return permission_allowed(context, "base_policy");
  }

  // The operation id comes from the lifecycle, so without one there is no grant to look up. Unlike
  // session grants, this path is open to run_command as well.
  if (context.approval_lifecycle &&
      approvals.has_matching_operation_grant(context.approval_lifecycle->operation_id(), request.request_id,
                                             capability, request.target_path)) {
    record(true, "allowed", "operation_grant");
    return permission_allowed(context, "operation_grant");
  }
  // A session grant never covers a command: each command line is approved on its own.
  if (capability != Capability::run_command) {
    for (const auto& grant : session_grants) {
      // Both the capability and the scope must match; the first grant that does settles the
      // request.
      if (grant.capability == capability && grant.scope.matches(capability, request.target_path)) {
        record(true, "allowed", "session_grant");
        return permission_allowed(context, "session_grant");
      }
    }
  }
  // Reached after the grants, so a request covered by a grant is recorded with that grant as its
  // source, even under full access.
  auto trusted = trust_authorization_for_ask(context, capability, request.target_path, command_line, risk_level);
  if (!trusted) {
    record(false, "denied", "scope_boundary");
    return Denied{trusted.error()};
  }
  if (*trusted) {
    record(true, "allowed", **trusted);
    return permission_allowed(context, **trusted);
  }

  // Recorded while the request is still whole; the references used here point into the details
  // moved below.
  record(true, "approval_required", "interactive_approval");
  // Built as a separate string first, because it reads the path and command line from the request
  // that is about to be taken apart.
  std::string target = approval_target(request);
  auto [approval, receiver] = approvals.create_approval(std::move(request.request_id), capability, std::move(target),
                                                        std::move(request.scope), std::move(request.details));
  return NeedsApproval{std::move(approval), std::move(receiver)};
}

}  // namespace permissions
