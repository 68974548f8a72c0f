// The journal's insides, for its own three files alone: reading and writing its rows
// (store_rows.cpp) and the connection under its lock, where calls that meet are served in one
// batch (store_batching.cpp). The journal's rules (store_rules.cpp) are written on these.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "harness/sql_read.hpp"
#include "operations/store.hpp"
#include "util/combining.hpp"
#include "util/group_flush.hpp"
#include "util/sqlite.hpp"

namespace operations::store {

namespace detail {
struct Job;    // one call waiting for the store's lock
struct Batch;  // the write transaction of calls served together
}  // namespace detail

struct StoreInner {
  std::mutex mutex;
  sqlite::Connection connection;
  sqlite::StatementCache statements;  // after the connection: finalized before it closes
  std::string flushed_level = "FULL";  // the connection's own synchronous level, read at open
  bool flushed_level_lost = false;     // a lowered level could not be put back
  // With the log attached, commits do not wait for the disk themselves: each caller waits after
  // the lock is released, so operations that commit together share one flush of the log.
  std::shared_ptr<util::group_flush::GroupFlush> log_flush = std::make_shared<util::group_flush::GroupFlush>();
  std::uint64_t promised = 0;  // the latest commit that must reach the disk; under `mutex`
  std::shared_ptr<const ChangeObserver> observer;  // under `mutex`
  // The same per operation (the latest such commit that wrote its record), so that a read of one
  // record waits for that record's writes alone; entries already on disk are swept now and then.
  std::unordered_map<std::string, std::uint64_t> promised_for;
  util::combining::Queue<detail::Job> waiting;  // the calls waiting for the mutex
  detail::Batch* batch = nullptr;               // under `mutex`: the batch being run, if any
  std::uint64_t commits = 0;                   // under `mutex`
};

namespace detail {

using model::OperationRecord;

// ---- Rows (store_rows.cpp) ----------------------------------------------------------------

// The record's columns in map_row's order: read by the select and returned by the updates.
inline constexpr std::string_view kRecordColumns =
    "operation_id, request_id, device_id, action, protocol_version, authority, state, side_effect_state, "
    "created_at, updated_at, started_at, completed_at, request_fingerprint, result_snapshot_json, error_json, "
    "workspace_id, task_id";

std::string database_error(std::string_view description);

// Must run right after the failing call, while the connection still holds its result code.
std::string map_db_err(sqlite3* db, const std::string& message);

std::string not_found(const std::string& operation_id);

using Lease = sqlite::StatementCache::Lease;

// The connection's prepared statement for `sql`, bound ?1.. in order; errors already mapped.
template <class... Args>
Result<Lease> statement(StoreInner& s, const std::string& sql, const Args&... args) {
  sqlite3* db = s.connection.get();
  auto st = s.statements.get(sql);
  if (!st) return fail(map_db_err(db, st.error()));
  if (auto bound = harness::sql::bind_all(**st, args...); !bound) return fail(map_db_err(db, bound.error()));
  return st;
}

template <class... Args>
Result<std::int64_t> run(StoreInner& s, const std::string& sql, const Args&... args) {
  auto st = TRY(statement(s, sql, args...));
  auto changed = sqlite::execute(*st);
  if (!changed) return fail(map_db_err(s.connection.get(), changed.error()));
  return *changed;
}

// The one integer of a single-row query; errors already mapped.
template <class... Args>
Result<std::int64_t> scalar(StoreInner& s, const std::string& sql, const Args&... args) {
  auto st = TRY(statement(s, sql, args...));
  auto row = st->step();
  if (!row) return fail(map_db_err(s.connection.get(), row.error()));
  if (!*row) return fail(database_error("Query returned no rows"));
  auto value = harness::sql::int64(*st, 0);
  if (!value) return fail(database_error(value.error()));
  return *value;
}

Result<OperationRecord> map_row(const sqlite::Statement& st);

// Runs a statement that yields at most one record (a select by id, or an update returning the
// row it changed): the record, or none when no row matched. Inside or outside a transaction
// alike: the connection is the one the caller holds.
template <class... Args>
Result<std::optional<OperationRecord>> one_record(StoreInner& s, const std::string& sql, const Args&... args) {
  auto st = TRY(statement(s, sql, args...));
  auto row = st->step();
  if (!row) return fail(map_db_err(s.connection.get(), row.error()));
  if (!*row) return std::optional<OperationRecord>();
  auto record = TRY(map_row(*st));
  // An update is whole once its statement has run to the end.
  if (auto end = st->step(); !end) return fail(map_db_err(s.connection.get(), end.error()));
  return std::optional<OperationRecord>(std::move(record));
}

Result<std::optional<OperationRecord>> fetch_record(StoreInner& s, const std::string& operation_id);

// ---- The lock and its batches (store_batching.cpp) ----------------------------------------

// The write transaction several calls share, opened by the first of them that writes.
struct Batch {
  std::optional<sqlite::Transaction> outer;
  std::uint64_t steps = 0;  // the write steps its calls completed
  bool broken = false;      // a call left writes behind it did not complete: run them again alone
};

// A call's write step: a write transaction of its own, or its part of the batch's.
struct WriteStep {
  StoreInner* s = nullptr;
  std::optional<sqlite::Transaction> own;
  bool open = false;                 // in a batch, until it completes or is dropped
  std::int64_t changes_before = 0;   // in a batch: the connection's changes when it began

