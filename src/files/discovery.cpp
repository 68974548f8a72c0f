// Directory listing, breadth-first search and stat.
#include "files/discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>

#include "files/beneath.hpp"
#include "files/file_policy.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace discovery {
namespace {

// Compared with the lower-cased entry name, so every name here must be lower case; "Build" is then
// skipped too. Such a folder can still be a match itself, only its contents are not searched.
constexpr std::array<std::string_view, 12> kSkippedDirectories = {
    ".git", "dist", "build", ".next", "target", ".cache", "vendor", ".turbo", "coverage", "__pycache__", ".svelte-kit",
    "node_modules"};

// A time before 1970 gives none, because the cast would turn -1 into a huge positive number. The
// fraction of a second is dropped.
std::optional<std::uint64_t> mtime_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Closes the stream on every way out, so the early returns inside the read loops need no cleanup.
// A copy would close the same stream twice; enumerate therefore returns it as a temporary, built
// directly in the caller's variable.
struct Dir {
  DIR* d = nullptr;
  ~Dir() { if (d) ::closedir(d); }
};

// An open folder to enumerate: fdopendir takes the descriptor over.
Dir enumerate(file_policy::OwnedFd fd) {
  DIR* d = ::fdopendir(fd.fd);
  // From here closedir closes the descriptor, so OwnedFd must let go of it. When fdopendir fails,
  // OwnedFd still holds it and closes it on return.
  if (d) fd.fd = -1;
  return Dir{d};
}

// The checked path opened beneath its root for fstat (nothing is opened for reading).
struct Opened {
  file_policy::OwnedFd fd;
  struct stat st {};
};
// O_PATH needs no read permission on the target itself, so an unreadable file can still be
// described. The metadata comes from the descriptor, not from a second lookup, and so belongs to
// the very object a later reopen lists.
file_policy::BeneathResult<Opened> open_checked(const std::string& root, const std::string& canonical) {
  auto fd = file_policy::open_beneath(root, canonical, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  Opened out{std::move(*fd), {}};
  if (::fstat(out.fd.fd, &out.st) != 0) return std::unexpected(file_policy::BeneathFailure{file_policy::BeneathError::failed, errno});
  return out;
}

// Matches exactly "." and "..", so ".git" and "..a" remain ordinary entries. n[2] is read only
// when n[1] is a dot, which keeps the test inside the string.
bool is_dot_entry(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// `unknown` comes only from a directory entry whose type was not filled in; entry_kind resolves it
// before a caller sees it.
enum class Kind { directory, file, symlink, other, unknown };

Kind kind_of_mode(mode_t m) {
  if (S_ISDIR(m)) return Kind::directory;
  if (S_ISREG(m)) return Kind::file;
  if (S_ISLNK(m)) return Kind::symlink;
  return Kind::other;
}

Kind kind_of_dirent(const dirent* e) {
  switch (e->d_type) {
    case DT_DIR: return Kind::directory;
    case DT_REG: return Kind::file;
    case DT_LNK: return Kind::symlink;
    case DT_UNKNOWN: return Kind::unknown;
    default: return Kind::other;
  }
}

// The entry's own type, asking the file system when the enumeration did not say.
std::optional<Kind> entry_kind(DIR* d, const dirent* e, std::optional<struct stat>& meta) {
  // `meta` is filled only when the type had to be asked for, so that the caller can reuse it
  // instead of a second fstatat. None means that the entry could not be examined, for instance
  // because it was removed meanwhile.
  Kind k = kind_of_dirent(e);
  if (k != Kind::unknown) return k;
  struct stat st {};
  if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  meta = st;
  return kind_of_mode(st.st_mode);
}

// Describes a link itself, not what it points to, in agreement with the type the enumeration
// reports.
std::optional<struct stat> own_metadata(DIR* d, const char* name) {
  struct stat st {};
  if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::string_view type_word(Kind k) {
  switch (k) {
    case Kind::directory: return "directory";
    case Kind::file: return "file";
    case Kind::symlink: return "symlink";
    default: return "other";
  }
}

// "Readme" and "README" compare as equal here, and the stable sort then leaves them in the order
// they were read.
bool name_before(const std::string& a, const std::string& b) { return util::ascii_lower(a) < util::ascii_lower(b); }

// An absent value leaves its key out altogether, where the change record writes null.
template <class T>
void put_optional(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

nlohmann::json to_json(const DirectoryEntry& e) {
  nlohmann::json j = {{"name", e.name}, {"type", e.type}, {"readable", e.readable}};
  put_optional(j, "size", e.size);
  put_optional(j, "extension", e.extension);
  put_optional(j, "modified_at", e.modified_at);
  put_optional(j, "blocked_reason", e.blocked_reason);
  return j;
}

nlohmann::json to_json(const ListDirectoryResult& r) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& e : r.entries) entries.push_back(to_json(e));
  // nlohmann::json turns a braced list of pairs that each start with a string into an object, so
  // this is one object and not an array of arrays.
  return {{"path", r.path}, {"entries", std::move(entries)}, {"truncated", r.truncated}};
}

nlohmann::json to_json(const FileMatch& m) {
  nlohmann::json j = {{"path", m.path}, {"relative_path", m.relative_path}, {"type", m.type}, {"readable", m.readable}};
  put_optional(j, "size", m.size);
  return j;
}

nlohmann::json to_json(const SearchFilesResult& r) {
  nlohmann::json matches = nlohmann::json::array();
  for (const auto& m : r.matches) matches.push_back(to_json(m));
  return {{"root", r.root}, {"query", r.query}, {"matches", std::move(matches)}, {"scanned_count", r.scanned_count},
          {"truncated", r.truncated}};
}

nlohmann::json to_json(const FileStatResult& r) {
  nlohmann::json j = {{"path", r.path}, {"type", r.type}, {"readable", r.readable}};
  put_optional(j, "size", r.size);
  put_optional(j, "extension", r.extension);
  put_optional(j, "modified_at", r.modified_at);
  put_optional(j, "blocked_reason", r.blocked_reason);
  return j;
}

// Works out the canonical roots anew on each call; a caller that already holds them uses the
// overload below.
Result<ListDirectoryResult> list_directory(std::string_view path, std::optional<std::uint64_t> limit,
                                           const std::vector<std::string>& roots) {
  return list_directory(path, limit, file_policy::canonical_roots(roots));
}

Result<ListDirectoryResult> list_directory(std::string_view path, std::optional<std::uint64_t> limit,
                                           const util::paths::CanonicalRoots& roots) {
  if (roots.none_configured()) return fail("No Allowed Roots are configured");
  constexpr std::string_view kOutside = "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots";
  // Links and ".." are resolved before the root is chosen, so the comparison is made on where the
  // path really leads and not on how it was written.
  auto canonical = util::paths::canonicalize(path);
  if (!canonical) return fail("PATH_NOT_FOUND: Directory does not exist or cannot be resolved");
  auto root = file_policy::matching_root(*canonical, roots);
  if (!root) return fail(std::string(kOutside));
  auto opened = open_checked(*root, *canonical);
  if (!opened) {
    // A link or a move that appeared after the check gets the same answer as a path that matched
    // no root.
    if (opened.error().kind == file_policy::BeneathError::escaped) return fail(std::string(kOutside));
    return fail("Cannot read metadata: " + file_policy::describe_errno(opened.error().err));
  }
  if (!S_ISDIR(opened->st.st_mode)) return fail("NOT_A_DIRECTORY: Requested path is not a directory");
  // A descriptor opened with O_PATH cannot be read, so the same folder is opened again through it,
  // without looking up its path a second time.
  auto listing = file_policy::reopen(opened->fd.fd, O_RDONLY | O_DIRECTORY);
  if (!listing) return fail("Cannot read directory: " + file_policy::describe_errno(listing.error().err));
  Dir dir = enumerate(std::move(*listing));
  if (!dir.d) return fail("Cannot read directory: " + file_policy::describe_errno(errno));
  // A caller may ask for less than the default or for more, but not for more than kMaxListLimit.
  const std::uint64_t max = limit ? std::min<std::uint64_t>(*limit, kMaxListLimit) : kDefaultListLimit;

  ListDirectoryResult out;
  out.path = util::lossy_utf8(*canonical);
  while (const dirent* e = ::readdir(dir.d)) {
    if (is_dot_entry(e->d_name)) continue;
    std::optional<struct stat> meta;
    auto kind = entry_kind(dir.d, e, meta);
    if (!kind) continue;
    // The enumeration usually gives the type alone, so size and time need their own call. If that
    // fails, the entry is still listed, without them.
    if (!meta) meta = own_metadata(dir.d, e->d_name);
    std::string entry_path = util::paths::join(*canonical, e->d_name);
    DirectoryEntry entry;
    entry.name = util::lossy_utf8(e->d_name);
    entry.type = type_word(*kind);
    if (meta) {
      entry.size = static_cast<std::uint64_t>(meta->st_size);
      entry.modified_at = mtime_seconds(*meta);
    }
    entry.extension = file_policy::utf8_extension(e->d_name);
    // Only regular files are put to the readability check; folders, links and other kinds keep the
    // defaults of DirectoryEntry.
    if (*kind == Kind::file) {
      auto verdict = file_policy::check_file_readability(entry_path);
      entry.readable = verdict.readable;
      entry.blocked_reason = verdict.blocked_reason;
    }
    out.entries.push_back(std::move(entry));
    // Stops once the limit is filled, without looking for a further entry, so `truncated` means
    // that the limit was reached. The sort comes afterwards: a cut listing holds the entries read
    // first, not the first ones by name.
    if (out.entries.size() >= max) {
      out.truncated = true;
      break;
    }
  }
  // Folders come before everything else, then names without regard to ASCII case: folder "src"
  // precedes file "a.txt".
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    bool ad = a.type == "directory", bd = b.type == "directory";
    if (ad != bd) return ad;
    return name_before(a.name, b.name);
  });
  return out;
}

// The pattern must cover the whole name, with "?" standing for one code point and "*" for any run,
// even an empty one. Case is compared as given; search_files lowers both sides beforehand.
bool matches_query(std::string_view pattern, std::string_view name) {
  std::u32string p = util::decode_utf8(pattern), n = util::decode_utf8(name);
  // Greedy match remembering only the last "*": each star restarts at most once per name
  // position, so the work stays within |p| * |n|.
  std::size_t pi = 0, ni = 0, star = std::u32string::npos, star_n = 0;
  while (ni < n.size()) {
    // A "*" in the pattern is kept out of the literal comparison, or a name containing a real "*"
    // would use it up as a plain character.
    if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && p[pi] == n[ni]))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == U'*') {
      // The star first stands for nothing; its position and the name position are remembered so
      // that it can be widened later.
      star = pi++;
      star_n = ni;
    } else if (star != std::u32string::npos) {
      // Lets the last star take one more character and tries again after it. For "*.rs" and
      // "a.rs.rs", the first ".rs" uses up the pattern at position 4 with name left over; the star
      // then grows until it covers "a.rs" and the second ".rs" ends both.
      pi = star + 1;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // With the name used up, only stars may have been left, and those were passed over above. "a?"
  // against "a" still has its "?" and fails.
  return pi == p.size();
}

