// The strict child environment.
#include "execution/environment.hpp"

#include <array>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>

#include "platform/dirs.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace execution {

// Builds the child's environment from nothing in three layers: the search path, then variables
// inherited from this process, then request values. Later layers overwrite earlier ones, so a
// request can replace TERM, LANG or LC_ALL, but not PATH or HOME, which are not requestable.
// Entries that fail a check are dropped silently instead of failing the call.
std::map<std::string, std::string> sanitize_environment_strict(
    const std::optional<std::map<std::string, std::string>>& request_env) {
  static constexpr std::string_view kBasePath =
      "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/bin:/bin:/usr/sbin:/sbin";
  static constexpr std::array<std::string_view, 10> kInherited{"HOME", "USER",     "LOGNAME", "LANG",      "LC_ALL",
                                                               "LC_CTYPE", "LC_MESSAGES", "TERM", "COLORTERM", "TMPDIR"};
  static constexpr std::array<std::string_view, 10> kRequestable{
      "CI", "TERM", "LANG", "DEBUG", "LC_ALL", "NO_COLOR", "NODE_ENV", "FORCE_COLOR", "RUST_BACKTRACE", "CARGO_TERM_COLOR"};
  std::map<std::string, std::string> env;
  std::string path(kBasePath);
  if (auto home = platform::home_dir()) {
    const std::string cargo = util::paths::join(*home, ".cargo/bin");
    struct stat st {};
    // Cargo's directory goes in front of the system ones, and only if it exists.
    if (::stat(cargo.c_str(), &st) == 0) path = cargo + ":" + path;
  }
  env["PATH"] = path;
  for (auto name : kInherited) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value && util::is_valid_utf8(value)) env[std::string(name)] = value;
  }
  if (request_env) {
    for (const auto& [name, value] : *request_env) {
      bool allowed = false;
      for (auto n : kRequestable) allowed = allowed || n == name;
      // The explicit length 3 is needed because the literal starts with a NUL, which would
      // otherwise end it at once.
      if (allowed && value.size() <= 2048 && value.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos)
        env[name] = value;
    }
  }
  return env;
}

}  // namespace execution
