// libgit2 set-up and error wording shared by the harness's repository readers.
#pragma once

#include <string>

namespace harness::git {

// Initialises libgit2 once per process (never shut down: readers may run on any thread).
void ensure_initialized();

// The last libgit2 error for a failed call: its message, then "; class={NAME} ({N})" unless the
// class is none, then "; code={NAME} ({N})" unless the code is the generic one. Names are
// libgit2's own enum names.
std::string describe_error(int code);

}  // namespace harness::git
