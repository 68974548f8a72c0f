// Journal store: each method runs under the store's mutex. A method first checks what it can
// without the write lock (a repeated accept, a refused change, an empty purge end there); when it
// must write it takes the lock and, inside one IMMEDIATE transaction, checks again (unless nobody
// else has committed since its first look) and writes, so a failure leaves the journal as it was.
// Commits do not wait for the disk under the mutex: with the log attached, a method that must not
// return before its commit (or what it read) survives a power cut waits after releasing the mutex,
// and one flush of the log serves every commit made before it.
// A method called while the journal is quiet runs at once on its caller's thread. Methods called
// while another is served queue up and are served together (util/combining: by the store's own
// thread while calls keep coming) in one write transaction with one commit, each answered as if
// alone: a batch that one method's failure could leave half-written is rolled back and its
// methods run again one by one.
#include "operations/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <span>
#include <unordered_map>
#include <string_view>
#include <type_traits>

#include "harness/db_open.hpp"
#include "harness/sql_read.hpp"
#include "util/combining.hpp"
#include "util/group_flush.hpp"
#include "util/sqlite.hpp"

namespace operations::store {

namespace {
struct Job;  // one method waiting for the store's lock
}  // namespace
struct Batch;

using model::OperationRecord;
using model::OperationState;
using model::SideEffectState;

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
  util::combining::Queue<Job> waiting;  // the methods waiting for the mutex
  Batch* batch = nullptr;               // under `mutex`: the batch being run, if any
  std::uint64_t commits = 0;            // under `mutex`
};

// The write transaction several methods share, opened by the first of them that writes.
struct Batch {
  std::optional<sqlite::Transaction> outer;
  std::uint64_t steps = 0;  // the write steps its methods completed
  bool broken = false;      // a method left writes behind it did not complete: run them again alone
};

namespace {

const std::string kTerminalList(model::kTerminalStateList);

// The record's columns in map_row's order: read by the select and returned by the updates.
const std::string kRecordColumns =
    "operation_id, request_id, device_id, action, protocol_version, authority, state, side_effect_state, "
    "created_at, updated_at, started_at, completed_at, request_fingerprint, result_snapshot_json, error_json, "
    "workspace_id, task_id";
const std::string kSelectRecord = "SELECT " + kRecordColumns + " FROM operations WHERE operation_id = ?1";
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
    "WHERE operation_id = ?4 AND state = ?5 RETURNING " + kRecordColumns;
const std::string kUpdateFinish =
    "UPDATE operations SET state = ?1, side_effect_state = ?2, completed_at = ?3, "
    "result_snapshot_json = ?4, error_json = ?5, updated_at = ?6 "
    "WHERE operation_id = ?7 AND state NOT IN " + kTerminalList + " RETURNING " + kRecordColumns;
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

using Lease = sqlite::StatementCache::Lease;

void bind_one(sqlite::Statement& st, int index, std::int64_t v, Result<void>& r) { r = st.bind(index, v); }
void bind_one(sqlite::Statement& st, int index, std::string_view v, Result<void>& r) { r = st.bind(index, v); }
void bind_one(sqlite::Statement& st, int index, const std::optional<std::string>& v, Result<void>& r) {
  r = st.bind(index, v);
}
void bind_one(sqlite::Statement& st, int index, const std::optional<std::int64_t>& v, Result<void>& r) {
  r = st.bind(index, v);
}

// The connection's prepared statement for `sql`, bound ?1.. in order; errors already mapped.
template <class... Args>
Result<Lease> statement(StoreInner& s, const std::string& sql, const Args&... args) {
  sqlite3* db = s.connection.get();
  auto st = s.statements.get(sql);
  if (!st) return fail(map_db_err(db, st.error()));
  Result<void> bound = ok();
  int index = 0;
  ((bound ? bind_one(**st, ++index, args, bound) : void()), ...);
  if (!bound) return fail(map_db_err(db, bound.error()));
  return st;
}

template <class... Args>
Result<std::int64_t> run(StoreInner& s, const std::string& sql, const Args&... args) {
  auto st = statement(s, sql, args...);
  if (!st) return fail(st.error());
  auto changed = sqlite::execute(**st);
  if (!changed) return fail(map_db_err(s.connection.get(), changed.error()));
  return *changed;
}

// The one integer of a single-row query; errors already mapped.
template <class... Args>
Result<std::int64_t> scalar(StoreInner& s, const std::string& sql, const Args&... args) {
  auto st = statement(s, sql, args...);
  if (!st) return fail(st.error());
  auto row = (*st)->step();
  if (!row) return fail(map_db_err(s.connection.get(), row.error()));
  if (!*row) return fail(database_error("Query returned no rows"));
  auto value = harness::sql::int64(**st, 0);
  if (!value) return fail(database_error(value.error()));
  return *value;
}

// Reads a row strictly by the stored types: a value of another type (text in an integer column,
// say) fails the read with that column's error instead of reading as 0 or as its text form.
struct RowReader {
  const sqlite::Statement& st;
  std::optional<std::string> error;

