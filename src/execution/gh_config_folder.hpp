// A private, empty configuration folder for one gh run, removed with everything in it when the
// run ends, so gh reads no other configuration and leaves nothing behind.
#pragma once

#include <optional>
#include <string>

namespace execution {

class EphemeralGhConfig {
 public:
  // One exclusive mkdir of mode 0700 of "vorlanthe_gh_{uuid}" directly inside `temp_dir`
  // (the platform's temporary folder when none); none when that fails.
  static std::optional<EphemeralGhConfig> create(const std::optional<std::string>& temp_dir = std::nullopt);

  EphemeralGhConfig(EphemeralGhConfig&& other) noexcept;
  EphemeralGhConfig& operator=(EphemeralGhConfig&& other) noexcept;
  EphemeralGhConfig(const EphemeralGhConfig&) = delete;
  EphemeralGhConfig& operator=(const EphemeralGhConfig&) = delete;
  ~EphemeralGhConfig();

  std::string path() const { return path_; }

 private:
  explicit EphemeralGhConfig(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes a folder and everything below it without following any link; errors are ignored.
void remove_tree_nofollow(const std::string& path);

}  // namespace execution
