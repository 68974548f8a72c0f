// XDG base directories, the home and temporary folders and the host name.
#include "platform/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

// Finds the base folders from environment variables with fallbacks and composes the application's
// own paths from them. The lookups stack: harness_db_path asks app_data_dir, which asks data_dir,
// which falls back through home_join to home_dir. A missing base travels up as an empty optional
// and becomes an error text only in harness_db_path. Nothing is created on disk; a returned path
// need not exist.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> absolute_env(const char* name) {
  auto value = env(name);
  // env never returns an empty string, so front() is valid here.
  if (!value || value->front() != '/') return std::nullopt;
  return value;
}

std::optional<std::string> home_join(const char* rest) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::string out = *home;
  // Avoids a double slash: a home of "/" gives "/.config".
  if (out.back() != '/') out.push_back('/');
  return out + rest;
}

}  // namespace

std::optional<std::string> home_dir() {
  if (auto home = env("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r can return 0 with a null result when the user has no entry. The strings in pw point
  // into buf, hence the copy below.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_dir ||
      !*result->pw_dir)
    return std::nullopt;
  return std::string(result->pw_dir);
}

std::optional<std::string> config_dir() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  return home_join(".config");
}

std::optional<std::string> data_dir() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  return home_join(".local/share");
}

std::string temp_dir() { return env("TMPDIR").value_or("/tmp"); }

std::string host_name() {
  // The zeroed buffer keeps one byte beyond the length passed on, so even a truncated name stays
  // terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

std::optional<std::string> app_config_dir() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir + "/vorlanthe";
}

std::optional<std::string> app_data_dir() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir + "/vorlanthe";
}

Result<std::string> harness_db_path() {
  auto dir = app_data_dir();
  if (!dir) return fail("PLATFORM_DATA_DIR_UNAVAILABLE: Cannot locate platform application data directory");
  return *dir + "/harness.db";
}

}  // namespace platform
