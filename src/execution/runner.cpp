// The bounded command runner: bwrap started with posix_spawn in a process group of its own, the
// two pipes drained and the exit awaited (through a pidfd) on the operation's own task, raced
// against the deadline and the cancellation; the group is killed on every way out.
#include "execution/runner.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "execution/executable.hpp"
#include "execution/helper/status_channel.hpp"
#include "execution/sandbox_launch.hpp"
#include "execution/sandbox_spawn.hpp"
#include "files/beneath.hpp"
#include "files/file_policy.hpp"
#include "util/paths.hpp"
#include "runtime/notifier.hpp"
#include "util/text.hpp"

namespace execution {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using Fd = UniqueFd;

std::string system_error_text(int error) { return std::strerror(error); }

// Moves a new descriptor above the numbers the child uses, so the child's dup2 steps never
// overwrite a source they still need.
Result<Fd> high(int fd) {
  if (fd < 0) return fail(system_error_text(errno));
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  int error = errno;
  ::close(fd);
  if (moved < 0) return fail(system_error_text(error));
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  auto r = high(fds[0]);
  auto w = high(fds[1]);
  if (!r) return fail(r.error());
  if (!w) return fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// The environment block the helper reads: "NAME=value" entries, each ended by a NUL.
Result<Fd> environment_block(const std::map<std::string, std::string>& environment) {
  auto fd = TRY(high(::memfd_create("vorlanthe-command-env", MFD_CLOEXEC)));
  std::string block;
  for (const auto& [name, value] : environment) {
    block += name;
    block += '=';
    block += value;
    block += '\0';
  }
  for (std::size_t at = 0; at < block.size();) {
    ssize_t n = ::write(fd.fd, block.data() + at, block.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(system_error_text(errno));
    at += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.fd, 0, SEEK_SET) != 0) return fail(system_error_text(errno));
  return fd;
}

// Kills the group on every way out while armed, and reaps bwrap when the run is abandoned.
struct ChildGuard {
  pid_t pid = 0;
  bool armed = false;
  bool reaped = false;
  ~ChildGuard() {
    if (armed && pid >= 1) ::kill(-pid, SIGKILL);
    if (pid >= 1 && !reaped) {
      ::kill(pid, SIGKILL);
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        std::thread([pid = pid] { ::waitpid(pid, nullptr, 0); }).detach();
      }
    }
  }
};

struct Drained {
  std::string bytes;
  bool truncated = false;
};

asio::awaitable<Drained> drain_bounded_pipe(asio::posix::stream_descriptor& pipe) {
  Drained out;
  out.bytes.reserve(std::min(kOutputCap, kReadSize));
  std::array<char, kReadSize> buffer;
  for (;;) {
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), kAwait);
    if (error || n == 0) break;
    std::size_t remaining = kOutputCap - out.bytes.size();
    if (n > remaining) out.truncated = true;
    out.bytes.append(buffer.data(), std::min(n, remaining));
  }
  co_return out;
}

struct Exit {
  bool waited = false;
  int status = 0;
  int error = 0;
};

asio::awaitable<Exit> wait_for_exit(asio::posix::stream_descriptor& pidfd, ChildGuard& guard) {
  const pid_t pid = guard.pid;
  auto [error] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
  Exit exit;
  if (error) co_return exit;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  exit.waited = true;
  guard.reaped = got == pid;
  if (got < 0) {
    exit.error = errno;
  } else {
    exit.status = status;
  }
  co_return exit;
}

struct Work {
  Drained out;
  Drained err;
  Exit exit;
};

asio::awaitable<Work> run_to_end(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                                 asio::posix::stream_descriptor& pidfd, ChildGuard& guard) {
  using namespace asio::experimental::awaitable_operators;
  auto [o, e, x] = co_await (drain_bounded_pipe(out) && drain_bounded_pipe(err) && wait_for_exit(pidfd, guard));
  co_return Work{std::move(o), std::move(e), x};
}

asio::awaitable<void> deadline(asio::steady_timer& timer) { co_await timer.async_wait(kAwait); }

