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
struct BranchIteratorFree { void operator()(git_branch_iterator* p) const noexcept { git_branch_iterator_free(p); } };
struct ConfigFree { void operator()(git_config* p) const noexcept { git_config_free(p); } };
struct IndexFree { void operator()(git_index* p) const noexcept { git_index_free(p); } };
struct TreeFree { void operator()(git_tree* p) const noexcept { git_tree_free(p); } };
struct DiffFree { void operator()(git_diff* p) const noexcept { git_diff_free(p); } };
struct SubmoduleFree { void operator()(git_submodule* p) const noexcept { git_submodule_free(p); } };
using Repository = std::unique_ptr<git_repository, RepositoryFree>;
using Reference = std::unique_ptr<git_reference, ReferenceFree>;
using Remote = std::unique_ptr<git_remote, RemoteFree>;
using StatusList = std::unique_ptr<git_status_list, StatusListFree>;
using Revwalk = std::unique_ptr<git_revwalk, RevwalkFree>;
using Commit = std::unique_ptr<git_commit, CommitFree>;
using BranchIterator = std::unique_ptr<git_branch_iterator, BranchIteratorFree>;
using Config = std::unique_ptr<git_config, ConfigFree>;
using Index = std::unique_ptr<git_index, IndexFree>;
using Tree = std::unique_ptr<git_tree, TreeFree>;
using Diff = std::unique_ptr<git_diff, DiffFree>;
using Submodule = std::unique_ptr<git_submodule, SubmoduleFree>;

// Opens exactly `path` as a repository (no search of parent folders); none on failure.
Repository open_exact(const std::string& path);

// 40 lower-case hex digits of an object id.
std::string oid_hex(const git_oid& oid);

// The URL of the remote "origin" as a remote lookup gives it (insteadOf applied); none when the
// repository has none.
std::optional<std::string> origin_url(git_repository* repo);

}  // namespace harness::git
