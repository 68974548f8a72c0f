// The bounded command runner: starts one approved program inside the bubblewrap sandbox, drains
// its two streams to a cap, bounds it in time, lets the operation cancel it, and reports the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "execution/cancellation.hpp"
#include "execution/sandbox_launch.hpp"
#include "util/result.hpp"

namespace execution {

inline constexpr std::string_view kBwrapPath = "/usr/bin/bwrap";
inline constexpr std::string_view kSandboxUnavailable =
    "SANDBOX_UNAVAILABLE: Linux bubblewrap sandbox runner /usr/bin/bwrap is not available. Refusing "
    "unsandboxed command execution.";
// The answer when the working directory is no longer the folder that was checked.
inline constexpr std::string_view kCwdOutside =
    "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots";
// The answer when the file at the program's path inside the sandbox is not the checked one.
inline constexpr std::string_view kExecutableSwapped =
    "EXECUTABLE_CHANGED: Executable binary filesystem inode changed after approval was granted";
inline constexpr std::uint64_t kMaxTimeoutSecs = 120;
inline constexpr std::size_t kOutputCap = 500'000;
inline constexpr std::size_t kReadSize = 8'192;
inline constexpr std::string_view kStdoutTruncatedNotice =
    "\n... [Output truncated: exceeded 500 KB stdout limit] ...";
inline constexpr std::string_view kStderrTruncatedNotice =
    "\n... [Output truncated: exceeded 500 KB stderr limit] ...";

// One finished run. `stdout`/`stderr` of the record are named `stdout_text`/`stderr_text` here
// because the C library owns the plain names as macros.
struct ExecutionResult {
  std::string program;          // the request's command text
  std::string resolved_binary;  // the path that was run, lossy UTF-8
  std::vector<std::string> args;
  std::string cwd;              // lossy UTF-8
  std::optional<std::int32_t> exit_code;  // absent after a signal death or a time-out
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  bool truncated = false;
};

// What one run needs; every check has already been made by the caller.
struct CommandRequest {
  std::string program;              // the request's command text, for the record and messages
  std::string resolved_executable;  // the checked path, exact bytes (run as given, never re-encoded)
  // An O_PATH descriptor of the checked file (borrowed, not closed by the runner). When given, the
  // sandbox binds this very file read-only at `resolved_executable` and the helper runs nothing
  // else, so a swap after the check cannot run.
  std::optional<int> executable_fd;
  std::vector<std::string> args;
  std::string cwd;                  // the checked working directory, exact bytes
  std::vector<std::string> roots;   // the writable roots in scope
  std::vector<std::string> run_folders;  // made for this run alone (gh's configuration), bound writable
  std::map<std::string, std::string> environment;  // the child's whole environment
  std::uint64_t timeout_secs = 30;
};

// Where the runner finds its programs. Tests inject both; the defaults are the system's bwrap and
// the helper installed next to the application binary.
struct RunnerSettings {
  std::string bwrap{kBwrapPath};
  std::string helper;  // empty: "vorlanthe-command-helper" beside /proc/self/exe
  std::optional<HostPlaces> places;  // none: this machine's home, folders and temp
};

// 0 runs for one second; anything above the bound runs for the bound.
std::chrono::seconds applied_timeout(std::uint64_t requested_secs);

// The helper next to the running binary.
std::string default_helper_path();

// Runs the command. Errors: SANDBOX_UNAVAILABLE (nothing started, or bwrap could not make the
// sandbox), EXEC_SPAWN_FAILED, EXEC_CANCELLED, EXEC_WAIT_FAILED. A time-out, a non-zero exit and a
// signal death are results. Without a cancellation handle only the time-out bounds the run.
boost::asio::awaitable<Result<ExecutionResult>> execute_bounded_command(
    CommandRequest request, std::shared_ptr<CommandCancellation> cancellation, RunnerSettings settings);

// The same with the default settings. Not a default argument: GCC 12 destroys a coroutine's
// defaulted class-type argument twice.
inline boost::asio::awaitable<Result<ExecutionResult>> execute_bounded_command(
    CommandRequest request, std::shared_ptr<CommandCancellation> cancellation) {
  return execute_bounded_command(std::move(request), std::move(cancellation), RunnerSettings{});
}

}  // namespace execution
