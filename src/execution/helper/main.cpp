// The command helper: the first program inside the sandbox. It takes the child's environment from
// a descriptor (bubblewrap adds PWD to its own), applies Landlock's abstract-socket and signal
// scopes where the kernel has them, starts the command with nothing open but 0, 1 and 2, waits for
// it, and writes the raw wait status to the status descriptor, which the command never sees.
// The helper is not dumpable: a process of the command can neither inspect it nor reopen its
// descriptors through /proc/<pid>/fd (such a reopened file would be the host's, past the
// sandbox's read-only binds). So the status descriptor cannot be written by the command.
// Given the identity of the checked file (the sandbox binds that file read-only at its path), it
// opens the path inside the sandbox, starts nothing unless that is the checked file, and runs it
// through that descriptor, whose copy it closes as soon as the command's process holds it. So the
// command's own executable is the sandbox's read-only file, never a host file it could reopen for
// writing. A script, which its interpreter opens by path, runs through the path only while the
// path still shows the checked file.
//
// Given the identity of the checked working directory, it starts nothing unless the folder bwrap
// changed into is that very folder.
//
// Usage: vorlanthe-command-helper STATUS_FD ENV_FD EXEC_DEV:EXEC_INO|- CWD_DEV:CWD_INO|- PROGRAM [ARG...]
// What it writes to the status descriptor is set out in status_channel.hpp.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "execution/helper/landlock_scopes.hpp"
#include "execution/helper/status_channel.hpp"

namespace {

#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif

// The ruleset attribute as of the ABI with scopes (the system headers may be older).
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void say(const std::string& text) {
  std::string line = "vorlanthe-command-helper: " + text + "\n";
  write_all(2, line.data(), line.size());
}

bool read_all(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Scopes the helper and the command: no connecting to abstract sockets made outside, no signals
// to processes outside. Older kernels lack the scopes; the run goes on there without them.
void apply_landlock_scopes() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  std::uint64_t scopes = execution::helper::landlock_scopes_for_abi(abi);
  if (scopes == 0) return;
  RulesetAttr attr{0, 0, scopes};
  long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
    ::syscall(SYS_landlock_restrict_self, static_cast<int>(ruleset), 0);
  }
  ::close(static_cast<int>(ruleset));
}

std::string identity_of(const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }

// Whether `path` names the same file as the descriptor.
bool path_shows(const char* path, int fd) {
  struct stat at_path{};
  struct stat checked{};
  return ::stat(path, &at_path) == 0 && ::fstat(fd, &checked) == 0 && at_path.st_dev == checked.st_dev &&
         at_path.st_ino == checked.st_ino;
}

