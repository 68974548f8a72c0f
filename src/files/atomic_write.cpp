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

Result<void> write_replacing(std::string_view target, std::string_view bytes,
                             const std::shared_ptr<MutationCommitBoundary>& boundary, Replace replace) {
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
  const std::string tmp = temp_file_name(target);
  // Private until it has its final mode (it may briefly hold what the user has not approved yet).
  int fd = ::openat(parent->fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(failed_write(target, file_policy::describe_errno(errno)));
  auto drop_tmp = [&] { ::unlinkat(parent->fd, tmp.c_str(), 0); };
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    drop_tmp();
    return fail(failed_write(target, file_policy::describe_errno(err)));
  }
  struct stat st {};
  mode_t mode = 0666 & ~static_cast<mode_t>(process_umask());
  if (::fstatat(parent->fd, parent->name.c_str(), &st, 0) == 0) mode = st.st_mode & 07777;
  (void)::fchmod(fd, mode);
  ::close(fd);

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
  struct stat st {};
  if (dir->empty() || ::stat(dir->c_str(), &st) != 0) return fail("Parent directory does not exist");
  CheckedParent out;
  out.fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The descriptor must name the folder the text names: no link, no "..", nothing moved.
  auto opened = out.fd >= 0 ? file_policy::descriptor_path(out.fd) : std::nullopt;
  if (!opened || *opened != *dir) return fail("Parent directory changed after it was checked");
  out.dir = std::move(*dir);
  out.name = std::move(*name);
  return out;
}

std::string temp_file_name(std::string_view target) {
  auto name = util::paths::file_name(target);
  std::string shown = name && util::is_valid_utf8(*name) ? *name : "file";
  return "." + shown + "." + util::ids::uuid_v4_simple() + ".tmp";
}

Result<void> atomic_write_file(std::string_view target, std::string_view bytes,
                               const std::shared_ptr<MutationCommitBoundary>& boundary) {
  return write_replacing(target, bytes, boundary, Replace::allowed);
}

Result<void> atomic_create_file(std::string_view target, std::string_view bytes,
                                const std::shared_ptr<MutationCommitBoundary>& boundary) {
  return write_replacing(target, bytes, boundary, Replace::never);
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
