// The checkpoint and resume actions. Scope lookups answer before anything is asked; the store
// makes every decisive check again with the roots read after the approval.
#include "operations/executor/checkpoints.hpp"

#include "operations/executor/harness_common.hpp"
#include "operations/executor/params.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/reply.hpp"
#include "permissions/composite.hpp"

namespace operations::executor {
namespace {

using harness::workspace::WorkspaceRecord;

// Folds a missing text into the empty string, so that the required-argument checks below need a
// single `empty()` test for both cases.
std::string text_or_empty(const Execution& ex, std::string_view key) {
  return params::text(ex.params, key).value_or("");
}

// Builds the texts for one permission step. For `get_checkpoint` and subject `c1` they are
// "Blocked get_checkpoint: {}", "Denied get_checkpoint for c1" and "Approval timed out for
// get_checkpoint for c1". The `{}` is passed on unfilled, while `waiting` arrives as a finished
// sentence.
Wording wording_for(std::string_view action, std::string waiting, const std::string& subject) {
  const std::string name(action);
  return harness_wording("Blocked " + name + ": {}", std::move(waiting), "Denied " + name + " for " + subject,
                         "Approval timed out for " + name + " for " + subject);
}

}  // namespace

// Goes through the steps its neighbours share: check arguments, find the workspace, ask, then act
// on the store. Each step that fails ends the run with a failure reply, so nothing is created
// unless the permission step allowed it.
boost::asio::awaitable<util::Json> create_checkpoint(Execution ex) {
  const std::string workspace_ref = text_or_empty(ex, "workspace_id");
  const std::string task_id = text_or_empty(ex, "task_id");
  if (workspace_ref.empty() || task_id.empty())
    co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: 'workspace_id' and 'task_id' are required");
  // Stays an optional, so the store can tell a missing note from an empty one.
  const auto note = params::text(ex.params, "client_note");

  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  auto workspace = (*store)->get_workspace(workspace_ref, fresh_effective_roots(ex));
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());

  Wording wording =
      wording_for("create_checkpoint", "Waiting for approval to create checkpoint for '" + task_id + "'", task_id);
  // The coroutine may be suspended here while an approval is pending, so roots read before this
  // point can be out of date afterwards. `wording` is moved from and must not be used again.
  auto step = co_await ask_on_workspace(ex, permissions::Capability::create_checkpoint, *workspace, std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // Passes the caller's reference and not the `workspace` record fetched before the wait, so the
  // store resolves it anew against the current roots.
  auto record = (*store)->create_checkpoint(workspace_ref, task_id, note, fresh_effective_roots(ex));
  if (!record) co_return failure_reply(ex.request_id, record.error());
  // Both host callbacks are optional and must be tested before the call. They run only once the
  // checkpoint exists, so a denied or failed request announces nothing.
  if (ex.host.emit_activity)
    ex.host.emit_activity(
        "info", "Created checkpoint #" + std::to_string(record->checkpoint_seq) + " for task " + record->task_id);
  if (ex.host.emit_state) ex.host.emit_state();
  co_return success_reply(ex.request_id, harness::checkpoints::to_json(*record));
}

// The caller names a task and no workspace, so the workspace to ask about is derived from the
// task.
boost::asio::awaitable<util::Json> get_checkpoint(Execution ex) {
  const std::string task_id = text_or_empty(ex, "task_id");
  const std::string checkpoint_id = text_or_empty(ex, "checkpoint_id");
  if (task_id.empty() || checkpoint_id.empty())
    co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: 'task_id' and 'checkpoint_id' are required");

  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  auto workspace = task_workspace(**store, task_id, fresh_effective_roots(ex));
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());

