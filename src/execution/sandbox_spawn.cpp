// Starts bwrap with posix_spawn, as the runner does for every command.
#include "execution/sandbox_spawn.hpp"

#include <csignal>
#include <cstring>

#include <spawn.h>

#include "execution/helper/status_channel.hpp"

namespace execution {

Result<pid_t> spawn_sandbox(const std::vector<std::string>& arguments, const SandboxDescriptors& descriptors) {
  std::vector<char*> argv;
  // The pointers borrow from `arguments`, which outlives the spawn call; posix_spawn does not
  // modify the strings.
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* no_environment[] = {nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The actions run in the child in the order they are added. If `output` were 0 here, this first
  // one would overwrite it before it was copied to 1.
  posix_spawn_file_actions_adddup2(&actions, descriptors.input, 0);
  posix_spawn_file_actions_adddup2(&actions, descriptors.output, 1);
  posix_spawn_file_actions_adddup2(&actions, descriptors.error, 2);
  posix_spawn_file_actions_adddup2(&actions, descriptors.status, helper::kStatusFd);
  posix_spawn_file_actions_adddup2(&actions, descriptors.environment, helper::kEnvFd);
  if (descriptors.program) posix_spawn_file_actions_adddup2(&actions, *descriptors.program, helper::kProgramFd);
  // Comes after the copies, since it closes the originals too. The program's number is kept only
  // when a program was handed over.
  posix_spawn_file_actions_addclosefrom_np(&actions, descriptors.program ? helper::kProgramFd + 1 : helper::kProgramFd);
  // bwrap leads a process group of its own, with default signal handling and no blocked signal.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // The action of these two signals cannot be changed, so they stay out of the set to reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // Group 0 means the child's own process id becomes the group id, so the returned pid also names
  // the group.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), no_environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return fail(std::strerror(spawned));
  return pid;
}

}  // namespace execution
