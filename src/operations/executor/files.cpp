// The file reading actions: confine to the roots, gate by the read rule, ask the permission
// layer, run the read policy or discovery, report and journal.
#include "operations/executor/files.hpp"

#include "files/discovery.hpp"
#include "files/file_policy.hpp"
#include "operations/executor/params.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/primitive.hpp"
#include "operations/executor/reply.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace operations::executor {
namespace {

using harness::events::EventStatus;

// What differs between the four actions.
struct ReadAction {
  // A view is enough because each action sets it from a string literal, which outlives the
  // coroutine; a view of a temporary string would dangle across the co_await.
  std::string_view name;
  permissions::Capability capability;
  std::string outside_error;    // answer when outside the roots
  std::string outside_activity; // "{}" takes the path text
  std::string outside_summary;
  // Fills only the journal entry for a refusal by the permission layer; wording.block holds its
  // own copy of the phrase, so a change has to be made in both.
  std::string block;            // "{}" takes the permission layer's text
  // Filled by fill2 with the path first and the error second, so the placeholders must keep that
  // order.
  std::string failure_activity; // "{}" path, "{}" error
  std::string failure_summary;  // "{}" error
  // Used as it stands, so a "{}" in this text or in timed_out_summary would reach the journal
  // unfilled.
  std::string denied_summary;
  std::string timed_out_summary;
  // Its session_grant starts empty because that text names the root; each action sets it after the
  // path has been matched to a root and before ask runs.
  Wording wording;
};

// Each "{}" in turn, left to right; a value that itself holds "{}" is never filled again.
std::string fill_each(std::string_view form, std::initializer_list<std::string_view> values) {
  // With the form "Searched '{}' in {}" and the values "a{}" and "/w", the first round appends
  // "Searched 'a{}" and cuts the form to "' in {}", so the second round finds the form's own
  // placeholder and the result is "Searched 'a{}' in /w".
  std::string out;
  for (auto v : values) {
    auto at = form.find("{}");
    // Surplus values are dropped once no placeholder is left; with too few values, the unfilled
    // "{}" stays in the text through the final append.
    if (at == std::string_view::npos) break;
    out.append(form.substr(0, at)).append(v);
    form.remove_prefix(at + 2);
  }
  return out.append(form);
}
std::string fill2(std::string_view form, std::string_view a, std::string_view b) { return fill_each(form, {a, b}); }

// Calling an empty std::function throws, so a host that set no activity callback is skipped here.
void activity(const Execution& ex, std::string_view kind, std::string_view message) {
  if (ex.host.emit_activity) ex.host.emit_activity(kind, message);
}

// Used for refusals and failures, and drops what journal_primitive returns, so those replies carry
// no journal warning. The success paths call journal_primitive themselves to keep it.
void journal(const Execution& ex, const Admission& admission, std::string_view action, EventStatus status,
             std::string target, std::string summary) {
  journal_primitive(ex, admission, primitive_event(ex, action, status, {std::move(target)}, std::move(summary)));
}

// Takes the path as requested, before confinement, so that even a refused request can be journaled
// under its workspace. Without a callback the Admission has no ids and no workspace root.
Admission admit(const Execution& ex, const std::string& path) {
  return ex.host.admit ? ex.host.admit(path) : Admission{};
}

// The permission step and its journal entries; answers the refusal reply, or none to go on.
boost::asio::awaitable<std::optional<util::Json>> ask(const Execution& ex, const ReadAction& a,
                                                      const Admission& admission, const std::string& text,
                                                      std::string target, std::string root) {
  // The target is the exact path while the scope is the root around it: for /work/a.txt under the
  // root /work, the question is about the file and a session grant is scoped to /work.
  permissions::PermissionRequest request;
  request.capability = a.capability;
  request.target_path = std::move(target);
  request.scope = permissions::GrantScope::filesystem_root(std::move(root));
  request.request_id = ex.request_id;
  // The reference parameters point into the calling action's frame, which stays alive across this
  // suspension because the caller awaits ask at once.
  auto step = co_await run_permission_step(ex, std::move(request), a.wording);
  using K = PermissionStep::Kind;
  switch (step.kind) {
    // An empty optional means go on; the other kinds end in a reply, so callers return as soon as
    // a value is present.
    case K::allowed: co_return std::nullopt;
    case K::blocked: journal(ex, admission, a.name, EventStatus::Denied, text, fill(a.block, step.denial_text)); break;
    case K::user_denied: journal(ex, admission, a.name, EventStatus::Denied, text, a.denied_summary); break;
    case K::timed_out: journal(ex, admission, a.name, EventStatus::TimedOut, text, a.timed_out_summary); break;
    // Nothing is journaled when the step was unavailable; its error still reaches the caller
    // through the shared reply below.
    case K::unavailable: break;
  }
  co_return failure_reply(ex.request_id, step.error);
}

// Answers a path that confine refused. The activity text names the path, while the journal summary
// is fixed and leaves the path to the entry's target.
util::Json outside(const Execution& ex, const ReadAction& a, const Admission& admission, const std::string& text) {
  activity(ex, "error", fill(a.outside_activity, text));
  journal(ex, admission, a.name, EventStatus::Denied, text, a.outside_summary);
  return failure_reply(ex.request_id, a.outside_error);
}

// For errors that come after permission was given, hence Failed where the earlier refusals are
// Denied. The same error text goes into the activity, the journal summary and the reply.
util::Json failed(const Execution& ex, const ReadAction& a, const Admission& admission, const std::string& text,
                  const std::string& error) {
  activity(ex, "error", fill2(a.failure_activity, text, error));
  journal(ex, admission, a.name, EventStatus::Failed, text, fill(a.failure_summary, error));
  return failure_reply(ex.request_id, error);
}

// Without a workspace root there is nothing to be relative to, so the full path is kept.
std::string relative_for_summary(const Admission& admission, const std::string& path) {
  return admission.workspace_root ? harness::events::to_workspace_relative(path, *admission.workspace_root) : path;
}

// Any whole number from 0 up, the largest unsigned one included (it is lowered to the cap).
std::optional<std::uint64_t> limit_param(const Execution& ex) { return params::unsigned_integer(ex.params, "limit"); }

// The canonical path becomes the permission target and the matched root becomes the grant scope.
struct Confined {
  std::string canonical;
  std::string root;
};

// Matches the canonical path and not the text, so that /work/../etc is compared by where it leads.
// A path that cannot be canonicalized also gives none, and the caller reports it as outside the
// roots.
std::optional<Confined> confine(const util::paths::CanonicalRoots& roots, const std::string& text) {
  auto canonical = util::paths::canonicalize(text);
  if (!canonical) return std::nullopt;
  auto root = file_policy::matching_root(*canonical, roots);
  if (!root) return std::nullopt;
  return Confined{std::move(*canonical), std::move(*root)};
}

// Six neighbouring strings of one type: a swapped pair still compiles and shows the user the wrong
// text. The four actions pass the last one empty and set it once the root is known.
Wording file_wording(std::string block, std::string waiting, std::string denied, std::string timed_out,
                     std::string once, std::string session) {
  // Designated initializers must follow the declaration order of Wording's members.
  return Wording{.family = WordingFamily::file_device,
                 .block = std::move(block),
                 .waiting = std::move(waiting),
                 .user_denied = std::move(denied),
                 .timed_out = std::move(timed_out),
                 .approved_once = std::move(once),
                 .session_grant = std::move(session)};
}

}  // namespace

