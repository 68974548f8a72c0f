// Finds the user's GitHub token when a command needs it: two environment variables, the gh
// tool's hosts file, then `gh auth token` itself. Nothing is cached, stored, logged or shown.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace execution {

inline constexpr std::chrono::milliseconds kGhAuthTokenTimeout{10'000};
inline constexpr std::size_t kMinTokenBytes = 10;
inline constexpr std::size_t kMaxTokenBytes = 512;

// What the lookup reads of the device. Tests hand in their own variables, home, trusted folders
// and a short bound for the gh run.
struct TokenLookup {
  std::function<std::optional<std::string>(const std::string&)> variable;
  std::optional<std::string> home;
  std::vector<std::string> trusted_dirs;
  std::vector<std::string> roots;  // the Allowed Roots: a gh inside one is never run for a token
  std::chrono::milliseconds gh_timeout = kGhAuthTokenTimeout;
};

// The running process's variables, home and trusted folders, with the given roots.
TokenLookup device_token_lookup(std::vector<std::string> roots);

struct GitHubCredentialBroker {
  static std::optional<std::string> resolve_token(const TokenLookup& lookup);
  static bool is_valid_token_format(std::string_view text);
};

// The token of the hosts file's GitHub section, or none (the line subset gh writes).
std::optional<std::string> token_from_hosts_file(std::string_view text);

// True when `path` may be handed the token or run for it: a canonical regular file that lies
// outside every Allowed Root and outside the home folder, so no command could have planted it.
bool is_trusted_credential_tool(std::string_view path, const std::vector<std::string>& roots,
                                const std::optional<std::string>& home);

}  // namespace execution
