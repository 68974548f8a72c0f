// libgit2 set-up and error wording shared by the harness's repository readers.
#pragma once

#include <git2.h>

#include <memory>
#include <optional>
#include <string>

namespace harness::git {

// Initialises libgit2 once per process (never shut down: readers may run on any thread).
void ensure_initialized();

// The last libgit2 error for a failed call: its message, then "; class={NAME} ({N})" unless the
// class is none, then "; code={NAME} ({N})" unless the code is the generic one. Names are
// libgit2's own enum names.
std::string describe_error(int code);

// Owning handles of libgit2 objects.
struct RepositoryFree { void operator()(git_repository* p) const noexcept { git_repository_free(p); } };
struct ReferenceFree { void operator()(git_reference* p) const noexcept { git_reference_free(p); } };
struct RemoteFree { void operator()(git_remote* p) const noexcept { git_remote_free(p); } };
struct StatusListFree { void operator()(git_status_list* p) const noexcept { git_status_list_free(p); } };
struct RevwalkFree { void operator()(git_revwalk* p) const noexcept { git_revwalk_free(p); } };
struct CommitFree { void operator()(git_commit* p) const noexcept { git_commit_free(p); } };
using Repository = std::unique_ptr<git_repository, RepositoryFree>;
using Reference = std::unique_ptr<git_reference, ReferenceFree>;
using Remote = std::unique_ptr<git_remote, RemoteFree>;
using StatusList = std::unique_ptr<git_status_list, StatusListFree>;
using Revwalk = std::unique_ptr<git_revwalk, RevwalkFree>;
using Commit = std::unique_ptr<git_commit, CommitFree>;

// Opens exactly `path` as a repository (no search of parent folders); none on failure.
Repository open_exact(const std::string& path);

// 40 lower-case hex digits of an object id.
std::string oid_hex(const git_oid& oid);

}  // namespace harness::git