  std::string text(int col) { return take(harness::sql::text(st, col)); }
  std::int64_t int64(int col) { return take(harness::sql::int64(st, col)); }
  std::optional<std::string> optional_text(int col) { return take(harness::sql::optional_text(st, col)); }
  std::optional<std::int64_t> optional_int64(int col) { return take(harness::sql::optional_int64(st, col)); }

  template <class T>
  T take(Result<T> value) {
    if (value) return std::move(*value);
    if (!error) error = value.error();  // the first column that fails is the one reported
    return T{};
  }
};

Result<OperationRecord> map_row(const sqlite::Statement& st) {
  RowReader in{st, std::nullopt};
  OperationRecord r;
  r.operation_id = in.text(0);
  r.request_id = in.text(1);
  r.device_id = in.text(2);
  r.action = in.text(3);
  const std::int64_t version = in.int64(4);
  const std::string authority_word = in.text(5);
  const std::string state_word = in.text(6);
  const std::string side_effect_word = in.text(7);
  r.created_at = in.int64(8);
  r.updated_at = in.int64(9);
  r.started_at = in.optional_int64(10);
  r.completed_at = in.optional_int64(11);
  r.request_fingerprint = in.text(12);
  r.result_snapshot_json = in.optional_text(13);
  r.error_json = in.optional_text(14);
  r.workspace_id = in.optional_text(15);
  r.task_id = in.optional_text(16);
  if (in.error) return fail(database_error(*in.error));

  if (version < 0 || version > static_cast<std::int64_t>(UINT32_MAX)) {
    return fail(database_error("Integer " + std::to_string(version) + " out of range at index 4"));
  }
  r.protocol_version = static_cast<std::uint32_t>(version);
  auto authority = model::operation_authority_from_str(authority_word);
  if (!authority) return fail(database_error(authority.error()));
  r.authority = *authority;
  auto state = model::operation_state_from_str(state_word);
  if (!state) return fail(database_error(state.error()));
  r.state = *state;
  auto side_effect = model::side_effect_state_from_str(side_effect_word);
  if (!side_effect) return fail(database_error(side_effect.error()));
  r.side_effect_state = *side_effect;
  return r;
}

// Runs a statement that yields at most one record (a select by id, or an update returning the
// row it changed): the record, or none when no row matched. Inside or outside a transaction
// alike: the connection is the one the caller holds.
template <class... Args>
Result<std::optional<OperationRecord>> one_record(StoreInner& s, const std::string& sql, const Args&... args) {
  auto st = statement(s, sql, args...);
  if (!st) return fail(st.error());
  auto row = (*st)->step();
  if (!row) return fail(map_db_err(s.connection.get(), row.error()));
  if (!*row) return std::optional<OperationRecord>();
  auto record = map_row(**st);
  if (!record) return fail(record.error());
  // An update is whole once its statement has run to the end.
  if (auto end = (*st)->step(); !end) return fail(map_db_err(s.connection.get(), end.error()));
  return std::optional<OperationRecord>(std::move(*record));
}

Result<std::optional<OperationRecord>> fetch_record(StoreInner& s, const std::string& operation_id) {
  return one_record(s, kSelectRecord, std::string_view(operation_id));
}

Result<void> restore_flushed_level(StoreInner& s) {
  return sqlite::exec(s.connection.get(), "PRAGMA synchronous = " + s.flushed_level);
}

// A method's write step: a write transaction of its own, or its part of the batch's.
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
  void rollback() noexcept {
    if (own) own->rollback();
    if (open && s->batch != nullptr && sqlite3_total_changes64(s->connection.get()) != changes_before) {
      s->batch->broken = true;
    }
    open = false;
  }
};

constexpr std::string_view kBatchBroken = "OPERATION_STORAGE_UNAVAILABLE: The shared write was abandoned";

