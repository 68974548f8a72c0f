// The operation journal on a real harness.db file.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <ranges>
#include <atomic>
#include <functional>
#include <set>
#include <chrono>
#include <thread>
#include <vector>

#include "harness/migrations.hpp"
#include "operations/fingerprint.hpp"
#include "operations/store.hpp"
#include "support/temp_dir.hpp"
#include "util/sqlite.hpp"
#include "util/sqlite_write_lock.hpp"

namespace {

using namespace operations;
using operations::model::OperationState;
using operations::model::SideEffectState;
using operations::store::AcceptExisting;
using operations::store::AcceptInserted;

// The base for the times in these tests, in milliseconds. Calls add small offsets such as + 5, so
// an expected time also tells which call wrote it.
constexpr std::int64_t kCreatedAt = 1'700'000'000'000;

// Member order matters here. The path is built from `dir`, the store opens the path and lays out
// the schema, and `raw` then connects to the finished file. Destruction runs the other way, so
// both connections are closed before `dir` goes.
struct JournalFixture : ::testing::Test {
  test_support::TempDir dir;
  std::string path = dir.file("data/harness.db").string();
  OperationStore store = open_store();
  sqlite::Connection raw = open_raw();

  // Uses EXPECT because an ASSERT cannot return from a function with a result. On failure the
  // caller gets a default store, and the failure is already recorded. Calling it again gives a
  // second, independent store on the same file.
  OperationStore open_store() {
    auto opened = OperationStore::open(path);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? *opened : OperationStore{};
  }

  // A second, plain connection to look behind the store's back.
  sqlite::Connection open_raw() {
    auto c = sqlite::open(path);
    EXPECT_TRUE(c);
    // Lets this connection wait up to two seconds for a write of the store to end instead of
    // failing at once with a busy error.
    sqlite3_busy_timeout(c->get(), 2000);
    return std::move(*c);
  }

  // The fingerprint is passed in and not computed from the parameters, so a test can change the
  // operation, request, device or fingerprint one at a time and see which of them the store
  // compares. It is static so that tests without the fixture can use it too.
  static AcceptOperation request(const std::string& op, const std::string& req, const std::string& device = "dev-1",
                                 const std::string& fingerprint = std::string(64, 'a')) {
    AcceptOperation r;
    r.operation_id = op;
    r.request_id = req;
    r.device_id = device;
    r.action = "read_file";
    r.params = util::Json{{"path", "/tmp/x"}};
    r.created_at = kCreatedAt;
    r.request_fingerprint = fingerprint;
    return r;
  }

  // Derives the request id from the operation id: "op-1" is stored under "req-op-1". Tests that
  // later repeat or reuse that request rely on this pattern.
  model::OperationRecord insert(const std::string& op, const std::string& device = "dev-1") {
    auto outcome = durable(store.accept(request(op, "req-" + op, device)));
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    EXPECT_TRUE(outcome && store::was_inserted(*outcome));
    return outcome ? store::outcome_record(*outcome) : model::OperationRecord{};
  }

  // Writes the state column and nothing else, so times, error and side effect keep the values of
  // the insert. Tests use it to reach a state directly, including states no permitted step leads
  // to. The check for one changed row catches a mistyped operation id.
  void force_state(const std::string& op, std::string_view state) {
    auto st = sqlite::prepare(raw.get(), "UPDATE operations SET state = ?1 WHERE operation_id = ?2");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, state));
    ASSERT_TRUE(st->bind(2, op));
    ASSERT_EQ(sqlite::execute(*st).value(), 1);
  }

  // Reads the first column of the first row, so the statement must be one that yields a single
  // number.
  std::int64_t count(std::string_view sql) {
    auto st = sqlite::prepare(raw.get(), sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value_or(false));
    return st->column_int64(0);
  }

  // Runs `first` while a plain connection holds the write lock, so it takes the store's turn and
  // waits there; then starts each of `queued` once the one before it is queued behind, and lets
  // the lock go: the queued calls are served together, in their order.
  void run_queued_behind_one(const std::function<void()>& first, const std::vector<std::function<void()>>& queued) {
    // An immediate transaction takes the write lock right away, before any statement runs. If that
    // fails the helper returns before it has started a thread.
    auto held = sqlite::begin(raw.get(), "IMMEDIATE");
    ASSERT_TRUE(held) << held.error();
    std::vector<std::thread> calls;
    calls.emplace_back(first);
    // The lock object is looked up by the file name SQLite reports for the main database, so that
    // this thread finds the same one the store's calls queue on.
    auto write_lock = sqlite::file_write_lock(sqlite3_db_filename(raw.get(), "main"));
    auto lock_waiters = [&] {
      std::lock_guard lock(write_lock->mutex);
      // Counts the tickets handed out behind the one being served. With `serving` at 5 and
      // `next_ticket` at 7, ticket 5 has its turn and ticket 6 waits, which gives 1. Both numbers
      // are read under the mutex because other threads change them.
      return write_lock->next_ticket - write_lock->serving - 1;
    };
    while (lock_waiters() != 1) std::this_thread::yield();
    // Starting all the threads at once would leave their order to the scheduler. Waiting until the
    // store reports i + 1 queued calls before starting the next one fixes the order, which tests
    // need when a read must come after a write.
    for (std::size_t i = 0; i < queued.size(); ++i) {
      calls.emplace_back(queued[i]);
      while (store.calls_waiting() != i + 1) std::this_thread::yield();
    }
    // The commit lets the first call go on, and the queued ones after it. The joins must come
    // before the return, since the closures write to local variables of the test.
    EXPECT_TRUE(held->commit());
    for (auto& t : calls) t.join();
  }
};

TEST_F(JournalFixture, AcceptInsertsOnceAndAnswersRepeatsFromTheJournal) {
  auto first = durable(store.accept(request("op-1", "req-1")));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(store::was_inserted(*first));
  const auto& rec = store::outcome_record(*first);
  EXPECT_EQ(rec.state, OperationState::Created);
  EXPECT_EQ(rec.side_effect_state, SideEffectState::None);
  EXPECT_EQ(rec.authority, model::OperationAuthority::Desktop);
  EXPECT_EQ(rec.created_at, kCreatedAt);
  EXPECT_EQ(rec.updated_at, kCreatedAt);
  EXPECT_FALSE(rec.started_at);
  EXPECT_FALSE(rec.completed_at);
  EXPECT_FALSE(rec.workspace_id);

  // Moving the record on between the two accepts shows that a repeat is answered with the state as
  // it is now, not with a copy of the first answer.
  ASSERT_TRUE(durable(store.transition("op-1", OperationState::Created, OperationState::Running, kCreatedAt + 5)));
  auto again = durable(store.accept(request("op-1", "req-1")));
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<AcceptExisting>(*again));
  EXPECT_EQ(store::outcome_record(*again).state, OperationState::Running);

  // A retry under a new operation id gets the first operation; the new id is not stored.
  auto retry = durable(store.accept(request("op-2", "req-1")));
  ASSERT_TRUE(retry);
  EXPECT_FALSE(store::was_inserted(*retry));
  EXPECT_EQ(store::outcome_record(*retry).operation_id, "op-1");
  EXPECT_FALSE(durable(store.get("op-2")).value());
  // One operation and one key after three accepts: neither the exact repeat nor the retry under
  // "op-2" left a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_request_keys"), 1);
}

TEST_F(JournalFixture, ConcurrentAcceptsOfOneRequestInsertOnce) {
  std::vector<std::thread> threads;
  // One slot per thread, so no lock is needed. -1 means the thread stored nothing, 0 that the
  // request was already there, 1 that it was inserted and 2 that the call failed. One 1 and seven
  // 0s account for all eight threads, which rules out failures as well.
  std::vector<int> inserted(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i, &inserted] {
      auto outcome = durable(store.accept(request("op-" + std::to_string(i), "req-shared")));
      inserted[static_cast<std::size_t>(i)] = outcome ? (store::was_inserted(*outcome) ? 1 : 0) : 2;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(inserted.begin(), inserted.end(), 1), 1);
  EXPECT_EQ(std::count(inserted.begin(), inserted.end(), 0), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 1);
}

