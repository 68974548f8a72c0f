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
  auto fd = high(::memfd_create("vorlanthe-command-env", MFD_CLOEXEC));
  if (!fd) return fail(fd.error());
  std::string block;
  for (const auto& [name, value] : environment) {
    block += name;
    block += '=';
    block += value;
    block += '\0';
  }
  for (std::size_t at = 0; at < block.size();) {
    ssize_t n = ::write(fd->fd, block.data() + at, block.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(system_error_text(errno));
    at += static_cast<std::size_t>(n);
  }
  if (::lseek(fd->fd, 0, SEEK_SET) != 0) return fail(system_error_text(errno));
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
  struct stat st{};
  if (::stat(settings.bwrap.c_str(), &st) != 0) co_return fail(std::string(kSandboxUnavailable));
  std::string helper = settings.helper.empty() ? default_helper_path() : settings.helper;
  if (::stat(helper.c_str(), &st) != 0) {
    co_return fail(std::string(kSandboxUnavailable) + ": the command helper " + helper + " is missing");
  }
  const auto timeout = applied_timeout(request.timeout_secs);
  auto spawn_failed = [&](const std::string& reason) {
    return fail("EXEC_SPAWN_FAILED: Failed to spawn process '" + request.program + "' (" + settings.bwrap + "): " + reason);
  };

  auto out = make_pipe();
  auto err = make_pipe();
  auto status = make_pipe();
  auto env = environment_block(request.environment);
  auto null = high(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!out) co_return spawn_failed(out.error());
  if (!err) co_return spawn_failed(err.error());
  if (!status) co_return spawn_failed(status.error());
  if (!env) co_return spawn_failed(env.error());
  if (!null) co_return spawn_failed(null.error());
  // The checked file is bound read-only at its path by descriptor (bwrap closes it once mounted,
  // and refuses to start when the path no longer leads to it); the helper runs the file it finds
  // there only when it is that very file, through a descriptor of its own opened inside the
  // sandbox. No process of the command ever holds a descriptor of the host's file.
  Fd pinned;
  std::optional<std::string> executable_identity;
  if (request.executable_fd) {
    auto dup = high(::fcntl(*request.executable_fd, F_DUPFD_CLOEXEC, 0));
    if (!dup) co_return spawn_failed(dup.error());
    struct stat checked{};
    if (::fstat(dup->fd, &checked) != 0) co_return spawn_failed(system_error_text(errno));
    executable_identity = std::to_string(checked.st_dev) + ":" + std::to_string(checked.st_ino);
    pinned = std::move(*dup);
  }

  // The checked working directory as it is now, opened beneath its root (a link on the way is
  // refused): the helper compares the folder it starts in with this one.
  std::optional<std::string> cwd_identity;
  for (const auto& root : file_policy::canonical_roots(request.roots)) {
    if (!util::paths::lies_under(request.cwd, root)) continue;
    auto folder = file_policy::open_beneath(root, request.cwd, O_PATH | O_DIRECTORY);
    struct stat at{};
    if (!folder || ::fstat(folder->fd, &at) != 0) co_return fail(std::string(kCwdOutside));
    cwd_identity = std::to_string(at.st_dev) + ":" + std::to_string(at.st_ino);
    break;
  }

  LaunchSpec launch;
  launch.bwrap = settings.bwrap;
  launch.cwd_identity = cwd_identity;
  launch.helper = helper;
  if (pinned.fd >= 0) launch.bind_fd = helper::kProgramFd;
  launch.executable_identity = executable_identity;
  launch.executable = request.resolved_executable;
  launch.args = request.args;
  launch.cwd = request.cwd;
  HostPlaces places = settings.places ? *settings.places : host_places();
  std::vector<std::string> arguments = bwrap_arguments(build_sandbox_policy(request.roots, places, request.run_folders, request.cwd), launch);
  SandboxDescriptors descriptors{null->fd, out->write.fd, err->write.fd, status->write.fd, env->fd, std::nullopt};
  if (pinned.fd >= 0) descriptors.program = pinned.fd;
  auto spawned = spawn_sandbox(arguments, descriptors);
  if (!spawned) co_return spawn_failed(spawned.error());
  const pid_t pid = *spawned;

  ChildGuard guard{pid, true};
  out->write = Fd();
  err->write = Fd();
  status->write = Fd();
  *env = Fd();
  *null = Fd();
  pinned = Fd();

  auto executor = co_await asio::this_coro::executor;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.fd < 0) co_return spawn_failed(system_error_text(errno));
  asio::posix::stream_descriptor out_stream(executor, out->read.release());
  asio::posix::stream_descriptor err_stream(executor, err->read.release());
  asio::posix::stream_descriptor exit_stream(executor, pidfd.release());

  asio::steady_timer timer(executor, timeout);
  using namespace asio::experimental::awaitable_operators;
  std::variant<Work, std::monostate, std::monostate> outcome;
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

  ExecutionResult result;
  result.program = request.program;
  result.resolved_binary = util::lossy_utf8(request.resolved_executable);
  result.args = request.args;
  result.cwd = util::lossy_utf8(request.cwd);

  if (outcome.index() != 0) {
    // Timed out or cancelled: the whole tree dies with bwrap's group (and its PID namespace).
    if (!guard.reaped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      co_await exit_stream.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      guard.reaped = true;
    }
    guard.armed = false;
    if (outcome.index() == 2) co_return fail(std::string(kCommandCancelled));
    result.stderr_text = "EXEC_TIMEOUT: Process exceeded timeout limit of " + std::to_string(timeout.count()) + "s and was killed.";
    result.timed_out = true;
    result.duration_ms = elapsed_ms(start);
    co_return result;
  }

  Work& work = std::get<0>(outcome);
  guard.armed = false;
  result.duration_ms = elapsed_ms(start);
  if (work.exit.error != 0) {
    co_return fail("EXEC_WAIT_FAILED: Failed to wait for process exit: " + system_error_text(work.exit.error));
  }
  std::string reported = read_status_bytes(status->read.fd);
  if (!reported.empty() && reported[0] == helper::kCwdRefused) co_return fail(std::string(kCwdOutside));
  if (!reported.empty() && reported[0] == helper::kProgramRefused) co_return fail(std::string(kExecutableSwapped));
  if (reported.empty() || reported[0] != helper::kRunning) {
    // bwrap stopped before the helper ran. When the checked file has left its path meanwhile,
    // that is why (bwrap binds only a file it finds there): nothing ran, and the answer says so.
    if (executable_identity && !still_at(request.resolved_executable, *executable_identity)) {
      co_return fail(std::string(kExecutableSwapped));
    }
    // Otherwise it could not make the sandbox.
    std::string reason = util::trim(util::lossy_utf8(work.err.bytes));
    co_return fail(std::string(kSandboxUnavailable) + (reason.empty() ? "" : ": " + reason));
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
  co_return result;
}

}  // namespace execution
