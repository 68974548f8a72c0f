// The baseline of the dispatch benchmark: bare SQLite in WAL mode making an operation's durable
// steps (the record and its key, queued, running, finished, the cap's deletion) from several
// threads at once, with group commit: one connection behind a mutex, commits that do not flush
// themselves, and each step that must survive a power cut waiting after the mutex for one flush of
// the log shared by every commit made before it (util/group_flush, as the store groups them).
// queued and the cap's deletion wait for no flush of their own, as in the store. The cap is kept
// with a count in memory (this side is its file's only writer) and an index in the deletion's order.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "harness/db_open.hpp"
#include "journal_lifecycle.hpp"
#include "operations/model.hpp"
#include "operations/store.hpp"
#include "util/group_flush.hpp"
#include "util/sqlite.hpp"

namespace bench {

struct BareGroupCommit {
  sqlite::Connection db;
  std::mutex mutex;
  sqlite::Statement insert_operation, insert_key, move_state, finish, delete_surplus;
  util::group_flush::GroupFlush log;
  std::int64_t terminal = 0;
  std::string snapshot = kSnapshot;  // what each finish stores

  static sqlite::Statement prepared(sqlite3* c, const std::string& sql) { return need(sqlite::prepare(c, sql), "prepare"); }

  BareGroupCommit(const std::string& path, std::int64_t finished) : db(need(harness::open_harness_database(path), "open bare")) {
    sqlite3* c = db.get();
    const std::string terminal_list(operations::model::kTerminalStateList);
    need(sqlite::exec(c, "CREATE INDEX IF NOT EXISTS idx_operations_terminal_order ON operations(device_id, "
                         "completed_at, created_at) WHERE state IN " + terminal_list),
         "index the cap's order");
    need(sqlite::exec(c, "PRAGMA synchronous = NORMAL"), "group commit");
    const char* main_file = sqlite3_db_filename(c, "main");
    const int fd = ::open(sqlite3_filename_wal(main_file), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open the bare side's log");
    util::group_flush::attach(log, fd);
    terminal = finished;
    insert_operation = prepared(
        c, "INSERT INTO operations (operation_id, request_id, device_id, action, protocol_version, authority, state, "
           "side_effect_state, created_at, updated_at, started_at, completed_at, request_fingerprint, "
           "result_snapshot_json, error_json, workspace_id, task_id) VALUES (?1, ?2, ?3, 'get_device_info', 1, "
           "'desktop', 'created', 'none', ?4, ?4, NULL, NULL, ?5, NULL, NULL, NULL, NULL)");
    insert_key = prepared(c, "INSERT INTO operation_request_keys (device_id, request_id, operation_id, "
                             "request_fingerprint, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    move_state = prepared(c, "UPDATE operations SET state = ?1, updated_at = ?2, started_at = ?3 WHERE operation_id = ?4");
    finish = prepared(c, "UPDATE operations SET state = 'completed', side_effect_state = 'none', completed_at = ?1, "
                         "result_snapshot_json = ?2, error_json = NULL, updated_at = ?1 WHERE operation_id = ?3");
    delete_surplus = prepared(c, "DELETE FROM operations WHERE operation_id IN (SELECT operation_id FROM operations "
                                 "WHERE device_id = ?1 AND state IN " + terminal_list +
                                     " ORDER BY completed_at ASC, created_at ASC LIMIT ?2)");
  }

  // One transaction under the mutex; with `durable`, returns once the log holds it on disk.
  template <class Body>
  void step(bool durable, Body body) {
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(mutex);
      auto tx = need(sqlite::begin(db.get(), "IMMEDIATE"), "begin");
      body();
      need(tx.commit(), "commit");
      ticket = util::group_flush::note_written(log);
    }
    if (durable) need(util::group_flush::flush_through(log, ticket), "flush the log");
  }

  void operation(std::int64_t n) {
    const std::string id = "bare-" + std::to_string(n);
    const std::string request_id = "req-" + id;
    step(true, [&] {
      need(insert_operation.bind(1, id), "bind");
      need(insert_operation.bind(2, request_id), "bind");
      need(insert_operation.bind(3, kDevice), "bind");
      need(insert_operation.bind(4, n), "bind");
      need(insert_operation.bind(5, kFingerprint), "bind");
      need(sqlite::execute(insert_operation), "insert operation");
      need(insert_key.bind(1, kDevice), "bind");
      need(insert_key.bind(2, request_id), "bind");
      need(insert_key.bind(3, id), "bind");
      need(insert_key.bind(4, kFingerprint), "bind");
      need(insert_key.bind(5, n), "bind");
      need(sqlite::execute(insert_key), "insert key");
    });
    auto move_to = [&](const char* next, std::optional<std::int64_t> started) {
      need(move_state.bind(1, next), "bind");
      need(move_state.bind(2, n), "bind");
      need(move_state.bind(3, started), "bind");
      need(move_state.bind(4, id), "bind");
      need(sqlite::execute(move_state), "update state");
    };
    step(false, [&] { move_to("queued", std::nullopt); });
    step(true, [&] { move_to("running", n); });
    step(true, [&] {
      need(finish.bind(1, n), "bind");
      need(finish.bind(2, snapshot), "bind");
      need(finish.bind(3, id), "bind");
      need(sqlite::execute(finish), "finish");
      ++terminal;
    });
    step(false, [&] {
      if (terminal <= operations::store::kMaxTerminalPerDevice) return;
      need(delete_surplus.bind(1, kDevice), "bind");
      need(delete_surplus.bind(2, terminal - operations::store::kMaxTerminalPerDevice), "bind");
      terminal -= need(sqlite::execute(delete_surplus), "delete surplus");
    });
  }

  // `count` operations from `threads` threads at once; seconds taken.
  double run(int threads, int count, std::atomic<std::int64_t>& next) {
    return seconds_on_threads(threads, count, next, [this](std::int64_t n) { operation(n); });
  }
};

}  // namespace bench