TEST_F(JournalFixture, AcceptRefusesReusedIdentifiers) {
  ASSERT_TRUE(durable(store.accept(request("op-1", "req-1"))));
  // The key of dev-1 and req-1 is found first and its fingerprint differs, so the request itself
  // is in conflict. The new operation id plays no part in the answer.
  EXPECT_EQ(durable(store.accept(request("op-9", "req-1", "dev-1", std::string(64, 'b')))).error(),
            "IDEMPOTENCY_CONFLICT: request_id was already used with a different request fingerprint");
  // Here the request id is new but the operation id is taken by another request. Reported as a
  // state conflict, since the id cannot stand for two requests.
  EXPECT_EQ(durable(store.accept(request("op-1", "req-2"))).error(),
            "OPERATION_STATE_CONFLICT: Operation ID 'op-1' already exists with conflicting identity");
  // Keys belong to a device, so req-1 of dev-2 finds none. The operation id is then matched, and
  // the different fingerprint makes it a conflict of identity instead of an idempotency conflict.
  EXPECT_EQ(durable(store.accept(request("op-1", "req-1", "dev-2", std::string(64, 'b')))).error(),
            "OPERATION_STATE_CONFLICT: Operation ID 'op-1' already exists with conflicting identity");
  // Same operation, request and fingerprint from another device: the stored record, no new key.
  auto other_device = durable(store.accept(request("op-1", "req-1", "dev-2")));
  ASSERT_TRUE(other_device);
  EXPECT_FALSE(store::was_inserted(*other_device));
  EXPECT_EQ(store::outcome_record(*other_device).device_id, "dev-1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_request_keys"), 1);
}

TEST_F(JournalFixture, AcceptStoresFingerprintAndVersion) {
  auto r = request("op-1", "req-1");
  // Built from the version, the action and the parameters. The request sets no version of its own,
  // and the record is expected to carry the same 1 that went into the fingerprint.
  r.request_fingerprint = fingerprint::request_fingerprint(1, r.action, r.params);
  auto outcome = durable(store.accept(r));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(store::outcome_record(*outcome).request_fingerprint, r.request_fingerprint);
  EXPECT_EQ(store::outcome_record(*outcome).protocol_version, 1u);
  EXPECT_EQ(store::outcome_record(*outcome).action, "read_file");
}

TEST_F(JournalFixture, DatabaseFailuresMapToTheStorageText) {
  // A workspace that is not registered fails the foreign key; nothing of the request stays.
  auto r = request("op-1", "req-1");
  // The two counts below check that the operation and its key are written as one unit: the failed
  // foreign key must leave neither behind.
  r.workspace_id = "ws_missing";
  EXPECT_EQ(durable(store.accept(r)).error(), "OPERATION_STORAGE_UNAVAILABLE: Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_request_keys"), 0);
}

TEST_F(JournalFixture, ALockHeldByAnotherConnectionIsBusy) {
  // The lock is held for the whole of the next call, so waiting cannot help and the call has to
  // end with the busy text. After the rollback the same request goes through.
  ASSERT_TRUE(sqlite::exec(raw.get(), "BEGIN IMMEDIATE"));
  EXPECT_EQ(durable(store.accept(request("op-1", "req-1"))).error(), "OPERATION_STORAGE_BUSY: Operation store is busy");
  ASSERT_TRUE(sqlite::exec(raw.get(), "ROLLBACK"));
  EXPECT_TRUE(durable(store.accept(request("op-1", "req-1"))));
}

TEST_F(JournalFixture, AcceptWaitsForABriefLockOfTheOtherConnection) {
  ASSERT_TRUE(durable(store.accept(request("op-0", "req-0"))));
  ASSERT_TRUE(sqlite::exec(raw.get(), "BEGIN IMMEDIATE"));
  // The holder lets go after 200 ms, which has to be shorter than the store's own busy timeout for
  // the accept to succeed. Until the join, `raw` belongs to the holder thread and the test must
  // not use it.
  std::thread holder([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sqlite::exec(raw.get(), "COMMIT"));
  });
  // Reads first, then writes: it must wait for the lock rather than fail at once.
  auto accepted = durable(store.accept(request("op-1", "req-1")));
  holder.join();
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(store::was_inserted(*accepted));
  // The same wait again for a cancel, which also has to look at the stored state before it can
  // write.
  ASSERT_TRUE(sqlite::exec(raw.get(), "BEGIN IMMEDIATE"));
  std::thread holder2([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sqlite::exec(raw.get(), "COMMIT"));
  });
  auto cancelled = durable(store.request_cancel("op-1", kCreatedAt + 1));
  holder2.join();
  ASSERT_TRUE(cancelled) << cancelled.error();
}

