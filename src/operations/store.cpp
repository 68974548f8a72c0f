// Journal store: each method is one transaction under the store's mutex, so a failure leaves the
// journal as it was.
#include "operations/store.hpp"

#include <mutex>
#include <string_view>

#include "harness/db_open.hpp"
#include "util/sqlite.hpp"

namespace operations::store {

using model::OperationRecord;
using model::OperationState;
using model::SideEffectState;

struct StoreInner {
  std::mutex mutex;
  sqlite::Connection connection;
};

namespace {

constexpr std::string_view kSelectRecord =
    "SELECT operation_id, request_id, device_id, action, protocol_version, authority, state, side_effect_state, "
    "created_at, updated_at, started_at, completed_at, request_fingerprint, result_snapshot_json, error_json, "
    "workspace_id, task_id FROM operations WHERE operation_id = ?1";

const std::string kTerminalList(model::kTerminalStateList);

std::string database_error(std::string_view description) {
  return "OPERATION_STORAGE_UNAVAILABLE: Database error: " + std::string(description);
}

// Must run right after the failing call, while the connection still holds its result code.
std::string map_db_err(sqlite3* db, const std::string& message) {
  const int primary = sqlite::last_error_code(db) & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return std::string(kStorageBusy);
  return database_error(message);
}

std::string not_found(const std::string& operation_id) {
  return "OPERATION_NOT_FOUND: Operation '" + operation_id + "' not found";
}

void bind_one(sqlite::Statement& st, int index, std::int64_t v, Result<void>& r) { r = st.bind(index, v); }
void bind_one(sqlite::Statement& st, int index, std::string_view v, Result<void>& r) { r = st.bind(index, v); }
void bind_one(sqlite::Statement& st, int index, const std::optional<std::string>& v, Result<void>& r) {
  r = st.bind(index, v);
}
void bind_one(sqlite::Statement& st, int index, const std::optional<std::int64_t>& v, Result<void>& r) {
  r = st.bind(index, v);
}

// Prepares and binds ?1.. in order; errors already mapped.
template <class... Args>
Result<sqlite::Statement> statement(sqlite3* db, std::string_view sql, const Args&... args) {
  auto st = sqlite::prepare(db, sql);
  if (!st) return fail(map_db_err(db, st.error()));
  Result<void> bound = ok();
  int index = 0;
  ((bound ? bind_one(*st, ++index, args, bound) : void()), ...);
  if (!bound) return fail(map_db_err(db, bound.error()));
  return st;
}

template <class... Args>
Result<std::int64_t> run(sqlite3* db, std::string_view sql, const Args&... args) {
  auto st = statement(db, sql, args...);
  if (!st) return fail(st.error());
  auto changed = sqlite::execute(*st);
  if (!changed) return fail(map_db_err(db, changed.error()));
  return *changed;
}

Result<OperationRecord> map_row(const sqlite::Statement& st) {
  OperationRecord r;
  r.operation_id = st.column_text(0);
  r.request_id = st.column_text(1);
  r.device_id = st.column_text(2);
  r.action = st.column_text(3);
  const std::int64_t version = st.column_int64(4);
  if (version < 0 || version > static_cast<std::int64_t>(UINT32_MAX)) {
    return fail(database_error("Integer " + std::to_string(version) + " out of range at index 4"));
  }
  r.protocol_version = static_cast<std::uint32_t>(version);
  auto authority = model::operation_authority_from_str(st.column_text(5));
  if (!authority) return fail(database_error(authority.error()));
  r.authority = *authority;
  auto state = model::operation_state_from_str(st.column_text(6));
  if (!state) return fail(database_error(state.error()));
  r.state = *state;
  auto side_effect = model::side_effect_state_from_str(st.column_text(7));
  if (!side_effect) return fail(database_error(side_effect.error()));
  r.side_effect_state = *side_effect;
  r.created_at = st.column_int64(8);
  r.updated_at = st.column_int64(9);
  r.started_at = st.column_optional_int64(10);
  r.completed_at = st.column_optional_int64(11);
  r.request_fingerprint = st.column_text(12);
  r.result_snapshot_json = st.column_optional_text(13);
  r.error_json = st.column_optional_text(14);
  r.workspace_id = st.column_optional_text(15);
  r.task_id = st.column_optional_text(16);
  return r;
}

// Inside or outside a transaction alike: the connection is the one the caller holds.
Result<std::optional<OperationRecord>> fetch_record(sqlite3* db, const std::string& operation_id) {
  auto st = statement(db, kSelectRecord, std::string_view(operation_id));
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(map_db_err(db, row.error()));
  if (!*row) return std::optional<OperationRecord>();
  auto record = map_row(*st);
  if (!record) return fail(record.error());
  return std::optional<OperationRecord>(std::move(*record));
}

// IMMEDIATE, not DEFERRED: a transaction that has read first and then meets the harness
// connection's write lock gets SQLITE_BUSY at once (SQLite skips the busy handler for a read
// transaction's upgrade). Taking the write lock at the start lets the 2-second busy timeout apply.
Result<sqlite::Transaction> begin(sqlite3* db) {
  auto tx = sqlite::begin(db, "IMMEDIATE");
  if (!tx) return fail(map_db_err(db, tx.error()));
  return tx;
}

Result<void> commit(sqlite3* db, sqlite::Transaction& tx) {
  auto done = tx.commit();
  if (!done) return fail(map_db_err(db, done.error()));
  return ok();
}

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

Result<OperationStore> OperationStore::open(const std::string& path) {
  auto connection = harness::open_harness_database(path);
  if (!connection) return fail(connection.error());
  auto inner = std::make_shared<StoreInner>();
  inner->connection = std::move(*connection);
  return OperationStore{std::move(inner)};
}

Result<AcceptOutcome> OperationStore::accept(const AcceptOperation& request) const {
  std::lock_guard lock(inner->mutex);
  sqlite3* db = inner->connection.get();
  auto tx = begin(db);
  if (!tx) return fail(tx.error());

  {
    auto key = statement(db,
                         "SELECT operation_id, request_fingerprint FROM operation_request_keys "
                         "WHERE device_id = ?1 AND request_id = ?2",
                         std::string_view(request.device_id), std::string_view(request.request_id));
    if (!key) return fail(key.error());
    auto row = key->step();
    if (!row) return fail(map_db_err(db, row.error()));
    if (*row) {
      if (key->column_text(1) != request.request_fingerprint) {
        return fail("IDEMPOTENCY_CONFLICT: request_id was already used with a different request fingerprint");
      }
      const std::string stored_id = key->column_text(0);
      auto record = fetch_record(db, stored_id);
      if (!record) return fail(record.error());
      if (!*record) return fail("OPERATION_STORAGE_UNAVAILABLE: Operation record missing for existing request key");
      return AcceptOutcome(AcceptExisting{std::move(**record)});
    }
  }

  {
    auto existing = statement(db, "SELECT request_id, request_fingerprint FROM operations WHERE operation_id = ?1",
                              std::string_view(request.operation_id));
    if (!existing) return fail(existing.error());
    auto row = existing->step();
    if (!row) return fail(map_db_err(db, row.error()));
    if (*row) {
      if (existing->column_text(0) != request.request_id ||
          existing->column_text(1) != request.request_fingerprint) {
        return fail("OPERATION_STATE_CONFLICT: Operation ID '" + request.operation_id +
                    "' already exists with conflicting identity");
      }
      auto record = fetch_record(db, request.operation_id);
      if (!record) return fail(record.error());
      if (!*record) return fail("OPERATION_STORAGE_UNAVAILABLE: Operation record missing");
      return AcceptOutcome(AcceptExisting{std::move(**record)});
    }
  }

  auto inserted = run(db,
                      "INSERT INTO operations (operation_id, request_id, device_id, action, protocol_version, "
                      "authority, state, side_effect_state, created_at, updated_at, started_at, completed_at, "
                      "request_fingerprint, result_snapshot_json, error_json, workspace_id, task_id) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL, NULL, ?11, NULL, NULL, ?12, ?13)",
                      std::string_view(request.operation_id), std::string_view(request.request_id),
                      std::string_view(request.device_id), std::string_view(request.action),
                      static_cast<std::int64_t>(request.protocol_version),
                      model::as_str(model::OperationAuthority::Desktop), word(OperationState::Created),
                      model::as_str(SideEffectState::None), request.created_at, request.created_at,
                      std::string_view(request.request_fingerprint), request.workspace_id, request.task_id);
  if (!inserted) return fail(inserted.error());
  auto keyed = run(db,
                   "INSERT INTO operation_request_keys (device_id, request_id, operation_id, request_fingerprint, "
                   "created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                   std::string_view(request.device_id), std::string_view(request.request_id),
                   std::string_view(request.operation_id), std::string_view(request.request_fingerprint),
                   request.created_at);
  if (!keyed) return fail(keyed.error());
  auto record = fetch_record(db, request.operation_id);
  if (!record) return fail(record.error());
  if (!*record) return fail("OPERATION_STORAGE_UNAVAILABLE: Failed to load inserted operation record");
  if (auto done = commit(db, *tx); !done) return fail(done.error());
  return AcceptOutcome(AcceptInserted{std::move(**record)});
}

Result<OperationRecord> OperationStore::transition(const std::string& operation_id, OperationState expected,
                                                   OperationState next, std::int64_t now) const {
  std::lock_guard lock(inner->mutex);
  sqlite3* db = inner->connection.get();
  auto tx = begin(db);
  if (!tx) return fail(tx.error());

  if (expected == next) {
    auto record = fetch_record(db, operation_id);
    if (!record) return fail(record.error());
    if (!*record) return fail(not_found(operation_id));
    return std::move(**record);
  }
  if (model::is_terminal(expected)) {
    return fail("OPERATION_STATE_CONFLICT: Cannot transition from terminal state '" + std::string(word(expected)) +
                "'");
  }
  if (!is_allowed_transition(expected, next)) {
    return fail("OPERATION_STATE_CONFLICT: Invalid transition from '" + std::string(word(expected)) + "' to '" +
                std::string(word(next)) + "'");
  }
  const std::optional<std::int64_t> started = next == OperationState::Running ? std::optional(now) : std::nullopt;
  auto changed = run(db,
                     "UPDATE operations SET state = ?1, updated_at = ?2, "
                     "started_at = CASE WHEN started_at IS NULL AND ?3 IS NOT NULL THEN ?3 ELSE started_at END "
                     "WHERE operation_id = ?4 AND state = ?5",
                     word(next), now, started, std::string_view(operation_id), word(expected));
  if (!changed) return fail(changed.error());
  auto record = fetch_record(db, operation_id);
  if (!record) return fail(record.error());
  if (*changed == 0) {
    if (!*record) return fail(not_found(operation_id));
    return fail("OPERATION_STATE_CONFLICT: Operation '" + operation_id + "' is in state '" +
                std::string(word((*record)->state)) + "', expected '" + std::string(word(expected)) + "'");
  }
  if (!*record) return fail("OPERATION_STORAGE_UNAVAILABLE: Failed to read updated record");
  if (auto done = commit(db, *tx); !done) return fail(done.error());
  return std::move(**record);
}

Result<OperationRecord> OperationStore::finish(const std::string& operation_id, const TerminalUpdate& update,
                                               std::int64_t now) const {
  if (!model::is_terminal(update.state)) {
    return fail("OPERATION_STATE_CONFLICT: Finish requires a terminal state, got '" +
                std::string(word(update.state)) + "'");
  }
  std::optional<std::string> error_text;
  if (update.error) error_text = model::operation_error_compact(*update.error);

  std::lock_guard lock(inner->mutex);
  sqlite3* db = inner->connection.get();
  auto tx = begin(db);
  if (!tx) return fail(tx.error());
  auto changed = run(db,
                     "UPDATE operations SET state = ?1, side_effect_state = ?2, completed_at = ?3, "
                     "result_snapshot_json = ?4, error_json = ?5, updated_at = ?6 "
                     "WHERE operation_id = ?7 AND state NOT IN " + kTerminalList,
                     word(update.state), model::as_str(update.side_effect_state), update.completed_at,
                     update.result_snapshot_json, error_text, now, std::string_view(operation_id));
  if (!changed) return fail(changed.error());
  auto record = fetch_record(db, operation_id);
  if (!record) return fail(record.error());
  if (*changed == 0) {
    if (!*record) return fail(not_found(operation_id));
    return fail("OPERATION_STATE_CONFLICT: Operation '" + operation_id + "' is already in terminal state '" +
                std::string(word((*record)->state)) + "'");
  }
  if (!*record) return fail("OPERATION_STORAGE_UNAVAILABLE: Failed to read finished record");
  if (auto done = commit(db, *tx); !done) return fail(done.error());
  return std::move(**record);
}

Result<OperationRecord> OperationStore::request_cancel(const std::string& operation_id, std::int64_t now) const {
  std::lock_guard lock(inner->mutex);
  sqlite3* db = inner->connection.get();
  auto tx = begin(db);
  if (!tx) return fail(tx.error());
  auto current = fetch_record(db, operation_id);
  if (!current) return fail(current.error());
  if (!*current) return fail(not_found(operation_id));
  if (model::is_terminal((*current)->state)) return fail("CANCEL_TOO_LATE: Operation is already in a terminal state");
  if ((*current)->state == OperationState::Running) {
    return fail("CANCEL_TOO_LATE: Operation is already running and cannot be cancelled synchronously");
  }
  const std::string error_text = model::operation_error_compact(
      model::make_operation_error("CANCELLED", "Operation was cancelled before execution"));
  auto changed = run(db,
                     "UPDATE operations SET state = ?1, side_effect_state = ?2, completed_at = ?3, error_json = ?4, "
                     "updated_at = ?5 WHERE operation_id = ?6",
                     word(OperationState::Cancelled), model::as_str(SideEffectState::None), now,
                     std::string_view(error_text), now, std::string_view(operation_id));
  if (!changed) return fail(changed.error());
  auto record = fetch_record(db, operation_id);
  if (!record) return fail(record.error());
  if (!*record) return fail("OPERATION_STORAGE_UNAVAILABLE: Failed to read cancelled record");
  if (auto done = commit(db, *tx); !done) return fail(done.error());
  return std::move(**record);
}

Result<std::optional<OperationRecord>> OperationStore::get(const std::string& operation_id) const {
  std::lock_guard lock(inner->mutex);
  return fetch_record(inner->connection.get(), operation_id);
}

Result<std::int64_t> OperationStore::purge_terminal(std::int64_t now) const {
  std::lock_guard lock(inner->mutex);
  sqlite3* db = inner->connection.get();
  auto tx = begin(db);
  if (!tx) return fail(tx.error());

  auto aged = run(db,
                  "DELETE FROM operations WHERE state IN " + kTerminalList +
                      " AND completed_at IS NOT NULL AND completed_at < ?1",
                  now - kTerminalRetentionMs);
  if (!aged) return fail(aged.error());
  std::int64_t deleted = *aged;

  std::vector<std::string> devices;
  {
    auto st = statement(db, "SELECT DISTINCT device_id FROM operations");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(map_db_err(db, row.error()));
      if (!*row) break;
      if (st->column_type(0) == SQLITE_TEXT) devices.push_back(st->column_text(0));
    }
  }

