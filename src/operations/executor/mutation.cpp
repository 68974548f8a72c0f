// create_file, write_file and patch_file: one sequence. Screen the content, check the target and
// build the card's diff, ask, check the target again with the roots as they are now, snapshot,
// write atomically under the operation's commit boundary, commit the snapshot, report.
#include "operations/executor/mutation.hpp"

#include "files/atomic_write.hpp"
#include "files/file_policy.hpp"
#include "files/history_store.hpp"
#include "files/mutation_target.hpp"
#include "files/patch.hpp"
#include "operations/executor/params.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/primitive.hpp"
#include "operations/executor/reply.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace operations::executor {
namespace {

using harness::events::EventStatus;

// Counted in bytes, not characters, and inclusive: 1,000,000 bytes pass and 1,000,001 are refused.
// patch_file applies the same limit to its patched result.
constexpr std::size_t kMaxContentBytes = 1'000'000;
// Compared with the start of a failed write's error text, so it has to match the write's own
// wording. Without a match a cancelled write would be journalled as Failed.
constexpr std::string_view kCancelCode = "MUTATION_CANCELLED_BEFORE_COMMIT";

// What differs between the three actions along the shared sequence.
struct Change {
  std::string tool;
  permissions::Capability capability = permissions::Capability::create_file;
  // Handed to both target checks, and later picks between replacing an existing file and creating
  // a new one.
  bool must_exist = false;
  // Unset when create_file runs or when write_file is given no hash. patch_file sets it on each
  // call, to an empty string if the parameter is absent.
  std::optional<std::string> expected_sha256;  // handed to both target checks
  std::string waiting;        // "{}": candidate target
  std::string session_grant;  // "{}": grant directory (create) or candidate target
  std::string write_failed;   // "{}": the write's text
};

// The change on its way: the request and what the first check and the preview gave.
struct Pending {
  // Asked for once, when the request comes in, and reused for each journal entry of the action.
  Admission admission;
  // Kept with its exact bytes because the check after approval starts again from this path, not
  // from the candidate.
  std::string requested;  // the path as given
  std::string requested_text;  // lossy
  // Used for the permission request and its texts. The write itself goes to the path the second
  // check returns.
  std::string candidate;       // the first check's target
  std::string new_text;
  // Computed before the user is asked. Its line counts are also stored with the snapshot and used
  // in the success messages.
  mutation::Diff preview;
};

// What a committed change reports.
struct Committed {
  // Meant for messages, the journal and the reply. Bytes that are not valid UTF-8 may be altered
  // here, so it must not be used to open the file.
  std::string path;  // the final target, lossy
  std::string change_id;
  std::string after_sha256;
};


// The host's hook is optional; without one the message is dropped and the action carries on.
void activity(const Execution& ex, std::string_view kind, const std::string& message) {
  if (ex.host.emit_activity) ex.host.emit_activity(kind, message);
}

// The result of journal_primitive is ignored here, since these entries go with a failure reply.
// The success path in report keeps it and passes it on as a warning.
void journal(const Execution& ex, const Pending& p, std::string_view tool, EventStatus status, std::string target,
             std::string summary) {
  journal_primitive(ex, p.admission, primitive_event(ex, tool, status, {std::move(target)}, std::move(summary)));
}

// Ends the action with an "error" activity, a journal entry and the failure reply.
util::Json stop(const Execution& ex, const Pending& p, std::string_view tool, std::string activity_text,
                EventStatus status, std::string target, std::string summary, std::string error) {
  // Three texts travel separately: the activity line may name the path, the summary goes to the
  // journal, and the error reaches the caller unaltered so its leading code stays readable.
  activity(ex, "error", activity_text);
  journal(ex, p, tool, status, std::move(target), std::move(summary));
  return failure_reply(ex.request_id, std::move(error));
}

// The content screens of create_file and write_file, before the path is looked at.
std::optional<util::Json> screen_content(const Execution& ex, const Pending& p, std::string_view tool,
                                         const std::string& content) {
  const std::string prefix = "Blocked " + std::string(tool) + ": ";
  // The cheap size test comes first, so oversized content is never scanned for NUL bytes.
  if (content.size() > kMaxContentBytes)
    return stop(ex, p, tool, prefix + p.requested_text + " — exceeds 1 MB limit", EventStatus::Denied, p.requested_text,
                prefix + "exceeds 1 MB limit", "WRITE_TOO_LARGE: Content exceeds 1 MB limit");
  // The character form of find is needed here. A "\0" literal passed as a C string would be an
  // empty needle and match any content at position 0.
  if (content.find('\0') != std::string::npos)
    return stop(ex, p, tool, prefix + p.requested_text + " — NUL bytes detected", EventStatus::Denied,
                p.requested_text, prefix + "NUL bytes detected",
                "UNSUPPORTED_ENCODING: Binary/NUL-containing files are blocked");
  // No value means the content passed and the action may go on to the path check.
  return std::nullopt;
}

// The journal entry names the path as requested, because a refused first check yields no target to
// name.
util::Json first_check_refused(const Execution& ex, const Pending& p, std::string_view tool, const std::string& error) {
  const std::string prefix = "Blocked " + std::string(tool) + ": ";
  return stop(ex, p, tool, prefix + p.requested_text + " — " + error, EventStatus::Denied, p.requested_text,
              prefix + error, error);
}

Admission admit(const Execution& ex, const std::string& path) {
  return ex.host.admit ? ex.host.admit(path) : Admission{};
}

// Turns a missing hook and a null store into the same error, and passes the hook's own error
// through. A caller that gets a value can therefore dereference the pointer without another test.
Result<std::shared_ptr<mutation::RollbackStore>> history(const Execution& ex) {
  if (!ex.host.rollback_store) return fail("CHANGE_HISTORY_UNAVAILABLE: No change history is available");
  auto store = ex.host.rollback_store();
  if (store && !*store) return fail("CHANGE_HISTORY_UNAVAILABLE: No change history is available");
  return store;
}

// From the permission step to the committed snapshot. Answers the failure reply, or what was
// committed.
boost::asio::awaitable<std::variant<util::Json, Committed>> change_sequence(Execution ex, Change c, Pending p) {
  // For display only. The permission request below keeps the original bytes of the candidate.
  const std::string candidate_text = util::lossy_utf8(p.candidate);
  // Falls back to the candidate itself when the path has no parent.
  const std::string grant_directory = util::paths::parent(p.candidate).value_or(p.candidate);

  permissions::PermissionRequest request;
  request.capability = c.capability;
  request.target_path = p.candidate;
  // Creating /w/a.txt asks for a grant on the directory /w, while writing or patching it asks for
  // a grant on that one file. The session_grant wording below makes the same choice, and the two
  // must stay in step or the user would be told of a different scope than the one requested.
  request.scope = c.capability == permissions::Capability::create_file ? permissions::GrantScope::directory(grant_directory)
                                                                       : permissions::GrantScope::exact_path(p.candidate);
  request.request_id = ex.request_id;
  request.details.diff_preview = p.preview.text;
  request.details.added_lines = p.preview.added_lines;
  request.details.removed_lines = p.preview.removed_lines;
  // The size of the whole new text, not of the difference: changing one byte in a 5,000-byte file
  // still gives 5,000.
  request.details.change_size_bytes = p.new_text.size();
  // The block text keeps its "{}" placeholder, since the reason for a block is not known yet. The
  // other texts are filled in now with the candidate or its directory.
  Wording wording{.family = WordingFamily::file_device,
                  .block = "Blocked " + c.tool + ": {}",
                  .waiting = fill(c.waiting, candidate_text),
                  .user_denied = fill("Denied by user: " + c.tool + " {}", candidate_text),
                  .timed_out = fill("Approval timed out after 60s for " + c.tool + " {}", candidate_text),
                  .approved_once = fill("Approved once: " + c.tool + " {}", candidate_text),
                  .session_grant = fill(c.session_grant, c.capability == permissions::Capability::create_file
                                                             ? util::lossy_utf8(grant_directory)
                                                             : candidate_text),
                  .waiting_target = candidate_text};
  // The coroutine can be suspended here for as long as the user takes, which is why this function
  // takes its arguments by value and why the target is checked again afterwards.
  auto step = co_await run_permission_step(ex, std::move(request), std::move(wording));
  using K = PermissionStep::Kind;
  // Only allowed goes on to the change. Blocked, denied and timed-out requests are journalled
  // under their own status; unavailable gets just the reply.
  switch (step.kind) {
    case K::allowed: break;
    case K::blocked:
      journal(ex, p, c.tool, EventStatus::Denied, p.requested_text, "Blocked " + c.tool + ": " + step.denial_text);
      co_return failure_reply(ex.request_id, step.error);
    case K::user_denied:
      journal(ex, p, c.tool, EventStatus::Denied, p.requested_text, "Denied " + c.tool + " by user");
      co_return failure_reply(ex.request_id, step.error);
    case K::timed_out:
      journal(ex, p, c.tool, EventStatus::TimedOut, p.requested_text, "Approval timed out for " + c.tool);
      co_return failure_reply(ex.request_id, step.error);
    case K::unavailable: co_return failure_reply(ex.request_id, step.error);
  }

  // Whatever happened while the user decided: the roots as they are now, the target as it is now.
  const auto roots = fresh_effective_roots(ex);
  // Held to the end of the change: no other change or undo of this file comes in between.
  auto locked = file_policy::revalidate_mutation_target_locked(p.requested, roots, c.must_exist, c.expected_sha256);
  // Nothing has been written or snapshotted yet, so a refusal here needs no undoing.
  if (!locked) {
    const std::string text = fill("Post-approval revalidation failed: {}", locked.error());
    co_return stop(ex, p, c.tool, text, EventStatus::Failed, p.requested_text, text, locked.error());
  }
  // Points into locked, which must stay alive and unmoved for as long as this is used. The
  // snapshot and the write both take their path from here.
  const file_policy::MutationTarget* second = &locked->target;
  const std::string final_text = util::lossy_utf8(second->path);

  // A missing history is folded into the snapshot result, so both problems end in the one branch
  // below. No file is written without a prepared snapshot.
  auto store = history(ex);
  Result<mutation::PreparedSnapshot> prepared =
      store ? (*store)->prepare_snapshot(c.tool, second->path, second->current_text, p.new_text,
                                         p.preview.added_lines, p.preview.removed_lines)
            : Result<mutation::PreparedSnapshot>(fail(store.error()));
  if (!prepared) {
    const std::string text = fill("Snapshot preparation failed: {}", prepared.error());
    co_return stop(ex, p, c.tool, text, EventStatus::Failed, final_text, text, prepared.error());
  }

  // The write's steps are the change's: whoever watches the history's steps sees them too.
  const mutation::WriteOptions named{.temp_name = prepared->temp_name, .probe = (*store)->options.probe};
  // The store can be dereferenced by now, since a prepared snapshot implies there was one. The
  // create variant is chosen by must_exist, and both variants take the same commit boundary as the
  // snapshot commit further down.
  auto written = c.must_exist
                     ? mutation::atomic_write_file(second->path, p.new_text, ex.context.commit_boundary, named)
                     : mutation::atomic_create_file(second->path, p.new_text, ex.context.commit_boundary, named);
  if (!written) {
    // The change did not go through, so the snapshot prepared for it is discarded before the
    // failure is reported.
    prepared->cleanup();
    // Cancellation changes only the journal status; the activity text and the reply are built the
    // same way as for other write errors.
    const bool cancelled = written.error().starts_with(kCancelCode);
    const std::string text = fill(c.write_failed, written.error());
    co_return stop(ex, p, c.tool, text, cancelled ? EventStatus::Cancelled : EventStatus::Failed, final_text, text,
                   written.error());
  }

  // Comes after the write, so a failed write never gets a change id. The id reported to the caller
  // is taken from this record.
  auto record = (*store)->commit_snapshot(*prepared, ex.context.commit_boundary);
  if (!record) {
    const std::string text = fill("Rollback snapshot commit failed: {}", record.error());
    co_return stop(ex, p, c.tool, text, EventStatus::Failed, final_text, text, record.error());
  }
  // Hashes the text held in memory; the file is not read back.
  co_return Committed{final_text, record->change_id, file_policy::compute_sha256(p.new_text)};
}

// Shortens the path for the summary when the admission has a workspace root. The event's target
// keeps the full path.
std::string summary_target(const Admission& admission, const std::string& path) {
  return admission.workspace_root ? harness::events::to_workspace_relative(path, *admission.workspace_root) : path;
}

// The success report shared by the three: the "write" activity, the journal entry, the view state.
std::optional<std::string_view> report(const Execution& ex, const Change& c, const Pending& p, const Committed& done,
                                       const std::string& message, const std::optional<std::string>& detail,
                                       const std::optional<std::string>& before_sha256) {
  if (ex.host.emit_mutation_activity)
    ex.host.emit_mutation_activity("write", message, c.tool, done.path, done.change_id);
  PrimitiveEvent event = primitive_event(ex, c.tool, EventStatus::Succeeded, {done.path},
                                         harness::events::format_discovery_summary(
                                             c.tool, summary_target(p.admission, done.path), detail));
  // These fields are not arguments of primitive_event, so they have to be set before the event is
  // moved into the journal.
  event.change_id = done.change_id;
  event.before_sha256 = before_sha256;
  event.after_sha256 = done.after_sha256;
  // The change is already committed here, so a warning from the journal is returned for the
  // success reply instead of turning the result into a failure.
  auto warning = journal_primitive(ex, p.admission, std::move(event));
  if (ex.host.emit_state) ex.host.emit_state();
  return warning;
}

// The admission and the display text are both taken before the string is moved into the struct;
// moving it first would leave them working from an emptied path.
Pending pending_for(const Execution& ex, std::string requested) {
  Pending p;
  p.admission = admit(ex, requested);
  p.requested_text = util::lossy_utf8(requested);
  p.requested = std::move(requested);
  return p;
}

}  // namespace

