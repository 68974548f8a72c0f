// Bounded repository discovery and the strict scan of the repository's configuration files.
#include "execution/git_discovery.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "execution/git_config_rules.hpp"
#include "files/file_policy.hpp"
#include "harness/libgit2.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace execution {
namespace {

std::string shown(const std::string& path) { return util::lossy_utf8(path); }
std::string os_error(int err) { return file_policy::describe_errno(err); }

Result<std::string> canonical(const std::string& path) {
  if (path.empty()) return fail(os_error(ENOENT));
  if (path.find('\0') != std::string::npos) return fail(os_error(EINVAL));
  if (auto c = util::paths::canonicalize(path)) return *c;
  return fail(os_error(errno));
}

// The whole file as UTF-8 text; the failure is the operating system's text.
Result<std::string> read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(text)) return fail("the file is not valid UTF-8 text");
  return text;
}

bool inside_any(const std::string& canonical_path, const std::vector<std::string>& roots) {
  return file_policy::matching_root(canonical_path, file_policy::canonical_roots(roots)).has_value();
}

bool same_path(const std::string& a, const std::string& b) {
  const auto ca = util::paths::components(a);
  const auto cb = util::paths::components(b);
  return ca.rooted == cb.rooted && ca.parts == cb.parts;
}

std::size_t first_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    if (util::is_unicode_whitespace(util::decode_utf8_at(text, i, length))) return i;
    i += length;
  }
  return std::string_view::npos;
}

struct Section {
  std::string name;
  std::optional<std::string> subsection;
};

Section parse_header(std::string_view line) {
  const std::string inner = util::trim(line.substr(1, line.size() - 2));
  std::string name = inner;
  std::optional<std::string> subsection;
  std::size_t split = inner.find('"');
  if (split == std::string::npos) split = first_whitespace(inner);
  if (split != std::string::npos) {
    name = inner.substr(0, split);
    std::string sub = util::trim(std::string_view(inner).substr(split));
    const std::size_t begin = sub.find_first_not_of('"');
    const std::size_t end = sub.find_last_not_of('"');
    subsection = begin == std::string::npos ? std::string() : sub.substr(begin, end - begin + 1);
  }
  return {util::ascii_lower(util::trim(name)), std::move(subsection)};
}

// Each line of the configuration text against the allow-list; the first refusal, with its line.
Result<void> check_config_lines(std::string_view text) {
  Section current;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = util::trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      current = parse_header(line);
      continue;
    }
    std::string key = line;
    std::string value = "true";
    if (const std::size_t eq = line.find('='); eq != std::string::npos) {
      key = util::trim(std::string_view(line).substr(0, eq));
      value = util::trim(std::string_view(line).substr(eq + 1));
    }
    if (auto refusal = is_allowed_git_config_entry(current.name, current.subsection, key, value))
      return fail(*refusal + " at line " + std::to_string(number));
  }
  return ok();
}

}  // namespace

Result<std::optional<std::string>> scan_git_config_file_strict(const std::string& path,
                                                               const std::vector<std::string>& roots) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  if (::lstat(path.c_str(), &st) != 0)
    return fail("GIT_CONFIG_STAT_FAILED: Cannot inspect " + shown(path) + ": " + os_error(errno));
  if (S_ISLNK(st.st_mode)) return fail("SECURITY_BLOCKED: Git configuration file " + shown(path) + " cannot be a symlink");
  if (!S_ISREG(st.st_mode))
    return fail("SECURITY_BLOCKED: Git configuration path " + shown(path) + " is not a regular file");
  auto real = canonical(path);
  if (!real) return fail("GIT_CONFIG_CANONICALIZE_FAILED: Cannot canonicalize " + shown(path) + ": " + real.error());
  if (!inside_any(*real, roots))
    return fail("SECURITY_BLOCKED: Git configuration file " + shown(*real) + " is outside Allowed Roots");
  auto text = read_text(*real);
  if (!text) return fail("GIT_CONFIG_READ_FAILED: Cannot read " + shown(*real) + ": " + text.error());
  if (auto lines = check_config_lines(*text); !lines) return fail(std::move(lines.error()));
  return std::optional<std::string>(shown(*real) + ":" + util::sha256_hex(*text));
}

