// The durable, idempotent operation journal in harness.db (its own connection and mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
// method has done all it does before answering. A test program stops or kills a process there.
using ChangeObserver = std::function<void(const model::OperationRecord&)>;

// An answer whose state is committed (or read) but perhaps not yet on disk: it may be acted on in
// memory at once, but is told to nobody before the log is on disk through `ticket` (`log()`).
// Failures carry their ticket too: they are answers read from the journal like any other.
template <class T>
struct Unflushed {
  Result<T> answer;
  std::uint64_t ticket = 0;
};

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

  Result<AcceptOutcome> accept(const AcceptOperation& request) const;
  Result<model::OperationRecord> transition(const std::string& operation_id, model::OperationState expected,
                                            model::OperationState next, std::int64_t now) const;
  // As `transition`, but a record in another state is answered as it stands instead of refused:
  // one call reads the record and moves it when it is where the caller expects it.
  Result<Advanced> advance(const std::string& operation_id, model::OperationState expected,
                           model::OperationState next, std::int64_t now) const;
  Result<model::OperationRecord> finish(const std::string& operation_id, const TerminalUpdate& update,
                                        std::int64_t now) const;
  Result<model::OperationRecord> request_cancel(const std::string& operation_id, std::int64_t now) const;
  Result<std::optional<model::OperationRecord>> get(const std::string& operation_id) const;
  Result<std::int64_t> purge_terminal(std::int64_t now) const;
  Result<std::vector<model::OperationRecord>> reconcile_startup(std::int64_t now) const;

  // Installs the one observer of changes (none: no longer told).
  void observe_changes(ChangeObserver observer) const;

  // The same answers without waiting for the disk, for a caller that must not wait (the session
  // loop): each with the ticket it must be on disk through before it is told.
  Unflushed<AcceptOutcome> accept_unflushed(const AcceptOperation& request) const;
  Unflushed<std::optional<model::OperationRecord>> get_unflushed(const std::string& operation_id) const;
  Unflushed<model::OperationRecord> request_cancel_unflushed(const std::string& operation_id, std::int64_t now) const;
  // For a run whose next steps do not rest on the change surviving a power cut (a reading action
  // that starts to run; an operation's end, after which only its message and the slot's release
  // follow): the change is in memory at once and told once the log holds it.
  Unflushed<Advanced> advance_unflushed(const std::string& operation_id, model::OperationState expected,
                                        model::OperationState next, std::int64_t now) const;
  Unflushed<model::OperationRecord> finish_unflushed(const std::string& operation_id, const TerminalUpdate& update,
                                                     std::int64_t now) const;
  // Returns once every commit made so far is on disk, also those that promised nothing.
  Result<void> wait_until_durable() const;
  // The log's group flush, whose tickets the unflushed answers carry.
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
using store::OperationStore;
using store::TerminalUpdate;
}  // namespace operations
