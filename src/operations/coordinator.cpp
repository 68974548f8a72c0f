// The coordinator's run, its three approval hooks and cancel.
#include "operations/coordinator.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "actions/descriptors.hpp"
#include "operations/executor/reply.hpp"
#include "operations/snapshot.hpp"
#include "permissions/approval_wait.hpp"

namespace operations {

using coordinator::StateObserver;
using model::OperationRecord;
using model::OperationState;

namespace {

std::string not_found(const std::string& id) { return "OPERATION_NOT_FOUND: Operation '" + id + "' not found"; }

std::string with_id(std::string_view form, const std::string& id) { return operations::executor::fill(form, id); }

// "...Operation '{}' ... from {}" with the id and the state's word.
std::string with_id_and_state(std::string_view form, const std::string& id, OperationState state) {
  std::string out = with_id(form, id);
  if (auto at = out.rfind("{}"); at != std::string::npos) out.replace(at, 2, model::as_str(state));
  return out;
}

bool is_mutation_action(std::string_view action) {
  const auto* d = actions::find(action);
  return d && d->commit_boundary;
}

}  // namespace

OperationCoordinator OperationCoordinator::make(OperationStore store, coordinator::Options options) {
  auto shared = std::make_shared<CoordinatorShared>();
  shared->store = std::move(store);
  shared->options = std::move(options);
  return {std::move(shared)};
}

namespace {

AcceptOperation accept_request(const coordinator::OperationDispatch& dispatch, const std::string& device_id,
                               const std::optional<std::string>& workspace_id,
                               const std::optional<std::string>& task_id) {
  AcceptOperation request;
  request.operation_id = dispatch.operation_id;
  request.request_id = dispatch.request_id;
  request.device_id = device_id;
  request.action = dispatch.action;
  request.params = dispatch.params;
  request.created_at = dispatch.created_at;
  request.request_fingerprint = dispatch.request_fingerprint;
  request.workspace_id = workspace_id;
  request.task_id = task_id;
  request.protocol_version = dispatch.protocol_version;
  return request;
}

}  // namespace

store::Unflushed<AcceptOutcome> OperationCoordinator::accept_operation(
    const coordinator::OperationDispatch& dispatch, const std::string& device_id,
    const std::optional<std::string>& workspace_id, const std::optional<std::string>& task_id) const {
  return shared->store.accept(accept_request(dispatch, device_id, workspace_id, task_id));
}

store::Unflushed<std::optional<OperationRecord>> OperationCoordinator::get(const std::string& operation_id) const {
  return shared->store.get(operation_id);
}

std::shared_ptr<util::group_flush::GroupFlush> OperationCoordinator::log() const { return shared->store.log(); }

void OperationCoordinator::release_scheduler(const std::string& operation_id) const {
  {
    std::lock_guard lock(shared->scheduler_mutex);
    shared->scheduler.release(operation_id);
  }
  shared->wakeup.notify_all();
}

bool OperationCoordinator::scheduler_holds(const std::string& operation_id) const {
  std::lock_guard lock(shared->scheduler_mutex);
  const auto& s = shared->scheduler;
  return s.running_claims.contains(operation_id) ||
         std::any_of(s.queue_entries.begin(), s.queue_entries.end(),
                     [&](const auto& e) { return e.operation_id == operation_id; });
}

bool OperationCoordinator::registries_hold(const std::string& operation_id) const {
  {
    std::lock_guard lock(shared->cancellations_mutex);
    if (shared->cancellations.contains(operation_id)) return true;
  }
  {
    std::lock_guard lock(shared->boundaries_mutex);
    if (shared->boundaries.contains(operation_id)) return true;
  }
  std::lock_guard lock(shared->lifecycles_mutex);
  return shared->lifecycles.contains(operation_id);
}

namespace {

std::int64_t now_of(const OperationCoordinator& c) {
  return static_cast<std::int64_t>(coordinator::now_ms(c.shared->options.clock));
}

Result<OperationRecord> read_record(const OperationCoordinator& c, const std::string& id) {
  auto record = TRY(store::durable(c.shared->store.get(id)));
  if (!record) return fail(not_found(id));
  return std::move(*record);
}

scheduler::ScheduleDecision try_acquire(const OperationCoordinator& c, const std::string& id,
                                        const scheduler::ResourceClaim& claim) {
  std::lock_guard lock(c.shared->scheduler_mutex);
  return c.shared->scheduler.try_acquire(id, claim);
}

// A state message with the record's side effect and version and no queue details.
messages::OperationStateMsg state_msg(const OperationRecord& record, OperationState state, std::int64_t updated_at,
                                      const std::string& resource_key) {
  messages::OperationStateMsg msg;
  msg.protocol_version = record.protocol_version;
  msg.operation_id = record.operation_id;
  msg.state = state;
  msg.updated_at = updated_at;
  msg.side_effect_state = record.side_effect_state;
  msg.resource_key = resource_key;
  return msg;
}

messages::OperationStateMsg queued_msg(const OperationRecord& record, const scheduler::ScheduleDecision& decision,
                                       std::int64_t updated_at, const std::string& resource_key) {
  auto msg = state_msg(record, OperationState::Queued, updated_at, resource_key);
  msg.queue_reason = decision.queue_reason;
  msg.blocked_by_operation_id = decision.blocked_by_operation_id;
  return msg;
}

// `ticket`: the log must be on disk through it before the message is sent (0: at once).
void tell(const StateObserver& observer, const messages::OperationStateMsg& msg, std::uint64_t ticket = 0) {
  if (observer) observer(msg, ticket);
}

// Removes the operation's handle from its registry when the run ends.
template <class Handle>
struct Registration {
  std::mutex* mutex;
  std::unordered_map<std::string, std::shared_ptr<Handle>>* map;
  std::string operation_id;
  Registration(std::mutex& m, std::unordered_map<std::string, std::shared_ptr<Handle>>& registry, std::string id,
               std::shared_ptr<Handle> handle)
      : mutex(&m), map(&registry), operation_id(std::move(id)) {
    std::lock_guard lock(*mutex);
    (*map)[operation_id] = std::move(handle);  // a newer handle replaces an older one
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    std::lock_guard lock(*mutex);
    map->erase(operation_id);
  }
};

// ---- The hooks ---------------------------------------------------------------------------

boost::asio::awaitable<Result<void>> before_wait_hook(OperationCoordinator c, std::string id,
                                                      scheduler::ResourceClaim claim, StateObserver observer,
                                                      permissions::ApprovalWaitKind kind) {
  CO_TRY(auto record, read_record(c, id));
  const OperationState state = record.state;
  if (model::is_terminal(state)) {
    co_return fail(with_id("OPERATION_TERMINAL: Operation '{}' became terminal while awaiting approval", id));
  }
  // A second question while the operation already runs keeps its state and slot.
  if (kind == permissions::ApprovalWaitKind::while_running && state == OperationState::Running) co_return ok();

  if (state == OperationState::Queued) {
    const std::int64_t now = now_of(c);
    CO_TRY(auto moved, store::durable(c.shared->store.transition(id, state, OperationState::WaitingApproval, now)));
    record = std::move(moved);
  } else if (state != OperationState::WaitingApproval) {
    co_return fail(with_id_and_state("INVALID_APPROVAL_STATE: Operation '{}' cannot wait for approval from {}", id,
                                     state));
  }
  // Asked again after the re-acquire window: the hook that gave up the slot has announced it.
  const bool announced = kind == permissions::ApprovalWaitKind::re_ask && state == OperationState::WaitingApproval;
  if (!announced) {
    tell(observer, state_msg(record, OperationState::WaitingApproval, record.updated_at, claim.resource_key));
  }
  c.release_scheduler(id);
  co_return ok();
}

boost::asio::awaitable<Result<permissions::ApprovalReacquireOutcome>> after_approved_hook(
    OperationCoordinator c, std::string id, scheduler::ResourceClaim claim, StateObserver observer,
    std::uint64_t approved_at, permissions::ApprovalWaitKind kind) {
  using permissions::ApprovalReacquireOutcome;
  const std::string terminal_before_resume =
      with_id("OPERATION_TERMINAL: Operation '{}' became terminal before execution resumed", id);

  CO_TRY(auto record, read_record(c, id));
  OperationState state = record.state;
  if (model::is_terminal(state)) {
    co_return fail(with_id("OPERATION_TERMINAL: Operation '{}' became terminal after approval", id));
  }
  if (kind == permissions::ApprovalWaitKind::while_running && state == OperationState::Running) {
    co_return ApprovalReacquireOutcome::proceed;  // its slot was never given up
  }
  if (state == OperationState::WaitingApproval || state == OperationState::Approved) {
    if (state == OperationState::WaitingApproval) {
      CO_TRY(auto moved, store::durable(c.shared->store.transition(id, state, OperationState::Approved, now_of(c))));
      record = std::move(moved);
    }
    tell(observer, state_msg(record, OperationState::Approved, record.updated_at, claim.resource_key));
  } else if (state != OperationState::Queued) {
    co_return fail(with_id_and_state("INVALID_APPROVAL_STATE: Operation '{}' cannot resume from {}", id, state));
  }

  const std::int64_t window = c.shared->options.reacquire_window_ms;
  auto elapsed = [&] { return std::max<std::int64_t>(0, now_of(c) - static_cast<std::int64_t>(approved_at)); };
  for (std::int64_t passed = elapsed(); passed <= window; passed = elapsed()) {
    auto ticket = c.shared->wakeup.subscribe();
    const auto decision = try_acquire(c, id, claim);
    auto current = read_record(c, id);
    if (!current) {
      if (decision.run_now) c.release_scheduler(id);
      co_return fail(current.error());
    }
    state = current->state;
    if (model::is_terminal(state)) {
      c.release_scheduler(id);
      co_return fail(terminal_before_resume);
    }
    if (decision.run_now) {
      if (state == OperationState::Queued || state == OperationState::Approved) {
        auto moved = store::durable(c.shared->store.transition(id, state, OperationState::Running, now_of(c)));
        if (!moved) {
          c.release_scheduler(id);
          co_return fail(moved.error());
        }
        current = std::move(*moved);
      } else if (state != OperationState::Running) {
        c.release_scheduler(id);
        co_return fail(with_id_and_state("INVALID_APPROVAL_STATE: Operation '{}' cannot resume execution from {}",
                                         id, state));
      }
      tell(observer, state_msg(*current, OperationState::Running, current->updated_at, claim.resource_key));
      co_return ApprovalReacquireOutcome::proceed;
    }
    if (state == OperationState::Approved) {
      CO_TRY(auto moved, store::durable(c.shared->store.transition(id, state, OperationState::Queued, now_of(c))));
      current = std::move(moved);
    }
    tell(observer, queued_msg(*current, decision, current->updated_at, claim.resource_key));
    co_await runtime::notified(ticket, std::chrono::milliseconds(window - passed + 1));
  }

  // No slot within the window: back to waiting, and the user is asked again.
  CO_TRY(auto current, read_record(c, id));
  state = current.state;
  if (model::is_terminal(state)) {
    c.release_scheduler(id);
    co_return fail(terminal_before_resume);
  }
  if (state == OperationState::Approved) {
    // The journal has no direct step from approved to waiting_approval.
    CO_TRY(auto moved, store::durable(c.shared->store.transition(id, state, OperationState::Queued, now_of(c))));
    current = std::move(moved);
    state = OperationState::Queued;
  }
  if (state == OperationState::Queued) {
    CO_TRY(auto moved,
           store::durable(c.shared->store.transition(id, state, OperationState::WaitingApproval, now_of(c))));
    current = std::move(moved);
  } else if (state != OperationState::WaitingApproval) {
    c.release_scheduler(id);
    co_return fail(with_id_and_state("INVALID_APPROVAL_STATE: Operation '{}' cannot resume execution from {}", id,
                                     state));
  }
  c.release_scheduler(id);
  tell(observer, state_msg(current, OperationState::WaitingApproval, current.updated_at, claim.resource_key));
  co_return ApprovalReacquireOutcome::re_ask;
}

permissions::OperationApprovalLifecycle make_lifecycle(const OperationCoordinator& c, const std::string& id,
                                                       const scheduler::ResourceClaim& claim,
                                                       const StateObserver& observer) {
  return permissions::OperationApprovalLifecycle::make(
      id, [c, id, claim, observer]() { return c.mark_authorized_running(id, claim.resource_key, observer); },
      [c, id, claim, observer](permissions::PendingApproval, permissions::ApprovalWaitKind kind) {
        return before_wait_hook(c, id, claim, observer, kind);
      },
      [c, id, claim, observer](permissions::PendingApproval, std::uint64_t approved_at,
                               permissions::ApprovalWaitKind kind) {
        return after_approved_hook(c, id, claim, observer, approved_at, kind);
      });
}

// The executor's reply as the terminal update.
TerminalUpdate terminal_update(const std::string& action, const util::Json& reply,
                               const std::optional<model::AuthorizationEvidence>& evidence, std::int64_t now) {
  TerminalUpdate update;
  update.completed_at = now;
  util::Json source = util::Json::object();
  std::optional<std::string> error_text;
  std::optional<util::Json> details;
  auto outcome = executor::decode_legacy_action_result(reply);
  if (!outcome) {
    error_text = outcome.error();
  } else if (outcome->ok) {
    update.state = OperationState::Completed;
    update.side_effect_state = snapshot::success_side_effect_state(action);
    source = executor::snapshot_source(*outcome);
  } else {
    error_text = outcome->error.value_or("EXECUTION_FAILED: Unknown error");
    details = outcome->error_details;
    source = executor::snapshot_source(*outcome);
  }
  if (error_text) {
    auto classified = coordinator::classify_error(*error_text, action);
    update.state = classified.state;
    update.side_effect_state = classified.side_effect_state;
    update.error = OperationError{classified.code, *error_text, std::move(details)};
  }
  if (auto prepared = snapshot::prepare_snapshot(action, source)) {
    update.result_snapshot_json = snapshot::attach_authorization_evidence(*prepared, evidence);
  }
  return update;
}

}  // namespace

Result<void> OperationCoordinator::mark_authorized_running(const std::string& id, const std::string& resource_key,
                                                           const StateObserver& observer) const {
  // Read and moved in one call: from queued, or from approved when that is where it stands.
  auto seen = shared->store.advance(id, OperationState::Queued, OperationState::Running, now_of(*this));
  if (seen.answer && !seen.answer->moved && seen.answer->record.state == OperationState::Approved) {
    seen = shared->store.advance(id, OperationState::Approved, OperationState::Running, now_of(*this));
  }
  if (!seen.answer) return fail(seen.answer.error());
  // An action that may change something begins only once "running" is on disk, so that a restart
  // knows it may have. A reading action goes on at once: a restart that finds it still queued ends
  // it with nothing changed, which is true of a read. Either way "running" is told only once the
  // log holds it.
  if (!snapshot::is_reading_action(seen.answer->record.action)) {
    TRY(store::wait_for_log(*shared->store.log(), seen.ticket));
  }
  const store::Advanced& advanced = *seen.answer;
  if (advanced.moved) {
    tell(observer, state_msg(advanced.record, OperationState::Running, advanced.record.updated_at, resource_key),
         seen.ticket);
    return ok();
  }
  const OperationState state = advanced.record.state;
  switch (state) {
    case OperationState::Running: return ok();
    case OperationState::Queued:
    case OperationState::Approved:  // moved by someone else between the two calls
      return fail("OPERATION_STATE_CONFLICT: Operation '" + id + "' is in state '" + std::string(model::as_str(state)) +
                  "', expected '" + std::string(model::as_str(OperationState::Approved)) + "'");
    case OperationState::Created:
    case OperationState::WaitingApproval:
      return fail(with_id_and_state("INVALID_AUTHORIZED_STATE: Operation '{}' cannot begin authorized execution from {}",
                                    id, state));
    default:
      return fail(with_id("OPERATION_TERMINAL: Operation '{}' became terminal before authorized execution", id));
  }
}

namespace {

// The cancel itself; what a caller that waits for the disk waits for is set by `request_cancel`.
store::Unflushed<OperationRecord> cancel_now(const OperationCoordinator& c, const std::string& id) {
  auto read = c.shared->store.get(id);
  const std::uint64_t read_at = read.ticket;
  if (!read.answer) return {fail(read.answer.error()), read_at};
  if (!*read.answer) return {fail(not_found(id)), read_at};
  OperationRecord record = std::move(**read.answer);
  switch (record.state) {
    case OperationState::Created:
    case OperationState::Queued:
    case OperationState::WaitingApproval:
    case OperationState::Approved: {
      // The scheduler is not woken: a run waiting for a slot sees the cancel at its next wake-up.
      const std::int64_t now = now_of(c);
      auto cancelled = c.shared->store.request_cancel(id, now);
      if (!cancelled.answer) return cancelled;
      (void)c.shared->store.purge_terminal(now);
      // After the journal says cancelled: a wait that starts later is refused by its hook, and
      // one already waiting ends now, so no card is left that leads nowhere.
      std::shared_ptr<permissions::LifecycleShared> lifecycle;
      {
        std::lock_guard lock(c.shared->lifecycles_mutex);
        if (auto it = c.shared->lifecycles.find(id); it != c.shared->lifecycles.end()) lifecycle = it->second;
      }
      if (lifecycle) permissions::OperationApprovalLifecycle{lifecycle}.withdraw_approvals();
      return cancelled;
    }
    case OperationState::Running:
      if (record.action == "run_command") {
        std::lock_guard lock(c.shared->cancellations_mutex);
        if (auto it = c.shared->cancellations.find(id); it != c.shared->cancellations.end()) it->second->cancel();
      } else if (is_mutation_action(record.action)) {
        std::lock_guard lock(c.shared->boundaries_mutex);
        if (auto it = c.shared->boundaries.find(id); it != c.shared->boundaries.end()) it->second->cancel();
      }
      return {std::move(record), read_at};
    default: return {std::move(record), read_at};  // terminal: unchanged
  }
}

// A cancel's or a run's answer as the coordinator gives it: a caller that waits for the disk waits
// until the log holds what the answer is told after (its ticket), and for nothing when it failed.
store::Unflushed<OperationRecord> told_after_ticket(store::Unflushed<OperationRecord> answer,
                                                    std::shared_ptr<util::group_flush::GroupFlush> log) {
  answer.log = std::move(log);
  answer.rests_on = answer.answer ? std::optional(answer.ticket) : std::nullopt;
  return answer;
}

}  // namespace

store::Unflushed<OperationRecord> OperationCoordinator::request_cancel(const std::string& id) const {
  return told_after_ticket(cancel_now(*this, id), shared->store.log());
}

}  // namespace operations

