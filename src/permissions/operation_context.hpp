// What one operation carries down to the executor and the layers it calls: its trust context,
// approval lifecycle, evidence slot, command cancellation and mutation commit boundary, each
// optional. It is built once per operation and treated as immutable: `with_*` makes a new one.
// A call made without a part behaves as that part "not set": no scope authority and no automatic
// approval without a trust context, no operation grant or hook without a lifecycle, no evidence
// recorded without a slot.
#pragma once

#include <memory>
#include <optional>

#include "permissions/evidence.hpp"
#include "permissions/lifecycle.hpp"
#include "permissions/trust/scope.hpp"

// Owned by the command runner and the file mutation layers; held here by handle only, so this
// header needs nothing above the permission layer.
namespace execution {
struct CommandCancellation;
}
namespace mutation {
struct MutationCommitBoundary;
}

namespace permissions {

struct OperationContext {
  std::optional<trust::OperationTrustContext> trust;
  std::optional<OperationApprovalLifecycle> approval_lifecycle;
  std::shared_ptr<EvidenceSlot> evidence;
  std::shared_ptr<execution::CommandCancellation> command_cancellation;
  std::shared_ptr<mutation::MutationCommitBoundary> commit_boundary;

  OperationContext with_trust(trust::OperationTrustContext context) const {
    OperationContext out = *this;
    out.trust = std::move(context);
    return out;
  }
  OperationContext with_approval_lifecycle(OperationApprovalLifecycle lifecycle) const {
    OperationContext out = *this;
    out.approval_lifecycle = std::move(lifecycle);
    return out;
  }
  OperationContext with_evidence(std::shared_ptr<EvidenceSlot> slot) const {
    OperationContext out = *this;
    out.evidence = std::move(slot);
    return out;
  }
  OperationContext with_command_cancellation(std::shared_ptr<execution::CommandCancellation> handle) const {
    OperationContext out = *this;
    out.command_cancellation = std::move(handle);
    return out;
  }
  OperationContext with_commit_boundary(std::shared_ptr<mutation::MutationCommitBoundary> boundary) const {
    OperationContext out = *this;
    out.commit_boundary = std::move(boundary);
    return out;
  }
};

// The execution roots of the operation: its trust context's authority roots, else the configured ones.
inline std::vector<std::string> effective_execution_roots(const OperationContext& context,
                                                          const std::vector<std::string>& configured_roots) {
  return trust::effective_execution_roots(context.trust, configured_roots);
}

}  // namespace permissions
