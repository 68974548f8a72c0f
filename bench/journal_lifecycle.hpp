// What the operation benchmarks share: the journal-only lifecycle of one operation (accept,
// queued, running, finish, then the purge the coordinator runs after every finish) through the
// operation store, the prefill of a busy device's finished operations, and small helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/db_open.hpp"
#include "operations/fingerprint.hpp"
#include "operations/store.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

#include "timing.hpp"

namespace bench {

using operations::model::OperationState;
using operations::model::SideEffectState;

inline constexpr const char* kDevice = "bench-device";
inline const std::string kFingerprint(64, 'a');
inline const std::string kSnapshot = R"({"content":"x","path":"/p"})";

// A get_device_info envelope without its ids; each operation sets "operation_id" and "request_id".
inline util::Json device_info_envelope() {
  return {{"type", "operation_dispatch"},
          {"protocol_version", 1},
          {"action", "get_device_info"},
          {"params", util::Json::object()},
          {"created_at", 1},
          {"request_fingerprint",
           operations::fingerprint::request_fingerprint(1, "get_device_info", util::Json::object())}};
}

// A read_file envelope of `path` without its ids. Reads of one file share their claim, so as many
// run at once as the scheduler allows (a get_device_info holds the device's claim alone).
inline util::Json read_file_envelope(const std::string& path) {
  const util::Json params = {{"path", path}};
  return {{"type", "operation_dispatch"},
          {"protocol_version", 1},
          {"action", "read_file"},
          {"params", params},
          {"created_at", 1},
          {"request_fingerprint", operations::fingerprint::request_fingerprint(1, "read_file", params)}};
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// The result snapshot an operation of the file at `path` stored: the baselines store the same.
inline std::string stored_snapshot(const std::string& path, const std::string& operation_id) {
  auto db = sqlite::open(path);
  if (!db) die("open to read a snapshot: " + db.error());
  auto st = sqlite::prepare(db->get(), "SELECT result_snapshot_json FROM operations WHERE operation_id = ?1");
  if (!st || !st->bind(1, operation_id)) die("read a snapshot");
  auto row = st->step();
  if (!row || !*row) die("no snapshot stored for " + operation_id);
  return st->column_text(0);
}

template <class T>
T need(Result<T> value, const char* step) {
  if (!value) die(std::string(step) + ": " + value.error());
  return std::move(*value);
}
inline void need(const Result<void>& value, const char* step) {
  if (!value) die(std::string(step) + ": " + value.error());
}

struct JournalSide {
  operations::OperationStore store;
  std::string snapshot = kSnapshot;  // what each finish stores

  void operation(std::int64_t n) {
    const std::string id = "op-" + std::to_string(n);
    operations::AcceptOperation request;
    request.operation_id = id;
    request.request_id = "req-" + id;
    request.device_id = kDevice;
    request.action = "read_file";
    request.created_at = n;
    request.request_fingerprint = kFingerprint;
    need(durable(store.accept(request)), "accept");
    need(durable(store.transition(id, OperationState::Created, OperationState::Queued, n)), "queued");
    need(durable(store.transition(id, OperationState::Queued, OperationState::Running, n)), "running");
    operations::TerminalUpdate done{OperationState::Completed, SideEffectState::None, snapshot, std::nullopt, n};
    need(durable(store.finish(id, done, n)), "finish");
    need(durable(store.purge_terminal(n)), "purge");
  }
};

// `count` finished operations of the device, completed just before `time_base`, as a busy device
// has: from the first measured operation on, every purge deletes one.
inline void prefill(const std::string& path, std::int64_t count, const std::string& device = kDevice,
                    std::int64_t time_base = 0) {
  auto db = need(harness::open_harness_database(path), "open for prefill");
  auto tx = need(sqlite::begin(db.get(), "IMMEDIATE"), "begin prefill");
  auto op = need(sqlite::prepare(db.get(),
                                 "INSERT INTO operations (operation_id, request_id, device_id, action, protocol_version, "
                                 "authority, state, side_effect_state, created_at, updated_at, started_at, completed_at, "
                                 "request_fingerprint, result_snapshot_json) VALUES (?1, ?2, ?3, 'read_file', 1, "
                                 "'desktop', 'completed', 'none', ?4, ?4, ?4, ?4, ?5, ?6)"),
                 "prepare prefill");
  auto key = need(sqlite::prepare(db.get(), "INSERT INTO operation_request_keys (device_id, request_id, operation_id, "
                                            "request_fingerprint, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"),
                  "prepare prefill");
  for (std::int64_t n = -count; n < 0; ++n) {
    const std::string id = "op-" + std::to_string(n);
    need(op.bind(1, id), "bind");
    need(op.bind(2, "req-" + id), "bind");
    need(op.bind(3, device), "bind");
    need(op.bind(4, time_base + n), "bind");
    need(op.bind(5, kFingerprint), "bind");
    need(op.bind(6, kSnapshot), "bind");
    need(sqlite::execute(op), "prefill operation");
    need(key.bind(1, device), "bind");
    need(key.bind(2, "req-" + id), "bind");
    need(key.bind(3, id), "bind");
    need(key.bind(4, kFingerprint), "bind");
    need(key.bind(5, time_base + n), "bind");
    need(sqlite::execute(key), "prefill key");
  }
  need(tx.commit(), "commit prefill");
}

}  // namespace bench
