// The task actions. The store runs the lifecycle and journals it; these add the scoping, the
// permission step, the activities and the reply. Every lookup error is answered before anything
// is asked, so a request that would fail anyway shows the user no card.
#include "operations/executor/tasks.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "operations/executor/harness_common.hpp"
#include "operations/executor/params.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/reply.hpp"

namespace operations::executor {
namespace {

using harness::tasks::TaskRecord;
using harness::workspace::WorkspaceRecord;

// Runs the actions on tasks as coroutines that turn each error into a failure reply. An action
// reads its parameters, opens the harness store, finds the workspace concerned, awaits permission
// on it, and only then makes the store call that does the work. The approval may take long, so
// effective roots are fetched again after it instead of reusing the earlier list. Pausing,
// resuming, finishing and abandoning share change_task, which gets the differing store call as a
// callback. Starting and changing a task also emit an activity and a state update, in that order,
// while the reads emit neither.
constexpr const char* kTaskIdRequired = "MISSING_ARGUMENT: 'task_id' is required";

// Folds an absent parameter into the empty string, so callers test empty() once for both cases.
// Use params::text directly where absent and empty must stay apart, as get_task_history does.
std::string required_text(const Execution& ex, std::string_view key) {
  return params::text(ex.params, key).value_or("");
}

// The host's callbacks are optional: with none set, the message is dropped and the action goes on.
void emit_info(const Execution& ex, const std::string& message) {
  if (ex.host.emit_activity) ex.host.emit_activity("info", message);
}
void emit_state(const Execution& ex) {
  if (ex.host.emit_state) ex.host.emit_state();
}

// Wording of the five actions on one task: `verb` as in "pause task" for pause_task.
Wording task_wording(std::string_view action, std::string_view verb, const std::string& task_id) {
  // For "pause_task", "pause task" and id "t1" this gives "Waiting for approval to pause task
  // 't1'" and "Denied pause_task for t1". The {} in the "Blocked" text is not filled here but
  // handed on in the template.
  const std::string name(action);
  return harness_wording("Blocked " + name + ": {}",
                         "Waiting for approval to " + std::string(verb) + " '" + task_id + "'",
                         "Denied " + name + " for " + task_id, "Approval timed out for " + name + " for " + task_id);
}

using TaskChange = std::function<Result<TaskRecord>(const harness::HarnessStore&, const std::string& task_id,
                                                    const std::vector<std::string>& roots)>;

// One change of a task's status; `done` is the success activity with the record's title.
boost::asio::awaitable<util::Json> change_task(Execution ex, permissions::Capability capability,
                                               std::string_view action, std::string_view verb, std::string_view done,
                                               TaskChange change) {
  // `action`, `verb` and `done` are views held in the coroutine frame, and `done` is read after
  // the approval wait. Callers must pass text that outlives the coroutine; the four below pass
  // string literals.
  const std::string task_id = required_text(ex, "task_id");
  if (task_id.empty()) co_return failure_reply(ex.request_id, kTaskIdRequired);
  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  // The request names only a task, so its workspace is looked up first: the permission is asked on
  // that workspace.
  auto workspace = task_workspace(**store, task_id, fresh_effective_roots(ex));
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());

  Wording wording = task_wording(action, verb, task_id);
  // The coroutine may be suspended here until the user answers. Nothing in the store has been
  // changed yet, so a denial or time-out needs no undoing.
  auto step = co_await ask_on_workspace(ex, capability, *workspace, std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // Takes the roots anew, so a root removed while the user was deciding is no longer in the list
  // the store gets. The state of the task may have moved on as well; the store's own error then
  // becomes the reply.
  auto record = change(**store, task_id, fresh_effective_roots(ex));
  if (!record) co_return failure_reply(ex.request_id, record.error());
  // Reached only after the store reported success, so a failed change announces nothing. With
  // `done` as "Paused task '{}'" and the title "Docs" the activity reads "Paused task 'Docs'".
  emit_info(ex, fill(done, record->title));
  emit_state(ex);
  co_return success_reply(ex.request_id, harness::tasks::to_json(*record));
}

}  // namespace

boost::asio::awaitable<util::Json> start_task(Execution ex) {
  const std::string workspace_ref = required_text(ex, "workspace_id");
  const std::string title = required_text(ex, "title");
  // Both are checked together and share one message, whichever of them is missing. The objective
  // is optional and becomes an empty string when absent.
  if (workspace_ref.empty() || title.empty())
    co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: 'workspace_id' and 'title' are required");
  const std::string objective = params::text(ex.params, "objective").value_or("");
  // Ties the new task to the acting account and, if the request names one, the client. An absent
  // client stays unset instead of becoming an empty text.
  const harness::tasks::TaskProvenance started_by{ex.acting_account, params::text(ex.params, "client")};

  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  // This record serves only to scope the permission; the start below passes the reference again,
  // together with current roots.
  auto workspace = (*store)->get_workspace(workspace_ref, fresh_effective_roots(ex));
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());