// A write transaction: the process's write lock, then BEGIN IMMEDIATE, so that SQLite's write lock
// is taken at the start and the busy timeout applies to another process holding it (a read that
// is later upgraded would fail at once instead). In a batch, the batch's transaction, begun so by
// its first write.
Result<WriteStep> begin_write(StoreInner& s) {
  sqlite3* db = s.connection.get();
  WriteStep step;
  step.s = &s;
  if (s.batch != nullptr) {
    if (s.batch->broken) return fail(std::string(kBatchBroken));
    if (!s.batch->outer) {
      auto tx = sqlite::begin(db, "IMMEDIATE");
      if (!tx) return fail(map_db_err(db, tx.error()));
      s.batch->outer.emplace(std::move(*tx));
    }
    step.open = true;
    step.changes_before = sqlite3_total_changes64(db);
    return step;
  }
  if (s.flushed_level_lost) {
    // Nothing is written while commits would not wait for the disk.
    if (auto restored = restore_flushed_level(s); !restored) {
      return fail("OPERATION_STORAGE_UNAVAILABLE: The journal cannot flush its writes: " + restored.error());
    }
    s.flushed_level_lost = false;
  }
  auto tx = sqlite::begin(db, "IMMEDIATE");
  if (!tx) return fail(map_db_err(db, tx.error()));
  step.own.emplace(std::move(*tx));
  return step;
}

// For one transaction, begun after it and ended before it goes: its commit does not wait for the
// disk. Only for a change that a restart treats alike whether or not it survived: a purge (the next
// one repeats it) and created -> queued (both end as interrupted). The next commit that waits
// flushes the log with this change in it. SQLite takes the level only outside a transaction.
struct UnflushedCommit {
  StoreInner& s;
  bool lowered;
  // With the log attached the connection is at NORMAL already: there is nothing to lower.
  explicit UnflushedCommit(StoreInner& store)
      : s(store),
        lowered(!util::group_flush::attached(*store.log_flush) &&
                sqlite::exec(store.connection.get(), "PRAGMA synchronous = NORMAL").has_value()) {}
  UnflushedCommit(const UnflushedCommit&) = delete;
  UnflushedCommit& operator=(const UnflushedCommit&) = delete;
  ~UnflushedCommit() {
    if (lowered && !restore_flushed_level(s)) s.flushed_level_lost = true;
  }
};

// A read snapshot; inside a batch's open transaction, that transaction (it holds the write lock,
// so what is read there stays true until the method writes).
Result<sqlite::Transaction> begin_read(StoreInner& s) {
  if (s.batch != nullptr && s.batch->outer) return sqlite::Transaction();
  sqlite3* db = s.connection.get();
  auto tx = sqlite::begin_read(db);
  if (!tx) return fail(map_db_err(db, tx.error()));
  return tx;
}

// Completes a write step; in a batch its commit is the batch's.
Result<void> commit(StoreInner& s, WriteStep& step) {
  if (!step.own) {
    step.open = false;
    ++s.batch->steps;
    return ok();
  }
  auto done = step.own->commit();
  if (!done) return fail(map_db_err(s.connection.get(), done.error()));
  ++s.commits;
  util::group_flush::note_written(*s.log_flush);
  return ok();
}

enum class Flush { wait, later, skip };

constexpr std::size_t kSweepAbove = 1024;

// Under the store's lock: forgets the per-operation promises the disk already holds.
void sweep_promises(StoreInner& s) {
  if (s.promised_for.size() <= kSweepAbove) return;
  std::erase_if(s.promised_for, [&s](const auto& entry) {
    return util::group_flush::standing(*s.log_flush, entry.second) != util::group_flush::Standing::pending;
  });
}

// Where a method's answer rests: on the whole journal, or on one operation's record alone (its
// commits are noted under `operation` either way).
struct Scope {
  const std::string* operation = nullptr;
  bool record_only = false;
};

// One method waiting for the store's lock: its body, type-erased, and what running it settled.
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

// Under the store's lock, once the job's writes are committed as `ticket`: the promises they make.
void settle_promises(StoreInner& s, const Job& job, std::uint64_t ticket) {
  if (!job.wrote || *job.flush == Flush::skip) return;
  s.promised = ticket;
  if (job.scope.operation != nullptr) s.promised_for[*job.scope.operation] = ticket;
}

// Under the store's lock, once every promise is settled: what the job's answer waits for.
void settle_answer(StoreInner& s, Job& job, std::uint64_t latest) {
  job.promised = s.promised;
  if (job.scope.record_only) {
    auto it = s.promised_for.find(*job.scope.operation);
    job.promised = it == s.promised_for.end() ? 0 : it->second;
  }
  job.seen = latest;
  if (job.wrote) job.observer = s.observer;
}

void run_alone(StoreInner& s, Job& job) {
  const std::uint64_t before = util::group_flush::latest(*s.log_flush);
  job.call(job.body);
  const std::uint64_t after = util::group_flush::latest(*s.log_flush);
  job.wrote = after != before;
  settle_promises(s, job, after);
  settle_answer(s, job, after);
}