  for (const auto& device : devices) {
    std::int64_t count = 0;
    if (auto st = statement(db, "SELECT COUNT(*) FROM operations WHERE device_id = ?1 AND state IN " + kTerminalList,
                            std::string_view(device))) {
      if (auto row = st->step(); row && *row) count = st->column_int64(0);
    }
    if (count <= kMaxTerminalPerDevice) continue;
    auto surplus = run(db,
                       "DELETE FROM operations WHERE operation_id IN (SELECT operation_id FROM operations "
                       "WHERE device_id = ?1 AND state IN " + kTerminalList +
                           " ORDER BY completed_at ASC, created_at ASC LIMIT ?2)",
                       std::string_view(device), count - kMaxTerminalPerDevice);
    if (!surplus) return fail(surplus.error());
    deleted += *surplus;
  }
  if (auto done = commit(db, *tx); !done) return fail(done.error());
  return deleted;
}

Result<std::vector<OperationRecord>> OperationStore::reconcile_startup(std::int64_t now) const {
  std::lock_guard lock(inner->mutex);
  sqlite3* db = inner->connection.get();
  auto tx = begin(db);
  if (!tx) return fail(tx.error());

  std::vector<std::pair<std::string, std::string>> unfinished;
  {
    auto st = statement(db, "SELECT operation_id, state FROM operations WHERE state NOT IN " + kTerminalList);
    if (!st) return fail(st.error());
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
    auto changed = run(db,
                       "UPDATE operations SET state = ?1, side_effect_state = ?2, completed_at = ?3, "
                       "error_json = ?4, updated_at = ?5 WHERE operation_id = ?6",
                       word(next), model::as_str(side_effect), now, std::string_view(error_text), now,
                       std::string_view(operation_id));
    if (!changed) return fail(changed.error());
    auto record = fetch_record(db, operation_id);
    if (!record) return fail(record.error());
    if (*record) ended.push_back(std::move(**record));
  }
  if (auto done = commit(db, *tx); !done) return fail(done.error());
  return ended;
}

}  // namespace operations::store
