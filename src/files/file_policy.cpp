// The read rule, the descriptor read and path-scope resolution.
#include "files/file_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "files/beneath.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace file_policy {
namespace {

// Compared with the lower-cased file name, so entries here must be lower case; ".ENV" is caught as
// ".env".
constexpr std::array<std::string_view, 11> kSensitiveNames = {
    ".env",         ".npmrc",          ".pypirc",          ".dev.vars",         "id_rsa",           ".env.local",
    "credentials",  ".env.staging",    ".env.production",  ".env.development",  ".git-credentials"};
constexpr std::array<std::string_view, 2> kSensitiveEndings = {".pem", ".key"};
// Compared in exact case, unlike the sensitive names: "Makefile" passes, while "makefile" goes on
// to the extension test and is blocked for having none.
constexpr std::array<std::string_view, 21> kAlwaysReadable = {
    "Makefile",     "Justfile",     "Dockerfile",   "Containerfile", ".gitignore",        ".gitmodules",
    ".gitattributes", "Cargo.lock", "Gemfile",      "Gemfile.lock",  "Pipfile",           "Pipfile.lock",
    "poetry.lock",  "uv.lock",      "package-lock.json", "pnpm-lock.yaml", "yarn.lock",   "bun.lock",
    ".env.example", ".env.sample",  ".env.template"};
// Lower case and without the dot, the form utf8_extension returns.
constexpr std::array<std::string_view, 42> kTextExtensions = {
    "txt", "md",   "markdown", "py",  "js",   "mjs",   "cjs",  "ts",   "tsx",  "jsx", "json", "yaml", "yml", "toml",
    "csv", "rs",   "go",       "java", "kt",  "kts",   "c",    "h",    "cpp",  "hpp", "cs",   "rb",   "php", "swift",
    "sql", "sh",   "bash",     "zsh", "fish", "ps1",   "html", "htm",  "css",  "scss", "xml", "ini",  "cfg", "conf"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool ends_with(std::string_view s, std::string_view end) { return s.size() >= end.size() && s.substr(s.size() - end.size()) == end; }

struct Fd {
  int fd = -1;
  ~Fd() { if (fd >= 0) ::close(fd); }
};

// A time before 1970 gives none, since the cast to unsigned would turn it into a huge value.
std::optional<std::uint64_t> mtime_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace

// For ENOENT on Linux this gives "No such file or directory (os error 2)".
std::string describe_errno(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::optional<std::string> descriptor_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without reporting it, so a completely filled buffer may hold a
  // truncated path and counts as unknown; the longest accepted result is 4095 bytes.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// With limit 1,000,000 and expected size 300 the buffer starts at 301 bytes: one read fills 300,
// the next asks for the last byte, gets 0 and ends the loop. Had the file grown, the buffer would
// double to 602 and onward, stopping at 1,000,001.
Result<std::string> read_up_to(int fd, std::uint64_t limit, std::uint64_t expected_size) {
  const std::size_t cap = static_cast<std::size_t>(limit) + 1;
  // One byte past the expected size, so the end is seen without a second buffer.
  std::string data(std::min<std::size_t>(static_cast<std::size_t>(std::min(expected_size, limit)) + 1, cap), '\0');
  std::size_t got = 0;
  for (;;) {
    // Room must be made before reading, because a zero-length read returns 0 and would pass for
    // the end of the file.
    if (got == data.size()) {
      if (data.size() >= cap) break;
      data.resize(std::min(cap, data.size() * 2));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fail(describe_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the unfilled tail, whose zero bytes would otherwise make read_allowed_file refuse the
  // text as binary.
  data.resize(got);
  return data;
}

nlohmann::json to_json(const FileReadResult& r) {
  nlohmann::json j = {{"path", r.path}, {"content", r.content}, {"bytes", r.bytes}, {"sha256", r.sha256}};
  // The key is present even without a known time, with null as its value.
  j["modified_at"] = r.modified_at ? nlohmann::json(*r.modified_at) : nlohmann::json(nullptr);
  return j;
}

util::paths::CanonicalRoots canonical_roots(const std::vector<std::string>& roots) {
  return util::paths::CanonicalRoots::resolve(roots);
}

std::optional<std::string> matching_root(std::string_view canonical_path, const util::paths::CanonicalRoots& roots) {
  return roots.holding(canonical_path);
}

// List order decides, not the closest fit: with "/a" before "/a/b", the path "/a/b/c" yields "/a".
// The roots must already be canonical, as nothing is resolved here.
std::optional<std::string> matching_root(std::string_view canonical_path, const std::vector<std::string>& canonical) {
  for (const auto& r : canonical)
    if (util::paths::lies_under(canonical_path, r)) return r;
  return std::nullopt;
}

std::optional<std::string> utf8_extension(std::string_view path) {
  auto ext = util::paths::extension(path);
  if (!ext || !util::is_valid_utf8(*ext)) return std::nullopt;
  return util::ascii_lower(*ext);
}

// The order of the tests matters: sensitive names first, then exact names, then the extension.
// "Server.PEM" is refused as sensitive, "Cargo.lock" passes by name although "lock" is no listed
// extension, and "photo.png" gives "unsupported_extension_png".
ReadabilityVerdict check_file_readability(std::string_view path) {
  auto name = util::paths::file_name(path);
  // A name that is not UTF-8 cannot match any listed name; only the extension decides.
  if (name && util::is_valid_utf8(*name)) {
    std::string lower = util::ascii_lower(*name);
    if (contains(kSensitiveNames, lower) || std::any_of(kSensitiveEndings.begin(), kSensitiveEndings.end(),
                                                        [&](std::string_view e) { return ends_with(lower, e); }))
      return {false, "sensitive_file_policy"};
    if (contains(kAlwaysReadable, *name)) return {true, std::nullopt};
  }
  auto ext = utf8_extension(path);
  if (!ext) return {false, "extensionless_file_blocked"};
  if (contains(kTextExtensions, *ext)) return {true, std::nullopt};
  return {false, "unsupported_extension_" + *ext};
}

Result<FileReadResult> read_allowed_file(std::string_view requested, const std::vector<std::string>& roots) {
  return read_allowed_file(requested, canonical_roots(roots));
}

Result<FileReadResult> read_allowed_file(std::string_view requested, const util::paths::CanonicalRoots& roots) {
  if (roots.none_configured()) return fail("No Allowed Roots are configured");
  // Everything below works on the resolved path, so a link "notes.txt" leading to ".env" is judged
  // as ".env".
  auto canonical = util::paths::canonicalize(requested);
  if (!canonical) return fail("File does not exist or cannot be resolved");
  auto root = matching_root(*canonical, roots);
  if (!root) return fail("Path is outside Allowed Roots");
  // Opened beneath its root for fstat only: a link swapped in on the way fails the open, and a
  // FIFO or device is refused before anything opens it for reading.
  auto checked = open_beneath(*root, *canonical, O_PATH);
  if (!checked) {
    if (checked.error().kind == BeneathError::escaped) return fail("Path is outside Allowed Roots");
    return fail("Cannot read metadata: " + describe_errno(checked.error().err));
  }
  struct stat st {};
  if (::fstat(checked->fd, &st) != 0) return fail("Cannot read metadata: " + describe_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail("Requested path is not a regular file");
  // Refuses an oversized file before it is opened for reading; the size is tested again after the
  // read because the file can grow in between.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return fail("File exceeds the 1 MB Phase 1 limit");
  auto verdict = check_file_readability(*canonical);
  if (!verdict.readable) {
    // Two reasons get a readable message; an unsupported extension is reported by its raw reason
    // code.
    if (verdict.blocked_reason == "sensitive_file_policy") return fail("Sensitive file type is blocked by policy");
    if (verdict.blocked_reason == "extensionless_file_blocked") return fail("Extensionless files are blocked in Phase 1");
    return fail(*verdict.blocked_reason);
  }
  // Starts from the descriptor just checked instead of looking the path up a second time.
  auto f = reopen(checked->fd, O_RDONLY | O_NONBLOCK);
  if (!f) return fail("Cannot read file: " + describe_errno(f.error().err));
  // Metadata of the descriptor actually read: its size sets the first buffer and its time becomes
  // modified_at.
  struct stat fst {};
  if (::fstat(f->fd, &fst) != 0) return fail("Cannot read metadata: " + describe_errno(errno));

  auto read = read_up_to(f->fd, kMaxReadBytes, static_cast<std::uint64_t>(fst.st_size));
  if (!read) return fail("Cannot read file: " + read.error());
  std::string data = std::move(*read);
  const std::size_t got = data.size();
  // Exactly 1,000,000 bytes pass; read_up_to returns one more at most, which is enough to show the
  // excess.
  if (got > kMaxReadBytes) return fail("File exceeds the 1 MB Phase 1 limit");
  // NUL is valid UTF-8, so the next test alone would let it through.
  if (data.find('\0') != std::string::npos) return fail("Binary/NUL-containing files are blocked");
  if (!util::is_valid_utf8(data)) return fail("Only UTF-8 text files are supported");

  FileReadResult r;
  r.path = util::lossy_utf8(*canonical);
  r.bytes = got;
  r.sha256 = compute_sha256_bytes(data);
  r.modified_at = mtime_seconds(fst);
  // Moved last, since the hash above still needs the bytes.
  r.content = std::move(data);
  return r;
}

Result<PathScope> resolve_path_scope(std::string_view requested, const std::vector<std::string>& roots) {
  return resolve_path_scope(requested, canonical_roots(roots));
}

Result<PathScope> resolve_path_scope(std::string_view requested, const util::paths::CanonicalRoots& canon_roots) {
  if (!util::paths::is_absolute(requested)) return fail("INVALID_ARGUMENT: Path must be absolute");
  auto comps = util::paths::components(requested);
  // Any ".." is refused, even one that would resolve inside a root; the names appended for a
  // missing path therefore cannot climb out of it.
  if (std::find(comps.parts.begin(), comps.parts.end(), "..") != comps.parts.end())
    return fail("PATH_OUTSIDE_ALLOWED_ROOT: Parent traversal is not permitted");
  if (canon_roots.empty()) return fail("PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots are configured");
  if (auto canonical = util::paths::canonicalize(requested)) {
    auto root = matching_root(*canonical, canon_roots);
    if (!root) return fail("PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots");
    return PathScope{std::move(*canonical), std::move(*root), true};
  }
  std::string current(requested);
  std::vector<std::string> missing;
  struct stat st {};
  // Climbs to the nearest existing entry. lstat also counts a dangling link as existing, so the
  // climb stops there and canonicalising it fails, instead of the link's name being taken for a
  // missing one.
  while (::lstat(current.c_str(), &st) != 0) {
    auto name = util::paths::file_name(current);
    auto up = util::paths::parent(current);
    if (!name || !up) return fail("PATH_OUTSIDE_ALLOWED_ROOT: Cannot resolve an existing ancestor");
    missing.push_back(std::move(*name));
    current = std::move(*up);
  }
  auto ancestor = util::paths::canonicalize(current);
  if (!ancestor) return fail("PATH_OUTSIDE_ALLOWED_ROOT: Existing ancestor cannot be safely resolved");
  auto root = matching_root(*ancestor, canon_roots);
  if (!root) return fail("PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots");
  std::string path = *ancestor;
  // Names were collected leaf first, so they are joined in reverse. For "/r/a/b/c.txt" with only
  // "/r/a" present, missing holds "c.txt", "b" and the result is "/r/a/b/c.txt" with exists false.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) path = util::paths::join(path, *it);
  return PathScope{std::move(path), std::move(*root), false};
}

// Both functions hand their bytes unchanged to the same hash, so equal input gives equal digests
// from either.
std::string compute_sha256_bytes(std::string_view bytes) { return util::sha256_hex(bytes); }
std::string compute_sha256(std::string_view text) { return util::sha256_hex(text); }

}  // namespace file_policy
