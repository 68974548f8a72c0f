// Repository identity: the hashed byte strings of the three fingerprint forms and the search for
// the root commit.
#include "harness/repo_identity.hpp"

#include <sys/stat.h>

#include "harness/libgit2.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace harness::repo_identity {
namespace {

void append_le64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) out += *value;
}

// The two legacy forms: their tag, then three parts joined by ':' (an absent part is empty).
std::string legacy_fingerprint(const char* tag, const std::optional<std::string>& first,
                               const std::optional<std::string>& second, const std::optional<std::string>& third) {
  std::string bytes = tag;
  append_optional(bytes, first);
  bytes += ':';
  append_optional(bytes, second);
  bytes += ':';
  append_optional(bytes, third);
  return util::sha256_hex(bytes);
}

}  // namespace

std::string v3_identity_bytes(const std::string& git_dir, const std::optional<std::string>& root_commit) {
  const std::string path = util::paths::canonicalize(git_dir).value_or(git_dir);
  std::string bytes = kV3Tag;
  bytes += util::lossy_utf8(path);
  bytes += ':';
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // The device number is widened with its sign, as a signed device type would be.
    append_le64(bytes, static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev)));
    append_le64(bytes, static_cast<std::uint64_t>(st.st_ino));
  }
  bytes += ':';
  append_optional(bytes, root_commit);
  return bytes;
}

std::string compute_v3_fingerprint(const std::string& git_dir, const std::optional<std::string>& root_commit) {
  return util::sha256_hex(v3_identity_bytes(git_dir, root_commit));
}

std::string compute_legacy_v2_fingerprint(const std::optional<std::string>& remote_url,
                                          const std::optional<std::string>& root_commit,
                                          const std::optional<std::string>& default_branch) {
  return legacy_fingerprint(kV2Tag, remote_url, root_commit, default_branch);
}

std::string compute_legacy_v1_fingerprint(const std::optional<std::string>& remote_url,
                                          const std::optional<std::string>& default_branch,
                                          const std::optional<std::string>& config_bytes) {
  return legacy_fingerprint(kV1Tag, remote_url, default_branch, config_bytes);
}

namespace {

// Commits of a walk, one by one, until `visit` answers true. A failed step ends the walk: libgit2
// gives no way past it, and retrying could loop. A commit that cannot be read is passed over.
template <typename Visit>
void walk_commits(git_repository* repo, git_revwalk* walk, Visit visit) {
  git_oid oid;
  while (git_revwalk_next(&oid, walk) == 0) {
    git_commit* commit_raw = nullptr;
    if (git_commit_lookup(&commit_raw, repo, &oid) != 0) continue;
    git::Commit commit(commit_raw);
    if (visit(oid, *commit)) return;
  }
}

std::optional<std::string> root_commit_from_head(git_repository* repo) {
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) != 0) return std::nullopt;
  git::Reference head(head_raw);
  const git_oid* target = git_reference_target(head.get());
  if (target == nullptr) return std::nullopt;
  git_revwalk* walk_raw = nullptr;
  if (git_revwalk_new(&walk_raw, repo) != 0) return std::nullopt;
  git::Revwalk walk(walk_raw);
  (void)git_revwalk_push(walk.get(), target);  // a failed push leaves an empty walk
  std::optional<std::string> found;
  walk_commits(repo, walk.get(), [&](const git_oid& oid, const git_commit& commit) {
    if (git_commit_parentcount(&commit) != 0) return false;
    found = git::oid_hex(oid);
    return true;
  });
  return found;
}

// HEAD and every local branch; a tip that cannot be resolved or pushed is left out.
void push_head_and_local_branches(git_repository* repo, git_revwalk* walk) {
  (void)git_revwalk_push_head(walk);
  git_branch_iterator* it_raw = nullptr;
  if (git_branch_iterator_new(&it_raw, repo, GIT_BRANCH_LOCAL) != 0) return;
  const git::BranchIterator it(it_raw);
  git_reference* ref_raw = nullptr;
  git_branch_t type;
  while (git_branch_next(&ref_raw, &type, it.get()) == 0) {
    git::Reference ref(ref_raw);
    if (const git_oid* target = git_reference_target(ref.get())) (void)git_revwalk_push(walk, target);
  }
}

}  // namespace

std::optional<std::string> find_root_commit_sha(const std::string& root) {
  git::Repository repo = git::open_exact(root);
  if (!repo) return std::nullopt;
  return root_commit_from_head(repo.get());
}

std::optional<std::string> current_identity_of_same_git_dir(const std::string& root, const std::string& stored) {
  git::Repository repo = git::open_exact(root);
  if (!repo) return std::nullopt;
  const char* git_dir = git_repository_path(repo.get());
  // The version-3 bytes end with the root commit, so every candidate shares this prefix.
  const std::string prefix = v3_identity_bytes(git_dir != nullptr ? git_dir : "", std::nullopt);
  const auto current = [&]() -> std::optional<std::string> {
    return util::sha256_hex(prefix + root_commit_from_head(repo.get()).value_or(""));
  };
  if (util::sha256_hex(prefix) == stored) return current();

  git_revwalk* walk_raw = nullptr;
  if (git_revwalk_new(&walk_raw, repo.get()) != 0) return std::nullopt;
  git::Revwalk walk(walk_raw);
  push_head_and_local_branches(repo.get(), walk.get());
  bool matched = false;
  walk_commits(repo.get(), walk.get(), [&](const git_oid& oid, const git_commit& commit) {
    matched = git_commit_parentcount(&commit) == 0 && util::sha256_hex(prefix + git::oid_hex(oid)) == stored;
    return matched;
  });
  if (!matched) return std::nullopt;
  return current();
}

}  // namespace harness::repo_identity
