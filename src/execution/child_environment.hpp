// The whole environment of a command's child: a fixed search path, a few variables of the device
// and the handful the request may set. Nothing else reaches the child.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace execution {

using Environment = std::map<std::string, std::string>;

inline constexpr std::string_view kBaseSearchPath =
    "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::size_t kMaxRequestValueBytes = 2048;

// What the builder reads of the device; tests hand their own.
struct DeviceEnvironment {
  std::optional<std::string> home;
  std::function<std::optional<std::string>(const std::string&)> variable;
};

// The running process's home directory and variables.
DeviceEnvironment device_environment();

Environment sanitize_environment_strict(const std::optional<Environment>& request, const DeviceEnvironment& device);
Environment sanitize_environment_strict(const std::optional<Environment>& request);

}  // namespace execution