boost::asio::awaitable<util::Json> create_file(Execution ex) {
  Pending p = pending_for(ex, params::text(ex.params, "path").value_or(""));
  std::string content = params::text(ex.params, "content").value_or("");
  const Change c{.tool = "create_file",
                 .capability = permissions::Capability::create_file,
                 .must_exist = false,
                 .expected_sha256 = std::nullopt,
                 .waiting = "Waiting for approval to create {}",
                 .session_grant = "Granted for session: create in {}",
                 .write_failed = "Create file failed: {}"};
  if (auto refusal = screen_content(ex, p, c.tool, content)) co_return *refusal;
  // Uses the roots from the start of the execution; change_sequence fetches fresh ones after
  // approval.
  auto first = file_policy::revalidate_mutation_target(p.requested, ex.effective_roots, false, std::nullopt);
  if (!first) co_return first_check_refused(ex, p, c.tool, first.error());
  p.candidate = first->path;
  // Compared with empty text because there is no earlier file. This must come before content is
  // moved away on the next line.
  p.preview = mutation::compute_diff("", content);
  p.new_text = std::move(content);

  auto outcome = co_await change_sequence(ex, c, p);
  // A Json result is a finished failure reply, with its reporting already done, so it is returned
  // as it is.
  if (auto* refusal = std::get_if<util::Json>(&outcome)) co_return std::move(*refusal);
  const Committed& done = std::get<Committed>(outcome);
  const std::string bytes = std::to_string(p.new_text.size());
  // With 2 added lines and 10 bytes the message reads "Created /w/a.txt (+2 lines, 10 bytes)".
  // There is no earlier hash to report, hence the last empty argument.
  auto warning = report(ex, c, p, done,
                        "Created " + done.path + " (+" + std::to_string(p.preview.added_lines) + " lines, " + bytes +
                            " bytes)",
                        std::nullopt, std::nullopt);
  co_return success_reply(ex.request_id,
                          util::Json{{"bytes_written", p.new_text.size()},
                                     {"change_id", done.change_id},
                                     {"created", true},
                                     {"path", done.path},
                                     {"sha256", done.after_sha256}},
                          warning);
}

