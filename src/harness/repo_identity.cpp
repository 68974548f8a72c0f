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

std::optional<std::string> find_root_commit_sha(const std::string& root) {
  git::Repository repo = git::open_exact(root);
  if (!repo) return std::nullopt;
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo.get()) != 0) return std::nullopt;
  git::Reference head(head_raw);
  const git_oid* target = git_reference_target(head.get());
  if (target == nullptr) return std::nullopt;
  git_revwalk* walk_raw = nullptr;
  if (git_revwalk_new(&walk_raw, repo.get()) != 0) return std::nullopt;
  git::Revwalk walk(walk_raw);
  (void)git_revwalk_push(walk.get(), target);  // a failed push leaves an empty walk
  git_oid oid;
  for (;;) {
    const int rc = git_revwalk_next(&oid, walk.get());
    // A failed step ends the walk: libgit2 gives no way past it, and retrying could loop.
    if (rc != 0) break;
    git_commit* commit_raw = nullptr;
    if (git_commit_lookup(&commit_raw, repo.get(), &oid) != 0) continue;
    git::Commit commit(commit_raw);
    if (git_commit_parentcount(commit.get()) == 0) return git::oid_hex(oid);
  }
  return std::nullopt;
}

}  // namespace harness::repo_identity
