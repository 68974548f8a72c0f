// What both soak suites share: their seed and length from the environment, the Worker's ledger of
// what the device told it, and read-only looks into harness.db.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/worker/worker_double.hpp"
#include "util/json.hpp"

namespace soak {

// A whole number from the environment, or `fallback` when it is unset or not a number.
inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return end && *end == '\0' ? value : fallback;
}

// A file's bytes, or "<missing>".
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the Worker heard of one operation, over every connection.
struct Heard {
  bool accepted = false;
  std::set<std::string> states;       // the words of its "operation_state" messages
  std::optional<std::string> terminal;  // its first "operation_terminal", whole
  std::size_t terminals = 0;
};

// The order the states of one operation come in; a finished one ranks last.
inline int state_rank(const std::string& state) {
  static const std::map<std::string, int> ranks = {
      {"created", 0}, {"queued", 1}, {"waiting_approval", 2}, {"approved", 3}, {"running", 4}};
  auto it = ranks.find(state);
  return it == ranks.end() ? 5 : it->second;
}

// The Worker's ledger: reads every frame the device sent, connection after connection, and
// answers the first broken promise it meets: a message about an operation never dispatched, a
// refused dispatch, two different terminal messages of one operation, or any accepted or state
// message of an operation after its terminal.
struct Ledger {
  std::map<std::string, Heard> operations;  // by operation id; the test adds each it dispatches
  std::vector<std::size_t> read_up_to;      // frames read, per connection
  // The "operation_reconcile" envelopes, per connection, in the order sent.
  std::map<std::size_t, std::vector<util::Json>> reconciled;
  // Control answers: control request id to the answer.
  std::map<std::string, util::Json> control_answers;
  // Connections whose reader the test stopped for good: once a newer one exists, nothing more
  // comes on them.
  std::set<std::size_t> deaf;
  std::size_t hellos = 0;
  std::map<std::size_t, std::size_t> heartbeats;  // per connection

  void expect(const std::string& operation_id) { operations.try_emplace(operation_id); }

  // Reads what has come since the last call. A connection is read to its end before the next
  // one is looked at, since the device wrote all of it first.
  std::optional<std::string> read(worker_double::Server& server) {
    const std::size_t connections = worker_double::ws_connections(server);
    read_up_to.resize(connections, 0);
    for (std::size_t c = 0; c < connections; ++c) {
      for (auto& frame : worker_double::ws_frames_from(server, c, read_up_to[c])) {
        ++read_up_to[c];
        if (frame.kind != worker_double::FrameKind::text) continue;
        if (auto broken = take(c, frame.payload)) return broken;
      }
      const bool settled = worker_double::ws_ended(server, c) || (deaf.contains(c) && c + 1 < connections);
      if (!settled) break;
      // Frames recorded between the last read and the end.
      for (auto& frame : worker_double::ws_frames_from(server, c, read_up_to[c])) {
        ++read_up_to[c];
        if (frame.kind != worker_double::FrameKind::text) continue;
        if (auto broken = take(c, frame.payload)) return broken;
      }
    }
    return std::nullopt;
  }

  std::size_t finished() const {
    std::size_t n = 0;
    for (const auto& [id, heard] : operations) n += heard.terminal.has_value();
    return n;
  }

 private:
  std::optional<std::string> take(std::size_t connection, const std::string& text) {
    auto message = util::Json::parse(text, nullptr, false);
    if (!message.is_object()) return "the device sent a text that is not a JSON object: " + text.substr(0, 200);
    const std::string type = message.value("type", std::string());
    if (type == "hello") {
      ++hellos;
      return std::nullopt;
    }
    if (type == "heartbeat") {
      ++heartbeats[connection];
      return std::nullopt;
    }
    if (type == "error") return "a dispatch was refused: " + text;
    if (type == "operation_reconcile") {
      for (const auto& envelope : message["operations"]) reconciled[connection].push_back(envelope);
      return std::nullopt;
    }
    if (type == "operation_control_result") {
      control_answers[message.value("control_request_id", std::string())] = message;
      return std::nullopt;
    }
    if (type != "operation_accepted" && type != "operation_state" && type != "operation_terminal")
      return "the device sent a message of an unknown type: " + text.substr(0, 200);
    const std::string id = message.value("operation_id", std::string());
    auto it = operations.find(id);
    if (it == operations.end()) return "the device told of an operation never dispatched: " + text.substr(0, 300);
    Heard& heard = it->second;
    if (type == "operation_terminal") {
      ++heard.terminals;
      if (!heard.terminal) {
        heard.terminal = text;
      } else if (*heard.terminal != text) {
        return "operation " + id + " has two different terminal messages:\n  " + *heard.terminal + "\n  " + text;
      }
      return std::nullopt;
    }
    if (heard.terminal) return "operation " + id + " was told " + type + " after its terminal: " + text;
    if (type == "operation_accepted") heard.accepted = true;
    if (type == "operation_state") heard.states.insert(message.value("state", std::string()));
    return std::nullopt;
  }
};

// Read-only looks into harness.db, each on a connection of its own.
struct JournalRow {
  std::string state, side_effect;
  std::string error_code, error_message;
  std::optional<std::int64_t> completed_at;
};

namespace detail {
struct ReadOnly {
  sqlite3* db = nullptr;
  explicit ReadOnly(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    } else {
      sqlite3_busy_timeout(db, 10000);
    }
  }
  ~ReadOnly() { sqlite3_close(db); }
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;
};
inline std::string column(sqlite3_stmt* st, int i) {
  const unsigned char* text = sqlite3_column_text(st, i);
  return text ? reinterpret_cast<const char*>(text) : "";
}
}  // namespace detail

// Every journalled operation, by id.
inline std::map<std::string, JournalRow> journal_rows(const std::string& db_path) {
  std::map<std::string, JournalRow> out;
  detail::ReadOnly ro(db_path);
  if (!ro.db) return out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(ro.db,
                         "SELECT operation_id, state, side_effect_state, error_json, completed_at FROM operations", -1,
                         &st, nullptr) != SQLITE_OK)
    return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    JournalRow row;
    row.state = detail::column(st, 1);
    row.side_effect = detail::column(st, 2);
    auto error = util::Json::parse(detail::column(st, 3), nullptr, false);
    if (error.is_object()) {
      row.error_code = error.value("code", std::string());
      row.error_message = error.value("message", std::string());
    }
    if (sqlite3_column_type(st, 4) != SQLITE_NULL) row.completed_at = sqlite3_column_int64(st, 4);
    out[detail::column(st, 0)] = row;
  }
  sqlite3_finalize(st);
  return out;
}

// The first column of a one-row query with one text parameter (-1 when it cannot be read).
inline std::int64_t count_of(const std::string& db_path, const char* sql, const std::string& parameter) {
  detail::ReadOnly ro(db_path);
  if (!ro.db) return -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(ro.db, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
  sqlite3_bind_text(st, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
  const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

inline constexpr const char* kEventsOfRequest = "SELECT count(*) FROM events WHERE request_id = ?1";
inline constexpr const char* kCheckpointsWithNote = "SELECT count(*) FROM checkpoints WHERE client_note = ?1";
inline constexpr const char* kMemoriesWithKey = "SELECT count(*) FROM memories WHERE key = ?1";
inline constexpr const char* kKeysOfRequest = "SELECT count(*) FROM operation_request_keys WHERE request_id = ?1";

}  // namespace soak