boost::asio::awaitable<util::Json> write_file(Execution ex) {
  Pending p = pending_for(ex, params::text(ex.params, "path").value_or(""));
  std::string content = params::text(ex.params, "content").value_or("");
  const Change c{.tool = "write_file",
                 .capability = permissions::Capability::write_file,
                 .must_exist = true,
                 .expected_sha256 = params::text(ex.params, "expected_sha256"),
                 .waiting = "Waiting for approval to overwrite {}",
                 .session_grant = "Granted for session: write {}",
                 .write_failed = "Write failed: {}"};
  if (auto refusal = screen_content(ex, p, c.tool, content)) co_return *refusal;
  // The caller's hash is optional here; without one, an unset value is passed on and only the path
  // and existence arguments remain.
  auto first = file_policy::revalidate_mutation_target(p.requested, ex.effective_roots, true, c.expected_sha256);
  if (!first) co_return first_check_refused(ex, p, c.tool, first.error());
  // A target checked without text counts as an empty file, for the diff as well as the hash.
  const std::string current = first->current_text.value_or("");
  const std::string first_hash = file_policy::compute_sha256(current);
  p.candidate = first->path;
  p.preview = mutation::compute_diff(current, content);
  p.new_text = std::move(content);

  auto outcome = co_await change_sequence(ex, c, p);
  if (auto* refusal = std::get_if<util::Json>(&outcome)) co_return std::move(*refusal);
  const Committed& done = std::get<Committed>(outcome);
  const std::string bytes = std::to_string(p.new_text.size());
  auto warning = report(ex, c, p, done, "Wrote " + done.path + " (" + bytes + " bytes)", bytes + " bytes", first_hash);
  co_return success_reply(ex.request_id,
                          util::Json{{"after_sha256", done.after_sha256},
                                     {"before_sha256", first_hash},
                                     {"bytes_written", p.new_text.size()},
                                     {"change_id", done.change_id},
                                     {"modified", true},
                                     {"path", done.path}},
                          warning);
}

