// Builds real git repositories in a folder with the git command line, for tests. Works on a fresh
// machine: identity, default branch and signing are set per command, no global config is read.
// Every helper fails the current test (ADD_FAILURE) when git fails and answers what it can.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct GitRunResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs `git -C dir args...` with a fixed identity and no system/global configuration; `env`
// adds NAME=value entries (e.g. GIT_COMMITTER_DATE).
GitRunResult run_git_raw(const std::filesystem::path& dir, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});
// As run_git_raw, failing the test on a non-zero exit; answers stdout+stderr trimmed of the
// final line feed.
std::string run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {});

struct GitRepo {
  std::filesystem::path root;  // the work tree

  // A new repository at `root` (created when missing) on `initial_branch`.
  static GitRepo init(const std::filesystem::path& root, const std::string& initial_branch = "main");
  // A bare repository.
  static GitRepo init_bare(const std::filesystem::path& root, const std::string& initial_branch = "main");
  // `git clone source dest`.
  static GitRepo clone(const std::filesystem::path& source, const std::filesystem::path& dest);

  // Writes a file under the work tree (parent folders created).
  void write(const std::string& relative_path, const std::string& content) const;
  void remove(const std::string& relative_path) const;
  // Stages everything and commits; answers the new HEAD id (40 hex).
  std::string commit_all(const std::string& message = "commit") const;
  // Writes one file and commits it.
  std::string commit_file(const std::string& relative_path, const std::string& content,
                          const std::string& message = "commit") const;
  // As commit_file, authored and committed at `unix_seconds` (orders commits in a history walk).
  std::string commit_file_at(const std::string& relative_path, const std::string& content,
                             std::int64_t unix_seconds) const;
  std::string head() const;  // HEAD commit id
  void branch(const std::string& name) const;          // new branch at HEAD
  void checkout(const std::string& name) const;        // switch to an existing branch
  void detach() const;                                 // detached HEAD at the current commit
  void add_remote(const std::string& name, const std::string& url) const;
  // Creates refs/remotes/<remote>/<branch> at HEAD (no network).
  void set_remote_branch(const std::string& remote, const std::string& branch) const;
  // Makes refs/remotes/<remote>/HEAD a symbolic ref to refs/remotes/<remote>/<branch>.
  void set_remote_head(const std::string& remote, const std::string& branch) const;
  std::string git(const std::vector<std::string>& args) const { return run_git(root, args); }
};

}  // namespace test_support
