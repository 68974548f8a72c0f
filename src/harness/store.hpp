// The one handle to harness.db: its path, its single connection behind a shared mutex and the
// process-wide journal-degraded flag. Harness operations lock the connection for their whole call.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace harness {

// Unreachable with C++ mutexes (nothing thrown leaves a locked region); kept for callers that name it.
inline constexpr std::string_view kDbLockPoisoned = "DB_LOCK_ERROR: Database mutex poisoned";

// The harness connection and the mutex that serialises every use of it. Shared with the workspace
// trust store, which works on the same connection under the same mutex.
struct GuardedConnection {
  std::mutex mutex;
  sqlite::Connection connection;
};
using SharedConnection = std::shared_ptr<GuardedConnection>;

struct HarnessStore {
  std::string path;
  SharedConnection connection;
  // Set when a stand-alone journal append fails; never cleared while the process runs.
  std::shared_ptr<std::atomic<bool>> journal_degraded;

  // Parent folders, open, probe, busy timeout, migrations; each failure with its coded text.
  static Result<std::shared_ptr<HarnessStore>> open(const std::string& path);

  // Runs `body(sqlite3*)` holding the connection's mutex for the whole call.
  template <class Body>
  auto with_connection(Body&& body) const {
    std::lock_guard<std::mutex> lock(connection->mutex);
    return std::forward<Body>(body)(connection->connection.get());
  }

  bool is_journal_degraded() const { return journal_degraded->load(std::memory_order_relaxed); }
  void mark_journal_degraded() const { journal_degraded->store(true, std::memory_order_relaxed); }
};

}  // namespace harness
