// Temporary file, flush, final mode, commit boundary, rename, directory flush.
#include "files/atomic_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <utility>

#include "files/beneath.hpp"
#include "files/file_policy.hpp"
#include "util/ids.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace mutation {
namespace {

std::string failed_write(std::string_view target, const std::string& why) {
  return "Failed atomic write to " + util::lossy_utf8(target) + ": " + why;
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Replace { allowed, never };

// Moves the temporary file onto the name; `never` refuses a name taken meanwhile. Filesystems
// without the exclusive rename get a hard link (which fails on a taken name) and an unlink.
int rename_into_place(int dir, const std::string& tmp, const std::string& name, Replace replace) {
  if (replace == Replace::allowed) return ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
  if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, tmp.c_str(), 0);
  return 0;
}

void reach(const WriteOptions& options, std::string_view step) {
  if (options.probe) options.probe(step);
}

Result<void> write_replacing(std::string_view target, std::string_view bytes,
                             const std::shared_ptr<MutationCommitBoundary>& boundary, Replace replace,
                             const WriteOptions& options) {
  auto parent = open_checked_parent(target);
  if (!parent) {
    // The missing folder keeps its plain text; anything else says which write failed.
    if (parent.error() == "Target path has no parent directory" || parent.error() == "Parent directory does not exist")
      return fail(parent.error());
    return fail(failed_write(target, parent.error()));
  }
  if (replace == Replace::never) {
    struct stat st {};
    if (::fstatat(parent->fd, parent->name.c_str(), &st, 0) == 0) return fail(std::string(kFileAlreadyExists));
  }
  const std::string tmp = options.temp_name.empty() ? temp_file_name(target) : options.temp_name;
  // Private until it has its final mode (it may briefly hold what the user has not approved yet).
  int fd = ::openat(parent->fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(failed_write(target, file_policy::describe_errno(errno)));
  auto drop_tmp = [&] { ::unlinkat(parent->fd, tmp.c_str(), 0); };
  reach(options, kStepTempCreated);
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    drop_tmp();
    return fail(failed_write(target, file_policy::describe_errno(err)));
  }
  struct stat st {};
  mode_t mode = 0666 & ~static_cast<mode_t>(process_umask());
  if (::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    // The file keeps its group (a shared folder's group, say); only its owner or root may set
    // it, and a user who may not keeps the default group.
    if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) {
      int err = errno;
      ::close(fd);
      drop_tmp();
      return fail(failed_write(target, file_policy::describe_errno(err)));
    }
  }
  (void)::fchmod(fd, mode);  // after the group: a change of group may clear the set-id bits
  ::close(fd);
  reach(options, kStepTempWritten);

  if (boundary) {
    if (auto passed = boundary->try_begin_commit(); !passed) {
      drop_tmp();
      return fail(passed.error());
    }
  }
  if (int err = rename_into_place(parent->fd, tmp, parent->name, replace); err != 0) {
    drop_tmp();
    if (err == EEXIST && replace == Replace::never) return fail(std::string(kFileAlreadyExists));
    return fail(failed_write(target, file_policy::describe_errno(err)));
  }
  if (boundary) boundary->mark_committed();
  (void)::fsync(parent->fd);  // the write has happened; a failed directory flush is not reported
  reach(options, kStepRenamed);
  return ok();
}

}  // namespace

CheckedParent::CheckedParent(CheckedParent&& other) noexcept
    : fd(std::exchange(other.fd, -1)), dir(std::move(other.dir)), name(std::move(other.name)) {}

CheckedParent& CheckedParent::operator=(CheckedParent&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    dir = std::move(other.dir);
    name = std::move(other.name);
  }
  return *this;
}

CheckedParent::~CheckedParent() {
  if (fd >= 0) ::close(fd);
}

Result<CheckedParent> open_checked_parent(std::string_view target) {
  auto dir = util::paths::parent(target);
  auto name = util::paths::file_name(target);
  if (!dir || !name) return fail("Target path has no parent directory");
  if (dir->empty() || !util::paths::is_absolute(*dir)) return fail("Parent directory does not exist");
  // The checked canonical folder, opened with no link and no ".." anywhere on its path, so the
  // descriptor is the folder the text names and nothing moved in between can lead elsewhere.
  auto opened = file_policy::open_beneath("/", *dir, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    if (opened.error().kind == file_policy::BeneathError::escaped || opened.error().err == ENOTDIR)
      return fail("Parent directory changed after it was checked");
    return fail("Parent directory does not exist");
  }
  CheckedParent out;
  out.fd = std::exchange(opened->fd, -1);
  out.dir = std::move(*dir);
  out.name = std::move(*name);
  return out;
}

namespace {
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kTempExtra = 1 + 1 + 32 + 4;  // ".", ".", 32 hex, ".tmp"
}  // namespace

std::string temp_file_name(std::string_view target) {
  auto name = util::paths::file_name(target);
  std::string shown = name && util::is_valid_utf8(*name) ? *name : "file";
  if (shown.size() > kMaxNameBytes - kTempExtra) {
    std::size_t cut = kMaxNameBytes - kTempExtra;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    shown.resize(cut);
  }
  return "." + shown + "." + util::ids::uuid_v4_simple() + ".tmp";
}

bool is_temp_file_name(std::string_view name) {
  if (name.size() < kTempExtra + 1 || name.size() > kMaxNameBytes || name.front() != '.') return false;
  if (name.find('/') != std::string_view::npos || !name.ends_with(".tmp")) return false;
  const std::string_view hex = name.substr(name.size() - 4 - 32, 32);
  if (name[name.size() - 4 - 33] != '.') return false;
  return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<void> atomic_write_file(std::string_view target, std::string_view bytes,
                               const std::shared_ptr<MutationCommitBoundary>& boundary, const WriteOptions& options) {
  return write_replacing(target, bytes, boundary, Replace::allowed, options);
}

Result<void> atomic_create_file(std::string_view target, std::string_view bytes,
                                const std::shared_ptr<MutationCommitBoundary>& boundary, const WriteOptions& options) {
  return write_replacing(target, bytes, boundary, Replace::never, options);
}

unsigned process_umask() {
  // /proc/self/status has "Umask:\t0022" (Linux 4.7 on); umask() itself would change it.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    std::string_view digits = std::string_view(line).substr(6);
    while (!digits.empty() && (digits.front() == '\t' || digits.front() == ' ')) digits.remove_prefix(1);
    unsigned mask = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, 8);
    if (err == std::errc{} && end != digits.data()) return mask & 0777;
  }
  return 022;
}

}  // namespace mutation