  WriteStep() = default;
  WriteStep(const WriteStep&) = delete;
  WriteStep& operator=(const WriteStep&) = delete;
  WriteStep(WriteStep&& other) noexcept
      : s(other.s), own(std::move(other.own)), open(std::exchange(other.open, false)),
        changes_before(other.changes_before) {}
  ~WriteStep() { rollback(); }

  // A step dropped in a batch after it wrote cannot be undone alone: the batch is run again.
  void rollback() noexcept;
};

// A write transaction: the process's write lock, then BEGIN IMMEDIATE, so that SQLite's write lock
// is taken at the start and the busy timeout applies to another process holding it (a read that
// is later upgraded would fail at once instead). In a batch, the batch's transaction, begun so by
// its first write.
Result<WriteStep> begin_write(StoreInner& s);

// For one transaction, begun after it and ended before it goes: its commit does not wait for the
// disk. Only for a change that a restart treats alike whether or not it survived: a purge (the next
// one repeats it) and created -> queued (both end as interrupted). The next commit that waits
// flushes the log with this change in it. SQLite takes the level only outside a transaction.
struct UnflushedCommit {
  StoreInner& s;
  bool lowered;
  explicit UnflushedCommit(StoreInner& store);
  UnflushedCommit(const UnflushedCommit&) = delete;
  UnflushedCommit& operator=(const UnflushedCommit&) = delete;
  ~UnflushedCommit();
};

// A read snapshot; inside a batch's open transaction, that transaction (it holds the write lock,
// so what is read there stays true until the call writes).
Result<sqlite::Transaction> begin_read(StoreInner& s);

// Completes a write step; in a batch its commit is the batch's.
Result<void> commit(StoreInner& s, WriteStep& step);

// Whether a call's commits promise to survive a power cut (wait) or not (skip).
enum class Flush { wait, skip };

// Where a call's answer rests: on the whole journal, or on one operation's record alone (its
// commits are noted under `operation` either way).
struct Scope {
  const std::string* operation = nullptr;
  bool record_only = false;
};

// One call waiting for the store's lock: its body, type-erased, and what running it settled.
struct Job {
  void (*call)(void*) = nullptr;  // runs the body (again), keeping its answer
  void* body = nullptr;
  const Flush* flush = nullptr;
  Scope scope;
  bool wrote = false;
  std::uint64_t promised = 0;  // the latest commit that must survive a power cut the answer rests on
  std::uint64_t seen = 0;      // the latest commit of all
  std::shared_ptr<const ChangeObserver> observer;
};

// Runs `body` under the store's lock (alone or in a batch). `promised` receives the latest commit
// that must survive a power cut that the answer rests on (the body's own among them unless told to
// skip), `seen` the latest commit of all.
template <class Body>
auto run_locked(StoreInner& s, const Flush& flush, Scope scope, Body& body, std::uint64_t& promised, std::uint64_t& seen,
                std::shared_ptr<const ChangeObserver>& observer) -> decltype(body()) {
  using Answer = decltype(body());
  struct Call {
    Body& body;
    std::optional<Answer> answer;
  } call{body, std::nullopt};
  Job job;
  job.call = [](void* c) {
    auto& me = *static_cast<Call*>(c);
    me.answer.emplace(me.body());
  };
  job.body = &call;
  job.flush = &flush;
  job.scope = scope;
  util::combining::take_turn(s.waiting, job);
  promised = job.promised;
  seen = job.seen;
  observer = std::move(job.observer);
  return std::move(*call.answer);
}

// The records a call's answer holds that its commit changed.
template <class T>
void tell_changes(const ChangeObserver& observer, const T& value) {
  if constexpr (std::is_same_v<T, AcceptOutcome>) {
    if (was_inserted(value)) observer(outcome_record(value));
  } else if constexpr (std::is_same_v<T, OperationRecord>) {
    observer(value);
  } else if constexpr (std::is_same_v<T, Advanced>) {
    if (value.moved) observer(value.record);
  } else if constexpr (std::is_same_v<T, std::vector<OperationRecord>>) {
    for (const auto& record : value) observer(record);
  }
}

// Runs `body` under the store's lock (alone or in a batch) and answers at once, with the ticket
// through which the log must be on disk before the answer is told: every commit it wrote or read,
// skipped ones too. Unless told to skip, a caller that waits for the disk (`durable`) waits until
// the log holds every commit that must survive a power cut and that the answer rests on, up to the
// body's own: it never acts on, or reports, a state such a cut could take back. A skipped commit
// (one a restart treats alike either way) makes no such promise, and its readers do not wait for
// it. `flush` is read once the body has run, so a body may settle it by what it found.
template <class T, class Body>
Unflushed<T> answered(StoreInner& s, const Flush& flush, Scope scope, Body body) {
  std::uint64_t promised = 0;
  std::uint64_t seen = 0;
  std::shared_ptr<const ChangeObserver> observer;
  Result<T> answer = run_locked(s, flush, scope, body, promised, seen, observer);
  if (observer && answer) tell_changes(*observer, *answer);
  Unflushed<T> out(std::move(answer), seen);
  out.log = s.log_flush;
  if (flush != Flush::skip) out.rests_on = promised;
  return out;
}

}  // namespace detail
}  // namespace operations::store
