// The journal's connection under its lock. Commits do not wait for the disk under the lock: with
// the log attached, a call that must not answer before its commit (or what it read) survives a
// power cut waits after releasing the lock, and one flush of the log serves every commit made
// before it. A call made while the journal is quiet runs at once on its caller's thread. Calls
// made while another is served queue up and are served together (util/combining: by the store's
// own thread while calls keep coming) in one write transaction with one commit, each answered as
// if alone: a batch that one call's failure could leave half-written is rolled back and its calls
// run again one by one.
#include <fcntl.h>
#include <unistd.h>

#include <span>

#include "harness/db_open.hpp"
#include "operations/store_inner.hpp"

namespace operations::store {

namespace detail {

namespace {

Result<void> restore_flushed_level(StoreInner& s) {
  return sqlite::exec(s.connection.get(), "PRAGMA synchronous = " + s.flushed_level);
}

constexpr std::string_view kBatchBroken = "OPERATION_STORAGE_UNAVAILABLE: The shared write was abandoned";

}  // namespace

void WriteStep::rollback() noexcept {
  if (own) own->rollback();
  if (open && s->batch != nullptr && sqlite3_total_changes64(s->connection.get()) != changes_before) {
    s->batch->broken = true;
  }
  open = false;
}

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

// With the log attached the connection is at NORMAL already: there is nothing to lower.
UnflushedCommit::UnflushedCommit(StoreInner& store)
    : s(store),
      lowered(!util::group_flush::attached(*store.log_flush) &&
              sqlite::exec(store.connection.get(), "PRAGMA synchronous = NORMAL").has_value()) {}

UnflushedCommit::~UnflushedCommit() {
  if (lowered && !restore_flushed_level(s)) s.flushed_level_lost = true;
}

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

namespace {

constexpr std::size_t kSweepAbove = 1024;

// Under the store's lock: forgets the per-operation promises the disk already holds.
void sweep_promises(StoreInner& s) {
  if (s.promised_for.size() <= kSweepAbove) return;
  std::erase_if(s.promised_for, [&s](const auto& entry) {
    return util::group_flush::standing(*s.log_flush, entry.second) != util::group_flush::Standing::pending;
  });
}

// Where a method's answer rests: on the whole journal, or on one operation's record alone (its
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

}  // namespace detail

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
  auto connection = TRY(harness::open_harness_database(path));
  auto made = std::make_shared<StoreInner>();
  made->connection = std::move(connection);
  made->statements.db = made->connection.get();
  made->waiting.serve = [raw = made.get()](std::span<detail::Job* const> jobs) { detail::run_jobs(*raw, jobs); };
  if (auto level = detail::scalar(*made, "PRAGMA synchronous")) made->flushed_level = std::to_string(*level);
  detail::attach_log_flush(*made);
  return OperationStore{std::move(made)};
}

Result<void> wait_for_log(util::group_flush::GroupFlush& log, std::uint64_t ticket) {
  if (auto flushed = util::group_flush::flush_through(log, ticket); !flushed) {
    return fail(std::string(kLogLost) + flushed.error());
  }
  return ok();
}

Result<void> OperationStore::wait_until_durable() const {
  return wait_for_log(*inner->log_flush, util::group_flush::latest(*inner->log_flush));
}

std::shared_ptr<util::group_flush::GroupFlush> OperationStore::log() const { return inner->log_flush; }

}  // namespace operations::store
