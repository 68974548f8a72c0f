// The workspace actions. Each calls one harness store (or trust store) operation after the
// permission step and passes its error text on unchanged.
#include "operations/executor/workspace.hpp"

#include "operations/executor/harness_common.hpp"
#include "operations/executor/params.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/reply.hpp"
#include "permissions/trust/store.hpp"

namespace operations::executor {
namespace {

// Lists, inspects and registers workspaces and reports their authority. Each action opens the
// harness store, builds a permission request with this helper, awaits the permission step, and
// does its main work only once that allows it. The request carries a target path and a grant
// scope: listing concerns no single directory and asks for the device, while the others ask for
// one directory where they know it. Errors become failure replies with the request's id, and each
// success also emits one activity if the host takes them.
permissions::PermissionRequest request_for(const Execution& ex, permissions::Capability capability,
                                           std::optional<std::string> target, permissions::GrantScope scope) {
  permissions::PermissionRequest request;
  request.capability = capability;
  request.target_path = std::move(target);
  request.scope = std::move(scope);
  request.request_id = ex.request_id;
  return request;
}

// A host without this callback gets no message; the reply is not affected.
void emit_info(const Execution& ex, const std::string& message) {
  if (ex.host.emit_activity) ex.host.emit_activity("info", message);
}

// For "path" this gives "MISSING_ARGUMENT: 'path' is required".
std::string missing(std::string_view key) { return "MISSING_ARGUMENT: '" + std::string(key) + "' is required"; }

}  // namespace

boost::asio::awaitable<util::Json> list_workspaces(Execution ex) {
  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());

  // Listing has no single root to name, so the target is empty and the scope is the device.
  permissions::PermissionRequest request =
      request_for(ex, permissions::Capability::list_workspaces, std::nullopt, permissions::GrantScope::device());
  Wording wording = harness_wording("Blocked list_workspaces: {}", "Waiting for approval to list workspaces",
                                    "Denied by user: list_workspaces", "Approval timed out for list_workspaces");
  auto step = co_await run_permission_step(ex, std::move(request), std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // Read after the approval: the user may have changed the roots meanwhile.
  auto records = (*store)->list_workspaces(fresh_effective_roots(ex));
  if (!records) co_return failure_reply(ex.request_id, records.error());

  util::Json list = util::Json::array();
  for (const auto& record : *records) list.push_back(harness::workspace::to_json(record));
  // The records are only read by the loop, so their count still holds here. With none, the
  // activity says 0 and the reply carries an empty array.
  emit_info(ex, "Listed " + std::to_string(records->size()) + " workspaces");
  co_return success_reply(ex.request_id, util::Json{{"workspaces", std::move(list)}});
}

boost::asio::awaitable<util::Json> inspect_workspace(Execution ex) {
  auto reference = params::workspace_reference(ex.params);
  // An absent reference and an empty one get the same reply, before the store is opened.
  if (!reference || reference->empty()) co_return failure_reply(ex.request_id, missing("path_or_workspace_id"));
  const auto refresh_flag = params::boolean(ex.params, "refresh");
  // Refreshing is the default: an absent flag and true both give true, and only an explicit false
  // turns it off.
  const bool refresh = !(refresh_flag && !*refresh_flag);

  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());

  // One list of roots for the lookup and the inspection, fixed before any approval wait.
  const auto roots = fresh_effective_roots(ex);
  std::optional<std::string> target;
  // The starting scope is the device, kept when the reference resolves to no workspace and there
  // is no directory to limit the grant to.
  auto scope = permissions::GrantScope::device();
  // A failed lookup is left to the inspection to report, after the permission step.
  if (auto found = (*store)->get_workspace(*reference, roots)) {
    // A known workspace narrows the request to its canonical root, for the target and the scope
    // alike, however the caller referred to it.
    target = found->canonical_root;
    scope = permissions::GrantScope::directory(found->canonical_root);
  }

