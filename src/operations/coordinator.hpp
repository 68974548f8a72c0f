// The operation coordinator: records an admitted envelope in the journal, runs it under a
// scheduler slot, lets a cancel request and the approval machinery reach the running action,
// turns the executor's reply into the terminal record and frees the slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "execution/cancellation.hpp"
#include "files/commit_boundary.hpp"
#include "operations/messages.hpp"
#include "operations/scheduler.hpp"
#include "operations/store.hpp"
#include "permissions/lifecycle.hpp"
#include "permissions/operation_context.hpp"
#include "runtime/notifier.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace operations::coordinator {

// After an approval the operation gets this long to find a slot before the user is asked again.
inline constexpr std::int64_t kReacquireWindowMs = 60'000;

inline constexpr std::string_view kSchedulerPoisoned = "SCHEDULER_UNAVAILABLE: scheduler lock poisoned";  // unreachable
inline constexpr std::string_view kCancellationRegistryPoisoned =
    "CANCELLATION_REGISTRY_UNAVAILABLE: cancellation registry lock poisoned";  // unreachable
inline constexpr std::string_view kBoundaryRegistryPoisoned =
    "CANCELLATION_REGISTRY_UNAVAILABLE: mutation boundary registry lock poisoned";  // unreachable

// What dispatch reads from an envelope.
struct OperationDispatch {
  std::string operation_id;
  std::string request_id;
  std::string action;
  std::string request_fingerprint;
  util::Json params;  // null when missing
  std::int64_t created_at = 0;
  std::uint32_t protocol_version = 1;
};

// Told each "operation_state" message with the ticket through which the journal's log must be on
// disk before the message is sent (0: it may go at once). Must not block.
using StateObserver = std::function<void(const messages::OperationStateMsg&, std::uint64_t ticket)>;
// Called once when the slot is granted, with the per-operation context the coordinator built;
// answers the executor's reply object.
using ExecutorFactory = std::function<boost::asio::awaitable<util::Json>(permissions::OperationContext)>;

struct Options {
  util::Clock clock = util::default_clock();
  std::int64_t reacquire_window_ms = kReacquireWindowMs;
};

}  // namespace operations::coordinator

namespace operations {

struct CoordinatorShared {
  OperationStore store;
  coordinator::Options options;
  std::mutex scheduler_mutex;
  scheduler::OperationScheduler scheduler;
  runtime::Notifier wakeup;
  std::mutex cancellations_mutex;
  std::unordered_map<std::string, std::shared_ptr<execution::CommandCancellation>> cancellations;
  std::mutex boundaries_mutex;
  std::unordered_map<std::string, std::shared_ptr<mutation::MutationCommitBoundary>> boundaries;
  // The approval lifecycle of each run, so that a cancel withdraws the approvals it shows.
  std::mutex lifecycles_mutex;
  std::unordered_map<std::string, std::shared_ptr<permissions::LifecycleShared>> lifecycles;
};

// Cheap to copy: every copy shares the store, scheduler, notifier and registries.
struct OperationCoordinator {
  std::shared_ptr<CoordinatorShared> shared;

  static OperationCoordinator make(OperationStore store, coordinator::Options options = {});

  // Answers at once, without waiting for the disk: the answer is told only once the log is on disk
  // through its ticket.
  store::Unflushed<AcceptOutcome> accept_operation(const coordinator::OperationDispatch& dispatch,
                                                   const std::string& device_id,
                                                   const std::optional<std::string>& workspace_id,
                                                   const std::optional<std::string>& task_id) const;

  // The record as it stands after the request: queued and waiting operations are cancelled at
  // once and any approval they show is withdrawn; a running command or file change is signalled
  // and finishes from its own run. Answers at once: the record is told only once the log is on
  // disk through its ticket (what is signalled or withdrawn meanwhile lives in memory only); a
  // caller that waits (`store::durable`) waits for that ticket, and not at all for a failure.
  store::Unflushed<model::OperationRecord> request_cancel(const std::string& operation_id) const;

  // The journal's record of the operation, as `OperationStore::get` answers it.
  store::Unflushed<std::optional<model::OperationRecord>> get(const std::string& operation_id) const;

  // The journal's log, through whose tickets the answers must be on disk before they are told.
  std::shared_ptr<util::group_flush::GroupFlush> log() const;

  // Drops the operation's running claim and queue entries, then wakes every waiting run.
  void release_scheduler(const std::string& operation_id) const;

  // The authorized hook: queued or approved becomes running.
  Result<void> mark_authorized_running(const std::string& operation_id, const std::string& resource_key,
                                       const coordinator::StateObserver& observer) const;

  // Whether the scheduler holds anything of the operation (tests: no residue after a run).
  bool scheduler_holds(const std::string& operation_id) const;
  bool registries_hold(const std::string& operation_id) const;
};

}  // namespace operations

namespace operations::coordinator {

using operations::OperationCoordinator;

// Runs one newly accepted operation to its terminal record. Called once per operation, in its
// own coroutine; an error means nothing is to be sent. Answers as soon as the end is committed: the
// terminal record is told only once the log is on disk through the answer's ticket, and the run's
// thread never waits for that; a caller that waits (`store::durable`) waits for that ticket, and not
// at all for a failure.
boost::asio::awaitable<store::Unflushed<model::OperationRecord>> run_operation(OperationCoordinator coordinator,
                                                                              std::string operation_id,
                                                                              scheduler::ResourceClaim claim,
                                                                              ExecutorFactory factory,
                                                                              StateObserver observer);

}  // namespace operations::coordinator