// Answers that need no write are given while another process holds the write lock: they never
// wait for it. Only what must write meets the busy timeout.
TEST_F(JournalFixture, AnswersThatWriteNothingDoNotWaitForTheWriteLock) {
  insert("op-1");
  insert("op-run");
  ASSERT_TRUE(durable(store.transition("op-run", OperationState::Created, OperationState::Running, kCreatedAt + 1)));
  insert("op-done");
  ASSERT_TRUE(durable(store.finish(
      "op-done", {OperationState::Completed, SideEffectState::None, std::nullopt, std::nullopt, kCreatedAt}, kCreatedAt)));
  // From here to the rollback the write lock is taken. An answer that tried to write would come
  // back with the busy text, so getting the exact text or record expected shows that the call did
  // not need the lock.
  ASSERT_TRUE(sqlite::exec(raw.get(), "BEGIN IMMEDIATE"));

  auto repeated = durable(store.accept(request("op-1", "req-op-1")));
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_FALSE(store::was_inserted(*repeated));
  // From dev-2 there is no key for this request, so the record is found through its operation id.
  // It is answered without adding a key for dev-2, which would have needed the lock.
  auto same_operation = durable(store.accept(request("op-1", "req-op-1", "dev-2")));
  ASSERT_TRUE(same_operation) << same_operation.error();
  EXPECT_FALSE(store::was_inserted(*same_operation));

  const TerminalUpdate completed{OperationState::Completed, SideEffectState::None, std::nullopt, std::nullopt, 2};
  // The calls run while this list is built, one after the other and under the held lock. They
  // cover a wrong expected state, an unknown operation, a step the table does not allow, a second
  // finish and cancels that come too late.
  const std::vector<std::pair<Result<model::OperationRecord>, std::string>> refusals = {
      {durable(store.transition("op-run", OperationState::Created, OperationState::Queued, 2)),
       "OPERATION_STATE_CONFLICT: Operation 'op-run' is in state 'running', expected 'created'"},
      {durable(store.transition("nope", OperationState::Created, OperationState::Queued, 2)),
       "OPERATION_NOT_FOUND: Operation 'nope' not found"},
      {durable(store.transition("op-1", OperationState::Created, OperationState::ApprovalExpired, 2)),
       "OPERATION_STATE_CONFLICT: Invalid transition from 'created' to 'approval_expired'"},
      {durable(store.finish("op-done", completed, 2)),
       "OPERATION_STATE_CONFLICT: Operation 'op-done' is already in terminal state 'completed'"},
      {durable(store.finish("nope", completed, 2)), "OPERATION_NOT_FOUND: Operation 'nope' not found"},
      {durable(store.request_cancel("op-run", 2)),
       "CANCEL_TOO_LATE: Operation is already running and cannot be cancelled synchronously"},
      {durable(store.request_cancel("op-done", 2)), "CANCEL_TOO_LATE: Operation is already in a terminal state"},
  };
  for (const auto& [answer, text] : refusals) {
    ASSERT_FALSE(answer) << text;
    EXPECT_EQ(answer.error(), text);
  }
  EXPECT_EQ(durable(store.accept(request("op-9", "req-op-1", "dev-1", std::string(64, 'b')))).error(),
            "IDEMPOTENCY_CONFLICT: request_id was already used with a different request fingerprint");
  // Asking for the state one already names as expected is no change, so the record is returned as
  // it stands: still created, although the call says queued.
  EXPECT_EQ(durable(store.transition("op-1", OperationState::Queued, OperationState::Queued, 2))->state, OperationState::Created);
  // Nothing is over the age limit or the cap, and a purge with nothing to delete returns 0 without
  // asking for the lock.
  EXPECT_EQ(durable(store.purge_terminal(kCreatedAt + 2)).value(), 0);

  // A change that must be written waits for the lock and then reports it busy.
  EXPECT_EQ(durable(store.transition("op-1", OperationState::Created, OperationState::Queued, 2)).error(), store::kStorageBusy);
  // With the lock released, the change that was just reported busy succeeds from the same starting
  // state, so the busy call had moved nothing.
  ASSERT_TRUE(sqlite::exec(raw.get(), "ROLLBACK"));
  EXPECT_TRUE(durable(store.transition("op-1", OperationState::Created, OperationState::Queued, 2)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 3);
}

// Two stores on one file (as two processes would be) racing to accept one request: the check
// repeated under the write lock lets exactly one of them insert.
TEST_F(JournalFixture, TwoStoresAcceptingOneRequestInsertItOnce) {
  // A second store has its own connection to the file, so the two can compete for the database
  // itself and not just inside one object.
  OperationStore second = open_store();
  std::vector<std::thread> threads;
  std::vector<int> inserted(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Even threads use the first store and odd ones the second, four calls each. The results use
      // 1 for inserted, 0 for already there and 2 for failed.
      const OperationStore& mine = i % 2 == 0 ? store : second;
      auto outcome = durable(mine.accept(request("op-" + std::to_string(i), "req-shared")));
      inserted[static_cast<std::size_t>(i)] = outcome ? (store::was_inserted(*outcome) ? 1 : 0) : 2;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(inserted.begin(), inserted.end(), 1), 1);
  EXPECT_EQ(std::count(inserted.begin(), inserted.end(), 0), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_request_keys"), 1);
}

// A stored value of the wrong type (possible only behind the store's back) fails the read with
// that column's error; it never reads as 0 or as its text form.
TEST_F(JournalFixture, AValueOfTheWrongTypeFailsTheRecordsRead) {
  // `value` is pasted into the statement as an SQL literal, so its quotes or x'' prefix decide the
  // stored type. The index in `error` is the position of the column in the store's own select,
  // which means that reordering that select changes these texts.
  struct Case {
    const char* column;
    const char* value;
    const char* error;
  };
  // The literals are chosen to survive SQLite's column conversion. 'one' does not look like a
  // number and stays text, 1.5 cannot become an integer without loss, and a blob is left alone.
  // 4294967296 has the right type but is one more than 32 unsigned bits can hold, so it meets the
  // range check.
  const std::vector<Case> cases = {
      {"protocol_version", "'one'", "Invalid column type Text at index: 4, name: protocol_version"},
      {"created_at", "'yesterday'", "Invalid column type Text at index: 8, name: created_at"},
      {"updated_at", "x'00ff'", "Invalid column type Blob at index: 9, name: updated_at"},
      {"started_at", "'soon'", "Invalid column type Text at index: 10, name: started_at"},
      {"completed_at", "1.5", "Invalid column type Real at index: 11, name: completed_at"},
      {"action", "x'61'", "Invalid column type Blob at index: 3, name: action"},
      {"error_json", "x'7b7d'", "Invalid column type Blob at index: 14, name: error_json"},
      {"protocol_version", "4294967296", "Integer 4294967296 out of range at index 4"},
      {"task_id", "x'37'", "Invalid column type Blob at index: 16, name: task_id"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh record per case, so that one broken column does not hide the error of the next.
    const std::string op = "op-" + std::to_string(n++);
    insert(op);
    ASSERT_TRUE(sqlite::exec(raw.get(), std::string("UPDATE operations SET ") + c.column + " = " + c.value +
                                            " WHERE operation_id = '" + op + "'"));
    const std::string expected = std::string("OPERATION_STORAGE_UNAVAILABLE: Database error: ") + c.error;
    EXPECT_EQ(durable(store.get(op)).error(), expected) << c.column;
    EXPECT_EQ(durable(store.transition(op, OperationState::Created, OperationState::Queued, 1)).error(), expected) << c.column;
  }
}

TEST_F(JournalFixture, TransitionTableIsEnforcedForEveryPair) {
  using S = OperationState;
  // Written out by hand so that the store's own table is checked against a second source. Finished
  // states have no row, because nothing leads out of them; `row` is then the end of the map and
  // must not be read before is_terminal has been ruled out.
  const std::map<S, std::set<S>> allowed = {
      {S::Created,
       {S::Queued, S::WaitingApproval, S::Approved, S::Running, S::Completed, S::Failed, S::Denied, S::Cancelled,
        S::Interrupted}},
      {S::Queued, {S::WaitingApproval, S::Approved, S::Running, S::Failed, S::Denied, S::Cancelled, S::Interrupted}},
      {S::WaitingApproval, {S::Approved, S::Denied, S::Cancelled, S::ApprovalExpired, S::Interrupted}},
      {S::Approved, {S::Queued, S::Running, S::Cancelled, S::Interrupted}},
      {S::Running, {S::Completed, S::Failed, S::Cancelled, S::Interrupted}},
  };
  int n = 0;
  // Casting the counters to states assumes that the states are numbered from 0 without gaps. A
  // state added to the enum is picked up here, and an unfinished one then needs a row in the table
  // above.
  for (int f = 0; f < model::kOperationStateCount; ++f) {
    for (int t = 0; t < model::kOperationStateCount; ++t) {
      const auto from = static_cast<S>(f);
      const auto to = static_cast<S>(t);
      const std::string op = "op-" + std::to_string(n++);
      // Each pair gets its own record, since a permitted step changes the one it is tried on.
      insert(op);
      force_state(op, model::as_str(from));
      const std::string label = std::string(model::as_str(from)) + " -> " + std::string(model::as_str(to));
      auto moved = durable(store.transition(op, from, to, kCreatedAt + 100));
      const auto row = allowed.find(from);
      // Equal states come first because that rule wins over the one for finished states: completed
      // to completed returns the record, while completed to failed is refused. The unchanged
      // updated_at shows that nothing was written.
      if (from == to) {
        ASSERT_TRUE(moved) << label << ": " << moved.error();
        EXPECT_EQ(moved->state, from) << label;
        EXPECT_EQ(moved->updated_at, kCreatedAt) << label;
      } else if (model::is_terminal(from)) {
        EXPECT_EQ(moved.error(), "OPERATION_STATE_CONFLICT: Cannot transition from terminal state '" +
                                     std::string(model::as_str(from)) + "'")
            << label;
      } else if (row->second.contains(to)) {
        ASSERT_TRUE(moved) << label << ": " << moved.error();
        EXPECT_EQ(moved->state, to) << label;
        EXPECT_EQ(moved->updated_at, kCreatedAt + 100) << label;
        // The record is new and was put in its state by hand, so a start time can only come from
        // this step, and only a step to running sets one.
        EXPECT_EQ(moved->started_at.has_value(), to == S::Running) << label;
        EXPECT_TRUE(store::is_allowed_transition(from, to)) << label;
      } else {
        EXPECT_EQ(moved.error(), "OPERATION_STATE_CONFLICT: Invalid transition from '" +
                                     std::string(model::as_str(from)) + "' to '" + std::string(model::as_str(to)) + "'")
            << label;
        EXPECT_FALSE(store::is_allowed_transition(from, to)) << label;
      }
      // After a refusal or a step to the same state, the stored state must still be the starting
      // one. This catches a call that reports an error but has already written.
      if (!moved || from == to) {
        EXPECT_EQ(durable(store.get(op)).value()->state, from) << label;
      }
    }
  }
}

TEST_F(JournalFixture, TransitionChecksTheStoredStateAndKeepsStartedAt) {
  insert("op-1");
  ASSERT_TRUE(durable(store.transition("op-1", OperationState::Created, OperationState::Queued, kCreatedAt + 1)));
  auto running = durable(store.transition("op-1", OperationState::Queued, OperationState::Running, kCreatedAt + 2));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->started_at, kCreatedAt + 2);
  // Same-state "changes" answer the record whatever its state.
  auto same = durable(store.transition("op-1", OperationState::Queued, OperationState::Queued, kCreatedAt + 3));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->state, OperationState::Running);
  // The queued to running step is a permitted one, but the record has moved on. The caller's
  // expected state is compared with the stored one, so a caller with an outdated view cannot move
  // the record a second time.
  EXPECT_EQ(durable(store.transition("op-1", OperationState::Queued, OperationState::Running, kCreatedAt + 4)).error(),
            "OPERATION_STATE_CONFLICT: Operation 'op-1' is in state 'running', expected 'queued'");
  EXPECT_EQ(durable(store.transition("nope", OperationState::Queued, OperationState::Running, 0)).error(),
            "OPERATION_NOT_FOUND: Operation 'nope' not found");
  // Even a step that changes nothing looks the operation up first, so an unknown id is an error
  // and not an empty success.
  EXPECT_EQ(durable(store.transition("nope", OperationState::Queued, OperationState::Queued, 0)).error(),
            "OPERATION_NOT_FOUND: Operation 'nope' not found");

  // A second run keeps the first start time.
  insert("op-2");
  ASSERT_TRUE(durable(store.transition("op-2", OperationState::Created, OperationState::Running, kCreatedAt + 10)));
  // The table has no way from running back to approved, so the state is set by hand to allow a
  // second start.
  force_state("op-2", "approved");
  auto rerun = durable(store.transition("op-2", OperationState::Approved, OperationState::Running, kCreatedAt + 20));
  ASSERT_TRUE(rerun);
  // The second start came at + 20, yet the time from + 10 stays: the start time is filled once and
  // then kept.
  EXPECT_EQ(rerun->started_at, kCreatedAt + 10);
}

TEST_F(JournalFixture, AdvanceMovesOnlyFromTheExpectedStateAndOtherwiseAnswersTheRecord) {
  insert("op-1");
  auto queued = durable(store.advance("op-1", OperationState::Created, OperationState::Queued, kCreatedAt + 1));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_TRUE(queued->moved);
  EXPECT_EQ(queued->record.state, OperationState::Queued);
  EXPECT_EQ(queued->record.updated_at, kCreatedAt + 1);

  // Not where the caller expects it: the record as it stands, untouched.
  auto unmoved = durable(store.advance("op-1", OperationState::Approved, OperationState::Running, kCreatedAt + 2));
  // This is where advance differs from transition. A record that is elsewhere is an ordinary
  // answer with `moved` false, not an error, so a caller must look at `moved` before it assumes
  // the step was taken.
  ASSERT_TRUE(unmoved) << unmoved.error();
  EXPECT_FALSE(unmoved->moved);
  EXPECT_EQ(unmoved->record.state, OperationState::Queued);
  EXPECT_EQ(unmoved->record.updated_at, kCreatedAt + 1);

  auto running = durable(store.advance("op-1", OperationState::Queued, OperationState::Running, kCreatedAt + 3));
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(running->moved);
  EXPECT_EQ(running->record.started_at, kCreatedAt + 3);
  // Reads the record back, so that the answer of the last call is compared with what was really
  // stored.
  auto stored = durable(store.get("op-1"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, OperationState::Running);

  // Steps the journal never takes, and unknown operations, are refused as by transition.
  EXPECT_EQ(durable(store.advance("op-1", OperationState::Running, OperationState::Queued, 0)).error(),
            "OPERATION_STATE_CONFLICT: Invalid transition from 'running' to 'queued'");
  EXPECT_EQ(durable(store.advance("nope", OperationState::Created, OperationState::Queued, 0)).error(),
            "OPERATION_NOT_FOUND: Operation 'nope' not found");
}

TEST_F(JournalFixture, FinishWritesTheEndOnce) {
  insert("op-1");
  // Finish takes finished states only. The refused call must leave the record open, because the
  // next finish of the same operation has to succeed.
  TerminalUpdate queued_update{OperationState::Queued, SideEffectState::None, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(durable(store.finish("op-1", queued_update, 0)).error(),
            "OPERATION_STATE_CONFLICT: Finish requires a terminal state, got 'queued'");

  OperationError error = model::make_operation_error("WRITE_TOO_LARGE", "WRITE_TOO_LARGE: too big");
  error.details = util::Json{{"limit", 1}};
  // Goes from created straight to failed, which the table permits. The completion time comes with
  // the update and the time of change is a separate argument; both are + 50 here.
  TerminalUpdate update{OperationState::Failed, SideEffectState::Possible, std::string(R"({"a":1})"), error,
                        kCreatedAt + 50};
  auto finished = durable(store.finish("op-1", update, kCreatedAt + 50));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->state, OperationState::Failed);
  EXPECT_EQ(finished->side_effect_state, SideEffectState::Possible);
  EXPECT_EQ(finished->completed_at, kCreatedAt + 50);
  EXPECT_EQ(finished->updated_at, kCreatedAt + 50);
  EXPECT_EQ(finished->result_snapshot_json, R"({"a":1})");
  // The error is stored as JSON text and compared as text, so the order of the fields counts:
  // code, message, then details.
  EXPECT_EQ(finished->error_json,
            R"({"code":"WRITE_TOO_LARGE","message":"WRITE_TOO_LARGE: too big","details":{"limit":1}})");
  // The operation was never running, and a finish does not invent a start time for it.
  EXPECT_FALSE(finished->started_at);

  TerminalUpdate completed{OperationState::Completed, SideEffectState::Confirmed, std::nullopt, std::nullopt,
                           kCreatedAt + 60};
  EXPECT_EQ(durable(store.finish("op-1", completed, kCreatedAt + 60)).error(),
            "OPERATION_STATE_CONFLICT: Operation 'op-1' is already in terminal state 'failed'");
  // Compares the whole record with the answer of the first finish: the refused one has changed no
  // field, not even the time of change.
  EXPECT_EQ(durable(store.get("op-1")).value().value(), *finished);
  EXPECT_EQ(durable(store.finish("nope", completed, 0)).error(), "OPERATION_NOT_FOUND: Operation 'nope' not found");
}

TEST_F(JournalFixture, CancelSucceedsOnlyBeforeRunning) {
  using S = OperationState;
  // This text has no details field, since a cancel gives none. The record of the failed write in
  // the test above shows the form with details.
  const std::string cancelled_error = R"({"code":"CANCELLED","message":"Operation was cancelled before execution"})";
  int n = 0;
  // Runs through the states by number. Finished ones and running are refused with texts of their
  // own; created, queued, waiting for approval and approved can still be cancelled.
  for (int s = 0; s < model::kOperationStateCount; ++s) {
    const auto state = static_cast<S>(s);
    const std::string op = "op-" + std::to_string(n++);
    insert(op);
    force_state(op, model::as_str(state));
    auto cancelled = durable(store.request_cancel(op, kCreatedAt + 7));
    if (model::is_terminal(state)) {
      EXPECT_EQ(cancelled.error(), "CANCEL_TOO_LATE: Operation is already in a terminal state") << model::as_str(state);
      EXPECT_EQ(durable(store.get(op)).value()->state, state);
    } else if (state == S::Running) {
      EXPECT_EQ(cancelled.error(), "CANCEL_TOO_LATE: Operation is already running and cannot be cancelled synchronously");
    } else {
      ASSERT_TRUE(cancelled) << model::as_str(state) << ": " << cancelled.error();
      EXPECT_EQ(cancelled->state, S::Cancelled);
      EXPECT_EQ(cancelled->side_effect_state, SideEffectState::None);
      EXPECT_EQ(cancelled->completed_at, kCreatedAt + 7);
      EXPECT_EQ(cancelled->error_json, cancelled_error);
      // These states come before execution, so a cancelled record has neither a start time nor a
      // result.
      EXPECT_FALSE(cancelled->started_at);
      EXPECT_FALSE(cancelled->result_snapshot_json);
    }
  }
  EXPECT_EQ(durable(store.request_cancel("nope", 0)).error(), "OPERATION_NOT_FOUND: Operation 'nope' not found");
}

// Inserts finished operations directly, in one transaction.
void insert_terminal(sqlite3* db, const std::string& op, const std::string& device, std::optional<std::int64_t> done,
                     std::int64_t created = kCreatedAt) {
  // A missing `done` is stored as NULL, which gives a finished record without a completion time.
  // ?4 appears twice, so the creation time is also the time of the last change.
  auto st = sqlite::prepare(db,
                            "INSERT INTO operations (operation_id, request_id, device_id, action, protocol_version, "
                            "authority, state, side_effect_state, created_at, updated_at, completed_at, "
                            "request_fingerprint) VALUES (?1, ?2, ?3, 'read_file', 1, 'desktop', 'completed', "
                            "'none', ?4, ?4, ?5, 'f')");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind(1, op));
  ASSERT_TRUE(st->bind(2, "req-" + op));
  ASSERT_TRUE(st->bind(3, device));
  ASSERT_TRUE(st->bind(4, created));
  ASSERT_TRUE(st->bind(5, done));
  ASSERT_TRUE(sqlite::execute(*st));
  // The key is written as accept would leave one, with the same fingerprint 'f' as the record.
  // Tests can then check that a purge removes keys together with their operations, and that the
  // request id is free afterwards.
  auto key = sqlite::prepare(db,
                             "INSERT INTO operation_request_keys (device_id, request_id, operation_id, "
                             "request_fingerprint, created_at) VALUES (?1, ?2, ?3, 'f', 0)");
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->bind(1, device));
  ASSERT_TRUE(key->bind(2, "req-" + op));
  ASSERT_TRUE(key->bind(3, op));
  ASSERT_TRUE(sqlite::execute(*key));
}

