// The permission step and the approval sequence.
#include "operations/executor/permission_step.hpp"

#include <variant>

#include "operations/executor/reply.hpp"
#include "permissions/approval_wait.hpp"
#include "permissions/capabilities.hpp"

namespace operations::executor {
namespace {

void emit_state(const Execution& ex) {
  if (ex.host.emit_state) ex.host.emit_state();
}

// An unset message is how a wording keeps one moment silent, so callers pass the optional straight
// through without testing it.
void emit_activity(const Execution& ex, std::string_view kind, const std::optional<std::string>& message) {
  if (message && ex.host.emit_activity) ex.host.emit_activity(kind, *message);
}

const char* user_denied_error(WordingFamily family) {
  switch (family) {
    case WordingFamily::file_device: return kFileUserDenied;
    case WordingFamily::harness: return kHarnessUserDenied;
    case WordingFamily::command: return kCommandUserDenied;
  }
  // Reached only for a value outside the enumerators; it falls back to the harness wording, as
  // timed_out_error does.
  return kHarnessUserDenied;
}
const char* timed_out_error(WordingFamily family) {
  switch (family) {
    case WordingFamily::file_device: return kFileTimedOut;
    case WordingFamily::harness: return kHarnessTimedOut;
    case WordingFamily::command: return kCommandTimedOut;
  }
  return kHarnessTimedOut;
}

}  // namespace

boost::asio::awaitable<PermissionStep> run_permission_step(Execution ex, permissions::PermissionRequest request,
                                                           Wording wording) {
  // Capability and scope are copied out before the request is moved into the decision, because the
  // composite step needs them again for the session grant.
  const permissions::Capability capability = request.capability;
  const permissions::GrantScope scope = request.scope;
  // Replaces whatever login the caller put in the details, so the request carries the account of
  // this execution.
  request.details.requester_login = ex.acting_account;
  // A copy of its own, since ex is moved into the composite step below. The decision refers to it,
  // and this coroutine's frame keeps it alive until that step has finished.
  const permissions::OperationContext context = ex.context;
  // Good for one call only: the request is moved out when the decision runs. The composite step
  // calls decide exactly once.
  CompositeDecide decide = [&context, request = std::move(request)](
                               const Settings& settings, const std::vector<permissions::SessionGrant>& grants,
                               const permissions::ApprovalManager& approvals) mutable {
    return permissions::evaluate_permission(context, settings.permissions, grants, approvals, std::move(request));
  };
  co_return co_await run_composite_permission_step(std::move(ex), std::move(decide), capability, scope,
                                                   std::move(wording));
}

boost::asio::awaitable<PermissionStep> run_composite_permission_step(Execution ex, CompositeDecide decide,
                                                                     permissions::Capability capability,
                                                                     permissions::GrantScope scope, Wording wording) {
  auto approvals = ex.host.approvals();
  if (!approvals) co_return PermissionStep{PermissionStep::Kind::unavailable, {}, approvals.error()};

  // Nothing suspends between these reads and the decision, so it is made on the settings and
  // grants as they are at this point, not as they were when the action began.
  const Settings settings = ex.host.settings();
  const auto grants = ex.host.session_grants();
  auto decision = decide(settings, grants, *approvals);

  if (auto* allowed = std::get_if<permissions::Allowed>(&decision)) {
    if (wording.state_outside_wait) emit_state(ex);
    PermissionStep step;
    step.source = allowed->source;
    co_return step;
  }
  if (auto* denied = std::get_if<permissions::Denied>(&decision)) {
    // The wording's "{}" takes the bare denial text. With a message "no access" and the form
    // "Blocked x: {}" the activity reads "Blocked x: no access", while the reply's error becomes
    // "USER_DENIED: no access".
    if (wording.activity_on_block) emit_activity(ex, "error", fill(wording.block, denied->message));
    if (wording.state_outside_wait) emit_state(ex);
    co_return PermissionStep{PermissionStep::Kind::blocked, denied->message, "USER_DENIED: " + denied->message};
  }

  auto& needs = std::get<permissions::NeedsApproval>(decision);
  const std::string approval_id = needs.approval.approval_id;
  // Emitted before the wait whatever state_outside_wait says, so the pending approval can be shown
  // while the coroutine is suspended.
  emit_state(ex);
  // The two ways of announcing the wait exclude each other: with a target set but no mutation
  // callback nothing is announced, and the plain activity is not used instead.
  if (wording.waiting_target && ex.host.emit_mutation_activity)
    ex.host.emit_mutation_activity("info", wording.waiting, permissions::snake_name(capability), *wording.waiting_target,
                                   std::nullopt);
  else if (!wording.waiting_target)
    emit_activity(ex, "info", wording.waiting);
  auto answer = co_await permissions::await_operation_approval(ex.context, *approvals, needs.approval,
                                                               std::move(needs.receiver), ex.host.approval_wait);
  const bool command = wording.family == WordingFamily::command;
  // The user's answer already removed the card; a command leaves it at that.
  if (!command || !answer) {
    // The other families cancel by id after an answer too, and the state is emitted again once the
    // entry is gone.
    approvals->cancel(approval_id);
    emit_state(ex);
  }
  const std::string_view refusal_kind = command ? "info" : "error";

  PermissionStep step;
  step.asked = true;
  if (!answer) {
    const bool withdrawn = answer.error().kind == permissions::ApprovalWaitError::Kind::withdrawn;
    if (command && withdrawn) {
      // The whole step is replaced, so asked has to be given again as the last value. The order is
      // kind, denial text, error, withdrawn, asked.
      step = {PermissionStep::Kind::timed_out, {}, kCommandWithdrawn, true, true};
    } else {
      emit_activity(ex, refusal_kind, wording.timed_out);
      // A withdrawn request shares the timed_out kind and, outside commands, its text as well;
      // only the withdrawn flag tells the two apart.
      step = {PermissionStep::Kind::timed_out, {}, timed_out_error(wording.family), withdrawn, true};
    }
  } else if (*answer == permissions::ApprovalDecision::deny) {
    emit_activity(ex, refusal_kind, wording.user_denied);
    step = {PermissionStep::Kind::user_denied, {}, user_denied_error(wording.family), false, true};
  } else if (*answer == permissions::ApprovalDecision::allow_session && !command) {
    step.allow_session = true;
    // run_command is excluded by capability as well as by family, so a composite or harness
    // wording cannot turn it into a session grant either. The step reports allow_session even when
    // no grant is added.
    if (wording.grant_on_session && capability != permissions::Capability::run_command && ex.host.add_session_grant) {
      ex.host.add_session_grant(wording.grant_constituents
                                    ? permissions::SessionGrant::with_constituents(capability, scope,
                                                                                   *wording.grant_constituents)
                                    : permissions::SessionGrant::make(capability, scope));
    }
    if (wording.grant_on_session) emit_state(ex);
    emit_activity(ex, "info", wording.session_grant);
  } else {
    // A command is judged afresh every time: "for the session" covers this one run.
    step.allow_session = *answer == permissions::ApprovalDecision::allow_session;
    emit_activity(ex, "info", wording.approved_once);
    // Commands land here for both kinds of approval, so a command answered for the session also
    // has the source "approved_once".
    step.source = "approved_once";
  }
  if (wording.state_outside_wait) emit_state(ex);
  co_return step;
}

}  // namespace operations::executor
