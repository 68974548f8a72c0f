// create_directory: authorised against a scope authority before the decision, when it starts and
// on what it made; missing levels made through descriptors, and removed again when refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <utility>

#include "files/beneath.hpp"
#include "files/file_policy.hpp"
#include "harness/workspace_access.hpp"
#include "operations/executor/mutation.hpp"
#include "operations/executor/params.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/primitive.hpp"
#include "operations/executor/reply.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace operations::executor {
namespace {

using harness::events::EventStatus;

constexpr const char* kAction = "create_directory";

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The directories this call made, each with a descriptor of the directory it was made in.
struct MadeLevels {
  std::vector<std::pair<Fd, std::string>> levels;

  // Deepest first; a directory that is no longer empty stays.
  void remove_all() {
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) ::unlinkat(it->first.fd, it->second.c_str(), AT_REMOVEDIR);
    levels.clear();
  }
};

// Where an open directory is now, as the kernel names it: no lookup by name that a move racing
// with us could make fail or mislead.
Result<std::string> descriptor_directory(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return fail(file_policy::describe_errno(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return fail(file_policy::describe_errno(ENAMETOOLONG));
  buf.resize(static_cast<std::size_t>(n));
  if (!buf.starts_with("/")) return fail(file_policy::describe_errno(ENOENT));  // not a path in our tree
  return buf;
}

Result<void> authorize(const trust::ScopeAuthority& authority, const std::string& path) {
  auto verdict = authority.authorize_path(path);
  if (!verdict) return fail(verdict.error().to_string());
  return ok();
}

// Opens a canonical path from a descriptor of the authority's root that holds it, never by name,
// so a folder swapped for a link since it was judged is refused instead of followed outside.
Result<file_policy::OwnedFd> open_in_authority(const trust::ScopeAuthority& authority, const std::string& canonical,
                                               int flags) {
  for (const auto& root : authority.roots) {
    if (!util::paths::lies_under(canonical, root)) continue;
    auto opened = file_policy::open_beneath(root, canonical, flags);
    if (!opened) return fail(file_policy::describe_errno(opened.error().err));
    return std::move(*opened);
  }
  return fail(file_policy::describe_errno(EXDEV));
}

// What the canonical form of a path inside the authority is, looked at through such a descriptor.
std::optional<struct stat> stat_in_authority(const trust::ScopeAuthority& authority, const std::string& path) {
  auto canonical = harness::workspace::resolve_path(path);
  if (!canonical) return std::nullopt;
  auto opened = open_in_authority(authority, *canonical, O_PATH);
  struct stat st {};
  if (!opened || ::fstat(opened->fd, &st) != 0) return std::nullopt;
  return st;
}

std::string prefix_path(const std::vector<std::string>& parts, std::size_t count) {
  std::string out = "/";
  for (std::size_t i = 0; i < count; ++i) out = util::paths::join(out, parts[i]);
  return out;
}

// Makes the missing levels of an absolute path that does not exist yet.
Result<CreatedDirectory> make_levels(const trust::ScopeAuthority& authority, const std::string& path, bool recursive) {
  const std::string shown = util::lossy_utf8(path);
  const auto create_failed = [&](const std::string& why) {
    return fail("DIRECTORY_CREATE_FAILED: Could not create '" + shown + "': " + why);
  };
  const auto parts = util::paths::components(path).parts;

  // The deepest level that exists; "/" always does.
  std::size_t existing = parts.size();
  std::optional<std::string> ancestor;
  while (existing > 0 && !(ancestor = util::paths::canonicalize(prefix_path(parts, existing)))) --existing;
  if (existing == parts.size()) return create_failed(file_policy::describe_errno(EEXIST));
  if (!ancestor) ancestor = "/";
  if (!recursive && existing + 1 != parts.size()) {
    auto parent = util::paths::parent(path);
    return fail("DIRECTORY_PARENT_MISSING: Parent '" + util::lossy_utf8(parent.value_or("")) + "' does not exist");
  }

  // The verified ancestor: judged by its canonical path, opened once beneath its root (a link
  // swapped in since makes the open fail) and checked again by what the descriptor itself is, so
  // a swap of any name above it no longer matters.
  TRY(authorize(authority, *ancestor));
  auto opened = open_in_authority(authority, *ancestor, O_PATH | O_DIRECTORY);
  if (!opened) return create_failed(opened.error());
  Fd dir(std::exchange(opened->fd, -1));
  {
    auto where = descriptor_directory(dir.fd);
    if (!where) return create_failed(where.error());
    TRY(authorize(authority, *where));
  }

  MadeLevels made;
  bool made_last = false;
  for (std::size_t i = existing; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    // The scope check refuses ".." below a missing level; never walk it here either.
    if (name == "..") {
      made.remove_all();
      return create_failed("path climbs out of a directory that does not exist");
    }
    made_last = false;
    if (::mkdirat(dir.fd, name.c_str(), 0777) == 0) {
      made.levels.emplace_back(Fd(::dup(dir.fd)), name);
      made_last = true;
    } else if (errno != EEXIST) {
      const int err = errno;
      made.remove_all();
      return create_failed(file_policy::describe_errno(err));
    }
    // O_NOFOLLOW: a link put in place of the level just made is refused, not followed.
    Fd next(::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      const int err = errno;
      made.remove_all();
      return create_failed(file_policy::describe_errno(err));
    }
    // A level that cannot be placed is treated as refused: nothing unverified is left behind.
    auto where = descriptor_directory(next.fd);
    if (!where) {
      made.remove_all();
      return fail("DIRECTORY_RESOLVE_FAILED: Could not resolve created directory '" + shown + "': " + where.error());
    }
    if (auto a = authorize(authority, *where); !a) {
      made.remove_all();
      return fail(a.error());
    }
    dir = std::move(next);
  }

  auto canonical = descriptor_directory(dir.fd);
  if (!canonical) {
    made.remove_all();
    return fail("DIRECTORY_RESOLVE_FAILED: Could not resolve created directory '" + shown + "': " + canonical.error());
  }
  if (auto a = authorize(authority, *canonical); !a) {
    made.remove_all();
    return fail(a.error());
  }
  return CreatedDirectory{made_last, !made_last, util::lossy_utf8(*canonical)};
}

}  // namespace

Result<CreatedDirectory> create_directory_native(const trust::ScopeAuthority& authority, const std::string& path,
                                                 bool recursive) {
  TRY(authorize(authority, path));
  const std::string shown = util::lossy_utf8(path);

  // Canonicalising reads links only; what the path is, is asked of a descriptor opened beneath
  // its root, never of the name.
  if (auto canonical = harness::workspace::resolve_path(path)) {
    TRY(authorize(authority, *canonical));
    const std::string canonical_text = util::lossy_utf8(*canonical);
    auto opened = open_in_authority(authority, *canonical, O_PATH);
    struct stat st {};
    if (!opened || ::fstat(opened->fd, &st) != 0)
      return fail("DIRECTORY_RESOLVE_FAILED: Could not resolve '" + shown + "': " +
                  (opened ? file_policy::describe_errno(errno) : opened.error()));
    if (!S_ISDIR(st.st_mode))
      return fail("DIRECTORY_TARGET_NOT_DIRECTORY: '" + canonical_text + "' already exists and is not a directory");
    return CreatedDirectory{false, true, canonical_text};
  }

  if (!recursive) {
    auto parent = util::paths::parent(path);
    if (!parent || parent->empty()) return fail("DIRECTORY_PARENT_MISSING: '" + shown + "' has no parent directory");
    auto st = stat_in_authority(authority, *parent);
    if (!st || !S_ISDIR(st->st_mode))
      return fail("DIRECTORY_PARENT_MISSING: Parent '" + util::lossy_utf8(*parent) + "' does not exist");
  }
  return make_levels(authority, path, recursive);
}

boost::asio::awaitable<util::Json> create_directory(Execution ex) {
  const std::string path = params::text(ex.params, "path").value_or("");
  const bool recursive = params::boolean(ex.params, "recursive").value_or(true);
  const Admission admission = ex.host.admit ? ex.host.admit(path) : Admission{};
  const std::string shown = util::lossy_utf8(path);
  const auto activity = [&](std::string_view kind, const std::string& message) {
    if (ex.host.emit_activity) ex.host.emit_activity(kind, message);
  };
  const auto journal = [&](EventStatus status, std::string target, std::string summary) {
    journal_primitive(ex, admission, primitive_event(ex, kAction, status, {std::move(target)}, std::move(summary)));
  };

  if (util::trim(path).empty() || !util::paths::is_absolute(path)) {
    const std::string error = "INVALID_DIRECTORY_PATH: create_directory requires a non-empty absolute path";
    activity("error", fill("Blocked create_directory: {}", error));
    co_return failure_reply(ex.request_id, error);
  }

  std::optional<trust::ScopeAuthority> authority;
  if (ex.context.trust) {
    authority = ex.context.trust->authority;
  } else if (auto built = trust::ScopeAuthority::allowed_roots(ex.effective_roots)) {
    authority = std::move(*built);
  } else {
    co_return failure_reply(ex.request_id, "SCOPE_CONFIG_INVALID: No active filesystem authority for create_directory");
  }

  if (auto a = authorize(*authority, path); !a) {
    activity("error", fill("Blocked create_directory: {}", a.error()));
    journal(EventStatus::Denied, shown, fill("Blocked create_directory: {}", a.error()));
    co_return failure_reply(ex.request_id, a.error());
  }

  permissions::PermissionRequest request;
  request.capability = permissions::Capability::create_directory;
  request.target_path = path;
  request.scope = permissions::GrantScope::directory(util::paths::parent(path).value_or(path));
  request.request_id = ex.request_id;
  Wording wording{.family = WordingFamily::file_device,
                  .block = "",
                  .waiting = fill("Waiting for approval to create directory {}", shown),
                  .user_denied = std::nullopt,
                  .timed_out = std::nullopt,
                  .approved_once = std::nullopt,
                  .session_grant = std::nullopt,
                  .activity_on_block = false,
                  .state_outside_wait = false};
  auto step = co_await run_permission_step(ex, std::move(request), std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  auto made = create_directory_native(*authority, path, recursive);
  if (!made) {
    activity("error", fill("create_directory failed: {}", made.error()));
    journal(EventStatus::Failed, shown, fill("create_directory failed: {}", made.error()));
    co_return failure_reply(ex.request_id, made.error());
  }
  activity("info", fill("Created directory authority result: {}", made->path));
  journal(EventStatus::Succeeded, made->path, made->already_existed ? "Directory already existed" : "Created directory");
  co_return success_reply(ex.request_id, util::Json{{"already_existed", made->already_existed},
                                                    {"created", made->created},
                                                    {"path", made->path}});
}

}  // namespace operations::executor
