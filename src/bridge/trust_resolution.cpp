// Trust context resolution for an admission.
#include "bridge/trust_resolution.hpp"

#include "harness/store.hpp"
#include "permissions/trust/store.hpp"

namespace bridge {

// Builds the trust context of an admission by reading its workspace's policy from the harness
// store and joining it with the allowed roots of the settings. Unavailable storage is an error,
// but a missing workspace id or root is a success holding no context, so callers must tell the two
// apart. The unavailable flag is tested first and therefore fails even an admission without a
// workspace.
Result<std::optional<trust::OperationTrustContext>> resolve_operation_trust_context(
    const operations::executor::Host& host, const OperationAdmission& admission) {
  if (admission.harness_unavailable) return fail(kTrustStorageUnavailable);
  if (!admission.workspace_id || !admission.workspace_root) return std::optional<trust::OperationTrustContext>{};
  if (!host.harness_store) return fail(kTrustStorageUnavailable);
  auto store = TRY(host.harness_store());
  if (!store) return fail(kTrustStorageUnavailable);
  auto policy =
      TRY(trust::WorkspaceTrustStore::from_harness(*store).get(*admission.workspace_id, *admission.workspace_root));
  // Without a settings callback the context is built from an empty list of roots.
  const auto roots = host.settings ? host.settings().allowed_roots : std::vector<std::string>{};
  auto context = TRY(trust::OperationTrustContext::make(std::move(policy), roots));
  return std::optional<trust::OperationTrustContext>(std::move(context));
}

std::string trust_fail_closed_activity(const std::string& error) {
  return "TRUST_POLICY_FAIL_CLOSED: " + error + "; using Guarded behavior";
}

}  // namespace bridge
