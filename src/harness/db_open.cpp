// The open sequence of harness.db, shared by the harness store and the operation journal store.
#include "harness/db_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Group and other lose every right on a file or folder of ours that still has some (an older
// build made them 0644 and 0755). Someone else's file is left as it is.
void make_private(int fd, bool want_directory) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
  if (want_directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
}

void make_private(const std::string& path, bool want_directory) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (want_directory ? O_DIRECTORY : 0));
  if (fd < 0) return;
  make_private(fd, want_directory);
  ::close(fd);
}

// The folder that holds the database: 0700, the missing folders above it as the umask says.
void prepare_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ignored;  // the open reports what matters
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) == 0) {
    (void)::chmod(folder.c_str(), 0700);  // a umask may have taken the owner's rights too
    return;
  }
  make_private(folder.string(), true);
}

// The database file is made 0600 before SQLite opens it: SQLite creates the -wal and -shm files
// with the main file's mode.
void prepare_files(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);  // whatever the umask
    ::close(fd);
  } else {
    make_private(path, false);
  }
  make_private(path + "-wal", false);
  make_private(path + "-shm", false);
}

}  // namespace

Result<sqlite::Connection> open_harness_database(const std::string& path) {
  // A URI or an in-memory name is SQLite's to interpret.
  if (!path.empty() && !path.starts_with("file:") && !path.starts_with(":memory:")) {
    prepare_folder(std::filesystem::path(path).parent_path());
    prepare_files(path);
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
