// Listing and setting the workspaces' trust policies, under the configured Allowed Roots.
#include "app/commands.hpp"
#include "harness/store.hpp"

namespace commands {

Result<std::vector<trust::WorkspaceTrustView>> list_workspace_trust_policies(state::AppState& state) {
  auto store = TRY(state.harness_store());
  auto trust_store = trust::WorkspaceTrustStore::from_harness(*store);
  auto workspaces = TRY(store->list_workspaces(state.config().allowed_roots));
  std::vector<trust::WorkspaceTrustView> views;
  views.reserve(workspaces.size());
  for (const auto& ws : workspaces) {
    auto view = TRY(trust_store.get_view(ws.workspace_id, ws.name, ws.canonical_root));  // no partial list
    views.push_back(std::move(view));
  }
  return views;
}

Result<trust::WorkspaceTrustView> set_workspace_trust_policy(state::AppState& state, const std::string& workspace_id,
                                                             trust::TrustMode mode, trust::SandboxScope scope) {
  auto store = TRY(state.harness_store());
  auto trust_store = trust::WorkspaceTrustStore::from_harness(*store);
  auto workspace = TRY(store->get_workspace(workspace_id, state.config().allowed_roots));
  // Stored under the id as given: a root in its place finds the workspace but names no row.
  TRY(trust_store.set(workspace_id, mode, scope));
  return trust_store.get_view(workspace.workspace_id, workspace.name, workspace.canonical_root);
}

}  // namespace commands
