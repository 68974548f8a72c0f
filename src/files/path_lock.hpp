// One change of a file at a time: every file change (whichever road it came by) and the window's
// undo hold the lock of the target's canonical path from their last check of the file to its
// rename, so two changes made from the same view of a file cannot both succeed, and an undo never
// reports a change undone that another change replaced meanwhile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace mutation {

struct PathLockEntry;

// Held while alive; move-only. Locks of different paths never wait for each other.
struct PathLock {
  std::shared_ptr<PathLockEntry> entry;

  PathLock() = default;
  PathLock(PathLock&&) noexcept = default;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();
};

// Waits until no other holder has `canonical_path`, then holds it.
PathLock lock_path(std::string_view canonical_path);

// The path a change of `requested` will act on, as the lock names it: the canonical file when it
// exists, else the canonical parent joined with the name, else the text itself.
std::string lock_key(std::string_view requested);

}  // namespace mutation