TEST_F(JournalFixture, PurgeDropsRecordsOlderThanSevenDays) {
  // Ten retention periods after the base time, so records created at the base are far past the
  // limit by creation. Those without a completion time still have to stay, which shows that age is
  // measured from completion.
  const std::int64_t now = kCreatedAt + 10 * store::kTerminalRetentionMs;
  // 604'800'000 ms are seven days: 7 x 24 x 3600 x 1000. A record exactly that old is kept, and
  // one a single millisecond older goes, so the comparison is strict.
  insert_terminal(raw.get(), "exactly-7-days", "dev-1", now - 604'800'000);
  insert_terminal(raw.get(), "one-ms-older", "dev-1", now - 604'800'001);
  insert_terminal(raw.get(), "no-completed-at", "dev-1", std::nullopt);
  insert("unfinished");
  EXPECT_EQ(durable(store.purge_terminal(now)).value(), 1);
  EXPECT_TRUE(durable(store.get("exactly-7-days")).value());
  EXPECT_FALSE(durable(store.get("one-ms-older")).value());
  EXPECT_TRUE(durable(store.get("no-completed-at")).value());
  EXPECT_TRUE(durable(store.get("unfinished")).value());
  // The purged request id counts as new again.
  auto again = durable(store.accept(request("one-ms-older", "req-one-ms-older", "dev-1", "f")));
  ASSERT_TRUE(again);
  EXPECT_TRUE(store::was_inserted(*again));
}

