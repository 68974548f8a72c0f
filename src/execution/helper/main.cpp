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
// Every command starts this program, and on a machine where a process start costs a millisecond
// that start is most of what the sandbox adds. So it runs without a C library (its system calls
// are made directly, system_calls.hpp; its start is freestanding.cpp), and starts the command
// with vfork: the command's process borrows the helper's memory until its exec instead of
// copying it. Everything the child needs is therefore made before the vfork; the child itself
// only makes system calls, and leaves by exec or exit.
//
// Usage: vorlanthe-command-helper STATUS_FD ENV_FD EXEC_DEV:EXEC_INO|- CWD_DEV:CWD_INO|- PROGRAM [ARG...]
// What it writes to the status descriptor is set out in status_channel.hpp.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <linux/close_range.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "execution/helper/error_texts.hpp"
#include "execution/helper/landlock_scopes.hpp"
#include "execution/helper/status_channel.hpp"
#include "execution/helper/system_calls.hpp"

namespace {

namespace sys = execution::helper::sys;

#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif

// The ruleset attribute as of the ABI with scopes (the system headers may be older).
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

std::size_t length(const char* text) {
  std::size_t size = 0;
  while (text[size] != '\0') ++size;
  return size;
}

bool same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = sys::write(fd, p, size);
    if (n == -EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A number in decimal, into `out` (room for 21 characters and the end); the end's address.
char* decimal(std::uint64_t value, char* out) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
  return out;
}

// A descriptor number as the runner writes it; -1 for anything else.
int descriptor_number(const char* text) {
  int value = 0;
  if (*text == '\0') return -1;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || value > 100000) return -1;
    value = value * 10 + (*text - '0');
  }
  return value;
}

// One line on the error stream, from up to four pieces, in one write.
void say(const char* first, const char* second = "", const char* third = "", const char* fourth = "") {
  const char* pieces[] = {"vorlanthe-command-helper: ", first, second, third, fourth, "\n"};
  struct iovec parts[6];
  for (int i = 0; i < 6; ++i) parts[i] = {const_cast<char*>(pieces[i]), length(pieces[i])};
  while (sys::writev(2, parts, 6) == -EINTR) {
  }
}

// The error's description as the C library's strerror words it in the C locale.
const char* error_text(int error) {
  static char unknown[40] = "Unknown error ";
  if (error >= 0 && error < execution::helper::kErrorTextCount) {
    const char* text = execution::helper::kErrorTexts + execution::helper::kErrorTextAt[error];
    if (*text != '\0') return text;
  }
  char* at = unknown + length("Unknown error ");
  if (error < 0) {
    *at++ = '-';
    decimal(static_cast<std::uint64_t>(-static_cast<long>(error)), at);
  } else {
    decimal(static_cast<std::uint64_t>(error), at);
  }
  return unknown;
}

// Memory of the helper's own, never given back: it lives as long as the command.
void* grow(void* at, std::size_t old_size, std::size_t new_size) {
  long p = at == nullptr ? sys::mmap_anonymous(new_size) : sys::mremap(at, old_size, new_size);
  return p < 0 && p > -4096 ? nullptr : reinterpret_cast<void*>(p);
}

// The whole of a descriptor, with a NUL past the bytes read; null on error.
char* read_all(int fd, std::size_t& size) {
  std::size_t capacity = 16384;
  size = 0;
  char* out = static_cast<char*>(grow(nullptr, 0, capacity));
  for (;;) {
    if (out == nullptr) return nullptr;
    if (size + 1 >= capacity) {
      out = static_cast<char*>(grow(out, capacity, capacity * 2));
      capacity *= 2;
      continue;
    }
    long n = sys::read(fd, out + size, capacity - 1 - size);
    if (n == -EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) {
      out[size] = '\0';
      return out;
    }
    size += static_cast<std::size_t>(n);
  }
}

// The environment block's "NAME=value" entries, each ended by a NUL, as a null-ended list.
char** environment_list(char* block, std::size_t size) {
  std::size_t entries = 0;
  for (std::size_t at = 0; at < size; ++at) entries += block[at] == '\0';
  auto** list = static_cast<char**>(grow(nullptr, 0, (entries + 2) * sizeof(char*)));
  if (list == nullptr) return nullptr;
  std::size_t count = 0;
  for (std::size_t at = 0; at < size;) {
    list[count++] = block + at;
    at += length(block + at) + 1;
  }
  list[count] = nullptr;
  return list;
}

