// The sandbox policy from the roots and this machine's places, and its bwrap rendering.
#include "execution/sandbox_launch.hpp"

#include <algorithm>
#include <sys/stat.h>

#include "execution/sandbox_paths.hpp"
#include "platform/dirs.hpp"
#include "util/paths.hpp"

namespace execution {

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool under_any(const std::string& path, const std::vector<std::string>& bases) {
  return std::any_of(bases.begin(), bases.end(), [&](const std::string& b) { return util::paths::lies_under(path, b); });
}

void add_unique(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

}  // namespace

HostPlaces host_places() {
  HostPlaces places;
  places.home = platform::home_dir();
  if (auto dir = platform::app_config_dir()) places.app_folders.push_back(*dir);
  if (auto dir = platform::app_data_dir()) places.app_folders.push_back(*dir);
  places.temp_dir = platform::temp_dir();
  return places;
}

SandboxPolicy build_sandbox_policy(const std::vector<std::string>& roots, const HostPlaces& places,
                                   const std::vector<std::string>& run_folders, const std::string& cwd) {
  SandboxPolicy policy;
  std::vector<std::string> canonical;
  for (const auto& root : roots) {
    // Resolved as the sandbox is built: the mounts name the roots as they are at the spawn.
    auto path = util::paths::canonicalize(root);
    if (!path || !is_directory(*path)) continue;
    if (*path == "/") {
      policy.root_writable = true;
      continue;
    }
    add_unique(canonical, *path);
  }
  // Parents before children, so a nested root is not covered by its parent's mount.
  std::stable_sort(canonical.begin(), canonical.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::string> all_roots = canonical;
  if (policy.root_writable) all_roots.push_back("/");

  auto home = places.home ? util::paths::canonicalize(*places.home) : std::nullopt;
  std::vector<std::string> hidden_candidates = {"/home", "/root"};
  if (home) hidden_candidates.push_back(*home);
  for (const char* area : {"/media", "/mnt", "/run/media"}) hidden_candidates.push_back(area);
  for (const auto& area : hidden_candidates) {
    if (!is_directory(area) || under_any(area, all_roots) || under_any(area, policy.hidden)) continue;
    add_unique(policy.hidden, area);
  }
  for (auto area : kBusFolders) {
    auto path = util::paths::canonicalize(std::string(area));
    if (path && is_directory(*path) && !under_any(*path, policy.hidden)) add_unique(policy.hidden, *path);
  }

  for (std::string area : {std::string("/tmp"), std::string("/var/tmp"), places.temp_dir}) {
    auto path = util::paths::canonicalize(area);
    if (!path || !is_directory(*path) || under_any(*path, policy.private_temp) || under_any(*path, policy.hidden)) continue;
    add_unique(policy.private_temp, *path);
  }

  if (home) {
    for (auto suffix : kHomeToolSuffixes) {
      std::string tool = *home + std::string(suffix);
      if (is_directory(tool) && under_any(tool, policy.hidden)) add_unique(policy.tools, tool);
    }
  }
  // Where a root holds a private temporary folder itself (the whole file system as a root), the
  // working folder inside it is still bound back, so the command starts where it was asked to.
  if (!cwd.empty()) {
    auto dir = util::paths::canonicalize(cwd);
    if (dir && is_directory(*dir) && under_any(*dir, all_roots) && under_any(*dir, policy.private_temp) &&
        !under_any(*dir, canonical)) {
      add_unique(canonical, *dir);
    }
  }
  policy.writable = canonical;
  for (const auto& folder : run_folders) {
    auto path = util::paths::canonicalize(folder);
    if (path && is_directory(*path) && !under_any(*path, canonical)) add_unique(policy.run_folders, *path);
  }

  // What the command can still see after the mounts above: what must be closed off again.
  // A root is bound back over the private temporary folders and the hidden ones, so what lies in
  // a root stays visible wherever the root lies.
  auto visible = [&](const std::string& path) {
    if (under_any(path, canonical) || under_any(path, policy.tools) || under_any(path, policy.run_folders)) return true;
    if (under_any(path, policy.private_temp)) return false;
    return policy.root_writable || !under_any(path, policy.hidden);
  };
  for (const auto& folder : places.app_folders) {
    auto path = util::paths::canonicalize(folder);
    if (path && is_directory(*path) && visible(*path)) add_unique(policy.app_folders, *path);
  }
  if (home) {
    for (const auto& location : kHomeCredentialLocations) {
      std::string path = *home + std::string(location.suffix);
      if (!exists(path) || !visible(path)) continue;
      if (location.kind == PathKind::subpath && is_directory(path)) {
        add_unique(policy.masked_folders, path);
      } else {
        add_unique(policy.masked_files, path);
      }
    }
    for (auto suffix : kLinuxDataHomeSecrets) {
      std::string path = *home + std::string(suffix);
      if (is_directory(path) && visible(path)) add_unique(policy.masked_folders, path);
    }
  }
  return policy;
}

bool writable_by_commands(const std::string& path, const std::vector<std::string>& roots) {
  auto canonical = util::paths::canonicalize(path);
  if (!canonical) return false;
  for (const auto& root : roots) {
    auto dir = util::paths::canonicalize(root);
    if (dir && *dir != "/" && util::paths::lies_under(*canonical, *dir)) return true;
  }
  return false;
}

std::vector<std::string> bwrap_arguments(const SandboxPolicy& policy, const LaunchSpec& launch) {
  std::vector<std::string> argv = {launch.bwrap};
  auto add = [&argv](std::initializer_list<std::string> items) { argv.insert(argv.end(), items); };
  add({policy.root_writable ? "--bind" : "--ro-bind", "/", "/"});
  add({"--dev", "/dev"});
  for (const auto& path : policy.hidden) add({"--tmpfs", path});
  for (const auto& path : policy.private_temp) add({"--tmpfs", path});
  for (const auto& path : policy.tools) add({"--ro-bind", path, path});
  for (const auto& path : policy.writable) add({"--bind", path, path});
  for (const auto& path : policy.run_folders) add({"--bind", path, path});
  for (const auto& path : policy.app_folders) add({"--tmpfs", path, "--remount-ro", path});
  for (const auto& path : policy.masked_folders) add({"--tmpfs", path, "--remount-ro", path});
  for (const auto& path : policy.masked_files) add({"--ro-bind", "/dev/null", path});
  if (launch.bind_fd) add({"--ro-bind-fd", std::to_string(*launch.bind_fd), launch.executable});
  add({"--ro-bind", launch.helper, launch.helper});
  // The sandbox's own /proc comes last: bwrap finds a bound descriptor through /proc/self/fd,
  // which the new one does not show to bwrap's privileged half.
  add({"--proc", "/proc"});
  // No capability survives into the sandbox, also when the bridge runs as root: with them the
  // command could remount the read-only binds, unmount the masks or inspect the helper.
  add({"--chdir", launch.cwd, "--unshare-pid", "--unshare-ipc", "--cap-drop", "ALL", "--die-with-parent",
       "--new-session", "--clearenv", "--"});
  add({launch.helper, std::to_string(launch.status_fd), std::to_string(launch.env_fd),
       launch.executable_identity.value_or("-"), launch.cwd_identity.value_or("-"),
       launch.executable});
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  return argv;
}

}  // namespace execution
