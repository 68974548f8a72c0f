// The GitHub credential broker.
#include "execution/github_token.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "execution/executable.hpp"
#include "execution/gh_allowlist.hpp"
#include "files/file_policy.hpp"
#include "platform/dirs.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

// Tries the token sources in a fixed order and returns the first value that passes one shared
// format check; a source that fails in any way gives none and the next is tried. What the lookup
// reads arrives in a TokenLookup, except the environment of the spawned gh, which is this
// process's own. That last source runs a child in its own process group, gathers its output under
// a deadline, then kills the group and reaps the child before judging the result.
extern char** environ;

namespace execution {
namespace {

// More than any token: what gh prints beyond this is read and dropped.
constexpr std::size_t kMaxGhOutput = 64 * 1024;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Trimming comes first because the format check refuses whitespace, so the newline that ends a
// printed token would otherwise fail it.
std::optional<std::string> checked(std::string_view text) {
  std::string token = util::trim(text);
  if (!GitHubCredentialBroker::is_valid_token_format(token)) return std::nullopt;
  return token;
}

std::optional<std::string> from_variable(const TokenLookup& lookup, const std::string& name) {
  if (!lookup.variable) return std::nullopt;
  auto value = lookup.variable(name);
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  return checked(*value);
}

// Drops every leading and trailing c, paired or not; a text made only of c becomes empty.
std::string strip_all(std::string text, char c) {
  std::size_t begin = text.find_first_not_of(c);
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of(c);
  return text.substr(begin, end - begin + 1);
}

std::optional<std::string> from_hosts_file(const TokenLookup& lookup) {
  if (!lookup.home) return std::nullopt;
  const std::string path = util::paths::join(*lookup.home, ".config/gh/hosts.yml");
  struct stat st {};
  // Refusing anything but a regular file also keeps the open below from blocking on a FIFO.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = content.str();
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return token_from_hosts_file(text);
}

// Owns one descriptor and closes it on every return path; copying is deleted because two owners
// would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Runs `gh auth token --hostname HOST` outside the sandbox and waits at most the bound; a gh that
// does not finish by then is killed with everything it started.
std::optional<std::string> from_gh(const TokenLookup& lookup) {
  auto gh = resolve_executable_in("gh", lookup.trusted_dirs);
  // A gh that is a link to another program is not run for the token.
  if (!gh || program_name(*gh) != "gh" || !is_trusted_credential_tool(*gh, lookup.roots, lookup.home)) return std::nullopt;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd out_read(pipe_fds[0]);
  Fd out_write(pipe_fds[1]);
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.fd < 0) return std::nullopt;

  std::string host(kGitHubHost);
  std::vector<std::string> arguments{*gh, "auth", "token", "--hostname", host};
  // Holds pointers into the strings of `arguments`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, null.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, null.fd, 2);
  // Actions run in the order added, so this has to follow the dup2 calls whose source descriptors
  // it closes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  // Group 0 makes the child leader of a new group numbered by its own pid, which is what lets
  // kill(-pid) below reach its descendants in that group.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, gh->c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::nullopt;
  ::close(out_write.fd);
  // With the parent's write end closed, read can report end of file; -1 stops the destructor from
  // closing a number that may since have been reused.
  out_write.fd = -1;

