// Bounded repository discovery and the strict scan of the repository's configuration files.
#include "execution/git_discovery.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "execution/git_config_rules.hpp"
#include "files/file_policy.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace execution {
namespace {

std::string shown(const std::string& path) { return util::lossy_utf8(path); }
std::string os_error(int err) { return file_policy::describe_errno(err); }

Result<std::string> canonical(const std::string& path) {
  if (path.empty()) return fail(os_error(ENOENT));
  // A C string ends at its first NUL, so the system would otherwise resolve a shorter path than
  // the one given.
  if (path.find('\0') != std::string::npos) return fail(os_error(EINVAL));
  if (auto c = util::paths::canonicalize(path)) return *c;
  return fail(os_error(errno));
}

// What one bounded read of a repository file found.
struct BoundedRead {
  // Starts as failed, so a path that only fills in `error` still reports a failure. `text` may
  // hold a partial read, so callers must look at the outcome first.
  enum class Outcome { text, absent, link, not_regular, too_large, failed } outcome = Outcome::failed;
  std::string text;
  std::string error;  // the operating system's text, for `failed`
};

// The file opened without following a link or waiting on a FIFO, judged by what was opened, and
// read up to the bound: a file swapped after a look can neither stall nor flood the read.
BoundedRead read_bounded(const std::string& path) {
  using O = BoundedRead::Outcome;
  BoundedRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    // With O_NOFOLLOW a link in the last component makes open fail with ELOOP, which tells it from
    // a missing file.
    out.outcome = err == ELOOP ? O::link : err == ENOENT ? O::absent : O::failed;
    out.error = os_error(err);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = os_error(errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.outcome = O::not_regular;
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxRepositoryFileBytes) {
    out.outcome = O::too_large;
  } else {
    out.outcome = O::text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.outcome = O::failed;
        out.error = os_error(errno);
        break;
      }
      if (n == 0) break;
      out.text.append(buffer, static_cast<std::size_t>(n));
      // Tested after each append, so the text can exceed the bound by at most one buffer of 65536
      // bytes before reading stops.
      if (out.text.size() > kMaxRepositoryFileBytes) {  // grew after the look
        out.outcome = O::too_large;
        break;
      }
    }
    if (out.outcome == O::text && !util::is_valid_utf8(out.text)) {
      out.outcome = O::failed;
      out.error = "the file is not valid UTF-8 text";
    }
  }
  ::close(fd);
  return out;
}

// The refusal of a bounded read that found no text; `what` names the file's role.
std::string refusal(const BoundedRead& read, std::string_view what, const std::string& path, std::string_view read_code) {
  using O = BoundedRead::Outcome;
  const std::string named = "SECURITY_BLOCKED: " + std::string(what) + " " + shown(path) + " ";
  switch (read.outcome) {
    case O::link: return named + "cannot be a symlink";
    case O::not_regular: return named + "is not a regular file";
    case O::too_large: return named + "is larger than " + std::to_string(kMaxRepositoryFileBytes / (1024 * 1024)) + " MiB";
    // Covers both failed and absent. A file can be absent here when it vanished after the caller's
    // stat; `error` then holds the text for ENOENT.
    default: return std::string(read_code) + ": Cannot read " + shown(path) + ": " + read.error;
  }
}

// Expects a canonical path, as its name says: dot-dot steps or links must be resolved before the
// comparison with the roots means anything.
bool inside_any(const std::string& canonical_path, const util::paths::CanonicalRoots& roots) {
  return file_policy::matching_root(canonical_path, roots).has_value();
}

bool same_path(const std::string& a, const std::string& b) {
  const auto ca = util::paths::components(a);
  const auto cb = util::paths::components(b);
  return ca.rooted == cb.rooted && ca.parts == cb.parts;
}

// Every key git would read in the text against the allow-list; the first refusal, with its line.
// The keys are kept for what discovery needs of them (the origin's address).
Result<std::vector<GitConfigEntry>> check_config_text(std::string_view text, const std::string& path) {
  auto entries = parse_git_config(text);
  if (!entries)
    return fail("SECURITY_BLOCKED: Git configuration file " + shown(path) + " holds a line git cannot read at line " +
                std::to_string(entries.error()));
  for (const auto& e : *entries) {
    // A key without an equals sign is judged as the value true, as git reads it. So a lone bare
    // passes under [core], while a lone url under the origin is refused for not being a repository
    // address.
    if (auto refusal = is_allowed_git_config_entry(e.section, e.subsection, e.key, e.value.value_or("true")))
      return fail(*refusal + " at line " + std::to_string(e.line));
  }
  return std::move(*entries);
}

// The fingerprint part is the shown path, a colon and the SHA-256 of the text; the entries come
// from that same text.
struct ScannedFile {
  std::string fingerprint_entry;
  std::vector<GitConfigEntry> entries;
};