Result<SearchFilesResult> search_files(std::string_view root, std::string_view query, std::optional<std::uint64_t> limit,
                                       const std::vector<std::string>& roots) {
  return search_files(root, query, limit, file_policy::canonical_roots(roots));
}

Result<SearchFilesResult> search_files(std::string_view root, std::string_view query, std::optional<std::uint64_t> limit,
                                       const util::paths::CanonicalRoots& roots) {
  if (roots.none_configured()) return fail("No Allowed Roots are configured");
  constexpr std::string_view kOutside = "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots";
  auto canonical = util::paths::canonicalize(root);
  if (!canonical) return fail("PATH_NOT_FOUND: Search root does not exist or cannot be resolved");
  auto allowed = file_policy::matching_root(*canonical, roots);
  if (!allowed) return fail(std::string(kOutside));
  // Every folder of the walk is opened below this descriptor, never by its path.
  auto base = open_checked(*allowed, *canonical);
  // Other failures are not reported as errors: they reach the test below and give an empty result,
  // as does a search root that is not a folder.
  if (!base && base.error().kind == file_policy::BeneathError::escaped) return fail(std::string(kOutside));
  const std::uint64_t max = limit ? std::min<std::uint64_t>(*limit, kMaxSearchLimit) : kDefaultSearchLimit;
  const std::string q = util::ascii_lower(query);
  // Without a wildcard the query may stand anywhere in the name, so "main" finds "domain.c"; with
  // one, the pattern must fit the whole name.
  const bool glob = q.find_first_of("*?") != std::string::npos;

  SearchFilesResult out;
  out.root = util::lossy_utf8(*canonical);
  out.query = std::string(query);
  if (!base || !S_ISDIR(base->st.st_mode)) return out;
  // Each queued folder by its path below the search root ("" for the root itself).
  std::deque<std::pair<std::string, std::size_t>> queue;
  queue.emplace_back(std::string(), 0);
  while (!queue.empty()) {
    auto [relative, depth] = std::move(queue.front());
    queue.pop_front();
    // Folders are queued level by level, so depth never falls along the queue. Once one folder is
    // too deep, all those behind it are too, and the search can end here.
    if (depth > kMaxSearchDepth) {
      out.truncated = true;
      return out;
    }
    // The listing descriptor closes at the end of each round, so a wide tree costs queue entries
    // and not open descriptors.
    auto folder = file_policy::open_below(base->fd.fd, relative, O_RDONLY | O_DIRECTORY);
    if (!folder) continue;  // swapped for a link, removed or unreadable meanwhile: skipped
    Dir dir = enumerate(std::move(*folder));
    if (!dir.d) continue;
    const std::string dir_path = relative.empty() ? *canonical : util::paths::join(*canonical, relative);
    while (const dirent* e = ::readdir(dir.d)) {
      if (is_dot_entry(e->d_name)) continue;
      // Tested before counting, so scanned_count never exceeds kMaxScanned, and `truncated` is set
      // because an entry beyond it was really seen.
      if (out.scanned_count >= kMaxScanned) {
        out.truncated = true;
        return out;
      }
      ++out.scanned_count;
      std::optional<struct stat> meta;
      auto kind = entry_kind(dir.d, e, meta);
      if (!kind) continue;
      const std::string lower = util::ascii_lower(e->d_name);
      // An empty query hits every entry.
      const bool hit = q.empty() || (glob ? matches_query(q, lower) : lower.find(q) != std::string::npos);
      std::string entry_path = util::paths::join(dir_path, e->d_name);
      if (hit) {
        FileMatch m;
        m.path = util::lossy_utf8(entry_path);
        auto rel = util::paths::relative_to(entry_path, *canonical);
        m.relative_path = util::lossy_utf8(rel ? *rel : std::string(e->d_name));
        m.type = *kind == Kind::directory ? "directory" : "file";
        if (*kind == Kind::file) {
          // Metadata is fetched only for files that matched, which spares a call for every other
          // entry scanned.
          if (!meta) meta = own_metadata(dir.d, e->d_name);
          if (meta) m.size = static_cast<std::uint64_t>(meta->st_size);
          m.readable = file_policy::check_file_readability(entry_path).readable;
        }
        out.matches.push_back(std::move(m));
        if (out.matches.size() >= max) {
          out.truncated = true;
          return out;
        }
      }
      // A link has its own kind and is not followed even when it points to a folder, so links
      // cannot lead the walk in circles.
      if (*kind == Kind::directory &&
          std::find(kSkippedDirectories.begin(), kSkippedDirectories.end(), lower) == kSkippedDirectories.end()) {
        // The name is queued with its raw bytes, not in the lossy form used for output, because it
        // has to open the folder later.
        queue.emplace_back(relative.empty() ? std::string(e->d_name) : util::paths::join(relative, e->d_name), depth + 1);
      }
    }
    // Reached when the last allowed entry was also the last of its folder. The result is then
    // incomplete only if other folders are still waiting.
    if (out.scanned_count >= kMaxScanned) {
      out.truncated = !queue.empty();
      return out;
    }
  }
  return out;
}