// Unlike the other three actions, this one also has a rule on the file itself. It is checked
// between confinement and permission, so the user is not asked about a file that the rule refuses
// anyway.
boost::asio::awaitable<util::Json> read_file(Execution ex) {
  // An absent path becomes empty text and is left to the root check below; there is no separate
  // missing-argument reply.
  const std::string text = params::text(ex.params, "path").value_or("");
  const Admission admission = admit(ex, text);
  // The lossy form is for texts that are shown or journaled. Lookups keep the original text, since
  // a replaced byte would name another file.
  const std::string lossy = util::lossy_utf8(text);
  ReadAction a{.name = "read_file",
               .capability = permissions::Capability::read_file,
               .outside_error = "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots",
               .outside_activity = "Blocked read: {} — outside Allowed Roots",
               .outside_summary = "Blocked read: outside Allowed Roots",
               .block = "Blocked read: {}",
               .failure_activity = "Blocked read: {} — {}",
               .failure_summary = "Failed read: {}",
               .denied_summary = "Denied read by user",
               .timed_out_summary = "Approval timed out for read",
               .wording = file_wording("Blocked read: {}", fill("Waiting for approval to read {}", lossy),
                                       fill("Denied by user: read {}", lossy),
                                       fill("Approval timed out after 60s for read {}", lossy),
                                       fill("Approved once: read {}", lossy), "")};
  // Uses the roots fixed in the prologue and runs before the permission step, so a path outside
  // them is refused without a question to the user.
  auto confined = confine(file_policy::canonical_roots(ex.effective_roots), text);
  if (!confined) co_return outside(ex, a, admission, lossy);
  // Names the root and not the file, because the root is the scope that ask puts in the request.
  a.wording.session_grant = fill("Granted for session: read in {}", util::lossy_utf8(confined->root));

  // Judges the canonical path, the same one the user is then asked about, and not the requested
  // text.
  auto verdict = file_policy::check_file_readability(confined->canonical);
  if (!verdict.readable) {
    // Two reasons have their own text and the rest share the last one. For
    // "extensionless_file_blocked" the journal summary becomes "Blocked read:
    // UNSUPPORTED_FILE_TYPE: Extensionless files are blocked".
    std::string error = verdict.blocked_reason == "sensitive_file_policy"
                            ? "SENSITIVE_FILE_BLOCKED: Sensitive file type is blocked by policy"
                        : verdict.blocked_reason == "extensionless_file_blocked"
                            ? "UNSUPPORTED_FILE_TYPE: Extensionless files are blocked"
                            : "UNSUPPORTED_FILE_TYPE: File type is not allowed for reading";
    // Written out because failed() would record the status Failed, while a refusal by rule counts
    // as Denied.
    activity(ex, "error", fill2("Blocked read: {} — {}", lossy, error));
    journal(ex, admission, a.name, EventStatus::Denied, lossy, fill("Blocked read: {}", error));
    co_return failure_reply(ex.request_id, error);
  }
  if (auto refusal = co_await ask(ex, a, admission, lossy, confined->canonical, confined->root)) co_return *refusal;

  // Looked up again after the approval step, which may have waited for the user: a root may have
  // become a link meanwhile.
  auto r = file_policy::read_allowed_file(text, file_policy::canonical_roots(ex.effective_roots));
  if (!r) co_return failed(ex, a, admission, lossy, r.error());
  // From here on the path is the one the read reported: 12 bytes from /work/a.txt give "Read
  // /work/a.txt (12 bytes)".
  activity(ex, "read", fill2("Read {} ({} bytes)", r->path, std::to_string(r->bytes)));
  auto summary = harness::events::format_discovery_summary("read_file", relative_for_summary(admission, r->path),
                                                           std::to_string(r->bytes) + " bytes");
  // Called directly and not through journal, so that a failed entry can be reported in the reply.
  // The target keeps the full path even where the summary has a relative one.
  auto warning = journal_primitive(ex, admission,
                                   primitive_event(ex, a.name, EventStatus::Succeeded, {r->path}, std::move(summary)));
  // The content is returned even when the journal entry failed; the warning only accompanies it.
  co_return success_reply(ex.request_id, file_policy::to_json(*r), warning);
}

