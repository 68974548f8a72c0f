// The environment the command fixture's "env" step prints: NAME=value entries, each ended by a NUL.
#pragma once

#include <map>
#include <string>

namespace test_support {

inline std::map<std::string, std::string> fixture_environment(const std::string& block) {
  std::map<std::string, std::string> env;
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = block.find('\0', at);
    const std::string entry = block.substr(at, end - at);
    const auto eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    at = end == std::string::npos ? block.size() : end + 1;
  }
  return env;
}

}  // namespace test_support
