// The retention actions. Each reads its params, finds the workspace's root, passes the permission
// step and calls one retention operation under the harness connection's lock; the operation makes
// every decisive check again with the roots read after the approval.
#include "operations/executor/retention.hpp"

#include <algorithm>
#include <functional>

#include "harness/retention/execution.hpp"
#include "harness/retention/plan.hpp"
#include "harness/retention/policy.hpp"
#include "harness/retention/queries.hpp"
#include "operations/executor/harness_common.hpp"
#include "operations/executor/params.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/reply.hpp"
#include "permissions/composite.hpp"

namespace operations::executor {
namespace {

namespace gov = harness::governance;
using permissions::Capability;

// The "{}" stays in the blocked text on purpose: the permission step fills it with the denial
// message later. The subject goes into the other texts at once, so "plan_retention" with subject
// "w1" gives "Denied plan_retention for w1".
Wording retention_wording(const std::string& action, std::string waiting, const std::string& subject) {
  return harness_wording("Blocked " + action + ": {}", std::move(waiting), "Denied " + action + " for " + subject,
                         "Approval timed out for " + action + " for " + subject);
}

// Runs `op(sqlite3*)` holding the harness connection for the whole call.
template <class Op>
auto locked(const harness::HarnessStore& store, Op&& op) {
  // The callers pass plain lambdas that cannot suspend, so the connection is never held while a
  // user is being asked. The handle belongs to the store and must not be kept after op returns.
  return store.with_connection(std::forward<Op>(op));
}

// How an action finds its workspace: the registry lookup (an id or a canonical root) or the
// scope peek (an id only).
enum class Lookup { registry, id_only };

// What the actions that work on a workspace share once it is found.
struct WorkspaceAction {
  // Shared ownership keeps the store alive across the approval wait, when the coroutine is
  // suspended between finding the workspace and using it.
  std::shared_ptr<harness::HarnessStore> store;
  // Serves both as the target of the permission decision and as the directory that a session grant
  // covers.
  std::string root;
  std::string workspace_id;  // the record's id (registry lookup) or the param (id-only lookup)
};

// Fails with the error of the first step that fails, the store before the workspace. The roots
// read here serve this lookup only; the actions read them again after the approval.
Result<WorkspaceAction> open_workspace(const Execution& ex, const std::string& workspace_id, Lookup lookup) {
  auto store = TRY(harness_store_for_action(ex, true));
  const auto roots = fresh_effective_roots(ex);
  if (lookup == Lookup::id_only) {
    // The id is handed back as it was given, because this lookup yields only the root.
    auto root = TRY(store->peek_workspace_scope_read_only(workspace_id, roots));
    return WorkspaceAction{store, root, workspace_id};
  }
  // The caller may have passed a root, so the record's own id is kept for the messages. A param
  // "/srv/a" whose record has the id "w7" makes the user see 'w7', while the operation later still
  // receives "/srv/a".
  auto record = TRY(store->get_workspace(workspace_id, roots));
  return WorkspaceAction{store, record.canonical_root, record.workspace_id};
}

// The workspace and the permission step of a plain decision on its root: the found workspace,
// or the reply's error. `wording` is made from the found workspace.
boost::asio::awaitable<Result<WorkspaceAction>> open_and_ask(const Execution& ex, const std::string& workspace_id,
                                                             Lookup lookup, Capability capability,
                                                             std::function<Wording(const WorkspaceAction&)> wording) {
  // The execution and the id are taken by reference in a coroutine, so both must outlive it. The
  // actions meet this by awaiting the call directly with values held in their own frames; starting
  // it detached would leave the references dangling.
  CO_TRY(auto ws, open_workspace(ex, workspace_id, lookup));
  permissions::PermissionRequest request;
  request.capability = capability;
  request.target_path = ws.root;
  // A session grant given at this step is for the one capability on this directory, so it is not
  // tied to the single request that caused the question.
  request.scope = permissions::GrantScope::directory(ws.root);
  request.request_id = ex.request_id;
  // The execution is copied into the step, which leaves the caller's own usable afterwards. The
  // wording is built here, once the workspace is known, because its texts may name the record's
  // id.
  auto step = co_await run_permission_step(ex, std::move(request), wording(ws));
  // Blocked, denied, timed out and unavailable all become one error text from here on; the callers
  // cannot tell them apart by kind.
  if (!step.allowed()) co_return fail(step.error);
  co_return ws;
}

// The result is already complete when it gets here, so the JSON is built after the locked call has
// ended. Only the error state makes a failure reply, and its text is passed on unchanged.
util::Json answer(const Execution& ex, const auto& result) {
  if (!result) return failure_reply(ex.request_id, result.error());
  return success_reply(ex.request_id, gov::to_json(*result));
}

// The test is for an error, not for emptiness: a query that finds nothing is still a success.
util::Json answer_list(const Execution& ex, const auto& result) {
  if (!result) return failure_reply(ex.request_id, result.error());
  return success_reply(ex.request_id, gov::to_json_array(*result));
}

}  // namespace

boost::asio::awaitable<util::Json> get_retention_policy(Execution ex) {
  const auto workspace_id = params::identifier(ex.params, "workspace_id");
  // Parameters are checked before the store is opened or the user is asked, so a malformed request
  // never causes an approval card.
  if (!workspace_id) co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: workspace_id is required");
  auto ws = co_await open_and_ask(ex, *workspace_id, Lookup::registry, Capability::get_retention_policy,
                                  [](const WorkspaceAction& w) {
                                    return retention_wording("get_retention_policy",
                                                             "Waiting for approval to get retention policy for '" +
                                                                 w.workspace_id + "'",
                                                             w.workspace_id);
                                  });
  if (!ws) co_return failure_reply(ex.request_id, ws.error());
  // Has to stay below the await. Roots read before it could be out of date by the time the user
  // has answered, and the operation would then check the workspace against the old set.
  const auto roots = fresh_effective_roots(ex);
  // The operation gets the param, not the record's id, and resolves it again under the lock
  // instead of relying on what was found before the wait.
  co_return answer(ex, locked(*ws->store, [&](sqlite3* db) { return gov::get_retention_policy(db, *workspace_id, roots); }));
}

boost::asio::awaitable<util::Json> set_retention_policy(Execution ex) {
  const auto workspace_id = params::identifier(ex.params, "workspace_id");
  const auto change_reason = params::identifier(ex.params, "change_reason");
  // Only the presence of the key is tested here. A policy of null counts as given and is left for
  // read_policy to judge, so it is not reported as a missing argument.
  const bool has_policy = ex.params.is_object() && ex.params.contains("policy");
  // One message covers all three, whichever is missing. An empty change_reason is treated like an
  // absent one, because identifier turns empty text into no value.
  if (!workspace_id || !change_reason || !has_policy)
    co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: workspace_id, change_reason, and policy are required");
  // A bad policy is reported before the store is looked at, so also while it is down.
  auto policy = gov::read_policy(ex.params["policy"]);
  // The parser's own text follows the fixed prefix. Returning here also means that *policy below
  // always holds a parsed value, and that the user is never asked to approve a policy that cannot
  // be read.
  if (!policy) co_return failure_reply(ex.request_id, "INVALID_ARGUMENT: Failed to parse policy: " + policy.error());
  auto ws = co_await open_and_ask(ex, *workspace_id, Lookup::registry, Capability::set_retention_policy,
                                  [](const WorkspaceAction& w) {
                                    return retention_wording("set_retention_policy",
                                                             "Waiting for approval to update retention policy for '" +
                                                                 w.workspace_id + "'",
                                                             w.workspace_id);
                                  });
  if (!ws) co_return failure_reply(ex.request_id, ws.error());
  // Read as text, not as an identifier: an empty label is passed on as an empty string, and a
  // label that is not a string is passed on as absent without an error.
  const auto client_label = params::text(ex.params, "client_label");
  const auto roots = fresh_effective_roots(ex);
  co_return answer(ex, locked(*ws->store, [&](sqlite3* db) {
                     return gov::set_retention_policy(db, *workspace_id, *policy, ex.acting_account, client_label,
                                                      *change_reason, ex.request_id, roots);
                   }));
}

boost::asio::awaitable<util::Json> plan_retention(Execution ex) {
  const auto workspace_id = params::identifier(ex.params, "workspace_id");
  if (!workspace_id) co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: workspace_id is required");
  // open_and_ask is not used because it makes a plain decision on a single capability, while
  // planning is judged as a composite. The order is the same: find the workspace, ask, read the
  // roots, run.
  auto ws = open_workspace(ex, *workspace_id, Lookup::registry);
  if (!ws) co_return failure_reply(ex.request_id, ws.error());

  // The same scope goes into the evaluation and into the step, so a grant recorded after the
  // answer covers just the directory that was judged.
  const auto scope = permissions::GrantScope::directory(ws->root);
  // The account must be given here. run_permission_step writes it into a plain request, but the
  // composite step never sees this object and cannot add it.
  permissions::CompositeRequest request{ws->root, scope, ex.request_id, ex.acting_account};
  const permissions::OperationContext context = ex.context;
  // Refers to the local context, which stays alive in this frame while the step is awaited, and
  // holds its own copy of the request.
  CompositeDecide decide = [&context, request](const Settings& settings,
                                               const std::vector<permissions::SessionGrant>& grants,
                                               const permissions::ApprovalManager& approvals) {
    return permissions::evaluate_composite_plan_retention_permission(context, settings.permissions, grants, approvals,
                                                                      request);
  };
  Wording wording = retention_wording(
      "plan_retention", "Waiting for approval to plan retention for '" + ws->workspace_id + "'", ws->workspace_id);
  // Makes an answer for the session record a grant that lists these capabilities, instead of one
  // that names plan_retention alone.
  wording.grant_constituents = permissions::get_plan_retention_constituent_capabilities();
  auto step = co_await run_composite_permission_step(ex, std::move(decide), Capability::plan_retention, scope,
                                                     std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // Passed on as unparsed text. A value that is not a string, such as a numeric timestamp, reads
  // as absent and causes no error at this point.
  const auto evaluated_at = params::text(ex.params, "evaluated_at");
  const auto client_label = params::text(ex.params, "client_label");
  const auto roots = fresh_effective_roots(ex);
  co_return answer(ex, locked(*ws->store, [&](sqlite3* db) {
                     return gov::plan_retention(db, *workspace_id, evaluated_at, ex.acting_account, client_label,
                                                ex.request_id, roots);
                   }));
}

boost::asio::awaitable<util::Json> list_retention_runs(Execution ex) {
  const auto workspace_id = params::identifier(ex.params, "workspace_id");
  if (!workspace_id) co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: workspace_id is required");
  // A negative, fractional or textual limit becomes absent instead of an error, and the query is
  // then called without one.
  const auto limit = params::unsigned_integer(ex.params, "limit");
  auto ws = co_await open_and_ask(ex, *workspace_id, Lookup::registry, Capability::list_retention_runs,
                                  [](const WorkspaceAction& w) {
                                    return retention_wording("list_retention_runs",
                                                             "Waiting for approval to list retention runs for '" +
                                                                 w.workspace_id + "'",
                                                             w.workspace_id);
                                  });
  if (!ws) co_return failure_reply(ex.request_id, ws.error());
  const auto roots = fresh_effective_roots(ex);
  co_return answer_list(
      ex, locked(*ws->store, [&](sqlite3* db) { return gov::list_retention_runs(db, *workspace_id, limit, roots); }));
}

boost::asio::awaitable<util::Json> get_retention_run(Execution ex) {
  const auto run_id = params::identifier(ex.params, "run_id");
  if (!run_id) co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: run_id is required");
  // Opened before the question is put, so a store that is unavailable is reported without
  // bothering the user. There is no workspace to find yet, which is why the shared helper is not
  // used.
  auto store = harness_store_for_action(ex, true);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  // No target: the run is looked up only after the permission step, and a grant covers every run.
  permissions::PermissionRequest request;
  request.capability = Capability::get_retention_run;
  request.scope = permissions::GrantScope::device();
  request.request_id = ex.request_id;
  auto step = co_await run_permission_step(
      ex, std::move(request),
      retention_wording("get_retention_run", "Waiting for approval to get retention run '" + *run_id + "'", *run_id));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);
  const auto roots = fresh_effective_roots(ex);
  // The first star unwraps the result, the second the shared pointer.
  auto details = locked(**store, [&](sqlite3* db) { return gov::get_retention_run(db, *run_id, roots); });
  if (!details) co_return failure_reply(ex.request_id, details.error());
  // Three outcomes are told apart: an error from the query, a query that worked but found no run,
  // and a run. Testing the outer result alone would let the empty optional through to the
  // dereference below.
  if (!*details) co_return failure_reply(ex.request_id, "RUN_NOT_FOUND: Retention run '" + *run_id + "' not found");
  co_return success_reply(ex.request_id, gov::to_json(**details));
}

boost::asio::awaitable<util::Json> list_retention_executions(Execution ex) {
  const auto workspace_id = params::identifier(ex.params, "workspace_id");
  if (!workspace_id) co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: workspace_id is required");
  // Unlike in list_retention_runs, a default is set here: a missing limit, -1 or "10" gives 50,
  // while an explicit 0 stays 0.
  const std::uint64_t limit = params::unsigned_integer(ex.params, "limit").value_or(50);
  // The id-only lookup means that a root path is not accepted in place of the id, as it is for the
  // policy and run actions.
  auto ws = co_await open_and_ask(ex, *workspace_id, Lookup::id_only, Capability::list_retention_executions,
                                  [](const WorkspaceAction& w) {
                                    return retention_wording("list_retention_executions",
                                                             "Waiting for approval to list retention executions for '" +
                                                                 w.workspace_id + "'",
                                                             w.workspace_id);
                                  });
  if (!ws) co_return failure_reply(ex.request_id, ws.error());
  const auto roots = fresh_effective_roots(ex);
  co_return answer_list(ex, locked(*ws->store, [&](sqlite3* db) {
                          return gov::list_retention_executions(db, *workspace_id, limit, roots);
                        }));
}

boost::asio::awaitable<util::Json> get_retention_execution(Execution ex) {
  const auto workspace_id = params::identifier(ex.params, "workspace_id");
  const auto execution_id = params::identifier(ex.params, "execution_id");
  if (!workspace_id || !execution_id)
    co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: workspace_id and execution_id are required");
  // The wording lambda captures this reference, which is sound because execution_id lives in this
  // frame until the await has finished. The messages name the execution, not the workspace, since
  // that is what the user is asked about.
  const std::string& subject = *execution_id;
  auto ws = co_await open_and_ask(ex, *workspace_id, Lookup::id_only, Capability::get_retention_execution,
                                  [&subject](const WorkspaceAction&) {
                                    return retention_wording("get_retention_execution",
                                                             "Waiting for approval to get retention execution '" +
                                                                 subject + "'",
                                                             subject);
                                  });
  if (!ws) co_return failure_reply(ex.request_id, ws.error());
  const auto roots = fresh_effective_roots(ex);
  co_return answer(ex, locked(*ws->store, [&](sqlite3* db) {
                     return gov::get_retention_execution(db, *workspace_id, *execution_id, roots);
                   }));
}

boost::asio::awaitable<util::Json> execute_retention(Execution ex) {
  const auto workspace_id = params::identifier(ex.params, "workspace_id");
  const auto plan_run_id = params::identifier(ex.params, "plan_run_id");
  if (!workspace_id || !plan_run_id)
    co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: workspace_id and plan_run_id are required");
  // The workspace is found once and both stages are judged on the same root, so a grant from this
  // action cannot mix two directories.
  auto ws = open_workspace(ex, *workspace_id, Lookup::id_only);
  if (!ws) co_return failure_reply(ex.request_id, ws.error());

  const auto scope = permissions::GrantScope::directory(ws->root);
  const permissions::CompositeRequest request{ws->root, scope, ex.request_id, ex.acting_account};
  const permissions::OperationContext context = ex.context;
  // Called right away for each stage, so capturing locals by reference is enough. Stage "A" for
  // workspace "w1" gives "Waiting for Stage A approval to execute retention for 'w1'".
  auto stage_wording = [&](const std::string& stage) {
    Wording w = harness_wording("Blocked execute_retention (Stage " + stage + "): {}",
                                "Waiting for Stage " + stage + " approval to execute retention for '" + *workspace_id + "'",
                                "Denied execute_retention (Stage " + stage + ") for " + *workspace_id,
                                "Approval timed out for execute_retention (Stage " + stage + ") for " + *workspace_id);
    w.grant_on_session = false;  // the grant rule below decides once both stages have answered
    return w;
  };

  CompositeDecide stage_a = [&context, request](const Settings& settings,
                                                const std::vector<permissions::SessionGrant>& grants,
                                                const permissions::ApprovalManager& approvals) {
    return permissions::evaluate_composite_execute_retention_stage_a(context, settings.permissions, grants, approvals,
                                                                      request);
  };
  auto a = co_await run_composite_permission_step(ex, std::move(stage_a), Capability::execute_retention, scope,
                                                  stage_wording("A"));
  // A refusal ends the action before the plan is inspected, so nothing about the plan is revealed
  // to a requester who was not admitted to Stage A.
  if (!a.allowed()) co_return failure_reply(ex.request_id, a.error);

  // What Stage B has to ask depends on the plan, so this must run between the two stages. It takes
  // the connection for this query alone and gives it back before the next wait.
  auto archives = locked(*ws->store, [&](sqlite3* db) {
    return gov::plan_requires_memory_archival(db, *workspace_id, *plan_run_id);
  });
  if (!archives) {
    // No permission step covers this failure, so the activity is emitted by hand. The reply
    // carries the bare error, the activity the same error with a prefix.
    if (ex.host.emit_activity)
      ex.host.emit_activity("error", "Failed to inspect plan memory archival requirements: " + archives.error());
    co_return failure_reply(ex.request_id, archives.error());
  }
  // Kept by value because it is used twice, for the Stage B decision and for the capabilities of
  // the grant, and the two must agree.
  const bool archival = *archives;

  // Stage B reads the grants afresh: one recorded while Stage A waited counts.
  CompositeDecide stage_b = [&context, request, archival](const Settings& settings,
                                                          const std::vector<permissions::SessionGrant>& grants,
                                                          const permissions::ApprovalManager& approvals) {
    return permissions::evaluate_composite_execute_retention_stage_b(context, settings.permissions, grants, approvals,
                                                                      request, archival);
  };
  auto b = co_await run_composite_permission_step(ex, std::move(stage_b), Capability::execute_retention, scope,
                                                  stage_wording("B"));
  // An approval for the session at Stage A leaves no trace when Stage B is refused, since the
  // grant is recorded only further down.
  if (!b.allowed()) co_return failure_reply(ex.request_id, b.error);

  // A grant when someone was asked and every stage that asked was answered for the session.
  const bool grant = (a.asked || b.asked) && (!a.asked || a.allow_session) && (!b.asked || b.allow_session);
  // If Stage A was allowed without asking and Stage B was answered for the session, a grant is
  // made. If A was answered for the session and B only once, the B term is false and there is
  // none. If neither stage asked, the first term is false, so existing permissions do not produce
  // a new grant.
  if (grant && ex.host.add_session_grant) {
    // The union of both stages without duplicates, Stage A's first: {x, y} and {y, z} give {x, y,
    // z}.
    std::vector<Capability> constituents = permissions::get_execute_retention_stage_a_capabilities();
    for (Capability c : permissions::get_execute_retention_stage_b_capabilities(archival))
      if (std::find(constituents.begin(), constituents.end(), c) == constituents.end()) constituents.push_back(c);
    // Recorded before the retention runs, and nothing below takes it back: the grant holds even
    // when the execution itself fails.
    ex.host.add_session_grant(permissions::SessionGrant::with_constituents(Capability::execute_retention, scope,
                                                                           std::move(constituents)));
    // Needed here because grant_on_session is false, which makes the steps skip their own emission
    // after a grant.
    if (ex.host.emit_state) ex.host.emit_state();
  }

  const auto client_label = params::text(ex.params, "client_label");
  // Two waits may have passed since the workspace was found, so the roots are read once more for
  // the run itself.
  const auto roots = fresh_effective_roots(ex);
  co_return answer(ex, locked(*ws->store, [&](sqlite3* db) {
                     return gov::execute_retention(db, *workspace_id, *plan_run_id, ex.acting_account, client_label,
                                                   ex.request_id, roots);
                   }));
}

}  // namespace operations::executor