// Follows the order of read_file, without a rule on the file type.
boost::asio::awaitable<util::Json> list_directory(Execution ex) {
  const std::string text = params::text(ex.params, "path").value_or("");
  const auto limit = limit_param(ex);  // "depth" is accepted and has no effect: one level only
  const Admission admission = admit(ex, text);
  const std::string lossy = util::lossy_utf8(text);
  ReadAction a{.name = "list_directory",
               .capability = permissions::Capability::list_directory,
               .outside_error = "PATH_OUTSIDE_ALLOWED_ROOT: Path is outside Allowed Roots",
               .outside_activity = "Blocked list_directory: {} — outside Allowed Roots",
               .outside_summary = "Blocked list_directory: outside Allowed Roots",
               .block = "Blocked list_directory: {}",
               .failure_activity = "Failed list_directory: {} — {}",
               .failure_summary = "Failed list_directory: {}",
               .denied_summary = "Denied list_directory by user",
               .timed_out_summary = "Approval timed out for list_directory",
               .wording = file_wording("Blocked list_directory: {}", fill("Waiting for approval to list directory {}", lossy),
                                       fill("Denied by user: list_directory {}", lossy),
                                       fill("Approval timed out after 60s for list_directory {}", lossy),
                                       fill("Approved once: list_directory {}", lossy), "")};
  auto confined = confine(file_policy::canonical_roots(ex.effective_roots), text);
  if (!confined) co_return outside(ex, a, admission, lossy);
  a.wording.session_grant = fill("Granted for session: list_directory in {}", util::lossy_utf8(confined->root));
  if (auto refusal = co_await ask(ex, a, admission, lossy, confined->canonical, confined->root)) co_return *refusal;

  // Looked up again after the approval step, which may have waited for the user: a root may have
  // become a link meanwhile.
  auto r = discovery::list_directory(text, limit, file_policy::canonical_roots(ex.effective_roots));
  if (!r) co_return failed(ex, a, admission, lossy, r.error());
  // Counts the entries being returned, once for both texts, as in "Listed /work (3 entries)".
  const std::string count = std::to_string(r->entries.size());
  activity(ex, "list", fill2("Listed {} ({} entries)", r->path, count));
  auto summary = harness::events::format_discovery_summary("list_directory", relative_for_summary(admission, r->path),
                                                           count + " entries");
  auto warning = journal_primitive(ex, admission,
                                   primitive_event(ex, a.name, EventStatus::Succeeded, {r->path}, std::move(summary)));
  co_return success_reply(ex.request_id, discovery::to_json(*r), warning);
}