// Ends when the flag is set. The flag is read before and after subscribing, so a request made
// at any moment is seen; a wait that loses the race is cancelled and ends too.
asio::awaitable<void> cancellation_requested(std::shared_ptr<CommandCancellation> cancellation) {
  for (;;) {
    if (cancellation->is_cancelled()) co_return;
    auto ticket = cancellation->notifier.subscribe();
    if (cancellation->is_cancelled()) co_return;
    if (!co_await runtime::notified(ticket)) co_return;
  }
}

// Whether `path` still leads to the file with this "device:inode" identity.
bool still_at(const std::string& path, const std::string& identity) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == identity;
}

// Whatever the status descriptor holds once everything that had it is gone.
std::string read_status_bytes(int fd) {
  std::string bytes;
  char buffer[64];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string text_with_notice(const Drained& drained, std::string_view notice) {
  std::string text = util::lossy_utf8(drained.bytes);
  if (drained.truncated) text += notice;
  return text;
}


// The two programs of the sandbox are there: bwrap, and the helper (whose path is the answer).
Result<std::string> sandbox_programs(const RunnerSettings& settings) {
  struct stat st{};
  if (::stat(settings.bwrap.c_str(), &st) != 0) return fail(std::string(kSandboxUnavailable));
  std::string helper_path = settings.helper.empty() ? default_helper_path() : settings.helper;
  if (::stat(helper_path.c_str(), &st) != 0) {
    return fail(std::string(kSandboxUnavailable) + ": the command helper " + helper_path + " is missing");
  }
  return helper_path;
}

std::unexpected<std::string> spawn_failure(const CommandRequest& request, const RunnerSettings& settings,
                                           const std::string& reason) {
  return fail("EXEC_SPAWN_FAILED: Failed to spawn process '" + request.program + "' (" + settings.bwrap + "): " + reason);
}

// What bwrap is handed, and the ends this process keeps.
struct ChildDescriptors {
  Pipe out;
  Pipe err;
  Pipe status;
  Fd env;
  Fd null;
  Fd pinned;  // the checked program, when the request has one
  std::optional<std::string> executable_identity;
};

// Errors are the system's reasons, answered as a failed spawn.
Result<ChildDescriptors> open_child_descriptors(const CommandRequest& request) {
  auto out = make_pipe();
  auto err = make_pipe();
  auto status = make_pipe();
  auto env = environment_block(request.environment);
  auto null = high(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!out) return fail(out.error());
  if (!err) return fail(err.error());
  if (!status) return fail(status.error());
  if (!env) return fail(env.error());
  if (!null) return fail(null.error());
  ChildDescriptors fds{std::move(*out), std::move(*err), std::move(*status), std::move(*env), std::move(*null), Fd(),
                       std::nullopt};
  // The checked file is bound read-only at its path by descriptor (bwrap closes it once mounted,
  // and refuses to start when the path no longer leads to it); the helper runs the file it finds
  // there only when it is that very file, through a descriptor of its own opened inside the
  // sandbox. No process of the command ever holds a descriptor of the host's file.
  if (request.executable_fd) {
    auto dup = TRY(high(::fcntl(*request.executable_fd, F_DUPFD_CLOEXEC, 0)));
    struct stat checked{};
    if (::fstat(dup.fd, &checked) != 0) return fail(system_error_text(errno));
    fds.executable_identity = std::to_string(checked.st_dev) + ":" + std::to_string(checked.st_ino);
    fds.pinned = std::move(dup);
  }
  return fds;
}

// The checked working directory as it is now, opened beneath its root (a link on the way is
// refused): the helper compares the folder it starts in with this one.
Result<std::optional<std::string>> working_directory_identity(const CommandRequest& request) {
  // Looked up again at the spawn, the moment of use: the roots as they are now, not as checked.
  for (const auto& root : file_policy::canonical_roots(request.roots)) {
    if (!util::paths::lies_under(request.cwd, root)) continue;
    auto folder = file_policy::open_beneath(root, request.cwd, O_PATH | O_DIRECTORY);
    struct stat at{};
    if (!folder || ::fstat(folder->fd, &at) != 0) return fail(std::string(kCwdOutside));
    return std::to_string(at.st_dev) + ":" + std::to_string(at.st_ino);
  }
  return std::nullopt;
}

// Starts bwrap with the sandbox of the request around the helper. Errors are the system's reasons.
Result<pid_t> start_sandbox(const CommandRequest& request, const RunnerSettings& settings, const std::string& helper_path,
                            const ChildDescriptors& fds, const std::optional<std::string>& cwd_identity) {
  LaunchSpec launch;
  launch.bwrap = settings.bwrap;
  launch.cwd_identity = cwd_identity;
  launch.helper = helper_path;
  if (fds.pinned.fd >= 0) launch.bind_fd = helper::kProgramFd;
  launch.executable_identity = fds.executable_identity;
  launch.executable = request.resolved_executable;
  launch.args = request.args;
  launch.cwd = request.cwd;
  HostPlaces places = settings.places ? *settings.places : host_places();
  std::vector<std::string> arguments = bwrap_arguments(build_sandbox_policy(request.roots, places, request.run_folders, request.cwd), launch);
  SandboxDescriptors descriptors{fds.null.fd, fds.out.write.fd, fds.err.write.fd, fds.status.write.fd, fds.env.fd, std::nullopt};
  if (fds.pinned.fd >= 0) descriptors.program = fds.pinned.fd;
  return spawn_sandbox(arguments, descriptors);
}

// Once bwrap holds its copies, this process keeps only the read ends.
void close_child_ends(ChildDescriptors& fds) {
  fds.out.write = Fd();
  fds.err.write = Fd();
  fds.status.write = Fd();
  fds.env = Fd();
  fds.null = Fd();
  fds.pinned = Fd();
}

// The run to its end (index 0), the deadline (1) or the cancellation (2), whichever comes first.
using Outcome = std::variant<Work, std::monostate, std::monostate>;

asio::awaitable<Outcome> run_within_limits(asio::posix::stream_descriptor& out_stream,
                                           asio::posix::stream_descriptor& err_stream,
                                           asio::posix::stream_descriptor& exit_stream, ChildGuard& guard,
                                           std::chrono::seconds timeout,
                                           std::shared_ptr<CommandCancellation> cancellation) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  using namespace asio::experimental::awaitable_operators;
  Outcome outcome;
  if (cancellation) {
    outcome = co_await (run_to_end(out_stream, err_stream, exit_stream, guard) || deadline(timer) ||
                        cancellation_requested(cancellation));
  } else {
    auto two = co_await (run_to_end(out_stream, err_stream, exit_stream, guard) || deadline(timer));
    if (two.index() == 0) {
      outcome.emplace<0>(std::move(std::get<0>(two)));
    } else {
      outcome.emplace<1>();
    }
  }
  co_return outcome;
}

