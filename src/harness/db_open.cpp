// The open sequence of harness.db, shared by the harness store and the operation journal store.
#include "harness/db_open.hpp"

#include <filesystem>
#include <system_error>

#include "harness/migrations.hpp"

namespace harness {

namespace {

constexpr int kBusyTimeoutMs = 2000;

std::string open_failure(const std::string& path, const std::string& cause) {
  return "DB_INIT_ERROR: Failed to open SQLite database at '" + path + "': " + cause;
}

// SQLite opens lazily: a foreign file shows only at the first read. Read the schema now so it
// fails as an open error naming the path. A busy or locked answer proves nothing about the file;
// the later steps, which wait up to the busy timeout, then report it.
Result<void> probe_is_database(sqlite3* db) {
  auto st = sqlite::prepare(db, "SELECT COUNT(*) FROM sqlite_master");
  Result<bool> row = st ? st->step() : Result<bool>(std::unexpected(st.error()));
  if (row) return ok();
  const int primary = sqlite::last_error_code(db) & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return ok();
  return fail(row.error());
}

}  // namespace

Result<sqlite::Connection> open_harness_database(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ignored;  // the open below reports what matters
    std::filesystem::create_directories(parent, ignored);
  }

  auto conn = sqlite::open(path);
  if (!conn) return fail(open_failure(path, conn.error()));
  if (auto probed = probe_is_database(conn->get()); !probed) return fail(open_failure(path, probed.error()));

  if (sqlite3_busy_timeout(conn->get(), kBusyTimeoutMs) != SQLITE_OK) {
    return fail("DB_INIT_ERROR: Failed to set busy timeout: " + sqlite::last_error(conn->get()));
  }

  if (auto migrated = migrations::run_migrations(conn->get()); !migrated) {
    return fail("MIGRATION_ERROR: Failed to run harness schema migrations: " + migrated.error());
  }
  return Result<sqlite::Connection>(std::move(*conn));
}

}  // namespace harness