// Runs the jobs in one transaction and commits once; should that fail, or a job leave writes it
// did not complete, everything is rolled back and each job runs again alone, so every answer is
// the one it would have had by itself. Without the log attached, commits flush themselves and a
// batch would gain nothing: each runs alone.
void run_batch(StoreInner& s, std::span<Job* const> jobs) {
  sqlite3* db = s.connection.get();
  Batch batch;
  s.batch = &batch;
  for (Job* job : jobs) {
    const std::uint64_t before = batch.steps;
    job->call(job->body);
    job->wrote = batch.steps != before;
    if (batch.outer && sqlite3_get_autocommit(db) != 0) batch.broken = true;  // SQLite ended it
    if (batch.broken) break;
  }
  s.batch = nullptr;
  bool committed = !batch.broken;
  if (committed && batch.outer) {
    committed = batch.outer->commit().has_value();
    if (committed) {
      ++s.commits;
      util::group_flush::note_written(*s.log_flush);
    }
  }
  if (!committed) {
    batch.outer.reset();  // rolls back what is still open
    for (Job* job : jobs) run_alone(s, *job);
    return;
  }
  const std::uint64_t latest = util::group_flush::latest(*s.log_flush);
  for (Job* job : jobs) settle_promises(s, *job, latest);
  for (Job* job : jobs) settle_answer(s, *job, latest);
}

void run_jobs(StoreInner& s, std::span<Job* const> jobs) {
  std::lock_guard lock(s.mutex);
  if (jobs.size() > 1 && util::group_flush::attached(*s.log_flush)) {
    run_batch(s, jobs);
  } else {
    for (Job* job : jobs) run_alone(s, *job);
  }
  sweep_promises(s);
}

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

// The records a method's answer holds that its commit changed.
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

// Runs `body` under the store's lock; then, unless told to skip, waits until the log holds on disk
// every commit that must survive a power cut and that the answer rests on, up to the body's own: a
// caller never acts on, or reports, a state such a cut could take back. A skipped commit (one a
// restart treats alike either way) makes no such promise, and its readers do not wait for it.
// `flush` is read once the body has run, so a body may settle it by what it found.
template <class Body>
auto locked(StoreInner& s, const Flush& flush, Body body, Scope scope = {}) -> decltype(body()) {
  std::uint64_t promised = 0;
  std::uint64_t seen = 0;
  std::shared_ptr<const ChangeObserver> observer;
  auto answer = run_locked(s, flush, scope, body, promised, seen, observer);
  if (flush != Flush::skip) {
    if (auto flushed = util::group_flush::flush_through(*s.log_flush, promised); !flushed) {
      return fail(std::string(kLogLost) + flushed.error());
    }
  }
  if (observer && answer) tell_changes(*observer, *answer);
  return answer;
}

