// The one way a user's path is opened: from a descriptor of its Allowed Root, with the kernel
// refusing any symbolic link, magic link or escape on the way, so a folder swapped for a link
// between the check and the open makes the open fail instead of leading outside.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace file_policy {

// An open descriptor, closed with the value.
struct OwnedFd {
  int fd = -1;

  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& other) noexcept;
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
};

enum class BeneathError {
  escaped,  // a link, magic link or ".." on the way, or the path left the root
  failed,   // any other error; `err` holds the errno
};
struct BeneathFailure {
  BeneathError kind;
  int err = 0;
};
template <class T>
using BeneathResult = std::expected<T, BeneathFailure>;

// Opens `canonical` (a canonical path lying under the canonical `root`, or the root itself) with
// `flags` (O_CLOEXEC is added). The root itself is opened from "/" without following any link,
// so a canonical root that became a link is refused too. `O_PATH` gives a descriptor for fstat
// that opens nothing; `O_DIRECTORY | O_RDONLY` one to list.
BeneathResult<OwnedFd> open_beneath(std::string_view root, std::string_view canonical, int flags);

// Opens a relative path below an open folder, under the same rules (never a link, never above it).
BeneathResult<OwnedFd> open_below(int dir_fd, std::string_view relative, int flags);

// Opens the very file an O_PATH descriptor names for reading (or listing, with O_DIRECTORY),
// without another lookup of its path: the file checked by fstat is the file read.
BeneathResult<OwnedFd> reopen(int path_fd, int flags);

}  // namespace file_policy
