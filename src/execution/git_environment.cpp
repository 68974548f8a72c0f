// The plain git environment.
#include "execution/git_environment.hpp"

#include "execution/child_environment.hpp"

namespace execution {

// Assigns its three entries after the strict pass, so a value the request supplied under any of
// these names is overwritten.
Environment build_git_environment(const std::optional<Environment>& request_env) {
  Environment env = sanitize_environment_strict(request_env);
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_CONFIG_SYSTEM"] = "/dev/null";
  env["GIT_TERMINAL_PROMPT"] = "0";
  return env;
}

}  // namespace execution