  Wording wording = harness_wording("Blocked start_task: {}", "Waiting for approval to start task '" + title + "'",
                                    "Denied start_task: " + title, "Approval timed out for start_task: " + title);
  auto step = co_await ask_on_workspace(ex, permissions::Capability::start_task, *workspace, std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  auto record = (*store)->start_task(workspace_ref, title, objective, started_by, fresh_effective_roots(ex));
  if (!record) co_return failure_reply(ex.request_id, record.error());
  // Uses the id from the new record, since the request may have named the workspace by its root.
  emit_info(ex, "Started task '" + record->title + "' on workspace " + record->workspace_id);
  emit_state(ex);
  co_return success_reply(ex.request_id, harness::tasks::to_json(*record));
}

// Inspecting the state needs its own capability and takes the same path as a change: the task's
// workspace is resolved, permission asked on it, and the state read afterwards, so the reply shows
// the task as it is after the wait.
boost::asio::awaitable<util::Json> get_task_state(Execution ex) {
  const std::string task_id = required_text(ex, "task_id");
  if (task_id.empty()) co_return failure_reply(ex.request_id, kTaskIdRequired);
  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  auto workspace = task_workspace(**store, task_id, fresh_effective_roots(ex));
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());

  Wording wording =
      harness_wording("Blocked get_task_state: {}", "Waiting for approval to inspect task state for '" + task_id + "'",
                      "Denied get_task_state for " + task_id, "Approval timed out for get_task_state for " + task_id);
  auto step = co_await ask_on_workspace(ex, permissions::Capability::get_task_state, *workspace, std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  auto state = (*store)->get_task_state(task_id, fresh_effective_roots(ex));
  if (!state) co_return failure_reply(ex.request_id, state.error());
  co_return success_reply(ex.request_id, harness::tasks::to_json(*state));
}

boost::asio::awaitable<util::Json> pause_task(Execution ex) {
  // Read before `ex` is moved into change_task and captured by value, because the callback runs
  // only after the approval. An absent reason is passed to the store as unset.
  const auto reason = params::text(ex.params, "reason");
  TaskChange change = [reason](const auto& store, const auto& id, const auto& roots) {
    return store.pause_task(id, reason, roots);
  };
  co_return co_await change_task(std::move(ex), permissions::Capability::pause_task, "pause_task", "pause task",
                                 "Paused task '{}'", std::move(change));
}

boost::asio::awaitable<util::Json> resume_task(Execution ex) {
  // Resuming takes no further parameters, so the callback captures nothing.
  TaskChange change = [](const auto& store, const auto& id, const auto& roots) { return store.resume_task(id, roots); };
  co_return co_await change_task(std::move(ex), permissions::Capability::resume_task, "resume_task", "resume task",
                                 "Resumed task '{}'", std::move(change));
}

boost::asio::awaitable<util::Json> finish_task(Execution ex) {
  // Both are optional and handed to the store unset when absent; no default is put in here. They
  // must be read before `ex` is moved away below.
  const auto outcome = params::text(ex.params, "outcome");
  const auto summary = params::text(ex.params, "summary");
  TaskChange change = [outcome, summary](const auto& store, const auto& id, const auto& roots) {
    return store.finish_task(id, outcome, summary, roots);
  };
  co_return co_await change_task(std::move(ex), permissions::Capability::finish_task, "finish_task", "finish task",
                                 "Finished task '{}'", std::move(change));
}

boost::asio::awaitable<util::Json> abandon_task(Execution ex) {
  const auto reason = params::text(ex.params, "reason");
  // As with pausing, the reason travels inside the callback, since change_task itself knows only
  // the id and the roots.
  TaskChange change = [reason](const auto& store, const auto& id, const auto& roots) {
    return store.abandon_task(id, reason, roots);
  };
  co_return co_await change_task(std::move(ex), permissions::Capability::abandon_task, "abandon_task", "abandon task",
                                 "Abandoned task '{}'", std::move(change));
}

boost::asio::awaitable<util::Json> get_task_history(Execution ex) {
  // Here an empty id counts as given: it names a task that is then not found.
  const auto task_id = params::text(ex.params, "task_id");
  const auto workspace_ref = params::text(ex.params, "workspace_id");
  // One of the two is enough. This check also guarantees that `task` is set below whenever
  // `workspace_ref` is not, which the workspace lookup relies on when it reads the task's
  // workspace id.
  if (!task_id && !workspace_ref)
    co_return failure_reply(ex.request_id,
                            "SCOPE_REQUIRED: Either 'task_id' or 'workspace_id' is required for get_task_history");
  const auto limit = params::unsigned_integer(ex.params, "limit");
  const auto before_seq = params::integer(ex.params, "before_seq");
  const auto after_seq = params::integer(ex.params, "after_seq");
  std::optional<harness::events::EventKind> kind;
  // Without a "kind" parameter the filter stays unset and is passed on that way.
  if (auto word = params::text(ex.params, "kind")) kind = harness::events::event_kind_from_str(*word);

  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  const auto roots = fresh_effective_roots(ex);
  std::optional<TaskRecord> task;
  if (task_id) {
    // This lookup takes no roots. The check against them comes from resolving the task's workspace
    // next, so that step must not be skipped for a task request.
    auto found = (*store)->get_task(*task_id);
    if (!found) co_return failure_reply(ex.request_id, found.error());
    task = std::move(*found);
  }
  // A workspace named by its root is compared by the id it resolves to.
  auto workspace = (*store)->get_workspace(workspace_ref ? *workspace_ref : task->workspace_id, roots);
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());
  // Applies only when both were given. A task in workspace "w1" passes with the reference
  // "/srv/app" if that resolves to "w1"; if it resolves to "w2" the request fails, and the message
  // quotes "/srv/app" as the caller wrote it.
  if (task && workspace_ref && task->workspace_id != workspace->workspace_id)
    co_return failure_reply(ex.request_id, "TASK_WORKSPACE_MISMATCH: Task '" + *task_id + "' belongs to workspace '" +
                                               task->workspace_id + "', not '" + *workspace_ref + "'");