Result<std::string> resolve_bounded_common_dir(const std::string& git_dir, const std::vector<std::string>& roots) {
  const std::string file = util::paths::join(git_dir, "commondir");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return git_dir;
  if (::lstat(file.c_str(), &st) != 0)
    return fail("GIT_STAT_FAILED: Cannot inspect " + shown(file) + ": " + os_error(errno));
  if (S_ISLNK(st.st_mode)) return fail("SECURITY_BLOCKED: commondir file " + shown(file) + " cannot be a symlink");
  if (!S_ISREG(st.st_mode)) return fail("SECURITY_BLOCKED: commondir entry " + shown(file) + " must be a regular file");
  auto text = read_text(file);
  if (!text) return fail("GIT_READ_FAILED: Cannot read " + shown(file) + ": " + text.error());
  const std::string target = util::paths::join(git_dir, util::trim(*text));
  auto real = canonical(target);
  if (!real)
    return fail("GIT_METADATA_UNRESOLVED: Cannot canonicalize commondir " + shown(target) + ": " + real.error());
  if (!inside_any(*real, roots))
    return fail("SECURITY_BLOCKED: Git repository common metadata is outside Allowed Roots (common_dir: " + shown(*real) +
                ")");
  return *real;
}

Result<std::optional<BoundedGitRepository>> discover_repository_bounded(const std::string& cwd,
                                                                        const std::vector<std::string>& roots) {
  using Found = std::optional<BoundedGitRepository>;
  if (roots.empty()) return fail("PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured");
  auto start = canonical(cwd);
  if (!start) return fail("CWD_CANONICALIZE_FAILED: Cannot canonicalize cwd " + shown(cwd) + ": " + start.error());
  const auto bound = file_policy::matching_root(*start, file_policy::canonical_roots(roots));
  if (!bound) return fail("PATH_OUTSIDE_ALLOWED_ROOT: cwd " + shown(*start) + " is outside Allowed Roots");

  std::string current = *start;
  std::string git_dir;
  for (;;) {
    const std::string candidate = util::paths::join(current, ".git");
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (::lstat(candidate.c_str(), &st) != 0)
        return fail("GIT_STAT_FAILED: Cannot inspect " + shown(candidate) + ": " + os_error(errno));
      if (S_ISLNK(st.st_mode)) return fail("SECURITY_BLOCKED: .git path " + shown(candidate) + " cannot be a symlink");
      if (S_ISDIR(st.st_mode)) {
        auto real = canonical(candidate);
        if (!real)
          return fail("GIT_METADATA_UNRESOLVED: Cannot canonicalize git_dir " + shown(candidate) + ": " + real.error());
        git_dir = *real;
        break;
      }
      if (S_ISREG(st.st_mode)) {
        auto text = read_text(candidate);
        if (!text) return fail("GIT_READ_FAILED: Cannot read " + shown(candidate) + ": " + text.error());
        const std::string line = util::trim(*text);
        if (line.size() < 7 || !line.starts_with("gitdir:"))
          return fail("GIT_METADATA_INVALID: Invalid gitdir format in " + shown(candidate));
        const std::string target = util::paths::join(current, util::trim(std::string_view(line).substr(7)));
        auto real = canonical(target);
        if (!real)
          return fail("GIT_METADATA_UNRESOLVED: Cannot canonicalize gitdir " + shown(target) + ": " + real.error());
        git_dir = *real;
        break;
      }
    }
    if (same_path(current, *bound)) return Found();
    const auto parent = util::paths::parent(current);
    if (!parent || same_path(*parent, current) || !util::paths::lies_under(*parent, *bound)) return Found();
    current = *parent;
  }

  if (!inside_any(git_dir, roots))
    return fail("SECURITY_BLOCKED: Git repository metadata is outside Allowed Roots (git_dir: " + shown(git_dir) + ")");
  auto common_dir = resolve_bounded_common_dir(git_dir, roots);
  if (!common_dir) return fail(std::move(common_dir.error()));

  BoundedGitRepository repo;
  repo.work_tree = current;
  repo.git_dir = git_dir;
  repo.common_dir = *common_dir;
  const bool linked = !same_path(git_dir, *common_dir);
  std::vector<std::string> files{util::paths::join(*common_dir, "config")};
  if (linked) files.push_back(util::paths::join(git_dir, "config"));
  files.push_back(util::paths::join(git_dir, "config.worktree"));
  if (linked) files.push_back(util::paths::join(*common_dir, "config.worktree"));
  std::vector<std::string> entries;
  for (const auto& file : files) {
    auto entry = scan_git_config_file_strict(file, roots);
    if (!entry) return fail(std::move(entry.error()));
    if (*entry) entries.push_back(std::move(**entry));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) repo.config_fingerprint += "|";
    repo.config_fingerprint += entries[i];
  }
  if (auto opened = harness::git::open_exact(repo.work_tree)) {
    if (auto url = harness::git::origin_url(opened.get()); url && util::is_valid_utf8(*url)) repo.origin_url = *url;
  }
  return Found(std::move(repo));
}

}  // namespace execution