  permissions::PermissionRequest request = request_for(ex, permissions::Capability::inspect_workspace, target, scope);
  // The texts quote the reference as given, since there may be no record to take a name from.
  Wording wording =
      harness_wording("Blocked inspect_workspace: {}", fill("Waiting for approval to inspect workspace {}", *reference),
                      fill("Denied by user: inspect_workspace {}", *reference),
                      fill("Approval timed out for inspect_workspace {}", *reference));
  auto step = co_await run_permission_step(ex, std::move(request), std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // Resolves the reference again with the same roots as the lookup above. Fetching them anew here
  // could let the inspection see a root list other than the one the permission scope was based on.
  auto inspection = (*store)->inspect_workspace(*reference, roots, refresh);
  if (!inspection) co_return failure_reply(ex.request_id, inspection.error());
  emit_info(ex, "Inspected workspace: " + inspection->workspace.name);
  co_return success_reply(ex.request_id, harness::workspace::to_json(*inspection));
}

boost::asio::awaitable<util::Json> get_workspace_authority(Execution ex) {
  // No value here, for whatever reason, is answered as a missing argument.
  auto workspace_id = required_identifier(ex, "workspace_id");
  if (!workspace_id) co_return failure_reply(ex.request_id, missing("workspace_id"));

  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());

  auto workspace = (*store)->get_workspace(*workspace_id, fresh_effective_roots(ex));
  // Unlike an inspection, this ends before the permission step when the lookup fails: the scope
  // and the policy lookup both need the canonical root.
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());

  // A user denial and a time-out are answered without an activity.
  permissions::PermissionRequest request =
      request_for(ex, permissions::Capability::get_workspace_authority, workspace->canonical_root,
                  permissions::GrantScope::directory(workspace->canonical_root));
  Wording wording = harness_wording("Blocked get_workspace_authority: {}",
                                    fill("Waiting for approval to inspect authority for {}", *workspace_id),
                                    std::nullopt, std::nullopt);
  auto step = co_await run_permission_step(ex, std::move(request), std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // The trust store is built on the harness store already open. The policy is looked up by id and
  // canonical root together, both from the record and not from the request's text.
  auto policy =
      trust::WorkspaceTrustStore::from_harness(**store).get(workspace->workspace_id, workspace->canonical_root);
  if (!policy) co_return failure_reply(ex.request_id, policy.error());

  // Read after the approval, so the view combines the stored policy with the permission settings
  // in force now, not those from when the request came in.
  const Settings settings = ex.host.settings();
  auto view = trust::WorkspaceAuthorityView::from_effective(workspace->workspace_id, workspace->name, *policy,
                                                            settings.permissions);
  emit_info(ex, "Inspected read-only authority for " + workspace->name);
  co_return success_reply(ex.request_id, trust::to_json(view));
}

boost::asio::awaitable<util::Json> register_workspace(Execution ex) {
  // There is no lookup before the permission step, as the path need not belong to a registered
  // workspace yet. What the store has against it is therefore reported only after approval.
  auto path = required_identifier(ex, "path");
  if (!path) co_return failure_reply(ex.request_id, missing("path"));
  // A name that is not a text counts as absent; an empty one is passed on.
  const auto name = params::text(ex.params, "name");

  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());

  // The path as given: a grant covers what the user was shown.
  permissions::PermissionRequest request =
      request_for(ex, permissions::Capability::register_workspace, *path, permissions::GrantScope::directory(*path));
  Wording wording =
      harness_wording("Blocked register_workspace: {}", fill("Waiting for approval to register workspace at {}", *path),
                      fill("Denied by user: register_workspace {}", *path),
                      fill("Approval timed out for register_workspace {}", *path));
  auto step = co_await run_permission_step(ex, std::move(request), std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // Registers against the roots as they are after the wait. From here on the record's name and
  // canonical root are used, and that root may be spelled differently from the path the user was
  // shown.
  auto record = (*store)->register_workspace(*path, name, fresh_effective_roots(ex));
  if (!record) co_return failure_reply(ex.request_id, record.error());
  // Named by its capability, so the window knows its list of workspaces changed.
  const std::string registered = "Registered workspace '" + record->name + "' at " + record->canonical_root;
  // Emits exactly one of the two activities. A host without the mutation callback still gets the
  // same text as a plain one, but without the capability and the path.
  if (ex.host.emit_mutation_activity)
    ex.host.emit_mutation_activity("info", registered, "register_workspace", record->canonical_root, std::nullopt);
  else
    emit_info(ex, registered);
  co_return success_reply(ex.request_id, harness::workspace::to_json(*record));
}

}  // namespace operations::executor
