// Decisions for the four harness actions that read through several kinds of records at once:
// the action's own capability is judged together with every capability it reads or changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "permissions/decision.hpp"

namespace permissions {

// The context builder's section kinds, as requested by a build_context call.
enum class ContextSectionKind : std::uint8_t {
  // Adds no capability beyond build_context and inspect_workspace, which every build_context call
  // is judged by.
  workspace_header,
  active_task,
  // Like the header, needs only the two base capabilities.
  dev_state_summary,
  // Brings in read_file, so denying that capability refuses a context that includes this section.
  instruction_docs,
  active_memories,
  // Judged through both get_task_state and get_checkpoint.
  git_drift,
  // The widest section: task state, checkpoint and task history are all judged for it.
  recent_events,
};

// What every composite decision is given besides its own inputs.
struct CompositeRequest {
  // When absent, the trust scope check passes, only a device-wide session grant can cover the
  // request, and the approval shows the capability's label instead of a path.
  std::optional<std::string> target_path;
  // Handed to the new approval only; it plays no part in matching existing session grants, which
  // are compared with the target path.
  GrantScope scope;
  // Passed on to the approval. Composite decisions look up no operation grant, so it is not used
  // for matching here.
  std::string request_id;
  // Moved into the approval's details, the only detail a composite approval fills in.
  std::string requester_login;
};

// Sorted by capability number, unlike the fixed lists below, which keep their written order. An
// absent list stands for all sections, an empty one for none.
std::vector<Capability> get_constituent_capabilities(const std::optional<std::vector<ContextSectionKind>>& sections);
std::vector<Capability> get_resume_constituent_capabilities();
std::vector<Capability> get_plan_retention_constituent_capabilities();
std::vector<Capability> get_execute_retention_stage_a_capabilities();
// Leaves out execute_retention itself, which is judged in the Stage A list.
std::vector<Capability> get_execute_retention_stage_b_capabilities(bool archives_memories);

// Like the other evaluators here, takes the request by value and may move from it. When the result
// is NeedsApproval, the caller owns the receiver on which the decision arrives.
PermissionDecision evaluate_composite_resume_permission(const OperationContext& context,
                                                        const PermissionConfig& policies,
                                                        const std::vector<SessionGrant>& session_grants,
                                                        const ApprovalManager& approvals, CompositeRequest request);
PermissionDecision evaluate_composite_build_context_permission(
    const OperationContext& context, const PermissionConfig& policies, const std::vector<SessionGrant>& session_grants,
    const ApprovalManager& approvals, CompositeRequest request,
    const std::optional<std::vector<ContextSectionKind>>& sections);
PermissionDecision evaluate_composite_plan_retention_permission(const OperationContext& context,
                                                                const PermissionConfig& policies,
                                                                const std::vector<SessionGrant>& session_grants,
                                                                const ApprovalManager& approvals,
                                                                CompositeRequest request);
PermissionDecision evaluate_composite_execute_retention_stage_a(const OperationContext& context,
                                                                const PermissionConfig& policies,
                                                                const std::vector<SessionGrant>& session_grants,
                                                                const ApprovalManager& approvals,
                                                                CompositeRequest request);
// The flag must say whether this run archives memories, since it alone decides if the
// forget_memory policy is judged.
PermissionDecision evaluate_composite_execute_retention_stage_b(const OperationContext& context,
                                                                const PermissionConfig& policies,
                                                                const std::vector<SessionGrant>& session_grants,
                                                                const ApprovalManager& approvals,
                                                                CompositeRequest request, bool archives_memories);

}  // namespace permissions
