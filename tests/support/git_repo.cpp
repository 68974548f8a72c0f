// Git repository builder for tests, over the git command line in a child process.
#include "git_repo.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <fstream>

namespace test_support {
namespace {

// Strips every trailing CR and LF, not just one: "abc\r\n\n" becomes "abc". Line breaks inside the
// text stay.
std::string strip_final_newline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// For failure messages only: arguments are not quoted, so one with spaces reads like several.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

// When the pipe or the fork fails, the result keeps its defaults, exit code -1 and no output. An
// exit code of 127 with no output means git could not be executed.
GitRunResult run_git_raw(const std::filesystem::path& dir, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env) {
  // These options must stand before the subcommand, where git reads its own options. Settings
  // given with -c also outrank the repository's own config, so a test that changes one of these
  // keys there sees no effect.
  std::vector<std::string> argv = {"git",
                                   "-c", "user.name=Vorlanthe Test",
                                   "-c", "user.email=test@vorlanthe.invalid",
                                   "-c", "commit.gpgsign=false",
                                   "-c", "tag.gpgsign=false",
                                   "-c", "init.defaultBranch=main",
                                   "-c", "advice.detachedHead=false",
                                   "-c", "protocol.file.allow=always",
                                   "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());

  // No system or user configuration: the same repositories on every machine. Everything the
  // child needs is prepared before fork (only exec-safe calls after it).
  std::vector<std::string> env = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0"};
  // Inherited GIT_ variables are dropped: a GIT_DIR or GIT_INDEX_FILE set around the test run
  // would point the commands at another repository. The rest, such as PATH and HOME, passes
  // through.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("GIT_")) env.emplace_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // The arrays point into the strings of argv and env, so neither vector may change from here on.
  // Exec needs the closing null pointers.
  std::vector<char*> raw_argv;
  for (auto& a : argv) raw_argv.push_back(a.data());
  raw_argv.push_back(nullptr);
  std::vector<char*> raw_env;
  for (auto& e : env) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);

  int pipe_fds[2];
  GitRunResult result;
  if (::pipe(pipe_fds) != 0) return result;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return result;
  }
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execvpe("git", raw_argv.data(), raw_env.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The read ends only when every write end is closed, which is why the parent closes its own
  // first. Draining the pipe before waitpid matters too: a child with more output than the pipe
  // holds would block, and never exit.
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
  GitRunResult r = run_git_raw(dir, args, env);
  // The failure is not fatal: the test goes on and the caller gets git's error text as the answer,
  // for example from head() in a repository without commits.
  if (r.exit_code != 0) {
    ADD_FAILURE() << "git " << join_args(args) << " in " << dir << " failed (" << r.exit_code << "): " << r.output;
  }
  return strip_final_newline(std::move(r.output));
}

GitRepo GitRepo::init(const std::filesystem::path& root, const std::string& initial_branch) {
  // The folder must exist first, since -C enters it before init runs.
  std::filesystem::create_directories(root);
  run_git(root, {"init", "-q", "-b", initial_branch});
  return GitRepo{root};
}

GitRepo GitRepo::init_bare(const std::filesystem::path& root, const std::string& initial_branch) {
  std::filesystem::create_directories(root);
  run_git(root, {"init", "-q", "--bare", "-b", initial_branch});
  return GitRepo{root};
}

// Only the parent folder is created, and git makes dest itself. Git resolves both paths after
// entering that parent, so pass absolute ones.
GitRepo GitRepo::clone(const std::filesystem::path& source, const std::filesystem::path& dest) {
  std::filesystem::create_directories(dest.parent_path());
  run_git(dest.parent_path(), {"clone", "-q", source.string(), dest.string()});
  return GitRepo{dest};
}

// Replaces the whole content of an existing file. Nothing is staged until one of the commit
// methods runs.
void GitRepo::write(const std::string& relative_path, const std::string& content) const {
  const std::filesystem::path path = root / relative_path;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// Deletes a folder with all its content, and a missing path is no error. The index still lists the
// files until the next commit stages the deletion.
void GitRepo::remove(const std::string& relative_path) const { std::filesystem::remove_all(root / relative_path); }

// With --allow-empty a commit is made even when nothing changed, so each successful call moves
// HEAD.
std::string GitRepo::commit_all(const std::string& message) const {
  run_git(root, {"add", "-A"});
  run_git(root, {"commit", "-q", "--allow-empty", "-m", message});
  return head();
}

std::string GitRepo::commit_file(const std::string& relative_path, const std::string& content,
                                 const std::string& message) const {
  write(relative_path, content);
  return commit_all(message);
}

std::string GitRepo::commit_file_at(const std::string& relative_path, const std::string& content,
                                    std::int64_t unix_seconds) const {
  write(relative_path, content);
  // The @ marks plain Unix seconds, so small values are not read as another date format: 1000
  // gives "@1000 +0000". Both dates are set because history walks order by the committer date,
  // while the log shows the author date.
  const std::string date = "@" + std::to_string(unix_seconds) + " +0000";
  run_git(root, {"add", "-A"});
  run_git(root, {"commit", "-q", "--allow-empty", "-m", "commit"},
          {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date});
  return head();
}

std::string GitRepo::head() const { return run_git(root, {"rev-parse", "HEAD"}); }

// HEAD stays where it is; call checkout to switch. The repository needs a commit first.
void GitRepo::branch(const std::string& name) const { run_git(root, {"branch", name}); }

void GitRepo::checkout(const std::string& name) const { run_git(root, {"checkout", "-q", name}); }

void GitRepo::detach() const { run_git(root, {"checkout", "-q", "--detach"}); }

void GitRepo::add_remote(const std::string& name, const std::string& url) const {
  run_git(root, {"remote", "add", name, url});
}

// Writes the ref directly, so the remote need not be configured, and a later call moves the ref to
// the current HEAD.
void GitRepo::set_remote_branch(const std::string& remote, const std::string& branch) const {
  run_git(root, {"update-ref", "refs/remotes/" + remote + "/" + branch, "HEAD"});
}

// The target need not exist yet, so this may run before or after set_remote_branch.
void GitRepo::set_remote_head(const std::string& remote, const std::string& branch) const {
  run_git(root, {"symbolic-ref", "refs/remotes/" + remote + "/HEAD", "refs/remotes/" + remote + "/" + branch});
}

}  // namespace test_support