namespace operations::coordinator {

namespace {

boost::asio::awaitable<store::Unflushed<OperationRecord>> run_to_end(OperationCoordinator c, std::string id,
                                                                    scheduler::ResourceClaim claim,
                                                                    ExecutorFactory factory, StateObserver observer) {
  using Answer = store::Unflushed<OperationRecord>;
  // The slot is tried first, so that the call that reads the record and moves it from created to
  // queued (unannounced) is also the read after a grant: a cancel made before it is seen there.
  // Subscribed before each try, so a release between a refusal and the wait still wakes us.
  auto ticket = c.shared->wakeup.subscribe();
  auto decision = try_acquire(c, id, claim);
  auto start =
      store::durable(c.shared->store.advance(id, OperationState::Created, OperationState::Queued, now_of(c)));
  if (!start) {
    c.release_scheduler(id);
    co_return Answer{fail(start.error()), 0};
  }
  OperationRecord granted = std::move(start->record);
  // Slot loop, while the scheduler refuses: a cancel meanwhile ends the run at its next wake-up.
  while (!decision.run_now && !model::is_terminal(granted.state)) {
    // Created -> queued waited for no flush: "queued" waits for it in the queue instead (only an
    // operation that has to wait tells it).
    tell(observer, queued_msg(granted, decision, now_of(c), claim.resource_key),
         util::group_flush::latest(*c.shared->store.log()));
    co_await runtime::notified(ticket);
    auto read = read_record(c, id);
    if (!read) co_return Answer{fail(read.error()), 0};
    if (model::is_terminal(read->state)) {
      granted = std::move(*read);
      break;
    }
    ticket = c.shared->wakeup.subscribe();
    decision = try_acquire(c, id, claim);
    if (!decision.run_now) {
      granted = std::move(*read);
      continue;
    }
    auto after_grant = read_record(c, id);
    if (!after_grant) {
      c.release_scheduler(id);
      co_return Answer{fail(after_grant.error()), 0};
    }
    granted = std::move(*after_grant);
  }
  if (model::is_terminal(granted.state)) {
    c.release_scheduler(id);  // also drops a queue entry of a cancelled operation
    co_return Answer{std::move(granted), 0};
  }
  const std::string action = granted.action;

  auto lifecycle = make_lifecycle(c, id, claim, observer);
  Registration<permissions::LifecycleShared> lifecycle_registration(c.shared->lifecycles_mutex, c.shared->lifecycles,
                                                                    id, lifecycle.shared);
  auto evidence_slot = permissions::EvidenceSlot::make();
  auto context = permissions::OperationContext{}.with_evidence(evidence_slot).with_approval_lifecycle(lifecycle);
  // Dropped last: the handles leave the registries after the terminal record is stored.
  std::optional<Registration<execution::CommandCancellation>> cancellation;
  std::optional<Registration<mutation::MutationCommitBoundary>> boundary;
  if (action == "run_command") {
    auto handle = execution::CommandCancellation::make();
    cancellation.emplace(c.shared->cancellations_mutex, c.shared->cancellations, id, handle);
    context = context.with_command_cancellation(std::move(handle));
  } else if (is_mutation_action(action)) {
    auto handle = mutation::MutationCommitBoundary::make();
    boundary.emplace(c.shared->boundaries_mutex, c.shared->boundaries, id, handle);
    context = context.with_commit_boundary(std::move(handle));
  }

  util::Json reply;
  std::optional<model::AuthorizationEvidence> evidence;
  try {
    auto work = permissions::with_authorization_evidence_capture(evidence_slot, factory(context));
    auto [answer, captured] = co_await permissions::with_operation_approval_lifecycle(lifecycle, std::move(work));
    reply = std::move(answer);
    evidence = std::move(captured);
  } catch (const std::exception& e) {
    // The executor answers failures as replies; anything thrown still ends the operation.
    reply = executor::failure_reply(granted.request_id, std::string("EXECUTION_FAILED: ") + e.what());
    evidence = evidence_slot->read();
  }

  const std::int64_t completed_at = now_of(c);
  // The purge goes with the finish's commit. The slot is released before the end is on disk: an
  // operation that takes it next and changes something waits for its own "running" to be on disk,
  // and the log reaches the disk in order, this end first.
  auto finished = c.shared->store.finish(id, terminal_update(action, reply, evidence, completed_at), completed_at);
  c.release_scheduler(id);
  co_return finished;
}

}  // namespace

boost::asio::awaitable<store::Unflushed<OperationRecord>> run_operation(OperationCoordinator c, std::string id,
                                                                       scheduler::ResourceClaim claim,
                                                                       ExecutorFactory factory,
                                                                       StateObserver observer) {
  const auto log = c.shared->store.log();
  auto run = run_to_end(std::move(c), std::move(id), std::move(claim), std::move(factory), std::move(observer));
  auto finished = co_await std::move(run);
  co_return told_after_ticket(std::move(finished), log);
}

}  // namespace operations::coordinator
