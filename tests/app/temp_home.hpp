// A temporary HOME with its own XDG folders for one test; the previous environment comes back
// when it ends, so no test ever reads or writes the real settings or keyring.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace app_test {

struct TempHome {
  test_support::TempDir dir;
  std::map<std::string, std::optional<std::string>> saved;

  TempHome() {
    set("HOME", home());
    set("XDG_CONFIG_HOME", config_dir());
    set("XDG_DATA_HOME", data_dir());
    set("XDG_CACHE_HOME", (dir.path() / "home/.cache").string());
    std::filesystem::create_directories(home());
  }
  ~TempHome() {
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::string home() const { return (dir.path() / "home").string(); }
  std::string config_dir() const { return (dir.path() / "home/.config").string(); }
  std::string data_dir() const { return (dir.path() / "home/.local/share").string(); }
  std::string app_config_dir() const { return config_dir() + "/vorlanthe"; }
  std::string config_file() const { return app_config_dir() + "/config.json"; }
  std::string legacy_config_file() const { return config_dir() + "/brevantis/config.json"; }
  std::string token_file() const { return app_config_dir() + "/auth.token"; }

  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // A plain file where the application's config folder should be: every save then fails with
  // the system's "Not a directory" text. (Without HOME the platform falls back to the account's
  // home folder, so a missing config directory cannot be staged here.)
  void block_config_dir() const {
    std::filesystem::remove_all(app_config_dir());
    std::filesystem::create_directories(config_dir());
    std::FILE* f = std::fopen(app_config_dir().c_str(), "wb");
    if (f) std::fclose(f);
  }
};

inline constexpr const char* kNotADirectory = "Not a directory (os error 20)";

inline std::string read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace app_test