// Timed out or cancelled: the whole tree dies with bwrap's group (and its PID namespace).
asio::awaitable<void> end_the_group(pid_t pid, asio::posix::stream_descriptor& exit_stream, ChildGuard& guard) {
  if (!guard.reaped) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    co_await exit_stream.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    guard.reaped = true;
  }
  guard.armed = false;
}

// The record of the run before anything of its outcome is known.
ExecutionResult record_of(const CommandRequest& request) {
  ExecutionResult result;
  result.program = request.program;
  result.resolved_binary = util::lossy_utf8(request.resolved_executable);
  result.args = request.args;
  result.cwd = util::lossy_utf8(request.cwd);
  return result;
}

// The answer for a run that ended by itself: what the helper reported on the status descriptor
// decides whether the command ran, and with which wait status it ended.
Result<ExecutionResult> finished_run(ExecutionResult result, const Work& work, int status_fd, const CommandRequest& request,
                                     const std::optional<std::string>& executable_identity) {
  if (work.exit.error != 0) {
    return fail("EXEC_WAIT_FAILED: Failed to wait for process exit: " + system_error_text(work.exit.error));
  }
  std::string reported = read_status_bytes(status_fd);
  if (!reported.empty() && reported[0] == helper::kCwdRefused) return fail(std::string(kCwdOutside));
  if (!reported.empty() && reported[0] == helper::kProgramRefused) return fail(std::string(kExecutableSwapped));
  if (reported.empty() || reported[0] != helper::kRunning) {
    // bwrap stopped before the helper ran. When the checked file has left its path meanwhile,
    // that is why (bwrap binds only a file it finds there): nothing ran, and the answer says so.
    if (executable_identity && !still_at(request.resolved_executable, *executable_identity)) {
      return fail(std::string(kExecutableSwapped));
    }
    // Otherwise it could not make the sandbox.
    std::string reason = util::trim(util::lossy_utf8(work.err.bytes));
    return fail(std::string(kSandboxUnavailable) + (reason.empty() ? "" : ": " + reason));
  }
  int raw = work.exit.status;
  if (reported.size() >= 6 && reported[1] == helper::kWaited) {
    std::int32_t helper_status = 0;
    std::memcpy(&helper_status, reported.data() + 2, sizeof helper_status);
    raw = helper_status;
  } else {
    // The helper itself died before the command ended: no exit of the command to report.
    raw = SIGKILL;
  }
  if ((raw & 0x7f) == 0) result.exit_code = (raw >> 8) & 0xff;
  result.stdout_text = text_with_notice(work.out, kStdoutTruncatedNotice);
  result.stderr_text = text_with_notice(work.err, kStderrTruncatedNotice);
  result.truncated = work.out.truncated || work.err.truncated;
  return result;
}
}  // namespace

