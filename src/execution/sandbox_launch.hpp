// The sandbox of one command on Linux: the Seatbelt profile's policy held as data (what is
// writable, hidden, bound back and masked) and rendered as the bubblewrap argument vector.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "execution/helper/status_channel.hpp"

namespace execution {

// What the policy needs to know of this machine; tests hand their own.
struct HostPlaces {
  std::optional<std::string> home;
  std::vector<std::string> app_folders;  // the application's own config and data folders
  std::string temp_dir;                  // $TMPDIR, or /tmp
};

HostPlaces host_places();

// Every list holds only paths that exist, in the order they are mounted.
struct SandboxPolicy {
  bool root_writable = false;             // "/" itself is a root
  std::vector<std::string> hidden;        // homes, removable media, the buses' folders: empty
  std::vector<std::string> private_temp;  // a fresh temporary folder for this command
  std::vector<std::string> tools;         // home tool folders, read-only again
  std::vector<std::string> writable;      // the canonical roots (and a working folder bound back)
  std::vector<std::string> run_folders;   // this run's own folders, bound writable at their path
  std::vector<std::string> app_folders;   // hidden even inside a root
  std::vector<std::string> masked_folders;  // credential folders and keychains: empty and read-only
  std::vector<std::string> masked_files;    // credential files: read as empty
};

// `run_folders` are folders made for this one run (the gh configuration folder): each canonical
// directory among them is bound writable at its path, over the private temporary folders.
// `cwd`, the command's working folder, is bound back over a private temporary folder that a root
// holds (the whole file system as a root), so the command can start there.
SandboxPolicy build_sandbox_policy(const std::vector<std::string>& roots, const HostPlaces& places,
                                   const std::vector<std::string>& run_folders = {}, const std::string& cwd = {});

// True when the sandbox of a command shows the host's `path` writable: it lies in a root that is
// bound back in (the whole file system as a root still gets private temporary folders).
bool writable_by_commands(const std::string& path, const std::vector<std::string>& roots);

// How the helper is started inside the sandbox (descriptors as the child will hold them).
struct LaunchSpec {
  std::string bwrap;
  std::string helper;
  int status_fd = helper::kStatusFd;
  int env_fd = helper::kEnvFd;
  // The checked file: `bind_fd` is bound read-only at `executable` (bwrap closes it then), and
  // the helper runs what it finds there only when it is `executable_identity` ("device:inode").
  std::optional<int> bind_fd;
  std::optional<std::string> executable_identity;
  std::string executable;
  std::vector<std::string> args;
  std::string cwd;
  // "device:inode" of the checked working directory: the helper starts nothing unless the folder
  // it finds itself in is that one, so a link swapped in before bwrap changes into it is refused.
  std::optional<std::string> cwd_identity;
};

// bwrap's whole argument vector, its own path first.
std::vector<std::string> bwrap_arguments(const SandboxPolicy& policy, const LaunchSpec& launch);

}  // namespace execution
