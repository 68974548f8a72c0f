// The sandboxed-command fixture.
#include "sandbox_fixture.hpp"
#include "support/program_root.hpp"
#include "support/wait.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace execution_test {

namespace fs = std::filesystem;

// Finds out by a trial run whether bwrap can build a sandbox on this machine; nullopt means it
// can. The static local runs the trial once per process, so later calls return the stored answer.
std::optional<std::string> sandbox_missing_reason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::access("/usr/bin/bwrap", X_OK) != 0) return "bubblewrap is not installed";
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr goes into the pipe, so bwrap's own complaint can be quoted in the reason.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const char* argv[] = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                          "--unshare-pid", "--die-with-parent", "--new-session", "/bin/true", nullptr};
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now, otherwise this loop would never see end of file.
    // Reading before waitpid also keeps a talkative child from blocking on a full pipe.
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    // This must come before waitpid: after a failed spawn, pid names no child to wait for.
    if (spawned != 0) return "bwrap cannot be started";
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "bwrap cannot make a sandbox here: " + text;
    return std::nullopt;
  }();
  return reason;
}

// The environment variable wins and must name an existing folder, since canonical throws on a
// missing one.
fs::path test_roots_base() {
  // A run as another user is handed a folder that user may write.
  if (const char* given = std::getenv("VORLANTHE_TEST_ROOTS_BASE")) return fs::canonical(given);
  fs::path base = VORLANTHE_TEST_ROOTS;
  // weakly_canonical accepts a folder that does not exist yet; the stricter canonical at the end
  // works because create_directories has run.
  std::string text = fs::weakly_canonical(base).string();
  if (fs::path chosen = test_support::folder_for_test_programs(text); chosen != text) base = chosen / "vorlanthe-test-roots";
  fs::create_directories(base);
  return fs::canonical(base);
}

// The hex values are joined without padding: 0x1a and 0x2b would give "vorlanthe-mark-1a2b".
std::string unique_marker() {
  std::random_device device;
  std::ostringstream out;
  out << "vorlanthe-mark-" << std::hex << device() << device();
  return out.str();
}

// A skip or a failed mkdtemp leaves base empty, which TearDown takes to mean there is nothing to
// remove.
void Sandboxed::SetUp() {
  if (auto reason = sandbox_missing_reason()) GTEST_SKIP() << *reason;
  std::string pattern = (test_roots_base() / "run-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  base = pattern;
  root = base / "root";
  home = base / "home";
  outside = base / "outside";
  for (const auto& dir : {root / "bin", home, outside}) fs::create_directories(dir);
  fixture = root / "bin" / "fixture";
  // Each test gets its own copy, so it can rename over or replace the program without touching the
  // built one.
  fs::copy_file(VORLANTHE_COMMAND_FIXTURE, fixture);
}

void Sandboxed::TearDown() {
  if (!base.empty()) {
    // With an error_code, remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
}

// Only root is an allowed root; home and outside are its siblings and so lie beyond it. Tests
// adjust the returned fields before calling run.
execution::CommandRequest Sandboxed::request(std::vector<std::string> steps) const {
  execution::CommandRequest request;
  request.program = "fixture";
  request.resolved_executable = fixture.string();
  request.args = std::move(steps);
  request.cwd = root.string();
  request.roots = {root.string()};
  request.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
  request.timeout_secs = 60;
  return request;
}

// The home and application folders are the test's own, so secrets can be planted there without
// touching the real account's; the temporary folder is the machine's /tmp.
execution::RunnerSettings Sandboxed::settings() const {
  execution::RunnerSettings settings;
  settings.helper = VORLANTHE_COMMAND_HELPER;
  execution::HostPlaces places;
  places.home = home.string();
  places.app_folders = {(home / ".config/vorlanthe").string(), (home / ".local/share/vorlanthe").string()};
  places.temp_dir = "/tmp";
  settings.places = places;
  return settings;
}

// io.run() drives the coroutine on this thread until it finishes. Calling future.get() first would
// block forever, as nothing else runs the context; get also rethrows an exception from the
// coroutine.
Result<execution::ExecutionResult> Sandboxed::run(execution::CommandRequest request,
                                                  std::shared_ptr<execution::CommandCancellation> cancellation) const {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, execution::execute_bounded_command(std::move(request), std::move(cancellation), settings()),
                                      boost::asio::use_future);
  io.run();
  return future.get();
}

std::vector<int> processes_marked_after_the_kill(const std::string& marker) {
  // The kernel ends a PID namespace's processes as its first one dies; they may take a moment.
  std::vector<int> found;
  // Each poll overwrites found, so the caller gets an empty list or the survivors of the last
  // look.
  test_support::eventually([&] {
    found = processes_marked(marker);
    return found.empty();
  });
  return found;
}

// Matches the marker anywhere in a command line. Arguments are separated by NUL bytes there, so
// the marker has to sit within one argument.
std::vector<int> processes_marked(const std::string& marker) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Process folders have all-digit names: "1234" passes, "self" is skipped. This also keeps stoi
    // below from meeting a name that is no number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: that one is gone, which is what the callers look for.
    int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) cmdline.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    if (cmdline.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace execution_test