std::chrono::seconds applied_timeout(std::uint64_t requested_secs) {
  if (requested_secs == 0) return std::chrono::seconds(1);
  return std::chrono::seconds(std::min(requested_secs, kMaxTimeoutSecs));
}

std::string default_helper_path() {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  std::string self = n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
  auto slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  return dir + "/vorlanthe-command-helper";
}

asio::awaitable<Result<ExecutionResult>> execute_bounded_command(CommandRequest request,
                                                                 std::shared_ptr<CommandCancellation> cancellation,
                                                                 RunnerSettings settings) {
  const auto start = std::chrono::steady_clock::now();
  CO_TRY(auto helper_path, sandbox_programs(settings));
  const auto timeout = applied_timeout(request.timeout_secs);
  auto fds = open_child_descriptors(request);
  if (!fds) co_return spawn_failure(request, settings, fds.error());
  CO_TRY(auto cwd_identity, working_directory_identity(request));
  auto pid = start_sandbox(request, settings, helper_path, *fds, cwd_identity);
  if (!pid) co_return spawn_failure(request, settings, pid.error());

  ChildGuard guard{*pid, true};
  close_child_ends(*fds);

  auto executor = co_await asio::this_coro::executor;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (pidfd.fd < 0) co_return spawn_failure(request, settings, system_error_text(errno));
  asio::posix::stream_descriptor out_stream(executor, fds->out.read.release());
  asio::posix::stream_descriptor err_stream(executor, fds->err.read.release());
  asio::posix::stream_descriptor exit_stream(executor, pidfd.release());
  Outcome outcome = co_await run_within_limits(out_stream, err_stream, exit_stream, guard, timeout, cancellation);

  ExecutionResult result = record_of(request);
  if (outcome.index() != 0) {
    co_await end_the_group(*pid, exit_stream, guard);
    if (outcome.index() == 2) co_return fail(std::string(kCommandCancelled));
    result.stderr_text = "EXEC_TIMEOUT: Process exceeded timeout limit of " + std::to_string(timeout.count()) + "s and was killed.";
    result.timed_out = true;
    result.duration_ms = elapsed_ms(start);
    co_return result;
  }
  guard.armed = false;
  result.duration_ms = elapsed_ms(start);
  co_return finished_run(std::move(result), std::get<0>(outcome), fds->status.read.fd, request, fds->executable_identity);
}

}  // namespace execution