// The interpreter line of the checked script, read through its descriptor as the kernel would
// read it: "#!", the interpreter, and at most one argument (the rest of the line, trimmed).
bool interpreter_line(int fd, std::string& interpreter, std::string& argument) {
  const std::string reopen = "/proc/self/fd/" + std::to_string(fd);
  int reader = ::open(reopen.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return false;
  char head[256];
  ssize_t n;
  while ((n = ::pread(reader, head, sizeof head, 0)) < 0 && errno == EINTR) {
  }
  ::close(reader);
  if (n < 2 || head[0] != '#' || head[1] != '!') return false;
  std::string line(head + 2, static_cast<std::size_t>(n - 2));
  line = line.substr(0, line.find('\n'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = 0;
  while (at < line.size() && blank(line[at])) ++at;
  std::size_t end = at;
  while (end < line.size() && !blank(line[end])) ++end;
  interpreter = line.substr(at, end - at);
  while (end < line.size() && blank(line[end])) ++end;
  argument = line.substr(end);
  while (!argument.empty() && blank(argument.back())) argument.pop_back();
  return !interpreter.empty();
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: nothing of the command exists yet, and from here on none of it can reach into
  // this process (its descriptors, memory, root or working folder).
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    say("cannot keep the command out of the helper");
    return 127;
  }
  if (argc < 6) {
    say("usage: vorlanthe-command-helper STATUS_FD ENV_FD EXEC_DEV:EXEC_INO|- CWD_DEV:CWD_INO|- PROGRAM [ARG...]");
    return 127;
  }
  int status_fd = std::atoi(argv[1]);
  int env_fd = std::atoi(argv[2]);
  const bool pinned = std::strcmp(argv[3], "-") != 0;
  if (::fcntl(status_fd, F_SETFD, FD_CLOEXEC) != 0) {
    say("no status descriptor");
    return 127;
  }
  std::string block;
  if (!read_all(env_fd, block)) {
    say("cannot read the environment");
    return 127;
  }
  ::close(env_fd);
  std::vector<char*> envp;
  for (std::size_t at = 0; at < block.size();) {
    std::size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    envp.push_back(block.data() + at);
    at = end + 1;
  }
  envp.push_back(nullptr);
  if (std::strcmp(argv[4], "-") != 0) {
    struct stat here{};
    const std::string now = ::stat(".", &here) == 0
                                ? std::to_string(here.st_dev) + ":" + std::to_string(here.st_ino)
                                : std::string();
    if (now != argv[4]) {
      write_all(status_fd, &execution::helper::kCwdRefused, 1);
      say("the working directory is not the checked one");
      return 126;
    }
  }
  std::vector<char*> child_argv(argv + 5, argv + argc);
  child_argv.push_back(nullptr);
  int exec_fd = -1;
  if (pinned) {
    exec_fd = ::open(child_argv[0], O_PATH | O_CLOEXEC);
    struct stat st{};
    if (exec_fd < 0 || ::fstat(exec_fd, &st) != 0 || identity_of(st) != argv[3]) {
      write_all(status_fd, &execution::helper::kProgramRefused, 1);
      say("the program is not the checked file");
      return 126;
    }
  }

  write_all(status_fd, &execution::helper::kRunning, 1);
  apply_landlock_scopes();

  pid_t child = ::fork();
  if (child < 0) {
    say(std::string("cannot start the command: ") + std::strerror(errno));
    return 127;
  }
  if (child == 0) {
    // The command starts with default signal handling and nothing open but 0, 1 and 2.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    // The descriptor stays open until the exec, which closes it with the rest.
    if (pinned) {
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::syscall(SYS_execveat, exec_fd, "", child_argv.data(), envp.data(), AT_EMPTY_PATH);
      // A script cannot be run through a descriptor that the exec closes (its interpreter could not
      // open it). Its interpreter line is taken from the checked file here, so the kernel never
      // looks the script up by name; the interpreter gets its path, as the kernel would give it,
      // and opens it there, where the sandbox binds the checked file.
      std::string interpreter, argument;
      if (errno == ENOENT && interpreter_line(exec_fd, interpreter, argument)) {
        if (!path_shows(child_argv[0], exec_fd)) {
          std::string line = std::string("vorlanthe-command-helper: ") + child_argv[0] + " is no longer the checked file\n";
          write_all(2, line.data(), line.size());
          ::_exit(126);
        }
        std::vector<char*> script_argv{interpreter.data()};
        if (!argument.empty()) script_argv.push_back(argument.data());
        script_argv.insert(script_argv.end(), child_argv.begin(), child_argv.end());
        ::execve(interpreter.c_str(), script_argv.data(), envp.data());
      }
    } else {
      ::close_range(3, ~0U, 0);
      ::execve(child_argv[0], child_argv.data(), envp.data());
    }
    int error = errno;
    std::string line = std::string("vorlanthe-command-helper: cannot run ") + child_argv[0] + ": " + std::strerror(error) + "\n";
    write_all(2, line.data(), line.size());
    ::_exit(error == ENOENT ? 127 : 126);
  }
  // The command's process has its own copy now; the helper keeps no descriptor of a host file.
  if (pinned) ::close(exec_fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      say(std::string("cannot wait for the command: ") + std::strerror(errno));
      return 127;
    }
  }
  std::int32_t raw = status;
  write_all(status_fd, &execution::helper::kWaited, 1);
  write_all(status_fd, &raw, sizeof raw);
  ::close(status_fd);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
