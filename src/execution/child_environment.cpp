// The child environment builder.
#include "execution/child_environment.hpp"

#include <array>
#include <cstdlib>
#include <sys/stat.h>

#include "platform/dirs.hpp"
#include "util/text.hpp"

namespace execution {

namespace {

// Builds a child's variables from an empty map, so a name that is not set or listed here doesn't
// reach the child. PATH comes first, then the inherited names, then the request's; later steps
// overwrite earlier ones, so a request's TERM beats the device's. PATH is in neither table, so the
// request can't replace it. Device values arrive through DeviceEnvironment, which lets a caller
// supply its own.
constexpr std::array<std::string_view, 10> kInherited = {
    "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TERM", "COLORTERM", "TMPDIR",
};

constexpr std::array<std::string_view, 10> kRequestSettable = {
    "CI", "TERM", "LANG", "DEBUG", "LC_ALL", "NO_COLOR", "NODE_ENV", "FORCE_COLOR", "RUST_BACKTRACE", "CARGO_TERM_COLOR",
};

bool settable(std::string_view name) {
  for (auto allowed : kRequestSettable) {
    if (allowed == name) return true;
  }
  return false;
}

bool acceptable_value(std::string_view value) {
  // The explicit length 3 is needed because the literal begins with a NUL, which would otherwise
  // end it at once.
  return value.size() <= kMaxRequestValueBytes && value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

DeviceEnvironment device_environment() {
  return {platform::home_dir(), [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
          }};
}

Environment sanitize_environment_strict(const std::optional<Environment>& request, const DeviceEnvironment& device) {
  Environment env;
  std::string path(kBaseSearchPath);
  if (device.home) {
    std::string cargo = *device.home + "/.cargo/bin";
    struct stat st{};
    // The cargo folder goes in front of the base path only if it exists.
    if (::stat(cargo.c_str(), &st) == 0) path = cargo + ":" + path;
  }
  env["PATH"] = path;
  for (auto name : kInherited) {
    auto value = device.variable(std::string(name));
    // An unset or non-UTF-8 value is left out silently.
    if (value && util::is_valid_utf8(*value)) env[std::string(name)] = *value;
  }
  if (request) {
    for (const auto& [name, value] : *request) {
      // Refused request entries are dropped without an error, leaving any inherited value in
      // place.
      if (settable(name) && acceptable_value(value)) env[name] = value;
    }
  }
  return env;
}

Environment sanitize_environment_strict(const std::optional<Environment>& request) {
  return sanitize_environment_strict(request, device_environment());
}

}  // namespace execution
