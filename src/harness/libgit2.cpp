// libgit2 process set-up and the wording of its errors.
#include "harness/libgit2.hpp"

#include <git2.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace harness::git {
namespace {

// Wraps the parts of libgit2 that repository readers share: start-up, error text, opening, object
// ids and the origin address. open_exact runs the initialisation itself, while the other helpers
// expect it to have happened already, normally because their repository came from there. Error
// text is built from libgit2's last-error state, which belongs to the calling thread, so
// describe_error has to run on the thread of the failed call and before another libgit2 call
// replaces that state.
const char* class_name(int klass) {
  // The position in this table is the numeric class, so the order must follow libgit2's enum:
  // class 2 gives "GIT_ERROR_OS". A name inserted in the middle would shift all those after it.
  static constexpr const char* kNames[] = {
      "GIT_ERROR_NONE",      "GIT_ERROR_NOMEMORY",   "GIT_ERROR_OS",        "GIT_ERROR_INVALID",
      "GIT_ERROR_REFERENCE", "GIT_ERROR_ZLIB",       "GIT_ERROR_REPOSITORY", "GIT_ERROR_CONFIG",
      "GIT_ERROR_REGEX",     "GIT_ERROR_ODB",        "GIT_ERROR_INDEX",     "GIT_ERROR_OBJECT",
      "GIT_ERROR_NET",       "GIT_ERROR_TAG",        "GIT_ERROR_TREE",      "GIT_ERROR_INDEXER",
      "GIT_ERROR_SSL",       "GIT_ERROR_SUBMODULE",  "GIT_ERROR_THREAD",    "GIT_ERROR_STASH",
      "GIT_ERROR_CHECKOUT",  "GIT_ERROR_FETCHHEAD",  "GIT_ERROR_MERGE",     "GIT_ERROR_SSH",
      "GIT_ERROR_FILTER",    "GIT_ERROR_REVERT",     "GIT_ERROR_CALLBACK",  "GIT_ERROR_CHERRYPICK",
      "GIT_ERROR_DESCRIBE",  "GIT_ERROR_REBASE",     "GIT_ERROR_FILESYSTEM", "GIT_ERROR_PATCH",
      "GIT_ERROR_WORKTREE",  "GIT_ERROR_SHA",        "GIT_ERROR_HTTP",      "GIT_ERROR_INTERNAL",
  };
  // Both ends are checked before indexing, so a class from a newer library gets a generic name
  // instead of reading past the table.
  if (klass < 0 || klass >= static_cast<int>(std::size(kNames))) return "GIT_ERROR_UNKNOWN";
  return kNames[klass];
}

// A switch is used rather than a table because the codes are negative and have gaps in their
// numbering.
const char* code_name(int code) {
  switch (code) {
    case GIT_OK: return "GIT_OK";
    case GIT_ERROR: return "GIT_ERROR";
    case GIT_ENOTFOUND: return "GIT_ENOTFOUND";
    case GIT_EEXISTS: return "GIT_EEXISTS";
    case GIT_EAMBIGUOUS: return "GIT_EAMBIGUOUS";
    case GIT_EBUFS: return "GIT_EBUFS";
    case GIT_EUSER: return "GIT_EUSER";
    case GIT_EBAREREPO: return "GIT_EBAREREPO";
    case GIT_EUNBORNBRANCH: return "GIT_EUNBORNBRANCH";
    case GIT_EUNMERGED: return "GIT_EUNMERGED";
    case GIT_ENONFASTFORWARD: return "GIT_ENONFASTFORWARD";
    case GIT_EINVALIDSPEC: return "GIT_EINVALIDSPEC";
    case GIT_ECONFLICT: return "GIT_ECONFLICT";
    case GIT_ELOCKED: return "GIT_ELOCKED";
    case GIT_EMODIFIED: return "GIT_EMODIFIED";
    case GIT_EAUTH: return "GIT_EAUTH";
    case GIT_ECERTIFICATE: return "GIT_ECERTIFICATE";
    case GIT_EAPPLIED: return "GIT_EAPPLIED";
    case GIT_EPEEL: return "GIT_EPEEL";
    case GIT_EEOF: return "GIT_EEOF";
    case GIT_EINVALID: return "GIT_EINVALID";
    case GIT_EUNCOMMITTED: return "GIT_EUNCOMMITTED";
    case GIT_EDIRECTORY: return "GIT_EDIRECTORY";
    case GIT_EMERGECONFLICT: return "GIT_EMERGECONFLICT";
    case GIT_PASSTHROUGH: return "GIT_PASSTHROUGH";
    case GIT_ITEROVER: return "GIT_ITEROVER";
    case GIT_RETRY: return "GIT_RETRY";
    case GIT_EMISMATCH: return "GIT_EMISMATCH";
    case GIT_EINDEXDIRTY: return "GIT_EINDEXDIRTY";
    case GIT_EAPPLYFAIL: return "GIT_EAPPLYFAIL";
    case GIT_EOWNER: return "GIT_EOWNER";
    default: return "GIT_EUNKNOWN";
  }
}

}  // namespace