  // A pidfd turns readable when the process exits, so one poll covers both exit and output. If it
  // cannot be opened, the loop is skipped and the run counts as unfinished.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = std::chrono::steady_clock::now() + lookup.gh_timeout;
  std::string output;
  bool exited = false;
  bool open = true;
  char buffer[4096];
  while (!exited && pidfd.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll ignores a negative descriptor, so a pipe at end of file no longer wakes the loop over
    // and over.
    pollfd fds[2] = {{pidfd.fd, POLLIN, 0}, {open ? out_read.fd : -1, POLLIN, 0}};
    // The cap keeps the cast within int; a longer wait just goes round again with the time left
    // recomputed.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(out_read.fd, buffer, sizeof buffer);
      // The size is tested before appending, so output can reach 65,535 + 4,096 = 69,631 bytes.
      // Reading goes on past the limit so that gh never blocks on a full pipe.
      if (n > 0 && output.size() < kMaxGhOutput) output.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open = false;
    }
    if (fds[0].revents != 0) exited = true;
  }
  // What gh wrote before it exited is already in the pipe; a straggler that keeps it open is not
  // waited for.
  if (exited && open) {
    ::fcntl(out_read.fd, F_SETFL, O_NONBLOCK);
    // Non-blocking mode ends this drain with an error once the pipe is empty, even while a
    // descendant still holds the write end.
    ssize_t n = 0;
    while ((n = ::read(out_read.fd, buffer, sizeof buffer)) > 0) {
      if (output.size() < kMaxGhOutput) output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::kill(-pid, SIGKILL);
  // The kill precedes the reaping because an unreaped child keeps its pid reserved, so -pid cannot
  // name a stranger's group. After a timeout it also keeps this wait from hanging on a running gh.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return checked(util::lossy_utf8(output));
}

}  // namespace

TokenLookup device_token_lookup(std::vector<std::string> roots) {
  TokenLookup lookup;
  lookup.variable = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  lookup.home = platform::home_dir();
  lookup.trusted_dirs = trusted_executable_search_dirs();
  lookup.roots = std::move(roots);
  return lookup;
}

// Both bounds are inclusive and count bytes, not characters: 10 and 512 pass, 9 and 513 fail.
bool GitHubCredentialBroker::is_valid_token_format(std::string_view text) {
  if (text.size() < kMinTokenBytes || text.size() > kMaxTokenBytes) return false;
  if (!util::is_valid_utf8(text)) return false;
  for (char32_t c : util::decode_utf8(text)) {
    if (util::is_unicode_whitespace(c) || is_control(c)) return false;
  }
  return true;
}

// A malformed GH_TOKEN does not end the search; GITHUB_TOKEN is still tried. Starting a process is
// left for last.
std::optional<std::string> GitHubCredentialBroker::resolve_token(const TokenLookup& lookup) {
  if (auto token = from_variable(lookup, "GH_TOKEN")) return token;
  if (auto token = from_variable(lookup, "GITHUB_TOKEN")) return token;
  if (auto token = from_hosts_file(lookup)) return token;
  return from_gh(lookup);
}

std::optional<std::string> token_from_hosts_file(std::string_view text) {
  bool in_host_section = false;
  std::size_t start = 0;
  // At the last line start becomes size + 1, which ends the loop; text without a final newline
  // still has its last line read.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (!line.empty() && line.front() != ' ' && line.front() != '\t' && line.back() == ':') {
      std::string_view name = line;
      while (name.ends_with(':')) name.remove_suffix(1);
      // Set anew at each unindented line ending in a colon, so the next host's header closes the
      // section.
      in_host_section = util::ascii_lower(util::trim(name)) == util::ascii_lower(kGitHubHost);
      continue;
    }
    if (!in_host_section) continue;
    const std::string trimmed = util::trim(line);
    std::string_view value;
    if (trimmed.starts_with("oauth_token:")) {
      value = std::string_view(trimmed).substr(12);
    } else if (trimmed.starts_with("token:")) {
      value = std::string_view(trimmed).substr(6);
    } else {
      continue;
    }
    const std::string cleaned = strip_all(strip_all(util::trim(value), '"'), '\'');
    // A bare "oauth_token:" is passed over and the search goes on, whereas a non-empty malformed
    // value ends it with none.
    if (cleaned.empty()) continue;
    if (!GitHubCredentialBroker::is_valid_token_format(cleaned)) return std::nullopt;
    return cleaned;
  }
  return std::nullopt;
}

bool is_trusted_credential_tool(std::string_view path, const std::vector<std::string>& roots,
                                const std::optional<std::string>& home) {
  const auto canonical = util::paths::canonicalize(path);
  // Demanding equality refuses a path that reaches the file through a symlink, even where the
  // target itself would pass.
  if (!canonical || *canonical != path) return false;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (file_policy::matching_root(*canonical, file_policy::canonical_roots(roots))) return false;
  if (home) {
    const auto canonical_home = util::paths::canonicalize(*home);
    // The file's path is resolved, so a home reached through a symlink matches only in its
    // resolved form; the form as given still counts when resolving fails.
    if (util::paths::lies_under(*canonical, *home) ||
        (canonical_home && util::paths::lies_under(*canonical, *canonical_home)))
      return false;
  }
  return true;
}

}  // namespace execution
