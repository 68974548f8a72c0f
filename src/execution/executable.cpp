// Working directory and executable identity.
#include "execution/executable.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/file_policy.hpp"
#include "platform/dirs.hpp"
#include "platform/words.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace execution {
namespace {

// The system's own list, the shells a Linux system adds to it, and Linux's other names for stopping
// the machine (both reach systemctl).
constexpr std::array<std::string_view, 30> kForbidden{
    "su",     "sh",     "zsh",      "csh",      "cmd",       "env",  "sudo",  "doas", "init", "bash",
    "fish",   "tcsh",   "pwsh",     "eval",     "chown",     "xargs", "chroot", "reboot", "cmd.exe",
    "shutdown", "poweroff", "powershell", "dash", "ash",     "rbash", "ksh",   "mksh", "busybox",
    "halt",   "telinit"};

// The order is the search order: a program present in two of these directories is taken from the
// earlier one.
constexpr std::array<std::string_view, 8> kSystemDirs{"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                                      "/usr/local/sbin",   "/usr/bin",           "/bin",
                                                      "/usr/sbin",         "/sbin"};
// Relative to the home directory and searched after the system directories, so a system copy of a
// program wins.
constexpr std::array<std::string_view, 3> kHomeDirs{".cargo/bin", ".nvm/current/bin", ".bun/bin"};
// Compared with canonical paths. On macOS /tmp is a link to /private/tmp, so the resolved spelling
// has to be listed too.
constexpr std::array<std::string_view, 3> kTempPrefixes{"/tmp", "/var/tmp", "/private/tmp"};

std::string forbidden_message(std::string_view name) {
  return "SECURITY_BLOCKED: Program '" + std::string(name) + "' is forbidden by execution security policy";
}

// Resolves links and dots through realpath, so the path must exist. The error is a bare
// description; callers put their own code or context in front.
Result<std::string> canonical(std::string_view path) {
  std::string text(path);
  if (text.empty()) return fail(file_policy::describe_errno(ENOENT));
  // c_str() would end at an embedded NUL, and a shorter path than the one given would be resolved.
  if (text.find('\0') != std::string::npos) return fail(file_policy::describe_errno(EINVAL));
  // Given a null buffer, realpath allocates the result, which is why it is freed below once
  // copied.
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (!resolved) return fail(file_policy::describe_errno(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Follows links, so the status is that of the file finally reached.
Result<struct stat> stat_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(file_policy::describe_errno(errno));
  return st;
}

// True if owner, group or others may execute; it does not ask whether this process may.
bool any_execute_bit(const struct stat& st) { return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0; }

// Collects digits from the lowest up, putting each in front: 8 gives "0", then "10". The do-while
// makes zero print as "0" instead of nothing.
std::string octal(unsigned value) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + (value & 7u)));
    value >>= 3;
  } while (value != 0);
  return out;
}

// A link named anything (or a multi-call binary's applet) is judged by the file it reaches.
Result<std::string> refuse_forbidden_target(std::string canonical_path) {
  const std::string name = program_name(canonical_path);
  if (is_forbidden_program_name(name)) return fail(forbidden_message(name));
  return canonical_path;
}

// Handles programs given with a separator. All checks after the first use the canonical path,
// while messages show the path as it was requested.
Result<std::string> resolve_path_program(std::string_view program) {
  const std::string shown(program);
  auto path = canonical(program);
  if (!path) return fail("COMMAND_NOT_FOUND: Executable at '" + shown + "' not found");
  auto st = stat_of(*path);
  if (!st) return fail("Cannot read executable metadata: " + st.error());
  if (!S_ISREG(st->st_mode)) return fail("Target '" + shown + "' is not a regular file");
  if (!any_execute_bit(*st))
    return fail("Target '" + shown + "' is not executable (mode " + octal(static_cast<unsigned>(st->st_mode)) + ")");
  for (auto prefix : kTempPrefixes) {
    // The path is already canonical, so a link elsewhere that leads into a temporary directory is
    // refused as well.
    if (path->starts_with(prefix)) return fail("SECURITY_BLOCKED: Executing binaries from temporary directories is forbidden");
  }
  return refuse_forbidden_target(std::move(*path));
}

// Candidates that are missing, not regular files or not executable are passed over and the next
// directory is tried.
Result<std::string> resolve_bare_name(std::string_view program, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    const std::string candidate = util::paths::join(dir, program);
    auto first = stat_of(candidate);
    if (!first || !S_ISREG(first->st_mode)) continue;
    auto path = canonical(candidate);
    if (!path) continue;
    auto st = stat_of(*path);
    if (!st || !any_execute_bit(*st)) continue;
    // The first usable candidate ends the search either way: if it leads to a forbidden program,
    // the refusal is returned and later directories are not tried.
    return refuse_forbidden_target(std::move(*path));
  }
  return fail("COMMAND_NOT_FOUND: Executable binary '" + std::string(program) +
              "' not found in trusted executable directories");
}

// A backslash counts as a separator too, so such a name is treated as a path and not looked up in
// the search directories.
bool has_separator(std::string_view program) { return program.find_first_of("/\\") != std::string_view::npos; }

