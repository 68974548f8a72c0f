// run_command: checks, the permission step, the same checks again, the family's environment, the
// sandboxed run, and one journal entry for whichever way it ended.
#include "operations/executor/command.hpp"

#include "execution/command_policy.hpp"
#include "execution/child_environment.hpp"
#include "execution/executable.hpp"
#include "execution/gh_allowlist.hpp"
#include "execution/runner.hpp"
#include "files/file_policy.hpp"
#include "operations/executor/command_credentials.hpp"
#include "operations/executor/params.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/primitive.hpp"
#include "operations/executor/reply.hpp"
#include "util/text.hpp"

namespace operations::executor {
namespace {

using harness::events::EventStatus;

// What one request asks for, read once.
struct Request {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::uint64_t timeout_secs = 30;
  // Stays nullopt when the request has no env object, which is distinct from an empty object: that
  // gives an environment with no entries.
  std::optional<execution::Environment> env;
  // Text for messages, the journal step's wording and the permission card only; the launch takes
  // command and args separately.
  std::string command_line;
};

// Entries whose value is not a string are dropped rather than failing the request: {"A": "1", "B":
// 2} yields only A.
std::optional<execution::Environment> env_param(const util::Json& p) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find("env");
  if (it == p.end() || !it->is_object()) return std::nullopt;
  execution::Environment env;
  for (auto member = it->begin(); member != it->end(); ++member) {
    if (member.value().is_string()) env[member.key()] = member.value().get<std::string>();
  }
  return env;
}

// Never fails: a missing command or cwd becomes an empty string, which run_command turns into an
// error reply, and a missing timeout becomes 30 seconds. Command "git" with args ["fetch",
// "origin"] gives the command_line "git fetch origin".
Request read_request(const util::Json& p) {
  Request r;
  r.command = params::text(p, "command").value_or("");
  r.args = params::text_list(p, "args").value_or(std::vector<std::string>{});
  r.cwd = params::text(p, "cwd").value_or("");
  r.timeout_secs = params::unsigned_integer(p, "timeout_secs").value_or(30);
  r.env = env_param(p);
  r.command_line = r.command;
  for (const auto& a : r.args) r.command_line += " " + a;
  return r;
}

// Takes the leading code from an error text for use as the journal reason: "SOME_CODE: more words"
// gives "SOME_CODE". Only the first colon counts, and a text without one is returned whole,
// trimmed.
std::string code_of(std::string_view text) {
  const auto colon = text.find(':');
  return util::trim(colon == std::string_view::npos ? text : text.substr(0, colon));
}

// The arguments as a list of quoted texts: ["pr", "merge"].
std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + util::debug_quoted(args[i]);
  return out + "]";
}

// Extra fields for the reply when the program could not be found. An unset list of searched
// locations is reported as an empty array, so the reader always gets an array.
util::Json error_details(const execution::ExecutableResolutionError& e) {
  util::Json details = util::Json::object();
  details["hint"] = e.hint;
  details["platform"] = e.platform;
  details["program"] = e.program;
  details["searched_locations"] = e.searched_locations.value_or(std::vector<std::string>{});
  return details;
}

util::Json result_json(const execution::ExecutionResult& r) {
  util::Json out = util::Json::object();
  out["args"] = r.args;
  out["cwd"] = r.cwd;
  out["duration_ms"] = r.duration_ms;
  // Null when the run ended without an exit code, so a reader can tell that from exit code 0.
  out["exit_code"] = r.exit_code ? util::Json(*r.exit_code) : util::Json(nullptr);
  out["program"] = r.program;
  out["resolved_binary"] = r.resolved_binary;
  out["stderr"] = r.stderr_text;
  out["stdout"] = r.stdout_text;
  out["timed_out"] = r.timed_out;
  out["truncated"] = r.truncated;
  return out;
}

// One run of the action: the request, its admission, and how each outcome is reported.
struct Run {
  // A reference, so the Execution must outlive the Run. In run_command both live in the coroutine
  // frame, which keeps them through its waits.
  const Execution& ex;
  Request request;
  // Empty at construction and filled in by run_command before the first journal entry; its
  // workspace_root decides whether paths can be shown relative to a workspace.
  Admission admission;

  void activity(std::string_view kind, std::string_view message) const {
    if (ex.host.emit_activity) ex.host.emit_activity(kind, message);
  }

