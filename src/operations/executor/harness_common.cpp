// The common beginning of the harness actions.
#include "operations/executor/harness_common.hpp"

#include "operations/executor/params.hpp"

namespace operations::executor {

Result<std::shared_ptr<harness::HarnessStore>> harness_store_for_action(const Execution& execution,
                                                                        bool retention_action) {
  // An unset callback gives the bare prefix, for retention actions as well, because there is no
  // store error to show.
  if (!execution.host.harness_store) return fail(std::string(kHarnessUnavailablePrefix));
  auto store = execution.host.harness_store();
  if (store) return store;
  if (retention_action) return fail(store.error());
  // A store error "disk full" becomes "HARNESS_STORAGE_UNAVAILABLE: disk full" here, while a
  // retention action has already returned "disk full" alone.
  return fail(kHarnessUnavailablePrefix + store.error());
}

std::optional<std::string> required_identifier(const Execution& execution, std::string_view key) {
  return params::identifier(execution.params, key);
}

Result<harness::workspace::WorkspaceRecord> task_workspace(const harness::HarnessStore& store,
                                                           const std::string& task_id,
                                                           const std::vector<std::string>& roots) {
  // TRY returns the task's error at once, so the workspace lookup, where the roots are applied,
  // runs only for a task that was found.
  auto task = TRY(store.get_task(task_id));
  return store.get_workspace(task.workspace_id, roots);
}

Wording harness_wording(std::string block, std::string waiting, std::optional<std::string> user_denied,
                        std::optional<std::string> timed_out) {
  // Members not set here, such as approved_once and session_grant, keep their defaults.
  Wording wording;
  wording.family = WordingFamily::harness;
  wording.block = std::move(block);
  wording.waiting = std::move(waiting);
  wording.user_denied = std::move(user_denied);
  wording.timed_out = std::move(timed_out);
  return wording;
}

boost::asio::awaitable<PermissionStep> ask_on_workspace(const Execution& execution, permissions::Capability capability,
                                                        const harness::workspace::WorkspaceRecord& workspace,
                                                        Wording wording) {
  permissions::PermissionRequest request;
  request.capability = capability;
  // Target and scope are the same directory, so a session grant given here is scoped to the whole
  // workspace.
  request.target_path = workspace.canonical_root;
  request.scope = permissions::GrantScope::directory(workspace.canonical_root);
  request.request_id = execution.request_id;
  // Overwrites the family the caller chose, so a wording built elsewhere still counts as a harness
  // one.
  wording.family = WordingFamily::harness;
  co_return co_await run_permission_step(execution, std::move(request), std::move(wording));
}

}  // namespace operations::executor
