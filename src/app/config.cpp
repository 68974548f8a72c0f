// Settings file: location (with the older folder's file), reading with defaults, atomic writing.
#include "app/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "app/config_files.hpp"
#include "permissions/capabilities.hpp"
#include "platform/dirs.hpp"
#include "util/json_read.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace config {
namespace {

using files::os_error_text;

constexpr std::string_view kFileName = "config.json";
constexpr std::string_view kKeptSuffix = ".unreadable";

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates every missing folder of `dir` with ordinary permissions.
Result<void> create_folders(const std::string& dir) {
  if (dir.empty() || exists(dir)) return ok();
  if (auto parent = util::paths::parent(dir); parent && *parent != dir) {
    TRY(create_folders(*parent));
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  return ok();
}

std::string folder_of(const std::string& path) { return util::paths::parent(path).value_or("."); }

const std::array<std::string_view, 6> kFields = {"worker_url",    "device_id",    "device_name",
                                                  "allowed_roots", "github_login", "permissions"};

const std::array<std::string_view, permissions::kCapabilityCount>& capability_names() {
  static const auto names = [] {
    std::array<std::string_view, permissions::kCapabilityCount> out{};
    const auto& all = permissions::all_capabilities();
    for (std::size_t i = 0; i < all.size(); ++i) out[i] = permissions::snake_name(all[i]);
    return out;
  }();
  return names;
}

// A key of the record or of its policies given twice fails; what an unknown key holds is never
// looked at, duplicates inside it included.
Result<void> refuse_repeated_keys(const util::json_read::Node& root) {
  return util::json_read::read_members(
      root, kFields, "struct AppConfig", [](std::size_t field, const util::json_read::Node& value) -> Result<void> {
        if (kFields[field] != "permissions" || !value.value().is_object()) return ok();
        return util::json_read::read_members(value, capability_names(), "struct PermissionConfig",
                                             [](std::size_t, const util::json_read::Node&) { return ok(); });
      });
}

struct FileBytes {
  bool missing = false;
  std::optional<std::string> bytes;  // none when the file could not be read
  std::string error;                 // why, when it could not
};

FileBytes read_bytes(const std::string& path) {
  FileBytes out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.missing = errno == ENOENT;
    out.error = os_error_text(errno);
    return out;
  }
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = os_error_text(errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace

Result<std::string> config_path() {
  auto dir = platform::config_dir();
  if (!dir) return fail(kNoConfigDirectory);
  std::string current = util::paths::join(util::paths::join(*dir, "vorlanthe"), kFileName);
  if (exists(current)) return current;
  std::string older = util::paths::join(util::paths::join(*dir, "brevantis"), kFileName);
  if (exists(older)) return older;
  return current;
}

std::string serialize(const models::AppConfig& config) { return util::pretty(models::to_json(config)); }

Result<models::AppConfig> parse(std::string_view text) {
  return util::json_read::read_record<models::AppConfig>(
      text, [](const util::json_read::Node& root) -> Result<models::AppConfig> {
        TRY(refuse_repeated_keys(root));
        return models::config_from_json(root.value());
      });
}

Loaded load_reporting() {
  Loaded out{models::default_config(), std::nullopt};
  auto path = config_path();
  if (!path) return out;
  auto target = files::write_target(*path);
  // Saves killed half-way leave their temporaries beside the file they were replacing.
  files::remove_stale_temporaries(folder_of(*path), std::string(kFileName) + std::string(kKeptSuffix));
  if (target) files::remove_stale_temporaries(folder_of(*target), util::paths::file_name(*target).value_or(""));

  FileBytes file = read_bytes(*path);
  if (file.missing) return out;
  std::string error;
  if (!file.bytes) {
    error = file.error;
  } else if (!util::is_valid_utf8(*file.bytes)) {
    error = "the file is not valid UTF-8 text";
  } else if (auto config = parse(*file.bytes)) {
    out.config = std::move(*config);
    return out;
  } else {
    error = config.error();
  }

  // The defaults are in force, and the first save would overwrite the user's file: keep it first.
  const std::string kept = *path + std::string(kKeptSuffix);
  auto copied = files::keep_copy(target.value_or(*path), file.bytes, kept);
  std::string message = "Settings file " + *path + " could not be read (" + error + "); the default settings are in use";
  message += copied ? ", and the file is kept as " + kept : ", and it could not be kept (" + copied.error() + ")";
  out.problem = std::move(message);
  return out;
}

models::AppConfig load() { return load_reporting().config; }

Result<void> save(const models::AppConfig& config) {
  auto path = TRY(config_path());
  if (auto parent = util::paths::parent(path); parent) {
    TRY(create_folders(*parent));
  }
  // A settings file that is a link (a dotfiles manager's) stays one: the file it points to is written.
  auto target = TRY(files::write_target(path));
  if (target != path) {
    TRY(create_folders(folder_of(target)));
  }
  return files::write_atomically(target, serialize(config));
}

Result<std::string> harness_db_path() { return platform::harness_db_path(); }

}  // namespace config
