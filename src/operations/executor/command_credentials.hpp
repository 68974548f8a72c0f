// The GitHub token for run_command's gh and authenticated-git families: the repository guard of
// git fetch and ls-remote, the token looked up only for a trusted program, the child environment
// of each family, and the scrub of what the run printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execution/child_environment.hpp"
#include "execution/gh_config_folder.hpp"
#include "execution/runner.hpp"
#include "operations/executor/host.hpp"
#include "util/result.hpp"

namespace operations::executor {

struct CommandCredentials {
  execution::Environment environment;
  std::optional<std::string> token;                      // when set, the output is scrubbed of it
  std::optional<execution::EphemeralGhConfig> gh_config;  // kept alive until the run has ended
  std::optional<std::string> note;                       // why a gh or git got no token
};

// `program` is the lower-cased program name, `executable` the checked path. An error is the
// guard's text, reported unchanged.
Result<CommandCredentials> prepare_command_credentials(const Host& host, std::string_view program,
                                                       const std::vector<std::string>& args,
                                                       const std::optional<execution::Environment>& request_env,
                                                       const std::string& executable, const std::string& cwd,
                                                       const std::vector<std::string>& roots);

// stdout and stderr scrubbed of the token, when one was used.
void scrub_command_result(execution::ExecutionResult& result, const std::optional<std::string>& token);

}  // namespace operations::executor
