// The journal's rules, each call run under the store's lock. A call first checks what it can
// without the write lock (a repeated accept, a refused change, an empty purge end there); when it
// must write it takes the lock and, inside one IMMEDIATE transaction, checks again (unless nobody
// else has committed since its first look) and writes, so a failure leaves the journal as it was.
#include "operations/store.hpp"

#include <string_view>

#include "operations/store_inner.hpp"

namespace operations::store {

using model::OperationRecord;
using model::OperationState;
using model::SideEffectState;
using namespace detail;

namespace {

const std::string kTerminalList(model::kTerminalStateList);
const std::string kSelectKey =
    "SELECT operation_id, request_fingerprint FROM operation_request_keys WHERE device_id = ?1 AND request_id = ?2";
const std::string kSelectIdentity = "SELECT request_id, request_fingerprint FROM operations WHERE operation_id = ?1";
const std::string kInsertOperation =
    "INSERT INTO operations (operation_id, request_id, device_id, action, protocol_version, "
    "authority, state, side_effect_state, created_at, updated_at, started_at, completed_at, "
    "request_fingerprint, result_snapshot_json, error_json, workspace_id, task_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL, NULL, ?11, NULL, NULL, ?12, ?13)";
const std::string kInsertKey =
    "INSERT INTO operation_request_keys (device_id, request_id, operation_id, request_fingerprint, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5)";
const std::string kUpdateTransition =
    "UPDATE operations SET state = ?1, updated_at = ?2, "
    "started_at = CASE WHEN started_at IS NULL AND ?3 IS NOT NULL THEN ?3 ELSE started_at END "
    "WHERE operation_id = ?4 AND state = ?5 RETURNING " + std::string(kRecordColumns);
const std::string kUpdateFinish =
    "UPDATE operations SET state = ?1, side_effect_state = ?2, completed_at = ?3, "
    "result_snapshot_json = ?4, error_json = ?5, updated_at = ?6 "
    "WHERE operation_id = ?7 AND state NOT IN " + kTerminalList + " RETURNING " + std::string(kRecordColumns);
const std::string kUpdateEnded =
    "UPDATE operations SET state = ?1, side_effect_state = ?2, completed_at = ?3, error_json = ?4, "
    "updated_at = ?5 WHERE operation_id = ?6";
// The purge reads the per-device counts of finished records that the schema's triggers keep, and
// reaches the records themselves through the partial index of finished records in their purge
// order (device, completed_at, created_at): its cost follows what it deletes, not what it keeps.
const std::string kTerminalCounts = "SELECT device_id, terminal FROM operation_terminal_counts WHERE terminal > 0";
const std::string kTerminalCount = "SELECT terminal FROM operation_terminal_counts WHERE device_id = ?1";
const std::string kAgedExist = "SELECT EXISTS (SELECT 1 FROM operations WHERE device_id = ?1 AND state IN " +
                               kTerminalList + " AND completed_at IS NOT NULL AND completed_at < ?2)";
const std::string kDeleteAged = "DELETE FROM operations WHERE device_id = ?1 AND state IN " + kTerminalList +
                                " AND completed_at IS NOT NULL AND completed_at < ?2";
const std::string kDataVersion = "PRAGMA data_version";
const std::string kDeleteSurplus =
    "DELETE FROM operations WHERE operation_id IN (SELECT operation_id FROM operations "
    "WHERE device_id = ?1 AND state IN " + kTerminalList + " ORDER BY completed_at ASC, created_at ASC LIMIT ?2)";
const std::string kUnfinishedExist =
    "SELECT EXISTS (SELECT 1 FROM operations WHERE state NOT IN " + kTerminalList + ")";
const std::string kSelectUnfinished = "SELECT operation_id, state FROM operations WHERE state NOT IN " + kTerminalList;

std::string_view word(OperationState s) { return model::as_str(s); }

// From-state → allowed to-states, as bit masks over the state ordinals.
constexpr std::uint32_t bit(OperationState s) { return 1u << static_cast<unsigned>(s); }
constexpr std::uint32_t kAllowed[model::kOperationStateCount] = {
    /* created */ bit(OperationState::Queued) | bit(OperationState::WaitingApproval) | bit(OperationState::Approved) |
        bit(OperationState::Running) | bit(OperationState::Completed) | bit(OperationState::Failed) |
        bit(OperationState::Denied) | bit(OperationState::Cancelled) | bit(OperationState::Interrupted),
    /* queued */ bit(OperationState::WaitingApproval) | bit(OperationState::Approved) | bit(OperationState::Running) |
        bit(OperationState::Failed) | bit(OperationState::Denied) | bit(OperationState::Cancelled) |
        bit(OperationState::Interrupted),
    /* waiting_approval */ bit(OperationState::Approved) | bit(OperationState::Denied) |
        bit(OperationState::Cancelled) | bit(OperationState::ApprovalExpired) | bit(OperationState::Interrupted),
    /* approved */ bit(OperationState::Queued) | bit(OperationState::Running) | bit(OperationState::Cancelled) |
        bit(OperationState::Interrupted),
    /* running */ bit(OperationState::Completed) | bit(OperationState::Failed) | bit(OperationState::Cancelled) |
        bit(OperationState::Interrupted),
    0, 0, 0, 0, 0, 0,
};

}  // namespace

bool is_allowed_transition(OperationState from, OperationState to) {
  return (kAllowed[static_cast<unsigned>(from)] & bit(to)) != 0;
}

namespace {

// Steps 1-3 of accept: the answer for a request the journal already knows, or none when the
// request is new. Writes nothing.
Result<std::optional<AcceptOutcome>> known_request(StoreInner& s, const AcceptOperation& request) {
  sqlite3* db = s.connection.get();
  std::optional<std::string> stored_id;
  {
    auto key = TRY(statement(s, kSelectKey, std::string_view(request.device_id), std::string_view(request.request_id)));
    auto row = key->step();
    if (!row) return fail(map_db_err(db, row.error()));
    if (*row) {
      harness::sql::RowReader in{*key};
      auto id = in.text();
      if (!id) return fail(database_error(id.error()));
      auto fingerprint = in.text();
      if (!fingerprint) return fail(database_error(fingerprint.error()));
      if (*fingerprint != request.request_fingerprint) {
        return fail("IDEMPOTENCY_CONFLICT: request_id was already used with a different request fingerprint");
      }
      stored_id = std::move(*id);
    }
  }
  if (stored_id) {
    auto record = TRY(fetch_record(s, *stored_id));
    if (!record) return fail("OPERATION_STORAGE_UNAVAILABLE: Operation record missing for existing request key");
    return std::optional<AcceptOutcome>(AcceptExisting{std::move(*record)});
  }

  {
    auto existing = TRY(statement(s, kSelectIdentity, std::string_view(request.operation_id)));
    auto row = existing->step();
    if (!row) return fail(map_db_err(db, row.error()));
    if (!*row) return std::optional<AcceptOutcome>();
    harness::sql::RowReader in{*existing};
    auto request_id = in.text();
    if (!request_id) return fail(database_error(request_id.error()));
    auto fingerprint = in.text();
    if (!fingerprint) return fail(database_error(fingerprint.error()));
    if (*request_id != request.request_id || *fingerprint != request.request_fingerprint) {
      return fail("OPERATION_STATE_CONFLICT: Operation ID '" + request.operation_id +
                  "' already exists with conflicting identity");
    }
  }
  auto record = TRY(fetch_record(s, request.operation_id));
  if (!record) return fail("OPERATION_STORAGE_UNAVAILABLE: Operation record missing");
  return std::optional<AcceptOutcome>(AcceptExisting{std::move(*record)});
}

std::string state_conflict(const std::string& operation_id, OperationState stored, OperationState expected) {
  return "OPERATION_STATE_CONFLICT: Operation '" + operation_id + "' is in state '" + std::string(word(stored)) +
         "', expected '" + std::string(word(expected)) + "'";
}

std::string already_terminal(const std::string& operation_id, OperationState stored) {
  return "OPERATION_STATE_CONFLICT: Operation '" + operation_id + "' is already in terminal state '" +
         std::string(word(stored)) + "'";
}

// Why a cancel request cannot be written, if it cannot.
std::optional<std::string> cancel_refusal(const OperationRecord& current) {
  if (model::is_terminal(current.state)) return "CANCEL_TOO_LATE: Operation is already in a terminal state";
  if (current.state == OperationState::Running) {
    return "CANCEL_TOO_LATE: Operation is already running and cannot be cancelled synchronously";
  }
  return std::nullopt;
}

// What a purge has to delete, per device: whether any of its finished records is past the
// retention time, and how many finished records it has (more than the cap means a surplus).
struct DevicePurge {
  std::string device_id;
  std::int64_t terminal = 0;
  bool aged = false;
};
using PurgePlan = std::vector<DevicePurge>;

Result<PurgePlan> plan_purge(StoreInner& s, std::int64_t now) {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  {
    auto st = TRY(statement(s, kTerminalCounts));
    for (;;) {
      auto row = st->step();
      if (!row) return fail(map_db_err(s.connection.get(), row.error()));
      if (!*row) break;
      // A device id that cannot be read is left alone.
      if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
      counts.emplace_back(st->column_text(0), st->column_int64(1));
    }
  }
  PurgePlan plan;
  for (auto& [device, terminal] : counts) {
    auto aged = TRY(scalar(s, kAgedExist, std::string_view(device), now - kTerminalRetentionMs));
    if (aged == 0 && terminal <= kMaxTerminalPerDevice) continue;
    plan.push_back(DevicePurge{std::move(device), terminal, aged != 0});
  }
  return plan;
}

// Changes only when another connection (of this process or another) has committed since the last
// reading: what was checked before the write lock still holds inside it when this is unchanged.
Result<std::int64_t> data_version(StoreInner& s) { return scalar(s, kDataVersion); }

// True when nothing was committed by anyone else since `seen`.
Result<bool> unchanged_since(StoreInner& s, std::int64_t seen) {
  auto now = TRY(data_version(s));
  return now == seen;
}

Result<AcceptOutcome> accept_locked(StoreInner& store, const AcceptOperation& request) {
  std::int64_t seen = 0;
  {
    // One snapshot, so a key, its record and the version they were read at are read as one.
    auto snapshot = TRY(begin_read(store));
    seen = TRY(data_version(store));
    auto known = TRY(known_request(store, request));
    if (known) return std::move(*known);
  }

  auto tx = TRY(begin_write(store));
  auto unchanged = TRY(unchanged_since(store, seen));
  if (!unchanged) {  // someone wrote in between: check again under the write lock
    auto known = TRY(known_request(store, request));
    if (known) return std::move(*known);
  }

  TRY(run(store, kInsertOperation, std::string_view(request.operation_id), std::string_view(request.request_id),
          std::string_view(request.device_id), std::string_view(request.action),
          static_cast<std::int64_t>(request.protocol_version), model::as_str(model::OperationAuthority::Desktop),
          word(OperationState::Created), model::as_str(SideEffectState::None), request.created_at, request.created_at,
          std::string_view(request.request_fingerprint), request.workspace_id, request.task_id));
  TRY(run(store, kInsertKey, std::string_view(request.device_id), std::string_view(request.request_id),
          std::string_view(request.operation_id), std::string_view(request.request_fingerprint), request.created_at));
  auto record = TRY(fetch_record(store, request.operation_id));
  if (!record) return fail("OPERATION_STORAGE_UNAVAILABLE: Failed to load inserted operation record");
  TRY(commit(store, tx));
  return AcceptOutcome(AcceptInserted{std::move(*record)});
}

}  // namespace

Unflushed<AcceptOutcome> OperationStore::accept(const AcceptOperation& request) const {
  // A repeat may be answered from another operation's record: the whole journal's promises count.
  return answered<AcceptOutcome>(*inner, Flush::wait, Scope{&request.operation_id, false},
                                 [&] { return accept_locked(*inner, request); });
}

namespace {

// The checks a step's states must pass before the journal is read.
std::optional<std::string> step_refusal(OperationState expected, OperationState next) {
  if (model::is_terminal(expected)) {
    return "OPERATION_STATE_CONFLICT: Cannot transition from terminal state '" + std::string(word(expected)) + "'";
  }
  if (!is_allowed_transition(expected, next)) {
    return "OPERATION_STATE_CONFLICT: Invalid transition from '" + std::string(word(expected)) + "' to '" +
           std::string(word(next)) + "'";
  }
  return std::nullopt;
}

// Created -> queued: a restart ends both alike (interrupted), so it waits for no flush of its own.
bool restart_alike(OperationState expected, OperationState next) {
  return expected == OperationState::Created && next == OperationState::Queued;
}

// Under the store's lock: moves the record from `expected` to `next`, or answers it unmoved when it
// is in another state. Checked first without the write lock (a refused step only reads), and again
// by the update's own condition inside it, which also returns the changed record.
Result<Advanced> advance_locked(StoreInner& s, const std::string& operation_id, OperationState expected,
                                OperationState next, std::int64_t now) {
  {
    auto current = TRY(fetch_record(s, operation_id));
    if (!current) return fail(not_found(operation_id));
    if (current->state != expected) return Advanced{std::move(*current), false};
  }
  std::optional<UnflushedCommit> unflushed;
  if (restart_alike(expected, next)) unflushed.emplace(s);
  auto tx = TRY(begin_write(s));
  const std::optional<std::int64_t> started = next == OperationState::Running ? std::optional(now) : std::nullopt;
  auto record =
      TRY(one_record(s, kUpdateTransition, word(next), now, started, std::string_view(operation_id), word(expected)));
  if (!record) {  // another connection moved it in between
    auto current = TRY(fetch_record(s, operation_id));
    if (!current) return fail(not_found(operation_id));
    return Advanced{std::move(*current), false};
  }
  TRY(commit(s, tx));
  return Advanced{std::move(*record), true};
}

// The step's states checked, then the step under the store's lock.
Result<Advanced> checked_advance(StoreInner& s, const std::string& operation_id, OperationState expected,
                                 OperationState next, std::int64_t now) {
  if (auto refused = step_refusal(expected, next)) return fail(*refused);
  return advance_locked(s, operation_id, expected, next, now);
}

}  // namespace

Unflushed<OperationRecord> OperationStore::transition(const std::string& operation_id, OperationState expected,
                                                      OperationState next, std::int64_t now) const {
  const Flush flush = restart_alike(expected, next) ? Flush::skip : Flush::wait;
  return answered<OperationRecord>(*inner, flush, Scope{&operation_id, true}, [&]() -> Result<OperationRecord> {
    if (expected == next) {
      auto record = TRY(fetch_record(*inner, operation_id));
      if (!record) return fail(not_found(operation_id));
      return std::move(*record);
    }
    if (auto refused = step_refusal(expected, next)) return fail(*refused);
    auto advanced = TRY(advance_locked(*inner, operation_id, expected, next, now));
    if (!advanced.moved) return fail(state_conflict(operation_id, advanced.record.state, expected));
    return std::move(advanced.record);
  });
}

Unflushed<Advanced> OperationStore::advance(const std::string& operation_id, OperationState expected,
                                            OperationState next, std::int64_t now) const {
  // A record answered unmoved is a read: it waits for the commits it rests on, as `get` does.
  Flush flush = Flush::wait;
  return answered<Advanced>(*inner, flush, Scope{&operation_id, true}, [&]() -> Result<Advanced> {
    auto advanced = checked_advance(*inner, operation_id, expected, next, now);
    flush = advanced && advanced->moved && restart_alike(expected, next) ? Flush::skip : Flush::wait;
    return advanced;
  });
}

namespace {

// Under the write lock: deletes what `plan` finds, per device the records past the retention time
// and then the oldest above the cap; answers how many went.
Result<std::int64_t> delete_planned(StoreInner& s, const PurgePlan& plan, std::int64_t now) {
  std::int64_t deleted = 0;
  for (const DevicePurge& device : plan) {
    std::int64_t terminal = device.terminal;
    if (device.aged) {
      auto aged = TRY(run(s, kDeleteAged, std::string_view(device.device_id), now - kTerminalRetentionMs));
      deleted += aged;
      // Records gone by age no longer count against their device's cap.
      terminal = TRY(scalar(s, kTerminalCount, std::string_view(device.device_id)));
    }
    if (terminal <= kMaxTerminalPerDevice) continue;
    auto surplus = TRY(run(s, kDeleteSurplus, std::string_view(device.device_id), terminal - kMaxTerminalPerDevice));
    deleted += surplus;
  }
  return deleted;
}

// Inside an open write transaction: the purge as a savepoint of its own, so that a purge that
// fails is undone alone and what the transaction wrote before it stands (the next purge repeats
// it). False when the failure ended the whole transaction.
bool purge_within(StoreInner& s, std::int64_t now) {
  sqlite3* db = s.connection.get();
  if (!run(s, "SAVEPOINT purge")) return sqlite3_get_autocommit(db) == 0;
  auto plan = plan_purge(s, now);
  auto deleted = plan ? delete_planned(s, *plan, now) : Result<std::int64_t>(fail(plan.error()));
  if (deleted && run(s, "RELEASE purge")) return true;
  if (sqlite3_get_autocommit(db) != 0) return false;
  return sqlite::exec(db, "ROLLBACK TO purge").has_value() && sqlite::exec(db, "RELEASE purge").has_value();
}

}  // namespace

namespace {

// Under the store's lock: ends the record unless it has ended already. Refused without the write
// lock when the record is finished already. The purge of finished records past the cap or the
// retention time rides in the finish's own commit; should its failure take the whole transaction
// with it, the finish is written again alone.
Result<OperationRecord> finish_locked(StoreInner& s, const std::string& operation_id, const TerminalUpdate& update,
                                      const std::optional<std::string>& error_text, std::int64_t now) {
  {
    auto current = TRY(fetch_record(s, operation_id));
    if (!current) return fail(not_found(operation_id));
    if (model::is_terminal(current->state)) return fail(already_terminal(operation_id, current->state));
  }
  for (bool with_purge : {true, false}) {
    auto tx = TRY(begin_write(s));
    auto record = TRY(one_record(s, kUpdateFinish, word(update.state), model::as_str(update.side_effect_state),
                                 update.completed_at, update.result_snapshot_json, error_text, now,
                                 std::string_view(operation_id)));
    if (!record) {
      auto current = TRY(fetch_record(s, operation_id));
      if (!current) return fail(not_found(operation_id));
      return fail(already_terminal(operation_id, current->state));
    }
    if (with_purge && !purge_within(s, now)) {
      tx.rollback();  // SQLite ended it already
      continue;
    }
    TRY(commit(s, tx));
    return std::move(*record);
  }
  return fail(database_error(sqlite::last_error(s.connection.get())));
}

// Why an update cannot end a record, checked before the journal is read.
std::optional<std::string> finish_refusal(const TerminalUpdate& update) {
  if (model::is_terminal(update.state)) return std::nullopt;
  return "OPERATION_STATE_CONFLICT: Finish requires a terminal state, got '" + std::string(word(update.state)) + "'";
}

std::optional<std::string> error_text_of(const TerminalUpdate& update) {
  if (!update.error) return std::nullopt;
  return model::operation_error_compact(*update.error);
}

}  // namespace

Unflushed<OperationRecord> OperationStore::finish(const std::string& operation_id, const TerminalUpdate& update,
                                                  std::int64_t now) const {
  if (auto refused = finish_refusal(update)) return {fail(*refused), 0};
  const auto error_text = error_text_of(update);
  return answered<OperationRecord>(*inner, Flush::wait, Scope{&operation_id, true},
                                   [&] { return finish_locked(*inner, operation_id, update, error_text, now); });
}

namespace {

Result<OperationRecord> request_cancel_locked(StoreInner& store, const std::string& operation_id, std::int64_t now) {
  auto seen = TRY(data_version(store));
  {
    auto current = TRY(fetch_record(store, operation_id));
    if (!current) return fail(not_found(operation_id));
    if (auto refused = cancel_refusal(*current)) return fail(*refused);
  }

  auto tx = TRY(begin_write(store));
  auto unchanged = TRY(unchanged_since(store, seen));
  if (!unchanged) {  // someone wrote in between: check again under the write lock
    auto current = TRY(fetch_record(store, operation_id));
    if (!current) return fail(not_found(operation_id));
    if (auto refused = cancel_refusal(*current)) return fail(*refused);
  }
  const std::string error_text = model::operation_error_compact(
      model::make_operation_error("CANCELLED", "Operation was cancelled before execution"));
  TRY(run(store, kUpdateEnded, word(OperationState::Cancelled), model::as_str(SideEffectState::None), now,
          std::string_view(error_text), now, std::string_view(operation_id)));
  auto record = TRY(fetch_record(store, operation_id));
  if (!record) return fail("OPERATION_STORAGE_UNAVAILABLE: Failed to read cancelled record");
  TRY(commit(store, tx));
  return std::move(*record);
}

}  // namespace

Unflushed<OperationRecord> OperationStore::request_cancel(const std::string& operation_id, std::int64_t now) const {
  return answered<OperationRecord>(*inner, Flush::wait, Scope{&operation_id, true},
                                   [&] { return request_cancel_locked(*inner, operation_id, now); });
}

Unflushed<std::optional<OperationRecord>> OperationStore::get(const std::string& operation_id) const {
  return answered<std::optional<OperationRecord>>(*inner, Flush::wait, Scope{&operation_id, true},
                                                  [&] { return fetch_record(*inner, operation_id); });
}

Unflushed<std::int64_t> OperationStore::purge_terminal(std::int64_t now) const {
  return answered<std::int64_t>(*inner, Flush::skip, Scope{}, [&]() -> Result<std::int64_t> {
    std::int64_t seen = 0;
    PurgePlan plan;
    {
      // Planned in one snapshot, read at the version it is checked against below.
      auto snapshot = TRY(begin_read(*inner));
      seen = TRY(data_version(*inner));
      plan = TRY(plan_purge(*inner, now));
    }
    if (plan.empty()) return std::int64_t{0};

    UnflushedCommit unflushed(*inner);
    auto tx = TRY(begin_write(*inner));
    auto unchanged = TRY(unchanged_since(*inner, seen));
    if (!unchanged) {  // someone wrote in between: plan again under the write lock
      plan = TRY(plan_purge(*inner, now));
      if (plan.empty()) return std::int64_t{0};
    }

    auto deleted = TRY(delete_planned(*inner, plan, now));
    TRY(commit(*inner, tx));
    return deleted;
  });
}

Unflushed<std::vector<OperationRecord>> OperationStore::reconcile_startup(std::int64_t now) const {
  using Ended = std::vector<OperationRecord>;
  return answered<Ended>(*inner, Flush::wait, Scope{}, [&]() -> Result<Ended> {
    sqlite3* db = inner->connection.get();
    auto any = TRY(scalar(*inner, kUnfinishedExist));
    if (any == 0) return std::vector<OperationRecord>();

    auto tx = TRY(begin_write(*inner));
    std::vector<std::pair<std::string, std::string>> unfinished;
    {
      auto st = TRY(statement(*inner, kSelectUnfinished));
      for (;;) {
        auto row = st->step();
        if (!row) return fail(map_db_err(db, row.error()));
        if (!*row) break;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
        unfinished.emplace_back(st->column_text(0), st->column_text(1));
      }
    }

    std::vector<OperationRecord> ended;
    for (const auto& [operation_id, stored_word] : unfinished) {
      auto stored = model::operation_state_from_str(stored_word);
      OperationState next = OperationState::Interrupted;
      SideEffectState side_effect = SideEffectState::None;
      model::OperationError error =
          model::make_operation_error("OPERATION_INTERRUPTED", "Desktop process restart interrupted pending operation");
      if (stored && *stored == OperationState::WaitingApproval) {
        next = OperationState::ApprovalExpired;
        error = model::make_operation_error("APPROVAL_EXPIRED", "Desktop process restart expired pending authorization");
      } else if (stored && *stored == OperationState::Running) {
        side_effect = SideEffectState::Possible;
        error = model::make_operation_error("OPERATION_INTERRUPTED",
                                            "Desktop process restart occurred during operation execution");
      }
      const std::string error_text = model::operation_error_compact(error);
      TRY(run(*inner, kUpdateEnded, word(next), model::as_str(side_effect), now, std::string_view(error_text), now,
              std::string_view(operation_id)));
      auto record = TRY(fetch_record(*inner, operation_id));
      if (record) ended.push_back(std::move(*record));
    }
    TRY(commit(*inner, tx));
    return ended;
  });
}

}  // namespace operations::store
