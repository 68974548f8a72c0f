// The repository configuration reader against git itself: for every text the reader accepts, git
// reads it too and lists exactly the keys and values the reader found, no more, no fewer, in the
// same order; the allow-list then judges each of those keys and only a text whose every key passes
// is accepted. git runs for each text the reader accepts (it is on every machine that builds the
// tests); texts the reader refuses cost nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "execution/git_config_rules.hpp"

extern char** environ;

namespace {

std::string* file = nullptr;

// What `git config --list -z` prints for these entries.
std::string listing(const std::vector<execution::GitConfigEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // Keys before any header have no section in git's listing.
    if (!e.section.empty() || e.subsection) out += e.section + (e.subsection ? "." + *e.subsection : "") + ".";
    for (char c : e.key) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (e.value) out += "\n" + *e.value;
    out += '\0';
  }
  return out;
}

// git's own reading of the file: its exit status and what it listed.
std::pair<int, std::string> git_lists(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string p = path;
  char git[] = "git", config[] = "config", dash_file[] = "--file", list[] = "--list", z[] = "-z";
  char* argv[] = {git, config, dash_file, p.data(), list, z, nullptr};
  char nosystem[] = "GIT_CONFIG_NOSYSTEM=1", global[] = "GIT_CONFIG_GLOBAL=/dev/null", home[] = "HOME=/nonexistent",
       path_var[] = "PATH=/usr/bin:/bin";
  char* env[] = {nosystem, global, home, path_var, nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "git", &actions, nullptr, argv, env) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!file) file = new std::string(fuzz::fixture_folder("git_config") + "/config");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = execution::parse_git_config(text);
  if (!entries) return 0;
  for (const auto& e : *entries) FUZZ_CHECK(e.line >= 1, e.key);

  const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
  const auto [status, listed] = git_lists(*file);
  FUZZ_CHECK(status == 0, "git refused a text the reader accepted: " + std::string(text));
  FUZZ_CHECK(listed == listing(*entries), "git read other keys than the reader: " + std::string(text) + "\n--- git:\n" +
                                              listed + "\n--- reader:\n" + listing(*entries));
  for (const auto& e : *entries) {
    // The judge is total: every key gets a verdict, and a refusal is a coded text.
    if (auto refusal = execution::is_allowed_git_config_entry(e.section, e.subsection, e.key, e.value.value_or("true")))
      FUZZ_CHECK(fuzz::is_coded_error(*refusal, "SECURITY_BLOCKED"), *refusal);
  }
  return 0;
}