// Whether the stat shows the "device:inode" identity given.
bool has_identity(const struct stat& st, const char* identity) {
  char text[48];
  char* end = decimal(st.st_dev, text);
  *end++ = ':';
  decimal(st.st_ino, end);
  return same(text, identity);
}

// Scopes the helper and the command: no connecting to abstract sockets made outside, no signals
// to processes outside. Older kernels lack the scopes; the run goes on there without them.
void apply_landlock_scopes() {
  long abi = sys::call(SYS_landlock_create_ruleset, 0, 0, LANDLOCK_CREATE_RULESET_VERSION);
  std::uint64_t scopes = execution::helper::landlock_scopes_for_abi(abi);
  if (scopes == 0) return;
  RulesetAttr attr{0, 0, scopes};
  long ruleset = sys::call(SYS_landlock_create_ruleset, sys::arg(&attr), sizeof attr, 0);
  if (ruleset < 0) return;
  if (sys::prctl(PR_SET_NO_NEW_PRIVS, 1) == 0) {
    sys::call(SYS_landlock_restrict_self, ruleset, 0);
  }
  sys::close(static_cast<int>(ruleset));
}

// Whether `path` names the same file as the descriptor.
bool path_shows(const char* path, int fd) {
  struct stat at_path{};
  struct stat checked{};
  return sys::stat(path, &at_path) == 0 && sys::fstat(fd, &checked) == 0 && at_path.st_dev == checked.st_dev &&
         at_path.st_ino == checked.st_ino;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// How the checked file runs when it is a script: its interpreter line, read through its
// descriptor as the kernel would read it ("#!", the interpreter, and at most one argument, the
// rest of the line trimmed), then the script's path and arguments, into `list` (room for the
// command's arguments and three more). False when the file is no script.
bool script_arguments(int fd, char** command, char** list) {
  char reopen[40] = "/proc/self/fd/";
  decimal(static_cast<std::uint64_t>(fd), reopen + length(reopen));
  long reader = sys::open(reopen, O_RDONLY | O_CLOEXEC);
  if (reader < 0) return false;
  static char line[257];  // as much as the kernel reads, and an end; the list points into it
  long n;
  while ((n = sys::pread(static_cast<int>(reader), line, sizeof line - 1, 0)) == -EINTR) {
  }
  sys::close(static_cast<int>(reader));
  if (n < 2 || line[0] != '#' || line[1] != '!') return false;
  line[n] = '\0';
  for (char* c = line + 2; *c != '\0'; ++c) {
    if (*c == '\n') {
      *c = '\0';
      break;
    }
  }
  char* interpreter = line + 2;
  while (blank(*interpreter)) ++interpreter;
  char* end = interpreter;
  while (*end != '\0' && !blank(*end)) ++end;
  if (end == interpreter) return false;
  char* argument = end;
  if (*argument != '\0') {
    *argument++ = '\0';
    while (blank(*argument)) ++argument;
    char* last = argument + length(argument);
    while (last > argument && blank(last[-1])) *--last = '\0';
  }
  std::size_t at = 0;
  list[at++] = interpreter;
  if (*argument != '\0') list[at++] = argument;
  for (std::size_t i = 0; command[i] != nullptr; ++i) list[at++] = command[i];
  list[at] = nullptr;
  return true;
}

// The command's process, between the vfork and its exec: it starts with default signal handling
// and nothing open but 0, 1 and 2. It allocates nothing (the memory is still the helper's) and
// never returns.
[[noreturn]] void become_command(char** command, char** environment, int exec_fd, char** script) {
  sys::unblock_all_signals();
  for (int sig = 1; sig < NSIG; ++sig) sys::default_signal_action(sig);
  long failed;
  if (exec_fd >= 0) {
    // The descriptor stays open until the exec, which closes it with the rest.
    sys::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    failed = sys::execveat(exec_fd, "", command, environment, AT_EMPTY_PATH);
    // A script cannot be run through a descriptor that the exec closes (its interpreter could not
    // open it). Its interpreter line is taken from the checked file here, so the kernel never
    // looks the script up by name; the interpreter gets its path, as the kernel would give it,
    // and opens it there, where the sandbox binds the checked file.
    if (failed == -ENOENT && script_arguments(exec_fd, command, script)) {
      if (!path_shows(command[0], exec_fd)) {
        say(command[0], " is no longer the checked file");
        sys::exit(126);
      }
      failed = sys::execve(script[0], script, environment);
    }
  } else {
    sys::close_range(3, ~0U, 0);
    failed = sys::execve(command[0], command, environment);
  }
  const int error = static_cast<int>(-failed);
  say("cannot run ", command[0], ": ", error_text(error));
  sys::exit(error == ENOENT ? 127 : 126);
}

// Starts the command's process. A function of its own, so that nothing of main's frame is live
// across the vfork. The child runs on this very stack until its exec, so it must never return
// from a function the helper is still in: the system call is made here, inline (not through
// sys::call, whose frame the child would leave and then overwrite), and the child only goes
// deeper, through calls that end in an exec or exit.
[[gnu::noinline]] long start_command(char** command, char** environment, int exec_fd, char** script) {
  long child;
  __asm__ volatile("syscall" : "=a"(child) : "a"(SYS_vfork) : "rcx", "r11", "memory");
  if (child == 0) become_command(command, environment, exec_fd, script);
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: nothing of the command exists yet, and from here on none of it can reach into
  // this process (its descriptors, memory, root or working folder).
  if (sys::prctl(PR_SET_DUMPABLE, 0) != 0) {
    say("cannot keep the command out of the helper");
    return 127;
  }
  if (argc < 6) {
    say("usage: vorlanthe-command-helper STATUS_FD ENV_FD EXEC_DEV:EXEC_INO|- CWD_DEV:CWD_INO|- PROGRAM [ARG...]");
    return 127;
  }
  const int status_fd = descriptor_number(argv[1]);
  const int env_fd = descriptor_number(argv[2]);
  const bool pinned = !same(argv[3], "-");
  if (sys::fcntl(status_fd, F_SETFD, FD_CLOEXEC) != 0) {
    say("no status descriptor");
    return 127;
  }
  std::size_t block_size = 0;
  char* block = read_all(env_fd, block_size);
  char** environment = block != nullptr ? environment_list(block, block_size) : nullptr;
  if (environment == nullptr) {
    say("cannot read the environment");
    return 127;
  }
  sys::close(env_fd);
  if (!same(argv[4], "-")) {
    struct stat here{};
    if (sys::stat(".", &here) != 0 || !has_identity(here, argv[4])) {
      write_all(status_fd, &execution::helper::kCwdRefused, 1);
      say("the working directory is not the checked one");
      return 126;
    }
  }
  char** command = argv + 5;  // ended by argv's own null
  int exec_fd = -1;
  char** script = nullptr;
  if (pinned) {
    const long opened = sys::open(command[0], O_PATH | O_CLOEXEC);
    struct stat st{};
    if (opened < 0 || sys::fstat(static_cast<int>(opened), &st) != 0 || !has_identity(st, argv[3])) {
      write_all(status_fd, &execution::helper::kProgramRefused, 1);
      say("the program is not the checked file");
      return 126;
    }
    exec_fd = static_cast<int>(opened);
    // Room for a script's interpreter line, which the child reads only if the file is one.
    std::size_t count = 0;
    while (command[count] != nullptr) ++count;
    script = static_cast<char**>(grow(nullptr, 0, (count + 3) * sizeof(char*)));
    if (script == nullptr) {
      say("cannot start the command: ", error_text(ENOMEM));
      return 127;
    }
  }

  write_all(status_fd, &execution::helper::kRunning, 1);
  apply_landlock_scopes();

  const long child = start_command(command, environment, exec_fd, script);
  if (child < 0) {
    say("cannot start the command: ", error_text(static_cast<int>(-child)));
    return 127;
  }
  // The command's process has exec'd (or ended) and holds its own copy now; the helper keeps no
  // descriptor of a host file.
  if (pinned) sys::close(exec_fd);
  int status = 0;
  for (long got; (got = sys::wait4(static_cast<pid_t>(child), &status)) < 0;) {
    if (got != -EINTR) {
      say("cannot wait for the command: ", error_text(static_cast<int>(-got)));
      return 127;
    }
  }
  const std::int32_t raw = status;
  write_all(status_fd, &execution::helper::kWaited, 1);
  write_all(status_fd, &raw, sizeof raw);
  sys::close(status_fd);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
