// The durable, idempotent operation journal in harness.db (its own connection and mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "operations/model.hpp"
#include "util/group_flush.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace operations::store {

inline constexpr std::int64_t kTerminalRetentionMs = 604'800'000;  // seven days
inline constexpr std::int64_t kMaxTerminalPerDevice = 1000;

// Kept for the text's sake: a C++ mutex does not poison, so this is never answered.
inline constexpr std::string_view kMutexPoisoned = "OPERATION_STORAGE_UNAVAILABLE: Mutex poisoned";
inline constexpr std::string_view kStorageBusy = "OPERATION_STORAGE_BUSY: Operation store is busy";
// Followed by the flush's own error text.
inline constexpr std::string_view kLogLost = "OPERATION_STORAGE_UNAVAILABLE: The journal's log could not be written to disk: ";

struct AcceptOperation {
  std::string operation_id;
  std::string request_id;
  std::string device_id;
  std::string action;
  util::Json params;  // not stored
  std::int64_t created_at = 0;
  std::string request_fingerprint;
  std::optional<std::string> workspace_id;
  std::optional<std::string> task_id;
  std::uint32_t protocol_version = 1;
};

struct AcceptInserted {
  model::OperationRecord record;
};
struct AcceptExisting {
  model::OperationRecord record;
};
// Only an inserted operation is run; an existing one is answered from its record.
using AcceptOutcome = std::variant<AcceptInserted, AcceptExisting>;

inline const model::OperationRecord& outcome_record(const AcceptOutcome& outcome) {
  return std::visit([](const auto& o) -> const model::OperationRecord& { return o.record; }, outcome);
}
inline bool was_inserted(const AcceptOutcome& outcome) { return std::holds_alternative<AcceptInserted>(outcome); }

struct TerminalUpdate {
  model::OperationState state = model::OperationState::Completed;
  model::SideEffectState side_effect_state = model::SideEffectState::None;
  std::optional<std::string> result_snapshot_json;
  std::optional<model::OperationError> error;
  std::int64_t completed_at = 0;
};

// Whether the journal allows a change from one state to another (a change to the same state
// is not a change and is not listed).
bool is_allowed_transition(model::OperationState from, model::OperationState to);

// Told of each change the journal wrote (an accepted operation, a move, an end, a cancel, a
// reconciled record), with the record as it now stands, on the thread that made it, once the
// call has committed and before it answers (before any wait for the disk). A test program stops
// or kills a process there.
using ChangeObserver = std::function<void(const model::OperationRecord&)>;

// An answer whose state is committed (or read) but perhaps not yet on disk: it may be acted on in
// memory at once, but is told to nobody before the log is on disk through `ticket` (`log()`).
// Failures carry their ticket too: they are answers read from the journal like any other.
template <class T>
struct Unflushed {
  Unflushed() = default;
  Unflushed(Result<T> answer_, std::uint64_t ticket_) : answer(std::move(answer_)), ticket(ticket_) {}

  Result<T> answer;
  std::uint64_t ticket = 0;
  // What a caller that waits for the disk instead (`durable`) waits for: the log on disk through
  // `rests_on`, the commits that must survive a power cut and that the answer rests on, as the
  // call defines them; none when there is nothing to wait for.
  std::shared_ptr<util::group_flush::GroupFlush> log;
  std::optional<std::uint64_t> rests_on;
};

// Returns once `log` is on disk through `ticket`, or with the journal's answer to a log that can no
// longer be flushed.
Result<void> wait_for_log(util::group_flush::GroupFlush& log, std::uint64_t ticket);

// The answer once the log holds on disk what it rests on, for a caller that may wait for the disk
// (a run's own thread, the start-up): it never acts on, or reports, a state a power cut could take
// back. A log that can no longer be flushed is answered in the answer's place.
template <class T>
Result<T> durable(Unflushed<T> unflushed) {
  if (unflushed.rests_on) {
    TRY(wait_for_log(*unflushed.log, *unflushed.rests_on));
  }
  return std::move(unflushed.answer);
}

// What a step taken only from one state found: the record after the step, or the record as it
// stood when it was not in that state (then unchanged).
struct Advanced {
  model::OperationRecord record;
  bool moved = false;
};

struct StoreInner;

// Cheap to copy: every copy shares the one connection and mutex.
struct OperationStore {
  std::shared_ptr<StoreInner> inner;

  static Result<OperationStore> open(const std::string& path);

  // Each call answers at once, without waiting for the disk (see `Unflushed` and `durable`).
  Unflushed<AcceptOutcome> accept(const AcceptOperation& request) const;
  // Refused unless the record is in `expected`. Created -> queued makes no promise to wait for: a
  // restart ends both alike (interrupted).
  Unflushed<model::OperationRecord> transition(const std::string& operation_id, model::OperationState expected,
                                               model::OperationState next, std::int64_t now) const;
  // As `transition`, but a record in another state is answered as it stands instead of refused:
  // one call reads the record and moves it when it is where the caller expects it. For a run whose
  // next steps do not rest on the change surviving a power cut (a reading action that starts to
  // run), the change is in memory at once and told once the log holds it.
  Unflushed<Advanced> advance(const std::string& operation_id, model::OperationState expected,
                              model::OperationState next, std::int64_t now) const;
  // Ends the record; the purge of finished records rides in the same commit. After an operation's
  // end only its message and the slot's release follow, so its run need not wait for the disk.
  Unflushed<model::OperationRecord> finish(const std::string& operation_id, const TerminalUpdate& update,
                                           std::int64_t now) const;
  Unflushed<model::OperationRecord> request_cancel(const std::string& operation_id, std::int64_t now) const;
  Unflushed<std::optional<model::OperationRecord>> get(const std::string& operation_id) const;
  // A purge makes no promise to wait for: the next one repeats it.
  Unflushed<std::int64_t> purge_terminal(std::int64_t now) const;
  Unflushed<std::vector<model::OperationRecord>> reconcile_startup(std::int64_t now) const;

  // Installs the one observer of changes (none: no longer told).
  void observe_changes(ChangeObserver observer) const;

  // Returns once every commit made so far is on disk, also those that promised nothing.
  Result<void> wait_until_durable() const;
  // The log's group flush, whose tickets the answers carry.
  std::shared_ptr<util::group_flush::GroupFlush> log() const;

  // The flushes of the log this store made itself, each shared by the commits made before it
  // (none when SQLite flushes every commit on its own): for tests and benchmarks.
  std::uint64_t log_flushes() const;
  // The commits this store made, each of one call or of a batch of calls made together.
  std::uint64_t commits() const;
  // How many calls wait for the store's lock now: for tests.
  std::size_t calls_waiting() const;
};

}  // namespace operations::store

namespace operations {
using store::AcceptOperation;
using store::AcceptOutcome;
using store::durable;
using store::OperationStore;
using store::TerminalUpdate;
}  // namespace operations