// The finish carries the purge in its own commit; a purge that fails, or that takes the whole
// transaction down with it, leaves the finish written and the surplus for the next purge.
TEST_F(JournalFixture, AFinishPurgesTheSurplusItMakesAndStandsWhenThePurgeFails) {
  const TerminalUpdate completed{OperationState::Completed, SideEffectState::None, R"({"ok":true})",
                                 std::nullopt, kCreatedAt + 3000};
  struct Case {
    const char* name;
    const char* delete_trigger;  // none: the purge runs
    std::int64_t dev_a_left;     // finished records of the device after the finish
  };
  // ABORT undoes the failing statement and leaves the transaction open, so the finish already in
  // it can still be committed. ROLLBACK throws the whole transaction away, finish included, so the
  // finish has to be written again for the answer to hold. Both end with 1001 records instead of
  // 1000.
  const Case cases[] = {
      {"purge runs", nullptr, 1000},
      {"purge statement fails", "SELECT RAISE(ABORT, 'no deletes')", 1001},
      {"purge ends the transaction", "SELECT RAISE(ROLLBACK, 'no deletes')", 1001},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "r" + std::to_string(round++) + "-";
    // The trigger of the round before has to go first, or it would refuse this very delete. The
    // BEGIN at the end opens the transaction for the inserts below, which would otherwise commit
    // one by one.
    ASSERT_TRUE(sqlite::exec(raw.get(), "DROP TRIGGER IF EXISTS no_deletes; DELETE FROM operations; BEGIN"));
    // Fills the device exactly to the cap. Completion times rise with `i`, so number 0 is the
    // first that a purge has to take.
    for (int i = 0; i < 1000; ++i) insert_terminal(raw.get(), prefix + std::to_string(i), "dev-a", kCreatedAt + i);
    ASSERT_TRUE(sqlite::exec(raw.get(), "COMMIT"));
    if (c.delete_trigger != nullptr) {
      ASSERT_TRUE(sqlite::exec(raw.get(), std::string("CREATE TRIGGER no_deletes BEFORE DELETE ON operations BEGIN ") +
                                              c.delete_trigger + "; END"));
    }
    const std::string op = prefix + "new";
    insert(op, "dev-a");
    // The finish makes 1001 records. If its purge works, record 0 goes and 1000 stay. The
    // completion times lie within three seconds of one another, so the age rule has no part in it.
    auto finished = durable(store.finish(op, completed, kCreatedAt + 3000));
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->state, OperationState::Completed);
    EXPECT_EQ(durable(store.get(op)).value()->state, OperationState::Completed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE device_id = 'dev-a' AND state = 'completed'"),
              c.dev_a_left);
    EXPECT_EQ(durable(store.get(prefix + "0")).value().has_value(), c.delete_trigger != nullptr) << "the earliest finished";
  }
}

