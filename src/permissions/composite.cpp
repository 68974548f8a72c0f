// Composite decisions: deny of any constituent first, then scope, trust mode, session grant and
// approval over the composite capability. They record no evidence and use no operation grant.
#include "permissions/composite.hpp"

#include <algorithm>

#include "util/paths.hpp"
#include "util/text.hpp"

namespace permissions {
namespace {

using C = Capability;

// Ties a composite action to the capability that its session grants, trust check and approval are
// keyed on. The refusal name only opens the denial text.
struct Composite {
  Capability capability;
  const char* refusal_name;
  bool checks_constituents_of_grant;  // resume_workspace grants cover whatever they list
};

// The composite grant rule's scope part: device always, a root or directory the target lies
// under, never an exact path; without a target only the device scope.
bool composite_scope_covers(const GrantScope& scope, const std::optional<std::string>& target) {
  // Tested before the target is looked at, so a device grant also covers a request without a path.
  if (scope.kind == GrantScopeKind::device) return true;
  // A path such as /w/../x starts with /w but leads outside it, so a target with a parent
  // component is covered by no path scope.
  if (!target || has_parent_component(*target)) return false;
  switch (scope.kind) {
    case GrantScopeKind::filesystem_root:
    case GrantScopeKind::directory: return util::paths::lies_under(*target, scope.path);
    default: return false;
  }
}

// The grant must be for the composite capability itself; one given for a constituent, such as
// read_file, does not count for build_context.
bool grant_covers(const Composite& composite, const SessionGrant& grant, const std::optional<std::string>& target,
                  const std::vector<Capability>& ask_constituents) {
  if (grant.capability != composite.capability) return false;
  if (!composite_scope_covers(grant.scope, target)) return false;
  // Capability and scope are enough when the composite does not check constituents or the grant
  // carries no list. A list that is present but empty goes on to the comparison and covers
  // nothing, because decide calls this only with at least one asking constituent.
  if (!composite.checks_constituents_of_grant || !grant.approved_constituents) return true;
  const auto& listed = *grant.approved_constituents;
  // Every constituent that asks now must be listed, while extra listed ones do no harm. A grant
  // listing build_context and read_file fails once list_memories also asks.
  return std::all_of(ask_constituents.begin(), ask_constituents.end(),
                     [&](Capability c) { return std::find(listed.begin(), listed.end(), c) != listed.end(); });
}

// Runs the steps in a fixed order, and the first one that settles the matter returns. Every
// allowed result goes through permission_allowed, so the lifecycle can still refuse it. The
// request is taken by value because its strings are moved into the approval at the end.
PermissionDecision decide(const Composite& composite, const std::vector<Capability>& constituents,
                          const OperationContext& context, const PermissionConfig& policies,
                          const std::vector<SessionGrant>& session_grants, const ApprovalManager& approvals,
                          CompositeRequest request) {
  // This pass over all constituents finishes before anything can allow the action, so neither full
  // access nor a grant outweighs a deny. The refusal names the first denied constituent in list
  // order.
  for (Capability c : constituents) {
    if (policies.policy(c) == PolicySetting::deny) {
      return Denied{std::string(composite.refusal_name) + " is denied because sub-capability '" +
                    std::string(snake_name(c)) + "' is denied by your local desktop policy."};
    }
  }
  // Only the constituents set to ask are kept; those set to allow need no grant and are not
  // compared with a grant's list.
  std::vector<Capability> asking;
  for (Capability c : constituents) {
    if (policies.policy(c) == PolicySetting::ask) asking.push_back(c);
  }
  // Stands before the base policy result so that an action whose constituents are all allowed is
  // still held to the trust scope.
  if (auto scoped = enforce_current_trust_scope(context, request.target_path); !scoped) return Denied{scoped.error()};
  if (asking.empty()) return permission_allowed(context, "base_policy");

  // Trust mode judges the composite capability, not the asking constituents. Under approve_for_me,
  // build_context, resume_workspace and plan_retention are routine and pass as "auto_safe", while
  // execute_retention is never automatic and goes on to the grants. No command line or risk level
  // is given, since those matter only for run_command.
  auto trusted = trust_authorization_for_ask(context, composite.capability, request.target_path, std::nullopt,
                                             std::nullopt);
  // The result has three outcomes: an error is a scope refusal, an empty optional means that the
  // mode approves nothing here, and a value is the source to report.
  if (!trusted) return Denied{trusted.error()};
  if (*trusted) return permission_allowed(context, **trusted);

  // Grants are consulted after trust mode, the reverse of evaluate_permission, so under full
  // access the reported source is "full_access" even when a grant would also match.
  for (const auto& grant : session_grants) {
    if (grant_covers(composite, grant, request.target_path, asking)) return permission_allowed(context, "session_grant");
  }

  // Text for the approval only; the scope and grant checks above used the path as it was given.
  // Without a path the label of the composite stands in.
  std::string target = request.target_path ? util::lossy_utf8(*request.target_path)
                                           : std::string(display_label(composite.capability));
  ApprovalDetails details;
  details.requester_login = std::move(request.requester_login);
  // The approval is created for the composite capability, so the user is asked once and not once
  // per constituent. The receiver must travel with the approval, as the decision arrives through
  // it.
  auto [approval, receiver] = approvals.create_approval(std::move(request.request_id), composite.capability,
                                                        std::move(target), std::move(request.scope), std::move(details));
  return NeedsApproval{std::move(approval), std::move(receiver)};
}

}  // namespace

// No section list means every section, but an empty list means none: it yields just build_context
// and inspect_workspace.
std::vector<Capability> get_constituent_capabilities(const std::optional<std::vector<ContextSectionKind>>& sections) {
  auto wants = [&](std::initializer_list<ContextSectionKind> kinds) {
    if (!sections) return true;
    return std::any_of(kinds.begin(), kinds.end(), [&](ContextSectionKind k) {
      return std::find(sections->begin(), sections->end(), k) != sections->end();
    });
  };
  using K = ContextSectionKind;
  // These two are judged whatever sections are requested.
  std::vector<Capability> out{C::build_context, C::inspect_workspace};
  if (wants({K::instruction_docs})) out.push_back(C::read_file);
  if (wants({K::active_memories})) out.push_back(C::list_memories);
  // A section can need several capabilities, and sections can share one. Requesting only git_drift
  // adds get_task_state and get_checkpoint; recent_events adds both of these and get_task_history.
  // Each capability has a single push, so the result holds no duplicates.
  if (wants({K::active_task, K::git_drift, K::recent_events})) out.push_back(C::get_task_state);
  if (wants({K::git_drift, K::recent_events})) out.push_back(C::get_checkpoint);
  if (wants({K::recent_events})) out.push_back(C::get_task_history);
  // Capability order makes the result independent of the pushes above, and decides which denied
  // constituent decide names first.
  std::sort(out.begin(), out.end(), [](Capability a, Capability b) { return index_of(a) < index_of(b); });
  return out;
}

// The composite's own capability is part of the list, so setting resume_workspace itself to deny
// or ask takes effect through the same loops as the others.
std::vector<Capability> get_resume_constituent_capabilities() {
  return {C::resume_workspace, C::inspect_workspace, C::get_task_state, C::list_tasks, C::get_checkpoint,
          C::get_task_history};
}

std::vector<Capability> get_plan_retention_constituent_capabilities() {
  return {C::plan_retention, C::inspect_workspace, C::list_memories, C::list_tasks, C::list_checkpoints,
          C::get_task_history};
}

// Apart from the action itself, Stage A judges only inspection and the reading of retention
// records. It shares no capability with the Stage B list.
std::vector<Capability> get_execute_retention_stage_a_capabilities() {
  return {C::execute_retention, C::inspect_workspace, C::get_retention_run, C::get_retention_execution};
}

std::vector<Capability> get_execute_retention_stage_b_capabilities(bool archives_memories) {
  std::vector<Capability> out{C::list_memories, C::list_tasks, C::list_checkpoints, C::get_task_history,
                              C::get_retention_policy};
  // Added only when memories will be archived, so a deny on forget_memory does not stop a run that
  // archives none.
  if (archives_memories) out.push_back(C::forget_memory);
  return out;
}

PermissionDecision evaluate_composite_resume_permission(const OperationContext& context,
                                                        const PermissionConfig& policies,
                                                        const std::vector<SessionGrant>& session_grants,
                                                        const ApprovalManager& approvals, CompositeRequest request) {
  // With false, a resume grant that matches by capability and scope is accepted without comparing
  // its list with what asks now.
  return decide({C::resume_workspace, "Resume workspace", false}, get_resume_constituent_capabilities(), context,
                policies, session_grants, approvals, std::move(request));
}

PermissionDecision evaluate_composite_build_context_permission(
    const OperationContext& context, const PermissionConfig& policies, const std::vector<SessionGrant>& session_grants,
    const ApprovalManager& approvals, CompositeRequest request,
    const std::optional<std::vector<ContextSectionKind>>& sections) {
  // The constituents vary with the sections, so the grant's list is checked: a grant approved for
  // a narrow request does not silently cover a wider one.
  return decide({C::build_context, "Build context", true}, get_constituent_capabilities(sections), context, policies,
                session_grants, approvals, std::move(request));
}

PermissionDecision evaluate_composite_plan_retention_permission(const OperationContext& context,
                                                                const PermissionConfig& policies,
                                                                const std::vector<SessionGrant>& session_grants,
                                                                const ApprovalManager& approvals,
                                                                CompositeRequest request) {
  return decide({C::plan_retention, "Plan retention", true}, get_plan_retention_constituent_capabilities(), context,
                policies, session_grants, approvals, std::move(request));
}

PermissionDecision evaluate_composite_execute_retention_stage_a(const OperationContext& context,
                                                                const PermissionConfig& policies,
                                                                const std::vector<SessionGrant>& session_grants,
                                                                const ApprovalManager& approvals,
                                                                CompositeRequest request) {
  return decide({C::execute_retention, "Execute retention (Stage A)", true},
                get_execute_retention_stage_a_capabilities(), context, policies, session_grants, approvals,
                std::move(request));
}

PermissionDecision evaluate_composite_execute_retention_stage_b(const OperationContext& context,
                                                                const PermissionConfig& policies,
                                                                const std::vector<SessionGrant>& session_grants,
                                                                const ApprovalManager& approvals,
                                                                CompositeRequest request, bool archives_memories) {
  // Both stages use execute_retention as their grant capability. Because their constituents are
  // disjoint, a grant that lists only Stage A capabilities fails the check here, and Stage B needs
  // its own approval unless full access applies.
  return decide({C::execute_retention, "Execute retention (Stage B)", true},
                get_execute_retention_stage_b_capabilities(archives_memories), context, policies, session_grants,
                approvals, std::move(request));
}

}  // namespace permissions