// Runs `body` under the store's lock and answers at once, with the ticket through which the log
// must be on disk before the answer is told: every commit it wrote or read, skipped ones too.
template <class T, class Body>
Unflushed<T> unflushed(StoreInner& s, Body body, const std::string& operation) {
  std::uint64_t promised = 0;
  std::uint64_t seen = 0;
  std::shared_ptr<const ChangeObserver> observer;
  Result<T> answer = run_locked(s, Flush::later, Scope{&operation, false}, body, promised, seen, observer);
  if (observer && answer) tell_changes(*observer, *answer);
  return Unflushed<T>{std::move(answer), seen};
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

namespace {

bool in_wal_mode(sqlite3* db) {
  auto st = sqlite::prepare(db, "PRAGMA journal_mode");
  if (!st) return false;
  auto row = st->step();
  return row && *row && st->column_text(0) == "wal";
}

// Commits stop waiting for the disk only when the log can be flushed here instead: the journal in
// WAL mode, its log file open. Otherwise the connection keeps flushing each commit itself.
void attach_log_flush(StoreInner& s) {
  sqlite3* db = s.connection.get();
  if (!in_wal_mode(db)) return;
  const char* main_file = sqlite3_db_filename(db, "main");
  const char* log_file = main_file != nullptr ? sqlite3_filename_wal(main_file) : nullptr;
  if (log_file == nullptr || *log_file == '\0') return;
  // The log exists while any connection is open (this one is), and is never replaced meanwhile.
  const int fd = ::open(log_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (!sqlite::exec(db, "PRAGMA synchronous = NORMAL")) {
    ::close(fd);
    return;
  }
  s.flushed_level = "1";
  util::group_flush::attach(*s.log_flush, fd);
}

}  // namespace

void OperationStore::observe_changes(ChangeObserver observer) const {
  auto shared = observer ? std::make_shared<const ChangeObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(inner->mutex);
  inner->observer = std::move(shared);
}

std::uint64_t OperationStore::log_flushes() const { return util::group_flush::flushes_done(*inner->log_flush); }

std::uint64_t OperationStore::commits() const {
  std::lock_guard lock(inner->mutex);
  return inner->commits;
}

std::size_t OperationStore::calls_waiting() const { return util::combining::waiting(inner->waiting); }

Result<OperationStore> OperationStore::open(const std::string& path) {
  auto connection = harness::open_harness_database(path);
  if (!connection) return fail(connection.error());
  auto inner = std::make_shared<StoreInner>();
  inner->connection = std::move(*connection);
  inner->statements.db = inner->connection.get();
  inner->waiting.serve = [raw = inner.get()](std::span<Job* const> jobs) { run_jobs(*raw, jobs); };
  if (auto level = scalar(*inner, "PRAGMA synchronous")) inner->flushed_level = std::to_string(*level);
  attach_log_flush(*inner);
  return OperationStore{std::move(inner)};
}

namespace {

// Steps 1-3 of accept: the answer for a request the journal already knows, or none when the
// request is new. Writes nothing.
Result<std::optional<AcceptOutcome>> known_request(StoreInner& s, const AcceptOperation& request) {
  sqlite3* db = s.connection.get();
  std::optional<std::string> stored_id;
  {
    auto key = statement(s, kSelectKey, std::string_view(request.device_id), std::string_view(request.request_id));
    if (!key) return fail(key.error());
    auto row = (*key)->step();
    if (!row) return fail(map_db_err(db, row.error()));
    if (*row) {
      RowReader in{**key, std::nullopt};
      std::string id = in.text(0);
      const std::string fingerprint = in.text(1);
      if (in.error) return fail(database_error(*in.error));
      if (fingerprint != request.request_fingerprint) {
        return fail("IDEMPOTENCY_CONFLICT: request_id was already used with a different request fingerprint");
      }
      stored_id = std::move(id);
    }
  }
  if (stored_id) {
    auto record = fetch_record(s, *stored_id);
    if (!record) return fail(record.error());
    if (!*record) return fail("OPERATION_STORAGE_UNAVAILABLE: Operation record missing for existing request key");
    return std::optional<AcceptOutcome>(AcceptExisting{std::move(**record)});
  }

  {
    auto existing = statement(s, kSelectIdentity, std::string_view(request.operation_id));
    if (!existing) return fail(existing.error());
    auto row = (*existing)->step();
    if (!row) return fail(map_db_err(db, row.error()));
    if (!*row) return std::optional<AcceptOutcome>();
    RowReader in{**existing, std::nullopt};
    const std::string request_id = in.text(0);
    const std::string fingerprint = in.text(1);
    if (in.error) return fail(database_error(*in.error));
    if (request_id != request.request_id || fingerprint != request.request_fingerprint) {
      return fail("OPERATION_STATE_CONFLICT: Operation ID '" + request.operation_id +
                  "' already exists with conflicting identity");
    }
  }
  auto record = fetch_record(s, request.operation_id);
  if (!record) return fail(record.error());
  if (!*record) return fail("OPERATION_STORAGE_UNAVAILABLE: Operation record missing");
  return std::optional<AcceptOutcome>(AcceptExisting{std::move(**record)});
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
    auto st = statement(s, kTerminalCounts);
    if (!st) return fail(st.error());
    for (;;) {
      auto row = (*st)->step();
      if (!row) return fail(map_db_err(s.connection.get(), row.error()));
      if (!*row) break;
      // A device id that cannot be read is left alone.
      if ((*st)->column_type(0) != SQLITE_TEXT || (*st)->column_type(1) != SQLITE_INTEGER) continue;
      counts.emplace_back((*st)->column_text(0), (*st)->column_int64(1));
    }
  }
  PurgePlan plan;
  for (auto& [device, terminal] : counts) {
    auto aged = scalar(s, kAgedExist, std::string_view(device), now - kTerminalRetentionMs);
    if (!aged) return fail(aged.error());
    if (*aged == 0 && terminal <= kMaxTerminalPerDevice) continue;
    plan.push_back(DevicePurge{std::move(device), terminal, *aged != 0});
  }
  return plan;
}

// Changes only when another connection (of this process or another) has committed since the last
// reading: what was checked before the write lock still holds inside it when this is unchanged.
Result<std::int64_t> data_version(StoreInner& s) { return scalar(s, kDataVersion); }

// True when nothing was committed by anyone else since `seen`.
Result<bool> unchanged_since(StoreInner& s, std::int64_t seen) {
  auto now = data_version(s);
  if (!now) return fail(now.error());
  return *now == seen;
}

Result<AcceptOutcome> accept_locked(StoreInner& store, const AcceptOperation& request) {
  Result<std::int64_t> seen = 0;
  {
    // One snapshot, so a key, its record and the version they were read at are read as one.
    auto snapshot = begin_read(store);
    if (!snapshot) return fail(snapshot.error());
    seen = data_version(store);
    if (!seen) return fail(seen.error());
    auto known = known_request(store, request);
    if (!known) return fail(known.error());
    if (*known) return std::move(**known);
  }

  auto tx = begin_write(store);
  if (!tx) return fail(tx.error());
  auto unchanged = unchanged_since(store, *seen);
  if (!unchanged) return fail(unchanged.error());
  if (!*unchanged) {  // someone wrote in between: check again under the write lock
    auto known = known_request(store, request);
    if (!known) return fail(known.error());
    if (*known) return std::move(**known);
  }

  auto inserted = run(store, kInsertOperation, std::string_view(request.operation_id),
                      std::string_view(request.request_id), std::string_view(request.device_id),
                      std::string_view(request.action), static_cast<std::int64_t>(request.protocol_version),
                      model::as_str(model::OperationAuthority::Desktop), word(OperationState::Created),
                      model::as_str(SideEffectState::None), request.created_at, request.created_at,
                      std::string_view(request.request_fingerprint), request.workspace_id, request.task_id);
  if (!inserted) return fail(inserted.error());
  auto keyed = run(store, kInsertKey, std::string_view(request.device_id), std::string_view(request.request_id),
                   std::string_view(request.operation_id), std::string_view(request.request_fingerprint),
                   request.created_at);
  if (!keyed) return fail(keyed.error());
  auto record = fetch_record(store, request.operation_id);
  if (!record) return fail(record.error());
  if (!*record) return fail("OPERATION_STORAGE_UNAVAILABLE: Failed to load inserted operation record");
  if (auto done = commit(store, *tx); !done) return fail(done.error());
  return AcceptOutcome(AcceptInserted{std::move(**record)});
}

}  // namespace

Result<AcceptOutcome> OperationStore::accept(const AcceptOperation& request) const {
  // A repeat may be answered from another operation's record: the whole journal's promises count.
  return locked(*inner, Flush::wait, [&] { return accept_locked(*inner, request); }, Scope{&request.operation_id, false});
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
    auto current = fetch_record(s, operation_id);
    if (!current) return fail(current.error());
    if (!*current) return fail(not_found(operation_id));
    if ((*current)->state != expected) return Advanced{std::move(**current), false};
  }
  std::optional<UnflushedCommit> unflushed;
  if (restart_alike(expected, next)) unflushed.emplace(s);
  auto tx = begin_write(s);
  if (!tx) return fail(tx.error());
  const std::optional<std::int64_t> started = next == OperationState::Running ? std::optional(now) : std::nullopt;
  auto record = one_record(s, kUpdateTransition, word(next), now, started, std::string_view(operation_id),
                           word(expected));
  if (!record) return fail(record.error());
  if (!*record) {  // another connection moved it in between
    auto current = fetch_record(s, operation_id);
    if (!current) return fail(current.error());
    if (!*current) return fail(not_found(operation_id));
    return Advanced{std::move(**current), false};
  }
  if (auto done = commit(s, *tx); !done) return fail(done.error());
  return Advanced{std::move(**record), true};
}

