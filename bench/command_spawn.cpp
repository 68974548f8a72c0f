// Sandboxed start of /bin/true, three ways in one run, interleaved:
//  - bare bwrap with the very argument vector the runner builds for the command (the same policy:
//    mounts, hidden and masked places, namespaces; the runner's helper still bound), started
//    by the same function (execution::spawn_sandbox: the same descriptors, process group, signals),
//    except that bwrap runs /bin/true itself instead of the runner's helper;
//  - the runner (execute_bounded_command): that plus its own cost, the helper inside the sandbox,
//    the environment's memfd, the policy's build, the pipes and the wait;
//  - run_command end to end through the executor entry (parameters, the command policy, the
//    permission decision, the executable's check, the runner, the reply), the permission set to
//    allow.
// Targets: the runner at most 1.2x the bare line, run_command at most 1.5x. A plain posix_spawn
// without a sandbox is printed for scale.
//
//   bench_command_spawn [rounds, default 200] [folder, default the temp folder]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "execution/runner.hpp"
#include "execution/helper/status_channel.hpp"
#include "execution/sandbox_launch.hpp"
#include "execution/sandbox_spawn.hpp"
#include "operations/executor/entry.hpp"
#include "permissions/approvals.hpp"
#include "runtime/runtime.hpp"
#include "timing.hpp"
#include "util/heap.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_command_spawn: %s\n", what.c_str());
  std::exit(1);
}

// Starts bwrap as the runner starts it (its stdin /dev/null, its output on pipes, a status pipe and
// /dev/null for the environment given, the checked program bound) and waits for a successful exit.
void spawn_like_runner(const std::vector<std::string>& arguments, int program_fd) {
  int out[2], err[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) die("pipe");
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto spawned = execution::spawn_sandbox(arguments, {null, out[1], err[1], status[1], null, program_fd});
  for (int fd : {out[1], err[1], status[1], null}) ::close(fd);
  if (!spawned) die("cannot start bwrap");
  const pid_t pid = *spawned;
  char buf[4096];
  for (int fd : {out[0], err[0], status[0]}) {
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  int exit_status = 0;
  if (::waitpid(pid, &exit_status, 0) != pid || !WIFEXITED(exit_status) || WEXITSTATUS(exit_status) != 0)
    die("bare bwrap did not succeed");
}

void spawn_plain() {
  const char* argv[] = {"/bin/true", nullptr};
  char* no_environment[] = {nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), no_environment) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

execution::CommandRequest true_request(const std::string& root) {
  execution::CommandRequest request;
  request.program = "true";
  request.resolved_executable = "/bin/true";
  request.cwd = root;
  request.roots = {root};
  request.environment = {{"PATH", "/usr/bin:/bin"}};
  // The program as the identity check leaves it: a descriptor the runner pins at its path.
  // Kept above the descriptors a start hands on, so that handing it on as 5 is a real copy.
  const int opened = ::open(request.resolved_executable.c_str(), O_PATH | O_CLOEXEC);
  const int program = opened < 0 ? -1 : ::fcntl(opened, F_DUPFD_CLOEXEC, 64);
  if (program < 0) die("cannot open " + request.resolved_executable);
  ::close(opened);
  request.executable_fd = program;
  return request;
}

// The runner's argument vector for the request, bwrap running /bin/true in place of the helper.
std::vector<std::string> bare_arguments(const execution::CommandRequest& request) {
  execution::LaunchSpec launch;
  launch.bwrap = std::string(execution::kBwrapPath);
  launch.helper = execution::default_helper_path();
  launch.executable = request.resolved_executable;
  launch.cwd = request.cwd;
  launch.bind_fd = execution::helper::kProgramFd;
  auto arguments = execution::bwrap_arguments(
      execution::build_sandbox_policy(request.roots, execution::host_places(), request.run_folders, request.cwd), launch);
  auto end = std::find(arguments.begin(), arguments.end(), "--");
  if (end == arguments.end()) die("the runner's arguments have no end of options");
  arguments.erase(end + 1, arguments.end());
  arguments.push_back(request.resolved_executable);
  return arguments;
}

// On one event loop for the whole run, as the application's runtime keeps one: the loop's own
// making and unmaking is no part of a command's start.
void through_runner(const execution::CommandRequest& request) {
  static boost::asio::io_context io;
  io.restart();
  auto future = boost::asio::co_spawn(io, execution::execute_bounded_command(request, nullptr), boost::asio::use_future);
  io.run();
  auto result = future.get();
  if (!result || result->exit_code != 0) {
    die("runner failed: " + (result ? result->stderr_text : result.error()));
  }
}

struct Executor {
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime(2);
  operations::executor::Settings settings;
  permissions::ApprovalManager approvals = permissions::ApprovalManager::make();
  std::string root;

  explicit Executor(std::string r) : root(std::move(r)) {
    settings.device_id = "bench-device";
    settings.allowed_roots = {root};
    settings.permissions.set_policy(permissions::Capability::run_command, permissions::PolicySetting::allow);
  }

  void run_true() {
    operations::executor::Host h;
    h.settings = [this] { return settings; };
    h.session_grants = [] { return std::vector<permissions::SessionGrant>{}; };
    h.approvals = [this]() -> Result<permissions::ApprovalManager> { return approvals; };
    auto work = operations::executor::execute_legacy_action(std::move(h), {}, "bench", "run_command",
                                                            util::Json{{"command", "true"}, {"cwd", root}}, std::nullopt);
    auto reply = boost::asio::co_spawn(runtime::executor(*rt), std::move(work), boost::asio::use_future).get();
    if (reply.value("ok", false) != true || reply["result"].value("exit_code", -1) != 0)
      die("run_command failed: " + reply.dump());
  }
};

}  // namespace

int main(int argc, char** argv) {
  util::heap::keep_freed_memory();  // as the application runs
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::filesystem::path parent = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  std::string dir = (parent / "vorlanthe-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) die("cannot make a temporary folder in " + parent.string());
  dir = std::filesystem::canonical(dir).string();

  const auto request = true_request(dir);
  const auto bare = bare_arguments(request);
  Executor executor(dir);
  std::printf("spawn of /bin/true in a root, %d rounds; the bare line's %zu arguments:\n ", rounds, bare.size());
  for (const auto& a : bare) std::printf(" %s", a.c_str());
  std::printf("\n");
  bench::compare_interleaved("runner (bwrap + helper)", "bare bwrap, the runner's argv", rounds,
                             [&] { through_runner(request); }, [&] { spawn_like_runner(bare, *request.executable_fd); });
  std::printf("  (target: runner <= 1.2x the bare line)\n");
  bench::compare_interleaved("run_command through the executor", "bare bwrap, the runner's argv", rounds,
                             [&] { executor.run_true(); }, [&] { spawn_like_runner(bare, *request.executable_fd); });
  std::printf("  (target: run_command <= 1.5x the bare line)\n");
  bench::compare_interleaved("runner (bwrap + helper)", "plain posix_spawn", rounds, [&] { through_runner(request); },
                             spawn_plain);
  runtime::shutdown(*executor.rt);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
