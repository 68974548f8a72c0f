// The mutation target policy: the read rule's name lists applied to changes, plus links, size,
// encoding and the content hash the caller last saw.
#include "files/mutation_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/beneath.hpp"
#include "files/file_policy.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace file_policy {
namespace {

constexpr std::string_view kUnsupportedPrefix = "unsupported_extension_";

// Whether the entry itself is a link, looked at from a descriptor of its parent (opened without
// following any link); a path that cannot be examined counts as no link.
bool is_symlink(std::string_view path) {
  auto dir = util::paths::parent(path);
  auto name = util::paths::file_name(path);
  if (!dir || !name || !util::paths::is_absolute(*dir)) return false;
  auto parent = open_beneath("/", *dir, O_PATH | O_DIRECTORY);
  if (!parent) return false;
  struct stat st {};
  return ::fstatat(parent->fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The existing file opened beneath its root (a link swapped in on the way fails the open), its
// kind and size checked by fstat, then read through that same file.
Result<std::string> read_checked(const std::string& canonical, const std::string& root) {
  auto checked = open_beneath(root, canonical, O_PATH);
  if (!checked) {
    if (checked.error().kind == BeneathError::escaped)
      return fail("PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots");
    return fail("FILE_NOT_FOUND: Cannot read metadata: " + describe_errno(checked.error().err));
  }
  struct stat st {};
  if (::fstat(checked->fd, &st) != 0) return fail("FILE_NOT_FOUND: Cannot read metadata: " + describe_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail("UNSUPPORTED_FILE_TYPE: Target path is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxMutationBytes)
    return fail("WRITE_TOO_LARGE: Target file exceeds the 1 MB limit");
  auto f = reopen(checked->fd, O_RDONLY | O_NONBLOCK);
  if (!f) return fail("FILE_NOT_FOUND: Cannot read file: " + describe_errno(f.error().err));
  auto bytes = read_up_to(f->fd, kMaxMutationBytes, static_cast<std::uint64_t>(st.st_size));
  if (!bytes) return fail("FILE_NOT_FOUND: Cannot read file: " + bytes.error());
  if (bytes->size() > kMaxMutationBytes) return fail("WRITE_TOO_LARGE: Target file exceeds the 1 MB limit");
  return bytes;
}

}  // namespace

Result<void> check_mutation_target_safety(std::string_view path) {
  // The read rule's lists, answered with the change's texts.
  auto verdict = check_file_readability(path);
  if (!verdict.readable) {
    const std::string& reason = *verdict.blocked_reason;
    if (reason == "sensitive_file_policy") return fail("SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy");
    if (reason == "extensionless_file_blocked")
      return fail("UNSUPPORTED_FILE_TYPE: Extensionless files are blocked for mutation");
    return fail("UNSUPPORTED_FILE_TYPE: Unsupported file extension '." + reason.substr(kUnsupportedPrefix.size()) + "'");
  }
  if (is_symlink(path)) return fail("SYMLINK_MUTATION_BLOCKED: Direct mutation of symlinks is blocked");
  return ok();
}

namespace {

// The change history keeps a path as text: a path that is not UTF-8 would come back as another
// name, and an undo would write the wrong file. Such a target is refused before anything changes.
Result<void> check_recordable_path(std::string_view canonical) {
  auto name = util::paths::file_name(canonical);
  if (!name || !util::is_valid_utf8(*name)) return fail("UNSUPPORTED_FILE_TYPE: Invalid file name");
  if (!util::is_valid_utf8(canonical))
    return fail("UNSUPPORTED_FILE_TYPE: Target path is not valid UTF-8, so its change could not be undone");
  return ok();
}

}  // namespace

Result<MutationTarget> revalidate_mutation_target(std::string_view path, const std::vector<std::string>& roots,
                                                  bool must_exist, const std::optional<std::string>& expected_sha256) {
  const auto canon_roots = canonical_roots(roots);
  if (canon_roots.empty()) return fail("PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots are configured");

  if (must_exist) {
    auto canonical = util::paths::canonicalize(path);
    if (!canonical) return fail("FILE_NOT_FOUND: Target file does not exist or cannot be resolved");
    auto root = matching_root(*canonical, canon_roots);
    if (!root) return fail("PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside Allowed Roots");
    // A link named by the caller is resolved by now: the name tested is the file that changes.
    // The name rule comes first, so a sensitive name is refused as sensitive whatever its path.
    TRY(check_mutation_target_safety(*canonical));
    TRY(check_recordable_path(*canonical));
    auto bytes = TRY(read_checked(*canonical, *root));
    if (bytes.find('\0') != std::string::npos)
      return fail("UNSUPPORTED_ENCODING: Binary/NUL-containing files are blocked");
    if (!util::is_valid_utf8(bytes)) return fail("UNSUPPORTED_ENCODING: File is not valid UTF-8");
    const std::string current = compute_sha256_bytes(bytes);
    if (expected_sha256 && *expected_sha256 != current)
      return fail("FILE_CHANGED: Expected sha256 '" + *expected_sha256 + "' does not match current file sha256 '" +
                  current + "'. Please re-read the file.");
    return MutationTarget{std::move(*canonical), std::move(bytes)};
  }

  auto parent = util::paths::parent(path);
  if (!parent) return fail("PATH_OUTSIDE_ALLOWED_ROOT: Invalid file path without parent directory");
  auto canonical_parent = util::paths::canonicalize(*parent);
  if (!canonical_parent)
    return fail("PATH_OUTSIDE_ALLOWED_ROOT: Parent directory does not exist or cannot be resolved");
  auto root = matching_root(*canonical_parent, canon_roots);
  if (!root) return fail("PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots");
  auto name = util::paths::file_name(path);
  if (!name || !util::is_valid_utf8(*name)) return fail("UNSUPPORTED_FILE_TYPE: Invalid file name");
  std::string joined = util::paths::join(*canonical_parent, *name);
  TRY(check_mutation_target_safety(joined));
  TRY(check_recordable_path(joined));
  auto folder = open_beneath(*root, *canonical_parent, O_PATH | O_DIRECTORY);
  if (!folder) {
    if (folder.error().kind == BeneathError::escaped)
      return fail("PATH_OUTSIDE_ALLOWED_ROOT: Parent directory is outside Allowed Roots");
    return fail("PATH_OUTSIDE_ALLOWED_ROOT: Parent directory does not exist or cannot be resolved");
  }
  struct stat st {};
  if (::fstatat(folder->fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail("FILE_ALREADY_EXISTS: File already exists. Use patch_file or write_file to modify existing files.");
  return MutationTarget{std::move(joined), std::nullopt};
}

Result<LockedTarget> revalidate_mutation_target_locked(std::string_view path, const std::vector<std::string>& roots,
                                                       bool must_exist,
                                                       const std::optional<std::string>& expected_sha256) {
  // The lock is named before the check; should the path lead elsewhere by the time it is held (a
  // link changed meanwhile), it is taken again under the new name.
  std::string key = mutation::lock_key(path);
  for (int attempt = 0;; ++attempt) {
    auto lock = mutation::lock_path(key);
    auto target = TRY(revalidate_mutation_target(path, roots, must_exist, expected_sha256));
    if (target.path == key || attempt == 3) return LockedTarget{std::move(target), std::move(lock)};
    key = target.path;
  }
}

}  // namespace file_policy