// Gives an empty optional when stat finds nothing to read, a failure when the file is refused, and
// otherwise the scanned file. Callers have to keep the first two apart.
Result<std::optional<ScannedFile>> scan_file(const std::string& path, const util::paths::CanonicalRoots& roots) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<ScannedFile>();
  // stat followed links and would describe the target; lstat describes the entry itself, without
  // which the link test below could never succeed.
  if (::lstat(path.c_str(), &st) != 0)
    return fail("GIT_CONFIG_STAT_FAILED: Cannot inspect " + shown(path) + ": " + os_error(errno));
  if (S_ISLNK(st.st_mode)) return fail("SECURITY_BLOCKED: Git configuration file " + shown(path) + " cannot be a symlink");
  if (!S_ISREG(st.st_mode))
    return fail("SECURITY_BLOCKED: Git configuration path " + shown(path) + " is not a regular file");
  // A folder further up may still be a link even when the file is not, so the real location is
  // what gets compared with the roots and then read.
  auto real = canonical(path);
  if (!real) return fail("GIT_CONFIG_CANONICALIZE_FAILED: Cannot canonicalize " + shown(path) + ": " + real.error());
  if (!inside_any(*real, roots))
    return fail("SECURITY_BLOCKED: Git configuration file " + shown(*real) + " is outside Allowed Roots");
  const BoundedRead read = read_bounded(*real);
  // The type is tested again on the opened file, since the entry may have been replaced between
  // lstat and open.
  if (read.outcome == BoundedRead::Outcome::not_regular)
    return fail("SECURITY_BLOCKED: Git configuration path " + shown(*real) + " is not a regular file");
  if (read.outcome != BoundedRead::Outcome::text)
    return fail(refusal(read, "Git configuration file", *real, "GIT_CONFIG_READ_FAILED"));
  auto entries = TRY(check_config_text(read.text, *real));
  // Hashes the very bytes that were just judged, so the fingerprint cannot describe another
  // reading of the file.
  return std::optional<ScannedFile>(ScannedFile{shown(*real) + ":" + util::sha256_hex(read.text), std::move(entries)});
}

}  // namespace

// Exposes scan_file for a single path: it resolves the roots at each call and drops the parsed
// entries, keeping only the fingerprint part.
Result<std::optional<std::string>> scan_git_config_file_strict(const std::string& path,
                                                               const std::vector<std::string>& roots) {
  auto scanned = TRY(scan_file(path, file_policy::canonical_roots(roots)));
  if (!scanned) return std::optional<std::string>();
  return std::optional<std::string>(std::move(scanned->fingerprint_entry));
}

Result<std::string> resolve_bounded_common_dir(const std::string& git_dir, const std::vector<std::string>& roots) {
  return resolve_bounded_common_dir(git_dir, file_policy::canonical_roots(roots));
}

Result<std::string> resolve_bounded_common_dir(const std::string& git_dir, const util::paths::CanonicalRoots& roots) {
  const std::string file = util::paths::join(git_dir, "commondir");
  struct stat st {};
  // Without a commondir file the git directory serves as its own common directory, which is the
  // usual case outside linked work trees.
  if (::stat(file.c_str(), &st) != 0) return git_dir;
  if (::lstat(file.c_str(), &st) != 0)
    return fail("GIT_STAT_FAILED: Cannot inspect " + shown(file) + ": " + os_error(errno));
  if (S_ISLNK(st.st_mode)) return fail("SECURITY_BLOCKED: commondir file " + shown(file) + " cannot be a symlink");
  if (!S_ISREG(st.st_mode)) return fail("SECURITY_BLOCKED: commondir entry " + shown(file) + " must be a regular file");
  const BoundedRead read = read_bounded(file);
  if (read.outcome == BoundedRead::Outcome::not_regular)
    return fail("SECURITY_BLOCKED: commondir entry " + shown(file) + " must be a regular file");
  if (read.outcome != BoundedRead::Outcome::text) return fail(refusal(read, "commondir file", file, "GIT_READ_FAILED"));
  // The text is trimmed because the file normally ends in a line break. For the git directory
  // /r/.git/worktrees/w and the content ../.. the target resolves to /r/.git.
  const std::string target = util::paths::join(git_dir, util::trim(read.text));
  auto real = canonical(target);
  if (!real)
    return fail("GIT_METADATA_UNRESOLVED: Cannot canonicalize commondir " + shown(target) + ": " + real.error());
  // The file's content can name a place anywhere, so the resolved target has to pass the root
  // check before it is used.
  if (!inside_any(*real, roots))
    return fail("SECURITY_BLOCKED: Git repository common metadata is outside Allowed Roots (common_dir: " + shown(*real) +
                ")");
  return *real;
}