boost::asio::awaitable<util::Json> patch_file(Execution ex) {
  Pending p = pending_for(ex, params::text(ex.params, "path").value_or(""));
  // An absent hash becomes an empty string, which is still handed to both checks as a set value,
  // unlike in write_file.
  const std::string expected = params::text(ex.params, "expected_sha256").value_or("");
  const Change c{.tool = "patch_file",
                 .capability = permissions::Capability::patch_file,
                 .must_exist = true,
                 .expected_sha256 = expected,
                 .waiting = "Waiting for approval to patch {}",
                 .session_grant = "Granted for session: patch {}",
                 .write_failed = "Patch write failed: {}"};
  // The edit list is read before anything else is looked at, and answered by the reply alone.
  const util::Json* edits_json = ex.params.is_object() && ex.params.contains("edits") ? &ex.params["edits"] : nullptr;
  auto edits = edits_json ? mutation::edits_from_json(*edits_json) : Result<std::vector<mutation::StructuredEdit>>{};
  // The parser's own error is replaced by this fixed message, which tells the caller the expected
  // shape.
  if (!edits) co_return failure_reply(ex.request_id, "INVALID_PATCH: edits must be an array of {old_text, new_text}");
  if (edits->empty()) co_return failure_reply(ex.request_id, "INVALID_PATCH: edits list cannot be empty");

  auto first = file_policy::revalidate_mutation_target(p.requested, ex.effective_roots, true, expected);
  if (!first) co_return first_check_refused(ex, p, c.tool, first.error());
  const std::string current = first->current_text.value_or("");
  // The edits are applied once, to the text read by the first check, and the whole result is
  // carried forward. What the user sees in the diff is therefore what gets written; the edits are
  // not run again after approval.
  auto patched = mutation::apply_structured_patch(current, *edits);
  if (!patched) {
    const std::string text = "Patch error for " + p.requested_text + ": " + patched.error();
    co_return stop(ex, p, c.tool, text, EventStatus::Failed, p.requested_text, text, patched.error());
  }
  // Checked on the result, since small edits can push a large file over the limit: 999,990 bytes
  // plus an edit that adds 20 gives 1,000,010 and is refused.
  if (patched->size() > kMaxContentBytes)
    co_return failure_reply(ex.request_id, "WRITE_TOO_LARGE: Patched content exceeds 1 MB");
  p.candidate = first->path;
  p.preview = mutation::compute_diff(current, *patched);
  p.new_text = std::move(*patched);

  auto outcome = co_await change_sequence(ex, c, p);
  if (auto* refusal = std::get_if<util::Json>(&outcome)) co_return std::move(*refusal);
  const Committed& done = std::get<Committed>(outcome);
  // Shared by the activity message and the journal detail, so 3 added and 1 removed line appear as
  // "+3 -1 lines" in both.
  const std::string added = std::to_string(p.preview.added_lines), removed = std::to_string(p.preview.removed_lines);
  auto warning = report(ex, c, p, done, "Patched " + done.path + " (+" + added + " -" + removed + " lines)",
                        "+" + added + " -" + removed + " lines", expected);
  co_return success_reply(ex.request_id,
                          util::Json{{"added_lines", p.preview.added_lines},
                                     {"after_sha256", done.after_sha256},
                                     {"before_sha256", expected},
                                     {"change_id", done.change_id},
                                     {"patched", true},
                                     {"path", done.path},
                                     {"removed_lines", p.preview.removed_lines}},
                          warning);
}

}  // namespace operations::executor
