// Settings file writes: symbolic links followed, atomic private writes, stale temporaries removed.
#include "app/config_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "util/ids.hpp"
#include "util/paths.hpp"

namespace config::files {
namespace {

// Counts links, not passes: the loop in write_target runs once more than this, so a chain of
// exactly 40 links still reaches its end.
constexpr int kMaxLinks = 40;  // as the kernel allows when it follows a path
// Covers the moment in write_atomically between creating the temporary and locking it, when a
// running save looks just like a killed one.
constexpr std::chrono::seconds kStaleAfter{60};

// A bare name such as "config.json" gives ".", because open() refuses an empty path and
// sync_folder needs a folder it can open.
std::string folder_of(const std::string& path) {
  std::string dir = util::paths::parent(path).value_or(".");
  return dir.empty() ? "." : dir;
}

std::string name_of(const std::string& path) { return util::paths::file_name(path).value_or(path); }

// write() may take fewer bytes than offered, so the accepted part is cut off and the rest offered
// again: if 4 of 10 bytes are taken, the next call gets the last 6. A signal that interrupts the
// call before anything is written only repeats it.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Flushing a file does not cover its entry in the folder, so the rename needs a flush of its own
// to outlast a power loss. Failure is ignored, since the new file is already in place by then.
void sync_folder(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string temporary_name(std::string_view name) { return "." + std::string(name) + "." + util::ids::uuid_v4() + ".tmp"; }

// ".{name}.{uuid}.tmp" with a lower-case hyphenated UUID, exactly as temporary_name writes it.
bool is_temporary_of(std::string_view entry, std::string_view name) {
  // For "config.json" the prefix is 1 + 11 + 1 = 13, so only entries of 13 + 36 + 4 = 53
  // characters pass. Testing the length first keeps the indexing and substr calls below in range.
  const std::size_t prefix = 1 + name.size() + 1;
  constexpr std::size_t kUuid = 36;
  if (entry.size() != prefix + kUuid + 4) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[prefix - 1] != '.') return false;
  if (entry.substr(prefix + kUuid) != ".tmp") return false;
  std::string_view id = entry.substr(prefix, kUuid);
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  return util::ids::is_uuid(id);
}

}  // namespace

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

Result<std::string> write_target(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat st{};
    // A path that does not exist ends the chain as well, so a link to a file not yet created gives
    // that file's path.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // One byte more than the reported link length: with a size of 20 the buffer holds 21, and a
    // result of 21 shows that the link grew and may be cut short. A reported size of 0 falls back
    // to 255.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(os_error_text(errno));
    if (static_cast<std::size_t>(n) >= buf.size()) continue;  // changed meanwhile: read it again
    std::string link(buf.data(), static_cast<std::size_t>(n));
    // A relative link counts from the folder that holds the link, not from the working directory.
    current = util::paths::is_absolute(link) ? link : util::paths::join(folder_of(current), link);
  }
  return fail(os_error_text(ELOOP));
}

Result<void> write_atomically(const std::string& path, std::string_view bytes) {
  const std::string dir = folder_of(path);
  // The temporary lies in the target's own folder because rename() cannot move a file to another
  // file system.
  const std::string temp = util::paths::join(dir, temporary_name(name_of(path)));
  // O_EXCL makes the open fail if the name is already there, so the bytes go only into a new file,
  // which has mode 0600 at most from its first moment.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  // Held until the rename: a start-up that cleans up meanwhile sees a running save.
  ::flock(fd, LOCK_EX);
  auto written = write_all(fd, bytes);
  // The data is flushed before the rename; otherwise a crash could leave the final name on a file
  // whose contents never reached the disk. Each step runs only if those before it succeeded, so
  // the first error is the one reported.
  if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
  if (!written) ::unlink(temp.c_str());
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (!written) return written;
  sync_folder(dir);
  return ok();
}

void remove_stale_temporaries(const std::string& dir, std::string_view name) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  // On success the listing owns dfd, which stays usable for the openat, fstatat and unlinkat calls
  // until closedir.
  DIR* listing = ::fdopendir(dfd);
  if (!listing) {
    ::close(dfd);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  // Names are collected first and removed after the loop, so the folder is not changed while it is
  // being read.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(listing)) {
    if (!is_temporary_of(entry->d_name, name)) continue;
    // O_NONBLOCK keeps a named pipe with a matching name from hanging the open; the regular-file
    // test then drops it.
    int fd = ::openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    bool old = now - modified > kStaleAfter;
    // A save in progress holds its lock; a killed one left it unlocked.
    bool unlocked = ours && old && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (unlocked) {
      struct stat named{};
      // Still the same file under that name.
      if (::fstatat(dfd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
          named.st_dev == st.st_dev)
        stale.emplace_back(entry->d_name);
    }
    ::close(fd);
  }
  for (const auto& entry : stale) ::unlinkat(dfd, entry.c_str(), 0);
  ::closedir(listing);  // closes dfd
}

Result<void> keep_copy(const std::string& path, const std::optional<std::string>& bytes, const std::string& kept_path) {
  if (bytes) return write_atomically(kept_path, *bytes);
  // Unreadable bytes (no permission, say): a second name for the same file, swapped in atomically.
  const std::string temp = util::paths::join(folder_of(kept_path), temporary_name(name_of(kept_path)));
  // link() fails if the new name exists, so an older kept copy cannot be replaced directly. Both
  // names then share one file, and the old contents survive the next save because write_atomically
  // puts a new file at `path` instead of writing into the old one.
  if (::link(path.c_str(), temp.c_str()) != 0) return fail(os_error_text(errno));
  if (::rename(temp.c_str(), kept_path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  sync_folder(folder_of(kept_path));
  return ok();
}

}  // namespace config::files
