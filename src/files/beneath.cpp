// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS.
#include "files/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "util/paths.hpp"

namespace file_policy {
namespace {

constexpr unsigned long long kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// A rename elsewhere on the file system during the walk makes the kernel answer EAGAIN.
constexpr int kAttempts = 8;

BeneathResult<OwnedFd> open2(int dir, const std::string& path, int flags, unsigned long long resolve) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return OwnedFd(static_cast<int>(fd));
    const int err = errno;
    if (err == EINTR || (err == EAGAIN && attempt + 1 < kAttempts)) continue;
    // ELOOP: a link on the way; EXDEV: the walk would leave the root; EAGAIN still: it kept moving.
    if (err == ELOOP || err == EXDEV || err == EAGAIN) return std::unexpected(BeneathFailure{BeneathError::escaped, err});
    return std::unexpected(BeneathFailure{BeneathError::failed, err});
  }
}

}  // namespace

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

BeneathResult<OwnedFd> open_beneath(std::string_view root, std::string_view canonical, int flags) {
  auto rest = util::paths::relative_to(canonical, root);
  if (!rest) return std::unexpected(BeneathFailure{BeneathError::escaped, EXDEV});
  // A canonical path has no "..": one that does is not the path that was checked.
  for (const auto& part : util::paths::components(*rest).parts)
    if (part == "..") return std::unexpected(BeneathFailure{BeneathError::escaped, EXDEV});
  if (rest->empty()) return open2(AT_FDCWD, std::string(root), flags, kNoLinks);
  auto root_fd = open2(AT_FDCWD, std::string(root), O_PATH | O_DIRECTORY, kNoLinks);
  if (!root_fd) return std::unexpected(root_fd.error());
  return open_below(root_fd->fd, *rest, flags);
}

BeneathResult<OwnedFd> open_below(int dir_fd, std::string_view relative, int flags) {
  if (relative.empty()) return open2(dir_fd, ".", flags, RESOLVE_BENEATH | kNoLinks);
  return open2(dir_fd, std::string(relative), flags, RESOLVE_BENEATH | kNoLinks);
}

BeneathResult<OwnedFd> reopen(int path_fd, int flags) {
  // The descriptor's own entry in /proc names exactly the inode it holds; that one magic link is
  // the kernel's, not the user's tree.
  const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
  int fd = ::open(self.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(BeneathFailure{BeneathError::failed, errno});
  return OwnedFd(fd);
}

}  // namespace file_policy
