// Sandboxed spawn of /bin/true through the command runner, against bare bwrap running the same
// program and against a plain spawn without a sandbox, interleaved in one run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "execution/runner.hpp"
#include "timing.hpp"
#include "util/heap.hpp"

namespace {

void spawn_and_wait(const char* const* argv) {
  pid_t pid = 0;
  char* no_environment[] = {nullptr};
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), no_environment) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void through_runner() {
  execution::CommandRequest request;
  request.program = "true";
  request.resolved_executable = "/bin/true";
  request.cwd = "/";
  request.environment = {{"PATH", "/usr/bin:/bin"}};
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, execution::execute_bounded_command(request, nullptr), boost::asio::use_future);
  io.run();
  auto result = future.get();
  if (!result || result->exit_code != 0) {
    std::fprintf(stderr, "runner failed: %s\n", result ? result->stderr_text.c_str() : result.error().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  util::heap::keep_freed_memory();  // as the application runs
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const char* bare[] = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
                        "--die-with-parent", "--new-session", "--clearenv", "/bin/true", nullptr};
  const char* plain[] = {"/bin/true", nullptr};
  std::printf("spawn of /bin/true, %d rounds (target: runner <= 1.5x bare bwrap)\n", rounds);
  bench::compare_interleaved("runner (bwrap + helper)", "bare bwrap", rounds, through_runner, [&] { spawn_and_wait(bare); });
  bench::compare_interleaved("runner (bwrap + helper)", "plain posix_spawn", rounds, through_runner, [&] { spawn_and_wait(plain); });
  return 0;
}