  std::optional<std::string> relative(std::string_view cwd) const {
    if (!admission.workspace_root) return std::nullopt;
    return harness::events::to_workspace_relative(cwd, *admission.workspace_root);
  }

  // Shared by refusals and finished runs. The working directory becomes the single target when it
  // can be expressed relative to the workspace; otherwise the entry has no targets. The returned
  // text, if any, is a warning for the reply, not an error that stops the action.
  std::optional<std::string_view> journal(EventStatus status, std::string_view cwd, std::string summary,
                                          std::optional<std::int32_t> exit_code = std::nullopt,
                                          std::uint64_t duration_ms = 0) const {
    auto rel = relative(cwd);
    std::vector<std::string> targets;
    if (rel) targets.push_back(*rel);
    PrimitiveEvent event = primitive_event(ex, "run_command", status, std::move(targets), std::move(summary));
    event.exit_code = exit_code;
    event.duration_ms = duration_ms;
    return journal_primitive(ex, admission, std::move(event));
  }

  std::optional<std::string_view> journal_block(EventStatus status, std::string_view cwd, std::string_view reason) const {
    return journal(status, cwd,
                   harness::events::format_command_blocked_summary(request.command, request.args.size(), reason,
                                                                   relative(cwd)));
  }

  // A refusal by a check: its activity, its journal entry, and the lower layer's text as the error.
  util::Json block(const std::string& message, std::string_view cwd, std::string_view reason, EventStatus status,
                   std::string error, std::optional<util::Json> details = std::nullopt) const {
    activity("error", message);
    auto warning = journal_block(status, cwd, reason);
    return failure_reply(ex.request_id, std::move(error), warning, std::move(details));
  }

  // A refusal of the permission step: its activity came from the step, and no journal warning.
  util::Json refused(std::string_view cwd, std::string_view reason, EventStatus status, std::string error) const {
    journal_block(status, cwd, reason);
    return failure_reply(ex.request_id, std::move(error));
  }
};

// Gathers what the user is asked to approve. The binary's hash, size, mtime and inode come from
// the same metadata that run_command later puts into the ApprovedIdentity, so the program shown
// and the program verified after the answer are the same one. Without metadata those fields stay
// unset.
permissions::PermissionRequest card(const Execution& ex, const Request& r, const std::string& cwd,
                                    const std::string& resolved, const std::optional<execution::BinaryMetadata>& meta,
                                    execution::CommandRisk risk) {
  permissions::PermissionRequest request;
  request.capability = permissions::Capability::run_command;
  request.target_path = cwd;
  request.scope = permissions::GrantScope::directory(cwd);
  request.request_id = ex.request_id;
  auto& d = request.details;
  d.command_line = r.command_line;
  d.resolved_binary = util::lossy_utf8(resolved);
  if (meta) {
    d.binary_sha256 = meta->sha256;
    d.binary_size = meta->size;
    d.binary_mtime = meta->mtime;
    d.binary_inode = meta->inode;
  }
  d.cwd = util::lossy_utf8(cwd);
  d.risk_level = std::string(execution::risk_word(risk));
  d.timeout_secs = r.timeout_secs;
  return request;
}

Wording command_wording(const Request& r, const std::string& resolved, const std::string& cwd) {
  const std::string quoted = "`" + r.command_line + "`";
  Wording w;
  w.family = WordingFamily::command;
  w.block = "Blocked command '" + r.command_line + "': {}";
  w.waiting = "Waiting for approval to run " + quoted + " (" + util::lossy_utf8(resolved) + ") in " + util::lossy_utf8(cwd);
  w.user_denied = "Denied command: " + quoted;
  w.timed_out = "Approval timed out for command: " + quoted;
  return w;
}

}  // namespace

