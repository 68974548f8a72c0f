// Settings file: location (with the older folder's file), reading with defaults, atomic writing.
#include "app/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/dirs.hpp"
#include "util/ids.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace config {
namespace {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates every missing folder of `dir` with ordinary permissions.
Result<void> create_folders(const std::string& dir) {
  if (dir.empty() || exists(dir)) return ok();
  if (auto parent = util::paths::parent(dir); parent && *parent != dir) {
    if (auto made = create_folders(*parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  return ok();
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Temporary file beside the target, flushed, renamed over it, then the folder flushed: a crash
// leaves either the old or the new file, never a truncated one.
Result<void> write_atomically(const std::string& path, const std::string& bytes) {
  std::string dir = util::paths::parent(path).value_or(".");
  if (dir.empty()) dir = ".";
  std::string temp = util::paths::join(dir, ".config.json." + util::ids::uuid_v4() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

}  // namespace

Result<std::string> config_path() {
  auto dir = platform::config_dir();
  if (!dir) return fail(kNoConfigDirectory);
  std::string current = util::paths::join(util::paths::join(*dir, "vorlanthe"), "config.json");
  if (exists(current)) return current;
  std::string older = util::paths::join(util::paths::join(*dir, "brevantis"), "config.json");
  if (exists(older)) return older;
  return current;
}

std::string serialize(const models::AppConfig& config) { return util::pretty(models::to_json(config)); }

Result<models::AppConfig> parse(std::string_view text) {
  auto value = util::parse_strict(text);
  if (!value) return fail(value.error());
  return models::config_from_json(*value);
}

models::AppConfig load() {
  auto path = config_path();
  if (!path) return models::default_config();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return models::default_config();
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return models::default_config();
  std::string text = bytes.str();
  if (!util::is_valid_utf8(text)) return models::default_config();
  auto config = parse(text);
  if (!config) return models::default_config();
  return *config;
}

Result<void> save(const models::AppConfig& config) {
  auto path = config_path();
  if (!path) return fail(path.error());
  if (auto parent = util::paths::parent(*path); parent) {
    if (auto made = create_folders(*parent); !made) return made;
  }
  return write_atomically(*path, serialize(config));
}

Result<std::string> harness_db_path() { return platform::harness_db_path(); }

}  // namespace config