TEST_F(JournalFixture, PurgeKeepsTheNewest1000FinishedPerDevice) {
  ASSERT_TRUE(sqlite::exec(raw.get(), "BEGIN"));
  // 1001 records with rising completion times, so a-0 is the single one over the cap.
  for (int i = 0; i < 1001; ++i) insert_terminal(raw.get(), "a-" + std::to_string(i), "dev-a", kCreatedAt + i);
  // These completed before any record of dev-a, yet they stay. The cap is counted per device, and
  // a purge across devices would have taken them first.
  for (int i = 0; i < 5; ++i) insert_terminal(raw.get(), "b-" + std::to_string(i), "dev-b", kCreatedAt - 1000 + i);
  ASSERT_TRUE(sqlite::exec(raw.get(), "COMMIT"));
  insert("unfinished", "dev-a");

  EXPECT_EQ(durable(store.purge_terminal(kCreatedAt + 2000)).value(), 1);
  EXPECT_FALSE(durable(store.get("a-0")).value());
  EXPECT_TRUE(durable(store.get("a-1")).value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE device_id = 'dev-a'"), 1001);  // 1000 + unfinished
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE device_id = 'dev-b'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_request_keys WHERE operation_id = 'a-0'"), 0);
  // A second purge at the same time deletes nothing, so the first one stopped exactly at the cap.
  EXPECT_EQ(durable(store.purge_terminal(kCreatedAt + 2000)).value(), 0);

  // Beyond the limit again: a record without completion time goes first, then the earlier created.
  insert_terminal(raw.get(), "a-null", "dev-a", std::nullopt);
  // There are now 1003 finished records, so three must go. a-null is first, having no completion
  // time. Then a-tie-early, a-1 and a-tie-late share the completion time + 1 and are ordered by
  // creation at - 5, 0 and + 5. The first two go and a-tie-late stays.
  insert_terminal(raw.get(), "a-tie-late", "dev-a", kCreatedAt + 1, kCreatedAt + 5);
  insert_terminal(raw.get(), "a-tie-early", "dev-a", kCreatedAt + 1, kCreatedAt - 5);
  EXPECT_EQ(durable(store.purge_terminal(kCreatedAt + 2000)).value(), 3);
  EXPECT_FALSE(durable(store.get("a-null")).value());
  EXPECT_FALSE(durable(store.get("a-tie-early")).value());
  EXPECT_TRUE(durable(store.get("a-tie-late")).value());
  EXPECT_FALSE(durable(store.get("a-1")).value());
}

// The cap at scale: 1000 + n finished records of one device, many of them equal on completion
// time, creation time or both, beside unfinished records and another device's. What the purge
// fixes is the order of the keys (completed first, then created; no completion time sorts first);
// among records equal on both, any may go.
TEST(JournalPurge, KeepsTheNewest1000FinishedInTheirOrderWithTies) {
  // `surplus` is how many records lie over the cap and so how many the purge must delete. The
  // spans are divisors for random numbers: a span of 1 gives every record the same time, and a
  // span of 3 just three different ones.
  struct Case {
    const char* name;
    int surplus;
    int completed_span;  // distinct completion times drawn from; small means many ties
    int created_span;
    int without_completion;  // of the finished records, how many have no completion time
  };
  const std::vector<Case> cases = {
      {"at the cap", 0, 50, 50, 0},
      {"one over", 1, 1000, 1000, 0},
      {"ties on completion, decided by creation", 37, 1, 4000, 0},
      {"ties on both", 250, 20, 3, 10},
      {"no completion time goes first", 5, 100, 100, 9},
      {"twice the cap", 1000, 300, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::string path = dir.file("harness.db").string();
    auto store = OperationStore::open(path);
    ASSERT_TRUE(store) << store.error();
    auto raw = sqlite::open(path);
    ASSERT_TRUE(raw);
    // Seeded from the case's own numbers, so that a failing case produces the same records on the
    // next run.
    std::mt19937 random(static_cast<unsigned>(c.surplus * 7919 + c.completed_span));
    using Key = std::pair<std::optional<std::int64_t>, std::int64_t>;  // nullopt sorts first, as in SQL
    // Keeps the expected order beside the database. Pairs compare by completion first and by
    // creation on a tie, which is the order the purge has to follow.
    std::map<std::string, Key> finished;
    const int total = static_cast<int>(store::kMaxTerminalPerDevice) + c.surplus;
    ASSERT_TRUE(sqlite::exec(raw->get(), "BEGIN"));
    for (int i = 0; i < total; ++i) {
      const std::string op = "a-" + std::to_string(i);
      std::optional<std::int64_t> done;
      // The first few records get no completion time. With 9 of them and a surplus of 5, only
      // those come into question for deletion, and creation decides which five go.
      if (i >= c.without_completion) done = kCreatedAt + static_cast<std::int64_t>(random() % c.completed_span);
      // Subtracting puts the creation at or before the base time, while completion lies at or
      // after it, so no record ends before it was created.
      const std::int64_t created = kCreatedAt - static_cast<std::int64_t>(random() % c.created_span);
      insert_terminal(raw->get(), op, "dev-a", done, created);
      finished[op] = {done, created};
    }
    for (int i = 0; i < 3; ++i) insert_terminal(raw->get(), "b-" + std::to_string(i), "dev-b", kCreatedAt - 10);
    ASSERT_TRUE(sqlite::exec(raw->get(), "COMMIT"));
    // Unfinished operations of the same device, which must neither count towards the cap nor be
    // deleted.
    for (int i = 0; i < 4; ++i) {
      AcceptOperation r = JournalFixture::request("u-" + std::to_string(i), "req-u-" + std::to_string(i), "dev-a");
      ASSERT_TRUE(durable(store->accept(r)));
    }

    // Completion times lie at most a second past the base, so ten seconds after it no record is
    // old enough for the age rule.
    auto deleted = durable(store->purge_terminal(kCreatedAt + 10'000));
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, c.surplus);

    std::set<std::string> kept;
    {
      auto st = sqlite::prepare(raw->get(), "SELECT operation_id FROM operations WHERE device_id = 'dev-a' AND "
                                            "state = 'completed'");
      ASSERT_TRUE(st);
      while (st->step().value_or(false)) kept.insert(st->column_text(0));
    }
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(store::kMaxTerminalPerDevice));
    std::optional<Key> latest_gone, earliest_kept;
    for (const auto& [op, key] : finished) {
      // Picks the bound to update: the smallest key among the kept records or the largest among
      // the deleted ones. If these two are in order, every other pair is as well, so there is no
      // need to compare each deleted record with each kept one.
      std::optional<Key>& bound = kept.contains(op) ? earliest_kept : latest_gone;
      if (kept.contains(op) ? (!bound || key < *bound) : (!bound || key > *bound)) bound = key;
    }
    // With no surplus nothing is deleted and there is nothing to compare. The comparison allows
    // equality, because records that tie on both times may end up on either side of the cut.
    if (latest_gone) {
      EXPECT_LE(*latest_gone, *earliest_kept) << "a record went before an earlier one";
    }
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(durable(store->get("u-" + std::to_string(i))).value()) << "unfinished kept";
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(durable(store->get("b-" + std::to_string(i))).value()) << "other device kept";
    auto keys = sqlite::prepare(raw->get(), "SELECT COUNT(*) FROM operation_request_keys WHERE device_id = 'dev-a'");
    ASSERT_TRUE(keys && keys->step().value_or(false));
    // 1000 keys for the finished records that stay and 4 for the unfinished ones.
    EXPECT_EQ(keys->column_int64(0), store::kMaxTerminalPerDevice + 4) << "keys go with their records";
    EXPECT_EQ(durable(store->purge_terminal(kCreatedAt + 10'000)).value(), 0) << "a second purge finds nothing";
  }
}

// The per-device counts the purge reads follow every way a record becomes finished, stops being
// finished or goes, whoever writes it.
TEST_F(JournalFixture, FinishedCountsFollowEveryWriter) {
  // Compares the maintained counts with a fresh count over the records. Rows with a count of zero
  // are left out, because a device without finished records does not appear in the grouped query
  // at all.
  auto counts = [&] {
    std::map<std::string, std::int64_t> kept, actual;
    auto st = sqlite::prepare(raw.get(), "SELECT device_id, terminal FROM operation_terminal_counts WHERE terminal != 0");
    while (st && st->step().value_or(false)) kept[st->column_text(0)] = st->column_int64(1);
    auto real = sqlite::prepare(raw.get(), "SELECT device_id, COUNT(*) FROM operations WHERE state IN "
                                           "('completed', 'failed', 'denied', 'cancelled', 'approval_expired', "
                                           "'interrupted') GROUP BY device_id");
    while (real && real->step().value_or(false)) actual[real->column_text(0)] = real->column_int64(1);
    EXPECT_EQ(kept, actual);
    return kept;
  };
  for (const char* op : {"f", "c", "r1", "r2", "w"}) insert(op);
  insert("other", "dev-2");
  ASSERT_TRUE(durable(store.transition("f", OperationState::Created, OperationState::Running, kCreatedAt + 1)));
  ASSERT_TRUE(durable(store.finish(
      "f", {OperationState::Failed, SideEffectState::Possible, std::nullopt, std::nullopt, kCreatedAt + 2},
      kCreatedAt + 2)));
  ASSERT_TRUE(durable(store.request_cancel("c", kCreatedAt + 2)));
  // One failed and one cancelled record for dev-1. The operation of dev-2 is still open, so that
  // device is missing here.
  EXPECT_EQ(counts(), (std::map<std::string, std::int64_t>{{"dev-1", 2}}));
  ASSERT_TRUE(durable(store.transition("w", OperationState::Created, OperationState::WaitingApproval, kCreatedAt + 3)));
  // Ends r1, r2 and w of dev-1 and the one operation of dev-2, which takes the counts from 2 to 5
  // and from 0 to 1.
  ASSERT_TRUE(durable(store.reconcile_startup(kCreatedAt + 4)));
  EXPECT_EQ(counts(), (std::map<std::string, std::int64_t>{{"dev-1", 5}, {"dev-2", 1}}));
  force_state("r1", "running");  // a finished record made unfinished behind the store's back
  // Removes the single finished record of dev-2. Its count falls to zero, so the device drops out
  // of the comparison below.
  ASSERT_TRUE(sqlite::exec(raw.get(), "DELETE FROM operations WHERE operation_id = 'other'"));
  EXPECT_EQ(counts(), (std::map<std::string, std::int64_t>{{"dev-1", 4}}));
}

// A journal written before the purge had its index gains the index and the counts when opened.
TEST(JournalPurge, AnOlderFileGainsTheIndexAndItsCountsOnOpen) {
  test_support::TempDir dir;
  const std::string path = dir.file("harness.db").string();
  {
    auto raw = sqlite::open(path);
    ASSERT_TRUE(raw);
    // Stops the schema at step 14, which gives a file as it was before the index existed. The
    // connection closes at the end of the block, before the store opens the file and brings it up
    // to date.
    ASSERT_TRUE(harness::migrations::run_migrations_up_to(raw->get(), 14));
    ASSERT_TRUE(sqlite::exec(raw->get(), "BEGIN"));
    // These records are written while nothing counts them, so the counts have to be worked out
    // from the existing rows when the file is opened.
    for (int i = 0; i < 1003; ++i) insert_terminal(raw->get(), "a-" + std::to_string(i), "dev-a", kCreatedAt + i);
    ASSERT_TRUE(sqlite::exec(raw->get(), "COMMIT"));
  }
  auto store = OperationStore::open(path);
  ASSERT_TRUE(store) << store.error();
  auto raw = sqlite::open(path);
  ASSERT_TRUE(raw);
  auto index = sqlite::prepare(raw->get(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                                           "'idx_operations_terminal_order'");
  ASSERT_TRUE(index && index->step().value_or(false));
  EXPECT_EQ(index->column_int64(0), 1);
  // 1003 records against a cap of 1000 leave three to delete. Counts that had started from zero at
  // the upgrade would have shown no surplus.
  EXPECT_EQ(durable(store->purge_terminal(kCreatedAt + 2000)).value(), 3);
  for (const char* gone : {"a-0", "a-1", "a-2"}) EXPECT_FALSE(durable(store->get(gone)).value()) << gone;
  EXPECT_TRUE(durable(store->get("a-3")).value());
}

TEST_F(JournalFixture, ReconcileEndsEveryUnfinishedStateInOnePass) {
  const std::pair<const char*, const char*> rows[] = {
      {"c", "created"}, {"q", "queued"}, {"w", "waiting_approval"}, {"a", "approved"}, {"r", "running"}};
  for (auto [op, state] : rows) {
    insert(op);
    // Just the state is set, so even the running record has no start time. What the pass writes
    // must depend on the state alone.
    force_state(op, state);
  }
  // An already finished record, deliberately without a completion time. If the pass touched it, a
  // time would appear, and the check further down would fail.
  insert("done");
  force_state("done", "completed");
  const std::int64_t now = kCreatedAt + 999;
  auto ended = durable(store.reconcile_startup(now));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(ended->size(), 5u);
  std::map<std::string, model::OperationRecord> by_id;
  for (const auto& r : *ended) by_id[r.operation_id] = r;
  const std::string pending =
      R"({"code":"OPERATION_INTERRUPTED","message":"Desktop process restart interrupted pending operation"})";
  // These three had not begun to execute, so they end without side effects and share one text.
  for (const char* op : {"c", "q", "a"}) {
    EXPECT_EQ(by_id[op].state, OperationState::Interrupted) << op;
    EXPECT_EQ(by_id[op].side_effect_state, SideEffectState::None) << op;
    EXPECT_EQ(by_id[op].error_json, pending) << op;
    EXPECT_EQ(by_id[op].completed_at, now) << op;
    EXPECT_EQ(by_id[op].updated_at, now) << op;
  }
  EXPECT_EQ(by_id["w"].state, OperationState::ApprovalExpired);
  EXPECT_EQ(by_id["w"].side_effect_state, SideEffectState::None);
  EXPECT_EQ(by_id["w"].error_json,
            R"({"code":"APPROVAL_EXPIRED","message":"Desktop process restart expired pending authorization"})");
  // A running operation may have done part of its work before the process ended, so its side
  // effect is recorded as possible and not as none.
  EXPECT_EQ(by_id["r"].state, OperationState::Interrupted);
  EXPECT_EQ(by_id["r"].side_effect_state, SideEffectState::Possible);
  EXPECT_EQ(by_id["r"].error_json,
            R"({"code":"OPERATION_INTERRUPTED","message":"Desktop process restart occurred during operation execution"})");
  EXPECT_EQ(durable(store.get("done")).value()->completed_at, std::nullopt);

  // The first pass left nothing unfinished, so a repeat has no records to report and answers with
  // an empty list, not an error.
  auto second = durable(store.reconcile_startup(now + 1));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
}

TEST_F(JournalFixture, ReconcileIsAllOrNothing) {
  insert("a");
  insert("b");
  // A record that reads back broken ends the pass; the other stays unfinished too.
  ASSERT_TRUE(sqlite::exec(raw.get(), "PRAGMA ignore_check_constraints = ON"));
  ASSERT_TRUE(sqlite::exec(raw.get(), "UPDATE operations SET authority = 'robot' WHERE operation_id = 'b'"));
  EXPECT_EQ(durable(store.reconcile_startup(kCreatedAt + 1)).error(),
            "OPERATION_STORAGE_UNAVAILABLE: Database error: Unknown OperationAuthority 'robot'");
  // Record a is intact and could have been ended, but it stays created: the failure on b undoes
  // the whole pass.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state = 'created'"), 2);
}

TEST_F(JournalFixture, UnknownStoredWordsFailReadsAndReconcileAsInterrupted) {
  insert("op-1");
  ASSERT_TRUE(sqlite::exec(raw.get(), "PRAGMA ignore_check_constraints = ON"));
  // A state word the code does not know. Reading the record fails on it, but the pass at start-up
  // must not, or one such row would keep the others from being ended.
  force_state("op-1", "paused");
  EXPECT_EQ(durable(store.get("op-1")).error(), "OPERATION_STORAGE_UNAVAILABLE: Database error: Unknown OperationState 'paused'");
  auto ended = durable(store.reconcile_startup(kCreatedAt + 1));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(ended->size(), 1u);
  // The unknown word is treated as an unfinished state that had not started to run, hence
  // interrupted and without side effects. The record can be read again afterwards, as the answer
  // shows.
  EXPECT_EQ(ended->front().state, OperationState::Interrupted);
  EXPECT_EQ(ended->front().side_effect_state, SideEffectState::None);
}

TEST_F(JournalFixture, JournalSurvivesReopening) {
  insert("op-1");
  ASSERT_TRUE(durable(store.transition("op-1", OperationState::Created, OperationState::Running, kCreatedAt + 1)));
  // Replaces the fixture's store with an empty one first, so that the record below comes from the
  // newly opened store.
  store = OperationStore{};
  auto reopened = OperationStore::open(path);
  ASSERT_TRUE(reopened) << reopened.error();
  auto record = durable(reopened->get("op-1"));
  ASSERT_TRUE(record && *record);
  // Still running after the reopening: opening a journal does not end unfinished operations by
  // itself, that takes a call of reconcile_startup.
  EXPECT_EQ((*record)->state, OperationState::Running);
  EXPECT_FALSE(durable(reopened->get("missing")).value());
}

// Calls that arrive while one waits for the write lock are written together, in one commit, and
// each is answered as it would be alone; a failure in the batch touches only its own call. The
// first call holds the store's turn while the plain connection holds the write lock; the four
// behind it are queued in a known order before the lock is let go.
TEST_F(JournalFixture, CallsQueuedTogetherShareOneCommitAndAFailureStaysWithItsCall) {
  const TerminalUpdate completed{OperationState::Completed, SideEffectState::None, R"({"ok":true})", std::nullopt,
                                 kCreatedAt + 9};
  struct Case {
    const char* name;
    const char* failure;  // what the finish of "z" meets; none: it succeeds
    std::uint64_t commits;  // the blocked call's, then the batch's (or, rolled back, each writer's alone)
  };
  // The blocked accept commits alone in each case. With no failure, or with a failed statement,
  // the batch adds one commit, which makes 2. If the transaction is lost, the accept of x and the
  // advance of y commit separately, which makes 3; the finish fails again and the read writes
  // nothing.
  const Case cases[] = {
      {"nothing fails", nullptr, 2},
      {"a statement fails", "RAISE(ABORT, 'no finish')", 2},
      {"a statement ends the transaction", "RAISE(ROLLBACK, 'no finish')", 3},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records stay in the file from one round to the next, so each round needs ids of its own.
    const std::string p = "r" + std::to_string(round++) + "-";
    insert(p + "y");
    insert(p + "z");
    ASSERT_TRUE(durable(store.transition(p + "z", OperationState::Created, OperationState::Running, kCreatedAt + 1)));
    ASSERT_TRUE(sqlite::exec(raw.get(), "DROP TRIGGER IF EXISTS no_finish"));
    if (c.failure != nullptr) {
      // Fires when the completion time of z is written, so it hits the finish and leaves the
      // earlier move to running and the other operations alone.
      ASSERT_TRUE(sqlite::exec(raw.get(), "CREATE TRIGGER no_finish BEFORE UPDATE OF completed_at ON operations "
                                          "WHEN OLD.operation_id = '" + p + "z' BEGIN SELECT " + c.failure + "; END"));
    }
    // Read after the preparation, whose own commits would otherwise be counted.
    const std::uint64_t commits_before = store.commits();

    // The results start as failures, so a call that never ran shows up as "not run" and cannot
    // pass for a success.
    Result<AcceptOutcome> first = fail("not run"), accepted = fail("not run");
    Result<store::Advanced> advanced = fail("not run");
    Result<model::OperationRecord> finished = fail("not run");
    Result<std::optional<model::OperationRecord>> read = fail("not run");
    run_queued_behind_one(
        [&] { first = durable(store.accept(request(p + "a", "req-" + p + "a"))); },
        {
            [&] { accepted = durable(store.accept(request(p + "x", "req-" + p + "x"))); },
            [&] { advanced = durable(store.advance(p + "y", OperationState::Created, OperationState::Queued, kCreatedAt + 2)); },
            [&] { finished = durable(store.finish(p + "z", completed, kCreatedAt + 9)); },
            [&] { read = durable(store.get(p + "y")); },
        });

    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(store::was_inserted(*first));
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_TRUE(store::was_inserted(*accepted));
    ASSERT_TRUE(advanced) << advanced.error();
    EXPECT_TRUE(advanced->moved);
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error());
    EXPECT_EQ((*read)->state, OperationState::Queued) << "a read sees what was written before it";
    if (c.failure == nullptr) {
      ASSERT_TRUE(finished) << finished.error();
      EXPECT_EQ(finished->state, OperationState::Completed);
    } else {
      EXPECT_EQ(finished.error(), "OPERATION_STORAGE_UNAVAILABLE: Database error: no finish");
      // Finishing z again, now without a batch around it, must give the same text. It fails as
      // well and so adds nothing to the commits compared below.
      EXPECT_EQ(durable(store.finish(p + "z", completed, kCreatedAt + 9)).error(), finished.error()) << "as alone";
    }
    EXPECT_EQ(store.commits() - commits_before, c.commits);

    // What a plain connection reads: every call's own change and nothing of a failed one.
    auto state_of = [&](const std::string& op) {
      // Goes through the plain connection, which sees committed data only. A change that was
      // answered but not committed would show here.
      auto st = sqlite::prepare(raw.get(), "SELECT state FROM operations WHERE operation_id = ?1");
      EXPECT_TRUE(st && st->bind(1, op) && st->step().value_or(false));
      return st ? st->column_text(0) : std::string();
    };
    EXPECT_EQ(state_of(p + "a"), "created");
    EXPECT_EQ(state_of(p + "x"), "created");
    EXPECT_EQ(state_of(p + "y"), "queued");
    EXPECT_EQ(state_of(p + "z"), c.failure == nullptr ? "completed" : "running");
    EXPECT_EQ(count(("SELECT COUNT(*) FROM operation_request_keys WHERE operation_id = '" + p + "x'").c_str()), 1);
  }
}

// A call that fails after part of its step is written (the record inserted, its key refused)
// cannot be undone alone inside the shared transaction: the batch is rolled back and every call
// runs again by itself, so the failed accept leaves nothing and the others stand.
TEST_F(JournalFixture, ACallFailingHalfWayThroughItsStepSendsTheBatchToRunAlone) {
  insert("y");
  // The trigger acts on the key, which accept writes after the record, so x fails with its first
  // half already in the transaction.
  ASSERT_TRUE(sqlite::exec(raw.get(), "CREATE TRIGGER no_key BEFORE INSERT ON operation_request_keys "
                                      "WHEN NEW.operation_id = 'x' BEGIN SELECT RAISE(ABORT, 'no key'); END"));
  const std::uint64_t commits_before = store.commits();
  Result<AcceptOutcome> first = fail("not run"), refused = fail("not run"), after = fail("not run");
  Result<store::Advanced> advanced = fail("not run");
  run_queued_behind_one([&] { first = durable(store.accept(request("a", "req-a"))); },
                        {
                            [&] { refused = durable(store.accept(request("x", "req-x"))); },
                            [&] { advanced = durable(store.advance("y", OperationState::Created, OperationState::Queued, 2)); },
                            [&] { after = durable(store.accept(request("b", "req-b"))); },
                        });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(refused.error(), "OPERATION_STORAGE_UNAVAILABLE: Database error: no key");
  ASSERT_TRUE(advanced) << advanced.error();
  EXPECT_TRUE(advanced->moved);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(store::was_inserted(*after));
  // The first call alone, then the two that write, each alone again.
  EXPECT_EQ(store.commits() - commits_before, 3u);
  // The record of x had been inserted when its key was refused, so a count of zero shows that this
  // half was taken back too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE operation_id = 'x'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE operation_id IN ('a', 'b')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE operation_id = 'y' AND state = 'queued'"), 1);
}

// Many threads run whole lifecycles at once, so their calls meet in batches again and again; some
// finishes fail (a statement, or the whole transaction). Every answer is what the call would get
// alone, every change is told once, and nothing of a failed finish is written.
TEST_F(JournalFixture, LifecyclesRacingInBatchesAreEachAnsweredAsAlone) {
  // The suffix of an operation id decides how its finish fails: one kind loses its statement, the
  // other takes down the transaction that other threads' calls may share at that moment.
  ASSERT_TRUE(sqlite::exec(raw.get(),
                           "CREATE TRIGGER fail_statement BEFORE UPDATE OF completed_at ON operations "
                           "WHEN OLD.operation_id LIKE '%-abort' BEGIN SELECT RAISE(ABORT, 'no finish'); END;"
                           "CREATE TRIGGER fail_transaction BEFORE UPDATE OF completed_at ON operations "
                           "WHEN OLD.operation_id LIKE '%-rollback' BEGIN SELECT RAISE(ROLLBACK, 'no finish'); END"));
  std::atomic<int> told{0};
  // Counts the changes the store reports. The counter is atomic because the reports may come from
  // several threads at once.
  store.observe_changes([&told](const model::OperationRecord&) { ++told; });
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  const std::uint64_t commits_before = store.commits();
  std::atomic<int> writes{0};
  // One text per thread, holding the first thing that went wrong there. A thread stops at its
  // first fault, and the texts are checked after the joins.
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fault = [&](const std::string& what) {
        if (faults[t].empty()) faults[t] = what;
      };
      const std::string device = "dev-" + std::to_string(t);  // under the cap: no purge
      for (int i = 0; i < kEach; ++i) {
        // The first rule wins where both apply: 38 leaves 3 when divided by 7 and 5 when divided
        // by 11, and becomes an abort.
        const std::string kind = i % 7 == 3 ? "-abort" : i % 11 == 5 ? "-rollback" : "";
        const std::string op = "t" + std::to_string(t) + "-" + std::to_string(i) + kind;
        auto accepted = durable(store.accept(request(op, "req-" + op, device)));
        if (!accepted || !store::was_inserted(*accepted)) return fault("accept " + op);
        auto queued = durable(store.advance(op, OperationState::Created, OperationState::Queued, kCreatedAt + 1));
        if (!queued || !queued->moved || queued->record.state != OperationState::Queued) return fault("queue " + op);
        // The same step again finds the record queued and not created, so it is answered without a
        // move. It is no write and must not be reported as a change.
        auto again = durable(store.advance(op, OperationState::Created, OperationState::Queued, kCreatedAt + 1));
        if (!again || again->moved) return fault("unmoved " + op);
        auto running = durable(store.transition(op, OperationState::Queued, OperationState::Running, kCreatedAt + 2));
        if (!running || running->state != OperationState::Running) return fault("run " + op);
        auto read = durable(store.get(op));
        if (!read || !*read || (*read)->state != OperationState::Running) return fault("read " + op);
        auto finished = durable(store.finish(
            op, {OperationState::Completed, SideEffectState::None, R"({"ok":true})", std::nullopt, kCreatedAt + 3},
            kCreatedAt + 3));
        // The condition is true when the answer is wrong. Without a suffix that means an error or
        // another state; with one it means a success or a different error text.
        if (kind.empty() ? !finished || finished->state != OperationState::Completed
                         : finished || finished.error() != "OPERATION_STORAGE_UNAVAILABLE: Database error: no finish") {
          return fault("finish " + op + ": " + (finished ? "completed" : finished.error()));
        }
        // Accept, queue, run and finish are four changes. A failed finish leaves three.
        writes += kind.empty() ? 4 : 3;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : faults) EXPECT_EQ(f, "");

  // Every change that took effect was reported exactly once. A batch that is rolled back and run
  // again must therefore not report its calls twice.
  EXPECT_EQ(told.load(), writes.load()) << "each change told once, none of a failed one";
  // If each write had its own commit the two numbers would be equal, so a smaller count of commits
  // proves that some calls shared one.
  EXPECT_LT(store.commits() - commits_before, static_cast<std::uint64_t>(writes.load())) << "calls met in batches";
  // Of the numbers below 150, 21 meet the first rule and 14 the second, and 38 and 115 meet both,
  // which leaves 33 per thread and 264 in all. So 936 operations complete and 264 stay running.
  // The iterators may come from two separate iota views because they carry their own value.
  const int failing = kThreads * static_cast<int>(std::count_if(
      std::views::iota(0, kEach).begin(), std::views::iota(0, kEach).end(),
      [](int i) { return i % 7 == 3 || i % 11 == 5; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state = 'completed'"), kThreads * kEach - failing);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state = 'running'"), failing);
  // Accept succeeds for every operation, whatever becomes of its finish, so there is one key for
  // each of the 1200.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_request_keys"), kThreads * kEach);
}

TEST(JournalOpen, AForeignFileIsRefusedWithTheInitText) {
  test_support::TempDir dir;
  // A page of the letter x has no SQLite header, so the file exists and can be read but is not a
  // database.
  ASSERT_TRUE(test_support::write_file(dir.file("harness.db"), std::string(4096, 'x')));
  auto opened = OperationStore::open(dir.file("harness.db").string());
  ASSERT_FALSE(opened);
  // Checks the beginning only, since what follows the path is the reason for the failure.
  EXPECT_TRUE(opened.error().starts_with("DB_INIT_ERROR: Failed to open SQLite database at '" +
                                         dir.file("harness.db").string() + "': "))
      << opened.error();
}

}  // namespace
