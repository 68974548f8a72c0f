// Atomic file writes: the new bytes go to a private temporary file beside the target, are flushed,
// given the final mode and renamed over the target in one step, so a reader sees the old file or
// the new one, never a part. Every step goes through a descriptor of the checked parent directory
// (openat, renameat), never a second lookup of the path by name.
//
// A file-change action calls `atomic_write_file` (write_file, patch_file) or `atomic_create_file`
// (create_file) between the history store's prepare and commit, passing its operation's commit
// boundary: a cancel that reached the boundary first stops the write before the rename with the
// MUTATION_CANCELLED_BEFORE_COMMIT text, the target untouched. Without a boundary (the older
// command road, the window's rollback) the write goes straight from the flush to the rename.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "files/commit_boundary.hpp"
#include "util/result.hpp"

namespace mutation {

inline constexpr std::string_view kFileAlreadyExists =
    "FILE_ALREADY_EXISTS: File already exists. Use patch_file or write_file to modify existing files.";

// The parent directory of a target, opened without following a link and checked to be the very
// directory the path names; the descriptor closes with the value.
struct CheckedParent {
  int fd = -1;
  std::string dir;   // the parent's path
  std::string name;  // the target's file name in it

  CheckedParent() = default;
  CheckedParent(CheckedParent&& other) noexcept;
  CheckedParent& operator=(CheckedParent&& other) noexcept;
  CheckedParent(const CheckedParent&) = delete;
  CheckedParent& operator=(const CheckedParent&) = delete;
  ~CheckedParent();
};

// Errors: "Target path has no parent directory", "Parent directory does not exist", and
// "Parent directory changed after it was checked" when the path leads elsewhere than it says
// (a link in place of a folder, "..", a folder moved in between).
Result<CheckedParent> open_checked_parent(std::string_view target);

// ".{file name}.{32 hex}.tmp" ("file" in place of a missing or non-UTF-8 name); a name that would
// make it longer than a file name may be (255 bytes) is cut, at a character boundary, to fit.
std::string temp_file_name(std::string_view target);
// Whether a file name has that form (the start-up settle removes only such names).
bool is_temp_file_name(std::string_view name);

// The durable steps of a write, named for the step probe.
inline constexpr std::string_view kStepTempCreated = "temp-created";  // empty temporary beside the target
inline constexpr std::string_view kStepTempWritten = "temp-written";  // temporary written and flushed
inline constexpr std::string_view kStepRenamed = "renamed";            // moved over the target, folder flushed
// Called after each durable step; tests stop a child process there to show what a crash leaves.
using StepProbe = std::function<void(std::string_view step)>;

struct WriteOptions {
  std::string temp_name;  // the temporary's file name; empty: a fresh one
  StepProbe probe;
};

// Replaces the target, or creates it with the default mode (0666 less the file-creation mask);
// an existing file keeps its permission bits and its group. No temporary file is left after a
// failure.
Result<void> atomic_write_file(std::string_view target, std::string_view bytes,
                               const std::shared_ptr<MutationCommitBoundary>& boundary = {},
                               const WriteOptions& options = {});
// The same, but never replaces anything: a target present before the write, or one that appears
// before the rename, is refused with FILE_ALREADY_EXISTS.
Result<void> atomic_create_file(std::string_view target, std::string_view bytes,
                                const std::shared_ptr<MutationCommitBoundary>& boundary = {},
                                const WriteOptions& options = {});

// The process's file-creation mask, read without changing it.
unsigned process_umask();

}  // namespace mutation
