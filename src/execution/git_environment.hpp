// The environment of a git child: the strict environment with the user's and the system's git
// configuration shut out and no terminal prompt.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace execution {

using Environment = std::map<std::string, std::string>;

Environment build_git_environment(const std::optional<Environment>& request_env);

}  // namespace execution