// The step's states checked, then the step under the store's lock.
Result<Advanced> checked_advance(StoreInner& s, const std::string& operation_id, OperationState expected,
                                 OperationState next, std::int64_t now) {
  if (auto refused = step_refusal(expected, next)) return fail(*refused);
  return advance_locked(s, operation_id, expected, next, now);
}

}  // namespace

Result<OperationRecord> OperationStore::transition(const std::string& operation_id, OperationState expected,
                                                   OperationState next, std::int64_t now) const {
  return locked(*inner, restart_alike(expected, next) ? Flush::skip : Flush::wait, [&]() -> Result<OperationRecord> {
    if (expected == next) {
      auto record = fetch_record(*inner, operation_id);
      if (!record) return fail(record.error());
      if (!*record) return fail(not_found(operation_id));
      return std::move(**record);
    }
    if (auto refused = step_refusal(expected, next)) return fail(*refused);
    auto advanced = advance_locked(*inner, operation_id, expected, next, now);
    if (!advanced) return fail(advanced.error());
    if (!advanced->moved) return fail(state_conflict(operation_id, advanced->record.state, expected));
    return std::move(advanced->record);
  }, Scope{&operation_id, true});
}

Result<Advanced> OperationStore::advance(const std::string& operation_id, OperationState expected,
                                         OperationState next, std::int64_t now) const {
  // A record answered unmoved is a read: it waits for the commits it rests on, as `get` does.
  Flush flush = Flush::wait;
  return locked(*inner, flush, [&]() -> Result<Advanced> {
    auto advanced = checked_advance(*inner, operation_id, expected, next, now);
    flush = advanced && advanced->moved && restart_alike(expected, next) ? Flush::skip : Flush::wait;
    return advanced;
  }, Scope{&operation_id, true});
}