Result<FileStatResult> stat_file(std::string_view path, const std::vector<std::string>& roots) {
  return stat_file(path, file_policy::canonical_roots(roots));
}

// Follows the same steps as list_directory up to the open descriptor. Since canonicalize resolves
// links, a path to a link describes its target.
Result<FileStatResult> stat_file(std::string_view path, const util::paths::CanonicalRoots& roots) {
  if (roots.none_configured()) return fail("No Allowed Roots are configured");
  constexpr std::string_view kOutside = "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots";
  auto canonical = util::paths::canonicalize(path);
  if (!canonical) return fail("NOT_FOUND: Path does not exist or cannot be resolved");
  auto root = file_policy::matching_root(*canonical, roots);
  if (!root) return fail(std::string(kOutside));
  auto opened = open_checked(*root, *canonical);
  if (!opened) {
    if (opened.error().kind == file_policy::BeneathError::escaped) return fail(std::string(kOutside));
    return fail("Cannot read metadata: " + file_policy::describe_errno(opened.error().err));
  }
  const struct stat& st = opened->st;
  FileStatResult r;
  r.path = util::lossy_utf8(*canonical);
  Kind k = kind_of_mode(st.st_mode);
  // "other" covers what is neither folder nor regular file, such as a socket, a pipe or a device.
  r.type = k == Kind::directory ? "directory" : k == Kind::file ? "file" : "other";
  // Size and readability are given for regular files only, whereas list_directory also gives a
  // size for folders and links.
  if (k == Kind::file) {
    r.size = static_cast<std::uint64_t>(st.st_size);
    auto verdict = file_policy::check_file_readability(*canonical);
    r.readable = verdict.readable;
    r.blocked_reason = verdict.blocked_reason;
  }
  r.extension = file_policy::utf8_extension(*canonical);
  r.modified_at = mtime_seconds(st);
  return r;
}

}  // namespace discovery