  Wording wording = harness_wording("Blocked get_task_history: {}", "Waiting for approval to inspect task history",
                                    "Denied get_task_history", "Approval timed out for get_task_history");
  auto step = co_await ask_on_workspace(ex, permissions::Capability::get_task_history, *workspace, std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // The roots may have changed during an approval wait.
  auto fresh = (*store)->get_workspace(workspace->workspace_id, fresh_effective_roots(ex));
  // get_events takes no roots, so this second lookup is what stops the read when the workspace no
  // longer resolves under the current ones.
  if (!fresh) co_return failure_reply(ex.request_id, fresh.error());
  std::optional<std::int64_t> store_limit;
  // The store takes a signed limit. A request for 18446744073709551615 is capped at
  // 9223372036854775807, where a bare cast would give -1; a limit of 20 stays 20, and an absent
  // one stays unset.
  if (limit)
    store_limit = static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, std::numeric_limits<std::int64_t>::max()));
  // With only a workspace given, the task id is unset and the workspace id alone sets the scope.
  // With a task, both are passed, and the checks above have made sure they belong together.
  auto events = (*store)->get_events(task_id, fresh->workspace_id, store_limit, before_seq, after_seq, kind);
  if (!events) co_return failure_reply(ex.request_id, events.error());
  // Created as an array up front, so a history without events is answered with an empty list.
  util::Json list = util::Json::array();
  for (const auto& event : *events) list.push_back(harness::events::to_json(event));
  co_return success_reply(ex.request_id, util::Json{{"events", std::move(list)}});
}

boost::asio::awaitable<util::Json> list_tasks(Execution ex) {
  const std::string workspace_ref = required_text(ex, "workspace_id");
  if (workspace_ref.empty()) co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: 'workspace_id' is required");
  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  auto workspace = (*store)->get_workspace(workspace_ref, fresh_effective_roots(ex));
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());

  // Shows the name from the record, which may differ from the reference in the request.
  Wording wording =
      harness_wording("Blocked list_tasks: {}", "Waiting for approval to list tasks in '" + workspace->name + "'",
                      "Denied list_tasks", "Approval timed out for list_tasks");
  auto step = co_await ask_on_workspace(ex, permissions::Capability::list_tasks, *workspace, std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // By the looked-up id: a workspace named by its root lists its tasks too.
  auto records = (*store)->list_tasks_for_workspace(workspace->workspace_id, fresh_effective_roots(ex));
  if (!records) co_return failure_reply(ex.request_id, records.error());
  util::Json list = util::Json::array();
  for (const auto& record : *records) list.push_back(harness::tasks::to_json(record));
  co_return success_reply(ex.request_id, util::Json{{"tasks", std::move(list)}});
}

}  // namespace operations::executor