void ensure_initialized() {
  // The flag is shared by all threads. Callers that arrive during the first initialisation wait
  // for it to end, so none continues with the library half set up.
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

// For the message "m" with class 4 and code -3 the result is "m; class=GIT_ERROR_REFERENCE (4);
// code=GIT_ENOTFOUND (-3)". When libgit2 holds no error, a fixed text replaces the message and the
// class part is left out.
std::string describe_error(int code) {
  const git_error* last = git_error_last();
  std::string text = (last != nullptr && last->message != nullptr) ? last->message : "an unknown error occurred";
  const int klass = last != nullptr ? last->klass : GIT_ERROR_NONE;
  if (klass != GIT_ERROR_NONE) {
    text += "; class=";
    text += class_name(klass);
    text += " (" + std::to_string(klass) + ")";
  }
  if (code != GIT_ERROR) {
    text += "; code=";
    text += code_name(code);
    text += " (" + std::to_string(code) + ")";
  }
  return text;
}

Repository open_exact(const std::string& path) {
  ensure_initialized();
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return nullptr;
  return Repository(repo);
}

std::string oid_hex(const git_oid& oid) {
  // The extra byte holds the terminating NUL; with a buffer of only GIT_OID_HEXSZ bytes
  // git_oid_tostr would cut off the last digit.
  char buf[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(buf, sizeof buf, &oid);
  return std::string(buf);
}

// The URL of the remote "origin" as a remote lookup gives it: remote.origin.url rewritten by the
// longest matching url.<base>.insteadOf. Read from the configuration directly because libgit2
// 1.5's remote lookup leaks memory on every call (its insteadOf glob iterator).
std::optional<std::string> origin_url(git_repository* repo) {
  // A snapshot is needed because git_config_get_string refuses a live configuration. The string it
  // returns belongs to the snapshot, so config must outlive value and the view of it in rewrite.
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return std::nullopt;
  const Config config(raw);
  const char* value = nullptr;
  if (git_config_get_string(&value, config.get(), "remote.origin.url") != 0 || value == nullptr ||
      *value == '\0') {
    return std::nullopt;
  }
  struct Rewrite {
    std::string_view url;
    std::string best_base;
    std::size_t best_length = 0;
  } rewrite{value, {}, 0};
  git_config_foreach(
      config.get(),
      [](const git_config_entry* entry, void* payload) -> int {
        auto& r = *static_cast<Rewrite*>(payload);
        const std::string_view name = entry->name;
        constexpr std::string_view kPrefix = "url.";
        constexpr std::string_view kSuffix = ".insteadof";
        // The size test demands at least one character between prefix and suffix, so the substr
        // calls below stay in range and the base is not empty.
        if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix)) return 0;
        // Only the suffix is lower-cased for the comparison. The base is cut from the original
        // name, since its letter case matters.
        std::string tail(name.substr(name.size() - kSuffix.size()));
        for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (tail != kSuffix || entry->value == nullptr) return 0;
        const std::string_view instead_of = entry->value;
        // The strict comparison keeps the first of two equally long matches. Rejecting empty
        // values lets a best_length of 0 mean that no rule applied.
        if (!instead_of.empty() && r.url.starts_with(instead_of) && instead_of.size() > r.best_length) {
          r.best_length = instead_of.size();
          r.best_base = std::string(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
        }
        // Zero tells git_config_foreach to go on; stopping at the first match could miss a longer
        // one.
        return 0;
      },
      &rewrite);
  if (rewrite.best_length == 0) return std::string(value);
  // With base "B/" for the prefix "x:", the address "x:repo" becomes "B/repo".
  return rewrite.best_base + std::string(rewrite.url.substr(rewrite.best_length));
}

}  // namespace harness::git