// The Execution is taken by value so that it lives in the coroutine frame; run holds a reference
// to it, and r a reference into run, across both the approval wait and the command itself.
boost::asio::awaitable<util::Json> run_command(Execution ex) {
  if (!ex.params_present) co_return failure_reply(ex.request_id, "Missing parameters for run_command");
  Run run{ex, read_request(ex.params), {}};
  const Request& r = run.request;
  // Needed before the checks below, because their refusals are journalled through this admission.
  // Without an admit hook it stays empty and paths have no workspace to be relative to.
  run.admission = ex.host.admit ? ex.host.admit(r.cwd) : Admission{};
  // These two replies are returned directly, with no activity and no journal entry, unlike the
  // refusals that go through block.
  if (r.command.empty()) co_return failure_reply(ex.request_id, "COMMAND_REQUIRED: Executable program name is required");
  if (r.cwd.empty()) co_return failure_reply(ex.request_id, "CWD_REQUIRED: Working directory cwd is required");

  const auto roots_before = file_policy::canonical_roots(ex.effective_roots);
  auto cwd = execution::validate_cwd(r.cwd, roots_before);
  // There is no validated directory to report yet, so the journal gets the cwd as requested; later
  // refusals use the validated one.
  if (!cwd)
    co_return run.block("Blocked command execution: " + cwd.error(), r.cwd, code_of(cwd.error()), EventStatus::Denied,
                        cwd.error());
  auto resolved = execution::resolve_executable_diagnostic(r.command);
  // The resolver supplies its code as a field of its own, so code_of is not needed, and this is
  // the only refusal that carries details in its reply.
  if (!resolved) {
    const auto& e = resolved.error();
    co_return run.block("Blocked command '" + r.command + "': " + e.message, *cwd, e.code, EventStatus::Denied, e.message,
                        error_details(e));
  }
  std::optional<execution::BinaryMetadata> meta;
  // Failing to read metadata does not refuse the command. The card then shows no fingerprint, and
  // the identity check after the answer starts from the path alone.
  if (auto m = execution::get_binary_metadata(*resolved)) meta = std::move(*m);
  if (auto v = execution::validate_command_arguments(r.command, r.args, *cwd, roots_before); !v)
    co_return run.block("Blocked command argument: " + v.error(), *cwd, code_of(v.error()), EventStatus::Denied, v.error());
  // Serves two ends: an error refuses the command before the user is asked, and a value becomes
  // the risk level on the card.
  auto risk = execution::classify_command(r.command, r.args);
  if (!risk)
    co_return run.block("Blocked dangerous command '" + r.command + "': " + risk.error(), *cwd, code_of(risk.error()),
                        EventStatus::Denied, risk.error());

  auto step = co_await run_permission_step(ex, card(ex, r, *cwd, *resolved, meta, *risk),
                                           command_wording(r, *resolved, *cwd));
  using K = PermissionStep::Kind;
  // Only allowed goes on. A policy block and a user's no share the reason USER_DENIED. A wait that
  // ended without an answer is journalled as Denied if the request was withdrawn and as TimedOut
  // otherwise. An unavailable step leaves no journal entry.
  switch (step.kind) {
    case K::allowed: break;
    case K::blocked:
    case K::user_denied: co_return run.refused(*cwd, "USER_DENIED", EventStatus::Denied, step.error);
    case K::timed_out:
      co_return step.withdrawn ? run.refused(*cwd, "APPROVAL_CANCELLED", EventStatus::Denied, step.error)
                               : run.refused(*cwd, "APPROVAL_TIMEOUT", EventStatus::TimedOut, step.error);
    case K::unavailable: co_return failure_reply(ex.request_id, step.error);
  }

  // Everything decided before the answer is decided again, against the roots as they are now.
  const std::vector<std::string> roots = fresh_effective_roots(ex);
  const auto roots_now = file_policy::canonical_roots(roots);
  // Starts again from the requested cwd, not from the path validated earlier, so a directory or
  // root that changed during the wait is noticed. From here on refusals are journalled as Failed
  // under fixed reasons, while those before the question are Denied.
  auto cwd_now = execution::validate_cwd(r.cwd, roots_now);
  if (!cwd_now)
    co_return run.block("Post-approval CWD check failed: " + cwd_now.error(), r.cwd, "TOCTOU_CWD_BLOCKED",
                        EventStatus::Failed, cwd_now.error());
  execution::ApprovedIdentity approved{*resolved, {}, {}, {}, {}};
  // With metadata the full fingerprint is compared; without it only the resolved path is set and
  // the other fields keep their defaults.
  if (meta) approved = {*resolved, meta->sha256, meta->size, meta->mtime, meta->inode};
  auto checked = execution::verify_binary_identity(approved, r.command);
  if (!checked)
    co_return run.block("Post-approval binary check failed: " + checked.error(), *cwd_now, "TOCTOU_BINARY_BLOCKED",
                        EventStatus::Failed, checked.error());
  if (auto v = execution::validate_command_arguments(r.command, r.args, *cwd_now, roots_now); !v)
    co_return run.block("Post-approval argument check failed: " + v.error(), *cwd_now, "TOCTOU_ARGUMENT_BLOCKED",
                        EventStatus::Failed, v.error());
  const std::string program = execution::program_name(r.command);
  // Applies to gh alone, and the user's approval does not override it. For args ["pr", "merge"]
  // the refusal text would quote the command as 'gh ["pr", "merge"]'.
  if (program == "gh" && !execution::is_allowed_gh_operation(r.args))
    co_return run.block("Security blocked: gh command not on allowlist or targets non-github host", *cwd_now,
                        "SECURITY_BLOCKED", EventStatus::Failed,
                        "SECURITY_BLOCKED: The 'gh " + debug_list(r.args) +
                            "' command is not on the permitted allowlist or targets a non-" +
                            std::string(execution::kGitHubHost) + " host");

  // Comes after the repeated checks, so it is given the verified path and the roots as they are
  // now. An error ends the action before anything is launched.
  auto credentials =
      prepare_command_credentials(ex.host, program, r.args, r.env, checked->path, *cwd_now, roots);
  if (!credentials)
    co_return run.block("Security blocked: " + credentials.error(), *cwd_now, "SECURITY_BLOCKED", EventStatus::Failed,
                        credentials.error());
  if (credentials->note) run.activity("exec", *credentials->note);

  execution::CommandRequest launch;
  launch.program = r.command;
  launch.resolved_executable = checked->path;
  // The descriptor is only borrowed: checked owns it and must stay in scope until the run has
  // ended.
  launch.executable_fd = checked->fd.get();
  launch.args = r.args;
  launch.cwd = *cwd_now;
  launch.roots = roots;
  // credentials owns this folder and has to outlive the run, as gh reads its configuration there.
  if (credentials->gh_config) launch.run_folders.push_back(credentials->gh_config->path());
  // Only the environment is moved out; the token stays in credentials because the scrub after the
  // run needs it.
  launch.environment = std::move(credentials->environment);
  launch.timeout_secs = r.timeout_secs;
  const std::string quoted = "`" + r.command_line + "`";
  run.activity("exec", "Running " + quoted + " (" + step.source + ")");
  // Suspends until the command ends, fails or is cancelled through the operation's cancellation.
  auto result = co_await execution::execute_bounded_command(std::move(launch), ex.context.command_cancellation);

  const std::string& ran_in = *cwd_now;
  if (!result) {
    const std::string& t = result.error();
    run.activity("error", "Command " + quoted + " failed: " + t);
    // Cancellation is recognised by the start of the error text alone, so a change to that prefix
    // in the runner would turn cancelled runs into Failed ones here.
    const auto status = t.starts_with("EXEC_CANCELLED") ? EventStatus::Cancelled : EventStatus::Failed;
    auto warning = run.journal(status, ran_in,
                               harness::events::format_command_summary(r.command, r.args.size(), std::nullopt, 0,
                                                                       run.relative(ran_in)));
    co_return failure_reply(ex.request_id, t, warning);
  }
  execution::ExecutionResult& done = *result;
  // Has to precede result_json, which copies stdout and stderr into the reply.
  scrub_command_result(done, credentials->token);
  const std::string exit_text = done.exit_code ? std::to_string(*done.exit_code) : "killed";
  run.activity("exec", quoted + " finished (exit " + exit_text + ", " + std::to_string(done.duration_ms) + "ms)");
  // An empty optional does not equal 0, so a run without an exit code counts as Failed, just like
  // one that exits with 1.
  const auto status = done.exit_code == 0 ? EventStatus::Succeeded : EventStatus::Failed;
  auto warning = run.journal(status, ran_in,
                             harness::events::format_command_summary(r.command, r.args.size(), done.exit_code,
                                                                     done.duration_ms, run.relative(ran_in)),
                             done.exit_code, done.duration_ms);
  // A command that ran is a successful action even if it exited with an error; the caller reads
  // the outcome from exit_code and timed_out, while only the journal status says Failed.
  co_return success_reply(ex.request_id, result_json(done), warning);
}

}  // namespace operations::executor