  Wording wording =
      wording_for("get_checkpoint", "Waiting for approval to get checkpoint '" + checkpoint_id + "'", checkpoint_id);
  auto step = co_await ask_on_workspace(ex, permissions::Capability::get_checkpoint, *workspace, std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // The result has two layers: an error when the lookup failed, and an empty optional when it
  // worked but found no such checkpoint. Each needs its own test before `**record` may be read.
  auto record = (*store)->get_checkpoint(task_id, checkpoint_id, fresh_effective_roots(ex));
  if (!record) co_return failure_reply(ex.request_id, record.error());
  if (!*record)
    co_return failure_reply(
        ex.request_id, "CHECKPOINT_NOT_FOUND: Checkpoint '" + checkpoint_id + "' not found for task '" + task_id + "'");
  co_return success_reply(ex.request_id, harness::checkpoints::to_json(**record));
}

// Derives its workspace from the task as `get_checkpoint` does, then reads one page. An empty task
// id is turned away before the store is opened.
boost::asio::awaitable<util::Json> list_checkpoints(Execution ex) {
  const std::string task_id = text_or_empty(ex, "task_id");
  if (task_id.empty()) co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: 'task_id' is required");
  // The limit and both sequence bounds are optional and go to the store as given; a missing one
  // stays empty and does not become 0.
  const auto limit = params::unsigned_integer(ex.params, "limit");
  const auto before_seq = params::integer(ex.params, "before_seq");
  const auto after_seq = params::integer(ex.params, "after_seq");

  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  auto workspace = task_workspace(**store, task_id, fresh_effective_roots(ex));
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());

  Wording wording =
      wording_for("list_checkpoints", "Waiting for approval to list checkpoints for '" + task_id + "'", task_id);
  auto step = co_await ask_on_workspace(ex, permissions::Capability::list_checkpoints, *workspace, std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // The page is read after the approval, so it shows the checkpoints as they stand then, including
  // those added during the wait.
  auto page = (*store)->list_checkpoints(task_id, limit, before_seq, after_seq, fresh_effective_roots(ex));
  if (!page) co_return failure_reply(ex.request_id, page.error());
  co_return success_reply(ex.request_id, harness::checkpoints::to_json(*page));
}

// Differs from the other three in its permission step: it hands over a decision function that
// judges several capabilities together, where they ask for one.
boost::asio::awaitable<util::Json> resume_workspace(Execution ex) {
  // A missing limit is no error: it reaches the store as an empty optional, whereas an explicit 0
  // is refused.
  const auto delta_limit = params::unsigned_integer(ex.params, "delta_limit");
  // Checked first: a bad limit is the caller's mistake whatever else is missing.
  if (delta_limit && *delta_limit == 0)
    co_return failure_reply(ex.request_id, "INVALID_ARGUMENT: delta_limit must be between 1 and 200");
  const std::string workspace_ref = text_or_empty(ex, "workspace_id");
  if (workspace_ref.empty()) co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: 'workspace_id' is required");
  // Task and checkpoint are optional here, so they are read without `text_or_empty`: the store
  // must see a missing one as absent and not as an empty id.
  const auto task_id = params::text(ex.params, "task_id");
  const auto checkpoint_id = params::text(ex.params, "checkpoint_id");

  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  auto workspace = (*store)->get_workspace(workspace_ref, fresh_effective_roots(ex));
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());

  // One decision over the capabilities whose records the bundle reads.
  const auto scope = permissions::GrantScope::directory(workspace->canonical_root);
  // The request and the permission step below are given the same `scope`. Keep them equal, or the
  // decision would cover a different directory from the one the step works with.
  permissions::CompositeRequest request{workspace->canonical_root, scope, ex.request_id, ex.acting_account};
  const permissions::OperationContext context = ex.context;
  // `context` is captured by reference, which holds because it lives in this coroutine's frame and
  // the step is awaited before the frame ends. Settings, grants and approvals come in as
  // arguments, so each call judges the values it is handed and not ones frozen here.
  CompositeDecide decide = [&context, request](const Settings& settings,
                                               const std::vector<permissions::SessionGrant>& grants,
                                               const permissions::ApprovalManager& approvals) {
    return permissions::evaluate_composite_resume_permission(context, settings.permissions, grants, approvals, request);
  };
  Wording wording =
      wording_for("resume_workspace", "Waiting for approval to resume workspace '" + workspace->workspace_id + "'",
                  workspace->workspace_id);
  // Has to be set before `wording` is moved into the step.
  wording.family = WordingFamily::harness;
  auto step = co_await run_composite_permission_step(ex, std::move(decide), permissions::Capability::resume_workspace,
                                                     scope, std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // The bundle is assembled only after the approval, from the caller's reference and newly read
  // roots; the earlier `workspace` record served just the question.
  auto bundle =
      (*store)->resume_workspace(workspace_ref, task_id, checkpoint_id, delta_limit, fresh_effective_roots(ex));
  if (!bundle) co_return failure_reply(ex.request_id, bundle.error());
  co_return success_reply(ex.request_id, util::Json(harness::resume::to_json(*bundle)));
}

}  // namespace operations::executor
