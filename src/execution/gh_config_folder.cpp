// The throw-away gh configuration folder.
#include "execution/gh_config_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dirs.hpp"
#include "util/ids.hpp"
#include "util/paths.hpp"

namespace execution {
namespace {

// Empties the directory open at `dir` (which it closes), entry by entry, descending only into
// real directories opened with O_NOFOLLOW; a link is removed as the link itself.
void empty_directory(int dir, int depth) {
  DIR* stream = ::fdopendir(dir);
  if (!stream) {
    ::close(dir);
    return;
  }
  while (dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    if (depth > 256) continue;
    const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    empty_directory(child, depth + 1);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(stream);
}

}  // namespace

std::optional<EphemeralGhConfig> EphemeralGhConfig::create(const std::optional<std::string>& temp_dir) {
  const std::string base = temp_dir ? *temp_dir : platform::temp_dir();
  const std::string path = util::paths::join(base, "vorlanthe_gh_" + util::ids::uuid_v4());
  // mkdir never follows a link in its last component: a planted name makes it fail.
  if (::mkdir(path.c_str(), 0700) != 0) return std::nullopt;
  return EphemeralGhConfig(path);
}

EphemeralGhConfig::EphemeralGhConfig(EphemeralGhConfig&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

EphemeralGhConfig& EphemeralGhConfig::operator=(EphemeralGhConfig&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) remove_tree_nofollow(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

EphemeralGhConfig::~EphemeralGhConfig() {
  if (!path_.empty()) remove_tree_nofollow(path_);
}

void remove_tree_nofollow(const std::string& path) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    ::unlink(path.c_str());
    return;
  }
  empty_directory(dir, 0);
  ::rmdir(path.c_str());
}

}  // namespace execution
