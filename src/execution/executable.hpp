// Where a command runs and which file it executes: the working directory inside the roots, the
// executable resolved among trusted directories with forbidden programs refused, and the identity
// of that file recorded before the approval and proven again after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "util/canonical_roots.hpp"
#include "util/result.hpp"

namespace execution {

// An open descriptor that closes itself; moves only.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int release() noexcept {
    int f = fd;
    fd = -1;
    return f;
  }
  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
};

struct BinaryMetadata {
  std::string path;  // canonical
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since the epoch; 0 when none or before it
  std::uint64_t inode = 0;
};

struct ExecutableResolutionError {
  std::string code;
  std::string message;
  std::string program;
  std::string platform;
  std::optional<std::vector<std::string>> searched_locations;
  std::string hint;
};

// The executable proven after the approval: its canonical path and a descriptor (O_PATH) of the
// very file whose identity was compared, so the sandbox can run that file and no other.
struct CheckedExecutable {
  std::string path;
  UniqueFd fd;
};

inline constexpr std::string_view kHintNotFound =
    "Use an explicit executable path if the tool is installed outside trusted directories.";
inline constexpr std::string_view kHintPolicy = "Use an executable permitted by Vorlanthe's deterministic execution policy.";

// The programs never run: shells, privilege and machine control, and the command runners that
// would hand a text to one. Compared with an ASCII lower-cased name.
bool is_forbidden_program_name(std::string_view lower_name);
// The last path component of a program text, ASCII lower-cased; the whole text when it has none.
std::string program_name(std::string_view program);

// The name (ASCII lower-cased) of the file the program resolves to, links followed, as resolution
// would find it among the trusted directories; none when it resolves to nothing. The policy judges
// this name beside the requested one, so a link named `mytool` is judged as what it runs.
std::optional<std::string> resolved_program_name(std::string_view program);

std::vector<std::string> trusted_executable_search_dirs();
// The trusted directories as texts, those under the home folder written "~/...".
std::vector<std::string> safe_executable_search_locations();

// The roots either as configured (resolved at the call) or already resolved.
Result<std::string> validate_cwd(std::string_view cwd, const std::vector<std::string>& roots);
Result<std::string> validate_cwd(std::string_view cwd, const util::paths::CanonicalRoots& roots);

Result<std::string> resolve_executable(std::string_view program);
// The same against the given trusted directories (tests hand in their own).
Result<std::string> resolve_executable_in(std::string_view program, const std::vector<std::string>& trusted_dirs);

std::expected<std::string, ExecutableResolutionError> resolve_executable_diagnostic(std::string_view program);
ExecutableResolutionError resolution_error(std::string_view program, std::string message,
                                           std::vector<std::string> searched_locations);

Result<BinaryMetadata> get_binary_metadata(std::string_view path);

struct ApprovedIdentity {
  std::string path;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> mtime;
  std::optional<std::uint64_t> inode;
};

// Resolves the program again and compares it with what was approved; the metadata compared is
// read through the descriptor that is handed back, so what runs is what was compared.
Result<CheckedExecutable> verify_binary_identity(const ApprovedIdentity& approved, std::string_view program);
Result<CheckedExecutable> verify_binary_identity_in(const ApprovedIdentity& approved, std::string_view program,
                                                    const std::vector<std::string>& trusted_dirs);

}  // namespace execution
