// Dispatch of one operation envelope and the task that runs a newly accepted operation.
#include "bridge/dispatch.hpp"

#include "bridge/admission.hpp"
#include "bridge/envelope.hpp"
#include "bridge/trust_resolution.hpp"
#include "operations/executor/entry.hpp"
#include "operations/messages.hpp"
#include "operations/scheduler.hpp"

namespace bridge {
namespace {

namespace asio = boost::asio;
namespace coordinator = operations::coordinator;
namespace messages = operations::messages;

void send_error(const Outbound& outbound, std::string code, std::string message) {
  outbound.send(messages::make_error_msg(std::move(code), std::move(message)));
}

// An answer to a dispatch whose journal can no longer reach the disk: the accept is refused.
std::function<std::string(const std::string&)> rejected_if_lost() {
  return [](const std::string& failure) {
    return util::compact(
        messages::make_error_msg(kAcceptRejectedCode, std::string(operations::store::kLogLost) + failure));
  };
}

// Queues a message of a run: behind the journal's log through `ticket`, or at once for 0. Should
// the log be lost, a message behind it is not told.
void send_behind(const Outbound& outbound, const std::shared_ptr<util::group_flush::GroupFlush>& log,
                 const util::OrderedJson& message, std::uint64_t ticket) {
  if (ticket == 0) {
    outbound.send(message);
  } else {
    outbound.send_after(message, Barrier{log, ticket, {}});
  }
}

// Runs the operation to its end; a finished record is told as "operation_terminal", a failure of
// the run is not told (the control plane can read the journalled state).
asio::awaitable<void> operation_task(operations::OperationCoordinator coordinator, std::string operation_id,
                                     operations::scheduler::ResourceClaim claim, coordinator::ExecutorFactory factory,
                                     coordinator::StateObserver observer, Outbound outbound) {
  // Built first, so no temporary of the call lives across the suspension (a GCC 12 fault).
  const auto log = coordinator.log();
  auto run = coordinator::run_operation(std::move(coordinator), std::move(operation_id), std::move(claim),
                                                  std::move(factory), std::move(observer));
  auto finished = co_await std::move(run);
  // Held in the queue until the log holds the end.
  if (finished.answer) send_behind(outbound, log, messages::make_terminal_msg(*finished.answer), finished.ticket);
}

coordinator::ExecutorFactory executor_factory(const AppHandle& app, const coordinator::OperationDispatch& dispatch,
                                              std::optional<trust::OperationTrustContext> trust) {
  return [host = app.executor, trust = std::move(trust), request_id = dispatch.request_id, action = dispatch.action,
          operation_id = dispatch.operation_id, params = dispatch.params](permissions::OperationContext context) {
    if (trust) context = context.with_trust(*trust);
    return operations::executor::execute_legacy_action_boxed(host, std::move(context), request_id, action,
                                                             operation_id, params);
  };
}

void spawn_operation(const AppHandle& app, const operations::OperationCoordinator& coordinator,
                     const coordinator::OperationDispatch& dispatch, operations::scheduler::ResourceClaim claim,
                     std::optional<trust::OperationTrustContext> trust, const Outbound& outbound) {
  coordinator::StateObserver observer = [outbound, log = coordinator.log()](
                                            const messages::OperationStateMsg& message, std::uint64_t ticket) {
    send_behind(outbound, log, messages::to_json(message), ticket);
  };
  auto task = operation_task(coordinator, dispatch.operation_id, std::move(claim),
                             executor_factory(app, dispatch, std::move(trust)), std::move(observer), outbound);
  // Queued, not begun here: the session loop goes back to its socket at once.
  runtime::spawn_task(*app.runtime, std::move(task));
}

}  // namespace

void dispatch_operation(const AppHandle& app, const util::Json& envelope, const Outbound& outbound) {
  auto dispatch = read_operation_dispatch(envelope);
  if (!dispatch) {
    send_error(outbound, dispatch.error().code, dispatch.error().message);
    return;
  }

  Result<std::shared_ptr<operations::OperationCoordinator>> coordinator = fail("operation store not opened");
  if (app.coordinator) coordinator = app.coordinator();
  if (coordinator && !*coordinator) coordinator = fail("operation store not opened");
  if (!coordinator) {
    send_error(outbound, kStorageUnavailableCode, "Harness storage unavailable: " + coordinator.error());
    return;
  }

  // Admission and trust run for repeats too, so a repeated envelope reports a trust failure again.
  const std::optional<util::Json> params =
      dispatch->params.is_null() ? std::nullopt : std::optional<util::Json>(dispatch->params);
  const OperationAdmission admission = admit_operation_for_request(app.executor, params);
  std::optional<trust::OperationTrustContext> trust;
  if (auto resolved = resolve_operation_trust_context(app.executor, admission); resolved) {
    trust = std::move(*resolved);
  } else if (app.executor.emit_activity) {
    app.executor.emit_activity("error", trust_fail_closed_activity(resolved.error()));
  }
  auto claim = operations::scheduler::derive_resource_claim(dispatch->action, dispatch->params, admission.workspace_root);

  const std::string device_id = app.executor.settings ? app.executor.settings().device_id : std::string();
  // Committed here without waiting for the disk: each answer waits in the queue until the log holds
  // what it tells, and the loop goes back to its socket meanwhile.
  auto accepted =
      (*coordinator)->accept_operation(*dispatch, device_id, admission.workspace_id, admission.task_id);
  const auto log = (*coordinator)->log();
  if (!accepted.answer) {
    outbound.send_after(messages::make_error_msg(kAcceptRejectedCode, accepted.answer.error()),
                        Barrier{log, accepted.ticket, rejected_if_lost()});
    return;
  }
  const auto& record = operations::store::outcome_record(*accepted.answer);
  if (operations::store::was_inserted(*accepted.answer)) {
    // Queued before the task exists, so it precedes every message of the operation.
    outbound.send_after(messages::make_accepted_msg(record), Barrier{log, accepted.ticket, rejected_if_lost()});
    spawn_operation(app, **coordinator, *dispatch, std::move(claim), std::move(trust), outbound);
  } else {
    // A repeat: answered with the state read as the answer is queued, so the answer never follows
    // a message of the operation telling a later state.
    const auto& journal = **coordinator;
    outbound.send_built([&journal, &record, &log]() -> std::optional<std::pair<util::OrderedJson, Barrier>> {
      auto current = journal.get(record.operation_id);
      const auto& now = current.answer && *current.answer ? **current.answer : record;
      auto answer = operations::model::is_terminal(now.state) ? messages::make_terminal_msg(now)
                                                              : messages::make_accepted_msg(now);
      return std::pair{std::move(answer), Barrier{log, current.ticket, rejected_if_lost()}};
    });
  }
}

void dispatch_operation(const AppHandle& app, const util::OrderedJson& envelope, const Outbound& outbound) {
  dispatch_operation(app, util::Json(envelope), outbound);
}

}  // namespace bridge