// The directory comes in as "root", not as "path" like in the other three actions, and is confined
// in the same way.
boost::asio::awaitable<util::Json> search_files(Execution ex) {
  const std::string text = params::text(ex.params, "root").value_or("");
  // An absent query becomes empty text and is passed on to discovery without a check here.
  const std::string query = params::text(ex.params, "query").value_or("");
  const auto limit = limit_param(ex);
  const Admission admission = admit(ex, text);
  const std::string lossy = util::lossy_utf8(text);
  // Shared by the three texts that name only the query; the waiting text also names the directory,
  // so the user sees where the search would run.
  const std::string quoted = "'" + query + "'";
  // The waiting text needs fill2 because the query is free text. The query "{}" in /work gives
  // "search '{}' in /work", where two single fills would put the path between the quotes.
  ReadAction a{.name = "search_files",
               .capability = permissions::Capability::search_files,
               .outside_error = "PATH_OUTSIDE_ALLOWED_ROOT: Search root is outside Allowed Roots",
               .outside_activity = "Blocked search_files: {} — outside Allowed Roots",
               .outside_summary = "Blocked search_files: outside Allowed Roots",
               .block = "Blocked search_files: {}",
               .failure_activity = "Blocked search_files: {} — {}",
               .failure_summary = "Failed search_files: {}",
               .denied_summary = "Denied search_files by user",
               .timed_out_summary = "Approval timed out for search_files",
               .wording = file_wording("Blocked search_files: {}",
                                       fill2("Waiting for approval to search '{}' in {}", query, lossy),
                                       "Denied by user: search " + quoted,
                                       "Approval timed out after 60s for search " + quoted,
                                       "Approved once: search " + quoted, "")};
  auto confined = confine(file_policy::canonical_roots(ex.effective_roots), text);
  if (!confined) co_return outside(ex, a, admission, lossy);
  a.wording.session_grant = fill("Granted for session: search in {}", util::lossy_utf8(confined->root));
  if (auto refusal = co_await ask(ex, a, admission, lossy, confined->canonical, confined->root)) co_return *refusal;

  // Looked up again after the approval step, which may have waited for the user: a root may have
  // become a link meanwhile.
  auto r = discovery::search_files(text, query, limit, file_policy::canonical_roots(ex.effective_roots));
  if (!r) co_return failed(ex, a, admission, lossy, r.error());
  const std::string count = std::to_string(r->matches.size());
  activity(ex, "search", fill_each("Searched '{}' in {} ({} matches)", {r->query, r->root, count}));
  auto summary = harness::events::format_discovery_summary(
      "search_files", relative_for_summary(admission, r->root), "query '" + r->query + "', " + count + " matches");
  // The entry's target is the searched root; the matched files are not recorded as targets.
  auto warning = journal_primitive(ex, admission,
                                   primitive_event(ex, a.name, EventStatus::Succeeded, {r->root}, std::move(summary)));
  co_return success_reply(ex.request_id, discovery::to_json(*r), warning);
}

