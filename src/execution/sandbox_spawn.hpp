// How bwrap is started for every command: the descriptors it is handed, its own process group,
// default signal handling and an empty environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "util/result.hpp"

namespace execution {

// The descriptors bwrap is handed, as this process holds them. The child places them at 0 to 5 in
// that order, so none may lie at a number an earlier one is placed on.
struct SandboxDescriptors {
  int input = -1;
  int output = -1;
  int error = -1;
  int status = -1;
  int environment = -1;
  std::optional<int> program;  // the checked program, which bwrap binds at its path
};

// Starts `arguments` (bwrap's whole argument vector, its own path first) as the leader of a
// process group of its own, with no blocked or caught signal, an empty environment and nothing
// open but the descriptors given. Its process id, or the system's reason it did not start.
Result<pid_t> spawn_sandbox(const std::vector<std::string>& arguments, const SandboxDescriptors& descriptors);

}  // namespace execution
