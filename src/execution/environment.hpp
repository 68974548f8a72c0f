// The whole environment of a command's child: a fixed search path, a few variables of the
// device's own environment, and the few the request may set.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace execution {

std::map<std::string, std::string> sanitize_environment_strict(
    const std::optional<std::map<std::string, std::string>>& request_env);

}  // namespace execution