boost::asio::awaitable<util::Json> stat_file(Execution ex) {
  const std::string text = params::text(ex.params, "path").value_or("");
  const Admission admission = admit(ex, text);
  const std::string lossy = util::lossy_utf8(text);
  ReadAction a{.name = "stat_file",
               .capability = permissions::Capability::stat_file,
               .outside_error = "",  // stat_file confines through the scope resolution instead
               .outside_activity = "",
               .outside_summary = "",
               .block = "Blocked stat_file: {}",
               .failure_activity = "Blocked stat_file: {} — {}",
               .failure_summary = "Failed stat_file: {}",
               .denied_summary = "Denied stat_file by user",
               .timed_out_summary = "Approval timed out for stat_file",
               .wording = file_wording("Blocked stat_file: {}",
                                       fill("Waiting for approval to inspect metadata for {}", lossy),
                                       fill("Denied by user: stat {}", lossy),
                                       fill("Approval timed out after 60s for stat {}", lossy),
                                       fill("Approved once: stat {}", lossy), "")};
  // Takes the place of confine: it yields the path and its root together, or an error of its own
  // that is passed on unchanged.
  auto scope = file_policy::resolve_path_scope(text, file_policy::canonical_roots(ex.effective_roots));
  if (!scope) {
    // Does not go through outside, whose texts are empty for this action and would produce a reply
    // with an empty error.
    activity(ex, "error", fill2("Blocked stat_file: {} — {}", lossy, scope.error()));
    journal(ex, admission, a.name, EventStatus::Denied, lossy, fill("Blocked stat_file: {}", scope.error()));
    co_return failure_reply(ex.request_id, scope.error());
  }
  a.wording.session_grant = fill("Granted for session: stat in {}", util::lossy_utf8(scope->root));
  if (auto refusal = co_await ask(ex, a, admission, lossy, scope->path, scope->root)) co_return *refusal;

  // Looked up again after the approval step, which may have waited for the user: a root may have
  // become a link meanwhile.
  auto r = discovery::stat_file(text, file_policy::canonical_roots(ex.effective_roots));
  if (!r) co_return failed(ex, a, admission, lossy, r.error());
  activity(ex, "stat", fill("Inspected stat for {}", r->path));
  // The result may have no size, and then the summary gets no detail; a size of 120 gives "120
  // bytes".
  std::optional<std::string> detail;
  if (r->size) detail = std::to_string(*r->size) + " bytes";
  auto summary = harness::events::format_discovery_summary("stat_file", relative_for_summary(admission, r->path), detail);
  auto warning = journal_primitive(ex, admission,
                                   primitive_event(ex, a.name, EventStatus::Succeeded, {r->path}, std::move(summary)));
  co_return success_reply(ex.request_id, discovery::to_json(*r), warning);
}

}  // namespace operations::executor