Unflushed<Advanced> OperationStore::advance_unflushed(const std::string& operation_id, OperationState expected,
                                                      OperationState next, std::int64_t now) const {
  return unflushed<Advanced>(
      *inner, [&] { return checked_advance(*inner, operation_id, expected, next, now); }, operation_id);
}

namespace {

// Under the write lock: deletes what `plan` finds, per device the records past the retention time
// and then the oldest above the cap; answers how many went.
Result<std::int64_t> delete_planned(StoreInner& s, const PurgePlan& plan, std::int64_t now) {
  std::int64_t deleted = 0;
  for (const DevicePurge& device : plan) {
    std::int64_t terminal = device.terminal;
    if (device.aged) {
      auto aged = run(s, kDeleteAged, std::string_view(device.device_id), now - kTerminalRetentionMs);
      if (!aged) return fail(aged.error());
      deleted += *aged;
      // Records gone by age no longer count against their device's cap.
      auto left = scalar(s, kTerminalCount, std::string_view(device.device_id));
      if (!left) return fail(left.error());
      terminal = *left;
    }
    if (terminal <= kMaxTerminalPerDevice) continue;
    auto surplus = run(s, kDeleteSurplus, std::string_view(device.device_id), terminal - kMaxTerminalPerDevice);
    if (!surplus) return fail(surplus.error());
    deleted += *surplus;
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
    auto current = fetch_record(s, operation_id);
    if (!current) return fail(current.error());
    if (!*current) return fail(not_found(operation_id));
    if (model::is_terminal((*current)->state)) return fail(already_terminal(operation_id, (*current)->state));
  }
  for (bool with_purge : {true, false}) {
    auto tx = begin_write(s);
    if (!tx) return fail(tx.error());
    auto record = one_record(s, kUpdateFinish, word(update.state), model::as_str(update.side_effect_state),
                             update.completed_at, update.result_snapshot_json, error_text, now,
                             std::string_view(operation_id));
    if (!record) return fail(record.error());
    if (!*record) {
      auto current = fetch_record(s, operation_id);
      if (!current) return fail(current.error());
      if (!*current) return fail(not_found(operation_id));
      return fail(already_terminal(operation_id, (*current)->state));
    }
    if (with_purge && !purge_within(s, now)) {
      tx->rollback();  // SQLite ended it already
      continue;
    }
    if (auto done = commit(s, *tx); !done) return fail(done.error());
    return std::move(**record);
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

Result<OperationRecord> OperationStore::finish(const std::string& operation_id, const TerminalUpdate& update,
                                               std::int64_t now) const {
  if (auto refused = finish_refusal(update)) return fail(*refused);
  const auto error_text = error_text_of(update);
  return locked(*inner, Flush::wait, [&] { return finish_locked(*inner, operation_id, update, error_text, now); },
                Scope{&operation_id, true});
}

Unflushed<OperationRecord> OperationStore::finish_unflushed(const std::string& operation_id,
                                                            const TerminalUpdate& update, std::int64_t now) const {
  if (auto refused = finish_refusal(update)) return {fail(*refused), 0};
  const auto error_text = error_text_of(update);
  return unflushed<OperationRecord>(
      *inner, [&] { return finish_locked(*inner, operation_id, update, error_text, now); }, operation_id);
}

namespace {

Result<OperationRecord> request_cancel_locked(StoreInner& store, const std::string& operation_id, std::int64_t now) {
  auto seen = data_version(store);
  if (!seen) return fail(seen.error());
  {
    auto current = fetch_record(store, operation_id);
    if (!current) return fail(current.error());
    if (!*current) return fail(not_found(operation_id));
    if (auto refused = cancel_refusal(**current)) return fail(*refused);
  }

  auto tx = begin_write(store);
  if (!tx) return fail(tx.error());
  auto unchanged = unchanged_since(store, *seen);
  if (!unchanged) return fail(unchanged.error());
  if (!*unchanged) {  // someone wrote in between: check again under the write lock
    auto current = fetch_record(store, operation_id);
    if (!current) return fail(current.error());
    if (!*current) return fail(not_found(operation_id));
    if (auto refused = cancel_refusal(**current)) return fail(*refused);
  }
  const std::string error_text = model::operation_error_compact(
      model::make_operation_error("CANCELLED", "Operation was cancelled before execution"));
  auto changed = run(store, kUpdateEnded, word(OperationState::Cancelled), model::as_str(SideEffectState::None), now,
                     std::string_view(error_text), now, std::string_view(operation_id));
  if (!changed) return fail(changed.error());
  auto record = fetch_record(store, operation_id);
  if (!record) return fail(record.error());
  if (!*record) return fail("OPERATION_STORAGE_UNAVAILABLE: Failed to read cancelled record");
  if (auto done = commit(store, *tx); !done) return fail(done.error());
  return std::move(**record);
}

}  // namespace

Result<OperationRecord> OperationStore::request_cancel(const std::string& operation_id, std::int64_t now) const {
  return locked(*inner, Flush::wait, [&] { return request_cancel_locked(*inner, operation_id, now); },
                Scope{&operation_id, true});
}

Result<std::optional<OperationRecord>> OperationStore::get(const std::string& operation_id) const {
  return locked(
      *inner, Flush::wait, [&]() -> Result<std::optional<OperationRecord>> { return fetch_record(*inner, operation_id); },
      Scope{&operation_id, true});
}

Unflushed<AcceptOutcome> OperationStore::accept_unflushed(const AcceptOperation& request) const {
  return unflushed<AcceptOutcome>(*inner, [&] { return accept_locked(*inner, request); }, request.operation_id);
}

Unflushed<OperationRecord> OperationStore::request_cancel_unflushed(const std::string& operation_id,
                                                                    std::int64_t now) const {
  return unflushed<OperationRecord>(*inner, [&] { return request_cancel_locked(*inner, operation_id, now); },
                                    operation_id);
}

Unflushed<std::optional<OperationRecord>> OperationStore::get_unflushed(const std::string& operation_id) const {
  return unflushed<std::optional<OperationRecord>>(*inner, [&] { return fetch_record(*inner, operation_id); },
                                                   operation_id);
}

Result<void> OperationStore::wait_until_durable() const {
  const std::uint64_t ticket = util::group_flush::latest(*inner->log_flush);
  if (auto flushed = util::group_flush::flush_through(*inner->log_flush, ticket); !flushed) {
    return fail(std::string(kLogLost) + flushed.error());
  }
  return ok();
}

std::shared_ptr<util::group_flush::GroupFlush> OperationStore::log() const { return inner->log_flush; }

Result<std::int64_t> OperationStore::purge_terminal(std::int64_t now) const {
  return locked(*inner, Flush::skip, [&]() -> Result<std::int64_t> {
    Result<std::int64_t> seen = 0;
    Result<PurgePlan> plan = PurgePlan();
    {
      // Planned in one snapshot, read at the version it is checked against below.
      auto snapshot = begin_read(*inner);
      if (!snapshot) return fail(snapshot.error());
      seen = data_version(*inner);
      if (!seen) return fail(seen.error());
      plan = plan_purge(*inner, now);
      if (!plan) return fail(plan.error());
    }
    if (plan->empty()) return std::int64_t{0};

    UnflushedCommit unflushed(*inner);
    auto tx = begin_write(*inner);
    if (!tx) return fail(tx.error());
    auto unchanged = unchanged_since(*inner, *seen);
    if (!unchanged) return fail(unchanged.error());
    if (!*unchanged) {  // someone wrote in between: plan again under the write lock
      plan = plan_purge(*inner, now);
      if (!plan) return fail(plan.error());
      if (plan->empty()) return std::int64_t{0};
    }

    auto deleted = delete_planned(*inner, *plan, now);
    if (!deleted) return fail(deleted.error());
    if (auto done = commit(*inner, *tx); !done) return fail(done.error());
    return *deleted;
  });
}

Result<std::vector<OperationRecord>> OperationStore::reconcile_startup(std::int64_t now) const {
  return locked(*inner, Flush::wait, [&]() -> Result<std::vector<OperationRecord>> {
    sqlite3* db = inner->connection.get();
    auto any = scalar(*inner, kUnfinishedExist);
    if (!any) return fail(any.error());
    if (*any == 0) return std::vector<OperationRecord>();

    auto tx = begin_write(*inner);
    if (!tx) return fail(tx.error());
    std::vector<std::pair<std::string, std::string>> unfinished;
    {
      auto st = statement(*inner, kSelectUnfinished);
      if (!st) return fail(st.error());
      for (;;) {
        auto row = (*st)->step();
        if (!row) return fail(map_db_err(db, row.error()));
        if (!*row) break;
        if ((*st)->column_type(0) != SQLITE_TEXT || (*st)->column_type(1) != SQLITE_TEXT) continue;
        unfinished.emplace_back((*st)->column_text(0), (*st)->column_text(1));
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
      auto changed = run(*inner, kUpdateEnded, word(next), model::as_str(side_effect), now,
                         std::string_view(error_text), now, std::string_view(operation_id));
      if (!changed) return fail(changed.error());
      auto record = fetch_record(*inner, operation_id);
      if (!record) return fail(record.error());
      if (*record) ended.push_back(std::move(**record));
    }
    if (auto done = commit(*inner, *tx); !done) return fail(done.error());
    return ended;
  });
}

}  // namespace operations::store