Result<std::optional<BoundedGitRepository>> discover_repository_bounded(const std::string& cwd,
                                                                        const std::vector<std::string>& roots) {
  using Found = std::optional<BoundedGitRepository>;
  if (roots.empty()) return fail("PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured");
  // Resolved first so that the walk climbs the real parent folders and not those of a link that
  // led here.
  auto start = canonical(cwd);
  if (!start) return fail("CWD_CANONICALIZE_FAILED: Cannot canonicalize cwd " + shown(cwd) + ": " + start.error());
  // Resolved once for the whole walk: every later check is against the same roots.
  const auto canonical_roots = file_policy::canonical_roots(roots);
  // The root that holds the start is also the upper end of the walk.
  const auto bound = file_policy::matching_root(*start, canonical_roots);
  if (!bound) return fail("PATH_OUTSIDE_ALLOWED_ROOT: cwd " + shown(*start) + " is outside Allowed Roots");

  std::string current = *start;
  std::string git_dir;
  // With the root /w and the start /w/a/b this looks for .git in /w/a/b, then /w/a, then /w, and
  // stops there.
  for (;;) {
    const std::string candidate = util::paths::join(current, ".git");
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (::lstat(candidate.c_str(), &st) != 0)
        return fail("GIT_STAT_FAILED: Cannot inspect " + shown(candidate) + ": " + os_error(errno));
      // A linked .git is refused outright and not skipped; skipping it could settle on an outer
      // repository.
      if (S_ISLNK(st.st_mode)) return fail("SECURITY_BLOCKED: .git path " + shown(candidate) + " cannot be a symlink");
      if (S_ISDIR(st.st_mode)) {
        auto real = canonical(candidate);
        if (!real)
          return fail("GIT_METADATA_UNRESOLVED: Cannot canonicalize git_dir " + shown(candidate) + ": " + real.error());
        git_dir = *real;
        break;
      }
      if (S_ISREG(st.st_mode)) {
        // A regular .git file, as linked work trees and submodules have, holds one line naming the
        // real git directory.
        const BoundedRead read = read_bounded(candidate);
        if (read.outcome != BoundedRead::Outcome::text) return fail(refusal(read, ".git path", candidate, "GIT_READ_FAILED"));
        const std::string line = util::trim(read.text);
        if (line.size() < 7 || !line.starts_with("gitdir:"))
          return fail("GIT_METADATA_INVALID: Invalid gitdir format in " + shown(candidate));
        // 7 is the length of gitdir: and the remaining text is joined to the folder that holds the
        // .git file, not to the starting directory.
        const std::string target = util::paths::join(current, util::trim(std::string_view(line).substr(7)));
        auto real = canonical(target);
        if (!real)
          return fail("GIT_METADATA_UNRESOLVED: Cannot canonicalize gitdir " + shown(target) + ": " + real.error());
        git_dir = *real;
        break;
      }
    }
    // Tested after the look for .git, so a repository placed directly at the root is still found.
    if (same_path(current, *bound)) return Found();
    const auto parent = util::paths::parent(current);
    // Ends the walk at the top of the file system, or when the next step up would leave the root.
    if (!parent || same_path(*parent, current) || !util::paths::lies_under(*parent, *bound)) return Found();
    current = *parent;
  }

  // Needed although the walk stayed inside the root, because a gitdir line can point elsewhere.
  if (!inside_any(git_dir, canonical_roots))
    return fail("SECURITY_BLOCKED: Git repository metadata is outside Allowed Roots (git_dir: " + shown(git_dir) + ")");
  auto common_dir = TRY(resolve_bounded_common_dir(git_dir, canonical_roots));

  BoundedGitRepository repo;
  repo.work_tree = current;
  repo.git_dir = git_dir;
  repo.common_dir = common_dir;
  // In a linked work tree the two differ, for example /r/.git/worktrees/w and /r/.git.
  const bool linked = !same_path(git_dir, common_dir);
  // The common configuration must stay first, since the origin is taken from the front of this
  // list. An ordinary repository gives two candidates and a linked one four; adding the git
  // directory's config only when linked avoids scanning one file twice.
  std::vector<std::string> files{util::paths::join(common_dir, "config")};
  if (linked) files.push_back(util::paths::join(git_dir, "config"));
  files.push_back(util::paths::join(git_dir, "config.worktree"));
  if (linked) files.push_back(util::paths::join(common_dir, "config.worktree"));
  std::vector<std::string> entries;
  for (const auto& file : files) {
    auto scanned = TRY(scan_file(file, canonical_roots));
    // A missing file adds nothing to the fingerprint; a refused one has already ended the
    // discovery through TRY.
    if (!scanned) continue;
    entries.push_back(std::move(scanned->fingerprint_entry));
    // The origin git itself will fetch from: the first address in the repository's main
    // configuration, the first file git reads (the user's and the system's are shut out when it
    // runs). An origin only in a file git may skip counts as none.
    if (&file != &files.front()) continue;
    // The first address wins, as `origin_url` is filled only while empty. The reader lower-cases
    // sections but leaves keys as written, hence the lower-casing here. Each address has already
    // passed the allow-list in scan_file.
    for (const auto& e : scanned->entries) {
      if (!repo.origin_url && e.section == "remote" && e.subsection == "origin" && util::ascii_lower(e.key) == "url" &&
          e.value)
        repo.origin_url = *e.value;
    }
  }
  // Joins the parts in the order of `files`, as path:hash|path:hash, or leaves the fingerprint
  // empty when no file was there. Changing that order would change the fingerprint of an unchanged
  // repository.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) repo.config_fingerprint += "|";
    repo.config_fingerprint += entries[i];
  }
  return Found(std::move(repo));
}

}  // namespace execution
