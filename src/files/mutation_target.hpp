// Whether a file may be the target of a change, and what exactly the change will act on.
//
// A file-change action (create_file, write_file, patch_file) calls `revalidate_mutation_target`
// twice: before the permission decision (its text feeds the approval's diff) and again after the
// approval with the roots read afresh, immediately before the change; only the second answer is
// used. The change then goes through the history store and the atomic write:
//   1. target = revalidate_mutation_target(path, roots, must_exist, expected_hash)   (this file)
//   2. prepared = store.prepare_snapshot(tool, target.path, target.current_text, new, +, -)
//   3. atomic_write_file / atomic_create_file(target.path, new, context.commit_boundary)
//      -- on failure: prepared.cleanup()
//   4. store.commit_snapshot(prepared, context.commit_boundary)  -> the ChangeRecord's change_id
// (history_store.hpp and atomic_write.hpp say more.) Rollback applies only the name and link rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/path_lock.hpp"
#include "util/result.hpp"

namespace file_policy {

inline constexpr std::uint64_t kMaxMutationBytes = 1'000'000;

struct MutationTarget {
  // Existing file: its canonical path, every link resolved. New file: the canonical parent joined
  // with the requested name.
  std::string path;
  // The whole current content (valid UTF-8) of an existing file; none for a new one.
  std::optional<std::string> current_text;
};

// The name and link rule for a path about to be created, overwritten, patched or restored.
Result<void> check_mutation_target_safety(std::string_view path);

// The whole target check: roots, existence, kind, size, encoding and the expected content hash
// (lower-case hex SHA-256, compared only when the target must exist).
Result<MutationTarget> revalidate_mutation_target(std::string_view path, const std::vector<std::string>& roots,
                                                  bool must_exist, const std::optional<std::string>& expected_sha256);

// The same check made while holding the target's path lock (path_lock.hpp), which comes back with
// the answer: the caller keeps it until its rename is done, so no other change of the file can come
// between this check and that rename.
struct LockedTarget {
  MutationTarget target;
  mutation::PathLock lock;
};
Result<LockedTarget> revalidate_mutation_target_locked(std::string_view path, const std::vector<std::string>& roots,
                                                       bool must_exist,
                                                       const std::optional<std::string>& expected_sha256);

}  // namespace file_policy