// "COMMAND_NOT_FOUND: Executable ..." gives "COMMAND_NOT_FOUND". A message without a colon is
// returned whole.
std::string code_of(std::string_view message) {
  const auto colon = message.find(':');
  return util::trim(colon == std::string_view::npos ? message : message.substr(0, colon));
}

// Whole seconds. Times before 1970 become 0, because the result is unsigned;
// verify_binary_identity_in reads an approved 0 as nothing to compare.
std::uint64_t mtime_of(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Both members describe the same opened file, so they should travel together until the identity
// has been compared.
struct OpenedBinary {
  BinaryMetadata metadata;
  UniqueFd fd;
};

// Opens the canonical file once and takes its status and contents through that descriptor.
Result<OpenedBinary> open_binary(std::string_view path) {
  auto canon = canonical(path);
  if (!canon) return fail("CANONICALIZE_FAILED: " + canon.error());
  // With O_PATH and O_NOFOLLOW, a link in the final position is opened as the link itself instead
  // of failing, which is why the file type is tested below.
  UniqueFd fd(::open(canon->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("METADATA_FAILED: " + file_policy::describe_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("METADATA_FAILED: " + file_policy::describe_errno(errno));
  // A link that replaced the file after it was resolved is not the file that was resolved.
  if (!S_ISREG(st.st_mode)) return fail("READ_BINARY_FAILED: " + file_policy::describe_errno(S_ISLNK(st.st_mode) ? ELOOP : EISDIR));
  // An O_PATH descriptor cannot be read. Reopening it through /proc gives a readable one for the
  // same file, even if the path has been replaced meanwhile.
  const std::string reopen = "/proc/self/fd/" + std::to_string(fd.get());
  UniqueFd reader(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader) return fail("READ_BINARY_FAILED: " + file_policy::describe_errno(errno));
  util::Sha256Hasher hasher;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is repeated; treating it as an error would fail the check
      // at random.
      if (errno == EINTR) continue;
      return fail("READ_BINARY_FAILED: " + file_policy::describe_errno(errno));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  OpenedBinary out;
  out.metadata = BinaryMetadata{std::move(*canon), hasher.finish_hex(), static_cast<std::uint64_t>(st.st_size),
                                mtime_of(st), static_cast<std::uint64_t>(st.st_ino)};
  // Hands on the O_PATH descriptor. The reading one is closed when the function returns.
  out.fd = std::move(fd);
  return out;
}

// Compares paths part by part, together with whether both are rooted, instead of as raw text.
bool same_components(std::string_view a, std::string_view b) {
  const auto ca = util::paths::components(a);
  const auto cb = util::paths::components(b);
  return ca.rooted == cb.rooted && ca.parts == cb.parts;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, assigning an object to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  // A negative value means that no descriptor is held.
  if (fd >= 0) ::close(fd);
}

// An exact comparison with a lowercase list, so callers pass names that went through program_name.
bool is_forbidden_program_name(std::string_view lower_name) {
  for (auto name : kForbidden) {
    if (name == lower_name) return true;
  }
  return false;
}

// "/usr/bin/ENV" gives "env". Text without a file name is lowercased and returned whole, so the
// result is still something to compare.
std::string program_name(std::string_view program) {
  auto name = util::paths::file_name(program);
  return util::ascii_lower(name ? std::string_view(*name) : program);
}

// The order matters to resolve_bare_name and resolved_program_name, which both stop at the first
// usable file. Without a known home only the system directories are returned.
std::vector<std::string> trusted_executable_search_dirs() {
  std::vector<std::string> dirs(kSystemDirs.begin(), kSystemDirs.end());
  if (auto home = platform::home_dir()) {
    for (auto rest : kHomeDirs) dirs.push_back(util::paths::join(*home, rest));
  }
  return dirs;
}

// The same directories in a form fit for messages: with home "/home/u", "/home/u/.cargo/bin" is
// shown as "~/.cargo/bin", which keeps the home path out of the text.
std::vector<std::string> safe_executable_search_locations() {
  const auto home = platform::home_dir();
  std::vector<std::string> out;
  for (const auto& dir : trusted_executable_search_dirs()) {
    std::optional<std::string> rest = home ? util::paths::relative_to(dir, *home) : std::nullopt;
    out.push_back(util::lossy_utf8(rest && !rest->empty() ? "~/" + *rest : dir));
  }
  return out;
}

Result<std::string> validate_cwd(std::string_view cwd, const std::vector<std::string>& roots) {
  return validate_cwd(cwd, file_policy::canonical_roots(roots));
}

// Returns the canonical directory, and callers should use that instead of their input, since it is
// the path that was checked.
Result<std::string> validate_cwd(std::string_view cwd, const util::paths::CanonicalRoots& roots) {
  if (roots.none_configured()) return fail("PATH_OUTSIDE_ALLOWED_ROOT: No Allowed Roots configured");
  auto dir = canonical(cwd);
  if (!dir)
    return fail("PATH_OUTSIDE_ALLOWED_ROOT: Working directory '" + util::lossy_utf8(cwd) +
                "' does not exist or cannot be resolved");
  // Tested on the resolved path, so a link inside a root that points outside it is refused.
  if (!file_policy::matching_root(*dir, roots))
    return fail("PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots");
  auto st = stat_of(*dir);
  if (!st) return fail("Cannot read working directory metadata: " + st.error());
  if (!S_ISDIR(st->st_mode)) return fail("Working directory is not a directory");
  return dir;
}

// Finds the name behind a link without judging it; callers apply their own rules. An empty or
// unresolvable program gives no value.
std::optional<std::string> resolved_program_name(std::string_view program) {
  std::optional<std::string> path;
  if (has_separator(program)) {
    if (auto c = canonical(program)) path = std::move(*c);
  } else if (!program.empty()) {
    for (const auto& dir : trusted_executable_search_dirs()) {
      auto st = stat_of(util::paths::join(dir, program));
      // The same conditions as in resolve_bare_name, so that the name judged belongs to the file
      // that would be chosen. Keep the two in step.
      if (!st || !S_ISREG(st->st_mode) || !any_execute_bit(*st)) continue;
      if (auto c = canonical(util::paths::join(dir, program))) path = std::move(*c);
      break;
    }
  }
  if (!path) return std::nullopt;
  return program_name(*path);
}

Result<std::string> resolve_executable(std::string_view program) {
  return resolve_executable_in(program, trusted_executable_search_dirs());
}

Result<std::string> resolve_executable_in(std::string_view program, const std::vector<std::string>& trusted_dirs) {
  // Refuses by requested name before any lookup, so a forbidden program is reported as blocked
  // even where it is not installed. The file it resolves to is tested again later.
  if (!program.empty()) {
    const std::string name = program_name(program);
    if (is_forbidden_program_name(name)) return fail(forbidden_message(name));
  }
  if (has_separator(program)) return resolve_path_program(program);
  return resolve_bare_name(program, trusted_dirs);
}

ExecutableResolutionError resolution_error(std::string_view program, std::string message,
                                           std::vector<std::string> searched_locations) {
  ExecutableResolutionError e;
  // The code has to be taken before the next line moves the message away.
  e.code = code_of(message);
  e.message = std::move(message);
  e.program = std::string(program);
  e.platform = platform::kPlatform;
  const bool not_found = e.code == "COMMAND_NOT_FOUND";
  e.hint = std::string(not_found ? kHintNotFound : kHintPolicy);
  // Locations are listed only when a directory search took place; a program given as a path was
  // looked for in one place.
  if (not_found && !has_separator(program)) e.searched_locations = std::move(searched_locations);
  return e;
}

std::expected<std::string, ExecutableResolutionError> resolve_executable_diagnostic(std::string_view program) {
  auto path = resolve_executable(program);
  if (path) return std::move(*path);
  return std::unexpected(resolution_error(program, std::move(path.error()), safe_executable_search_locations()));
}

// Keeps the metadata and lets the descriptor close, for callers that only record a file's
// identity.
Result<BinaryMetadata> get_binary_metadata(std::string_view path) {
  auto opened = TRY(open_binary(path));
  return std::move(opened.metadata);
}

Result<CheckedExecutable> verify_binary_identity(const ApprovedIdentity& approved, std::string_view program) {
  return verify_binary_identity_in(approved, program, trusted_executable_search_dirs());
}

// Resolves the program afresh and compares the path first, then hash, size, modification time and
// inode. The first difference ends the check.
Result<CheckedExecutable> verify_binary_identity_in(const ApprovedIdentity& approved, std::string_view program,
                                                    const std::vector<std::string>& trusted_dirs) {
  auto path = TRY(resolve_executable_in(program, trusted_dirs));
  if (!same_components(path, approved.path))
    return fail("EXECUTABLE_CHANGED: Approved executable was '" + util::lossy_utf8(approved.path) +
                "', but post-approval resolution resolved to '" + util::lossy_utf8(path) + "'");
  auto opened = TRY(open_binary(path));
  const BinaryMetadata& now = opened.metadata;
  // Values absent from the approval are not compared. An empty hash and a zero time or inode count
  // as absent too, whereas a size of 0 is a real value and is compared.
  if (approved.sha256 && !approved.sha256->empty() && *approved.sha256 != now.sha256)
    return fail("EXECUTABLE_CHANGED: Executable binary SHA-256 hash changed after approval was granted");
  if (approved.size && *approved.size != now.size)
    return fail("EXECUTABLE_CHANGED: Executable binary size changed after approval was granted");
  if (approved.mtime && *approved.mtime != 0 && *approved.mtime != now.mtime)
    return fail("EXECUTABLE_CHANGED: Executable binary modification time changed after approval was granted");
  if (approved.inode && *approved.inode != 0 && *approved.inode != now.inode)
    return fail("EXECUTABLE_CHANGED: Executable binary filesystem inode changed after approval was granted");
  // The descriptor names the file just compared; the path is the one resolved (the bytes checked).
  return CheckedExecutable{std::move(path), std::move(opened.fd)};
}

}  // namespace execution
