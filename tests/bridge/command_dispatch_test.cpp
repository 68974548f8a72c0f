// run_command on the operation road, through dispatch, the real coordinator, executor, approval
// manager and harness journal: the refusals before any card, the card and each answer to it, the
// checks made again after the answer, and real runs of the fixture program under the sandbox.
#include <gtest/gtest.h>

#include <thread>

#include "bridge/command_path.hpp"
#include "bridge/dispatch_fixture.hpp"
#include "execution/executable.hpp"
#include "execution/runner.hpp"
#include "support/program_root.hpp"
#include "support/wait.hpp"

namespace bridge_test {
namespace {

using harness::events::EventKind;
using harness::events::EventStatus;
using permissions::ApprovalDecision;
using permissions::Capability;
using permissions::PolicySetting;

// Each test sends one or more run_command requests and then compares the traces they leave: the
// terminal message in `sink`, the activities and state emissions kept by `host`, and the Execution
// entries in the harness journal. The policy starts at ask, so a request that passes the first
// checks waits for an answer. Tests about the run alone switch the policy to allow before sending.
class CommandDispatch : public DispatchFixture {
 protected:
  test_support::ProgramRoot programs;
  harness::workspace::WorkspaceRecord workspace;
  std::string w;     // the workspace root
  std::string tool;  // an executable outside the temporary folders
  // `send` puts this into the executor's settings for each request, so a test must change it
  // before the send it is meant for.
  std::chrono::milliseconds approval_wait = test_support::kEventWait;

  // The base set-up runs first because the lines after it already use the fixture's host and
  // workspace registration.
  void SetUp() override {
    DispatchFixture::SetUp();
    workspace = register_dir(make_dir("w"));
    // Taken from the registered record rather than from the path handed to `register_dir`, because
    // the expected texts compare whole paths and a path reached through a link would differ from
    // the canonical one.
    w = workspace.canonical_root;
    tool = programs.install("bin/tool");
    host.set_policy(Capability::run_command, PolicySetting::ask);
  }

  // Returns while the request may still be waiting for approval. The tests rely on this: they
  // send, then answer the card from the same thread, then wait for the end with `terminal`.
  void send(const util::Json& e) {
    bridge::AppHandle a = app();
    a.executor.approval_wait = approval_wait;
    bridge::dispatch_operation(a, e, sink.outbound());
  }

  // Without a `cwd` the command runs in the workspace root. A given one is passed on unchanged,
  // even if it does not exist, which the missing-folder case needs.
  util::Json params(std::string command, std::vector<std::string> args = {}, std::optional<std::string> cwd = {}) const {
    return {{"command", std::move(command)}, {"args", std::move(args)}, {"cwd", cwd.value_or(w)}};
  }

  // Blocks until the operation ends, so it also serves as the barrier before activities and
  // journal entries are read. If no terminal message comes, the failure is recorded and a null
  // Json is returned, so that the caller's comparison of the state fails as well.
  util::Json terminal(const std::string& op) const {
    auto t = sink.wait_terminal(op);
    EXPECT_TRUE(t) << op;
    return t.value_or(util::Json());
  }

  // Reads the journal for this workspace and keeps the Execution kind alone, so entries of other
  // kinds do not disturb the counts. The journal keeps growing through a test, hence callers that
  // send several operations filter by operation id.
  std::vector<harness::events::EventRecord> command_events() const {
    auto events = harness->get_events(std::nullopt, workspace.workspace_id, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt);
    // The streamed error is evaluated when the check fails, so `error()` is not called on a
    // successful result.
    EXPECT_TRUE(events) << events.error();
    std::vector<harness::events::EventRecord> out;
    for (auto& e : events.value_or(std::vector<harness::events::EventRecord>{}))
      if (e.kind == EventKind::Execution) out.push_back(std::move(e));
    return out;
  }

  // The one journal entry of an operation.
  harness::events::EventRecord command_event(const std::string& op) const {
    auto events = command_events();
    std::erase_if(events, [&](const auto& e) { return e.operation_id != op; });
    EXPECT_EQ(events.size(), 1u) << op;
    // An empty record stands in when nothing matched. The size check above has already failed by
    // then, and `front()` on an empty vector would be undefined.
    return events.empty() ? harness::events::EventRecord{} : events.front();
  }

  // Counts the state emissions the host holds at the time of the call, so it is read after
  // `terminal`.
  std::size_t states() const {
    std::size_t n = 0;
    for (const auto& e : host.emissions()) n += e.kind == "state";
    return n;
  }
};

// The policy is ask throughout, so a request that got past these checks would leave a card
// pending. Each case checks the same refusal in three places: the error in the reply, the error
// activity and the reason code in the journal.
TEST_F(CommandDispatch, RefusalsBeforeTheCardNameTheirRuleAndAreJournalled) {
  const std::string gh = programs.install("bin/gh");
  fs::create_directories(dir.file("outside"));
  const std::string outside = fs::canonical(dir.file("outside")).string();
  struct Case {
    std::string op;
    util::Json params;
    std::string error;
    std::string activity;
    std::string reason;
  };
  const std::string inline_blocked =
      "INLINE_SCRIPT_BLOCKED: Inline code execution flags (-c / -e / --eval) are forbidden. Execute an allowed script "
      "file instead.";
  // Builds the expected error and activity together. The activity quotes the command as it was
  // sent, while the error names the program it was judged to be; the two differ for the link case.
  const auto forbidden = [](const std::string& command, const std::string& name) {
    const std::string error = "SECURITY_BLOCKED: Program '" + name + "' is forbidden by execution security policy";
    return std::pair{error, "Blocked command '" + command + "': " + error};
  };
  // A link with a harmless name is judged by the file it reaches.
  const std::string disguised = programs.path("bin/mytool");
  // The command sent is the path ending in `bin/mytool`, yet the refusal must say Program 'dash',
  // which shows that the link was followed before the name was checked.
  fs::create_symlink("/usr/bin/dash", disguised);
  const auto [dash_error, dash_activity] = forbidden("dash", "dash");
  const auto [busybox_error, busybox_activity] = forbidden("busybox", "busybox");
  const auto [env_error, env_activity] = forbidden("env", "env");
  const auto [link_error, link_activity] = forbidden(disguised, "dash");
  const std::vector<Case> cases{
      {"op-dash", params("dash", {"-c", "cat ~/.ssh/id"}), dash_error, dash_activity, "SECURITY_BLOCKED"},
      {"op-busybox", params("busybox", {"sh"}), busybox_error, busybox_activity, "SECURITY_BLOCKED"},
      {"op-env", params("env", {"cat", "/etc/hostname"}), env_error, env_activity, "SECURITY_BLOCKED"},
      {"op-link", params(disguised, {"-c", "id"}), link_error, link_activity, "SECURITY_BLOCKED"},
      {"op-cwd", params(tool, {}, w + "/missing"),
       "PATH_OUTSIDE_ALLOWED_ROOT: Working directory '" + w + "/missing' does not exist or cannot be resolved",
       "Blocked command execution: PATH_OUTSIDE_ALLOWED_ROOT: Working directory '" + w +
           "/missing' does not exist or cannot be resolved",
       "PATH_OUTSIDE_ALLOWED_ROOT"},
      {"op-bash", params("bash"), "SECURITY_BLOCKED: Program 'bash' is forbidden by execution security policy",
       "Blocked command 'bash': SECURITY_BLOCKED: Program 'bash' is forbidden by execution security policy",
       "SECURITY_BLOCKED"},
      // The journal keeps only codes it knows: this one is reduced to SECURITY_BLOCKED.
      {"op-python", params("python3", {"-c", "print(1)"}), inline_blocked, "Blocked command argument: " + inline_blocked,
       "SECURITY_BLOCKED"},
      {"op-git", params("git", {"-C", outside, "status"}),
       "PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C " + outside + "' points outside Allowed Roots",
       "Blocked command argument: PATH_OUTSIDE_ALLOWED_ROOT: Flag '-C " + outside + "' points outside Allowed Roots",
       "PATH_OUTSIDE_ALLOWED_ROOT"},
      {"op-gh", params(gh, {"pr", "merge"}), "SECURITY_BLOCKED: The 'gh pr merge' command is not on the permitted allowlist",
       "Blocked dangerous command '" + gh + "': SECURITY_BLOCKED: The 'gh pr merge' command is not on the permitted allowlist",
       "SECURITY_BLOCKED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The activities are compared as a whole list below, so those of the previous case must be
    // gone.
    host.clear();
    send(envelope(c.op, "run_command", c.params));
    auto t = terminal(c.op);
    EXPECT_EQ(t["state"], "failed");
    EXPECT_EQ(t["error"]["message"], c.error) << t.dump();
    EXPECT_EQ(activities("error"), std::vector<std::string>{c.activity});
    EXPECT_TRUE(activities("exec").empty());  // nothing started
    auto events = command_events();
    // Clearing the host does not empty the journal; the entries of earlier cases are still there
    // and are dropped by operation id.
    std::erase_if(events, [&](const auto& e) { return e.operation_id != c.op; });
    ASSERT_EQ(events.size(), 1u);
    // A refusal before the card is journalled as Denied, although the operation itself ends as
    // failed.
    EXPECT_EQ(events[0].status, EventStatus::Denied);
    EXPECT_TRUE(events[0].summary.ends_with("-> reason_code = " + c.reason)) << events[0].summary;
  }
  EXPECT_TRUE(host.approvals.list_pending().empty());
}

// The two cases differ in why there is no program. A name that was not found lists the places
// searched; a name refused by policy was not searched for, so its list is empty and its hint is
// the policy one.
TEST_F(CommandDispatch, AnUnresolvableProgramAnswersItsDetails) {
  struct Case {
    std::string command;
    util::Json details;
  };
  // Taken from the same function the product offers, so the expectation follows the machine the
  // test runs on.
  const auto locations = execution::safe_executable_search_locations();
  const std::vector<Case> cases{
      {"no-such-tool",
       {{"hint", std::string(execution::kHintNotFound)}, {"platform", "linux"}, {"program", "no-such-tool"}, {"searched_locations", locations}}},
      {"sudo",
       {{"hint", std::string(execution::kHintPolicy)}, {"platform", "linux"}, {"program", "sudo"}, {"searched_locations", util::Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    bridge::AppHandle a = app();
    test_support::Sink replies;
    const util::Json message{
        {"type", "command"}, {"request_id", "c-" + c.command}, {"action", "run_command"}, {"params", params(c.command)}};
    // The details are checked on the older command path, whose reply carries them as
    // `error_details` beside `ok`.
    bridge::handle_command_message(a, util::OrderedJson::parse(message.dump()), replies.outbound());
    ASSERT_TRUE(replies.wait([](const auto& texts) { return texts.size() == 1; }));
    auto answer = util::Json::parse(replies.texts().at(0));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error_details"], c.details);
  }
}

TEST_F(CommandDispatch, TheCardShowsWhatWillRunAndADenialEndsIt) {
  // The time-out of 0 must reach the card as 0, and the variable in `env` must not appear in the
  // command line shown.
  send(envelope("op-1", "run_command",
                util::Json{{"command", tool}, {"args", {"a", "b"}}, {"cwd", w}, {"timeout_secs", 0}, {"env", {{"CI", "1"}}}}));
  auto card = host.answer_next(ApprovalDecision::deny);
  ASSERT_TRUE(card);
  // Computed afresh from the file on disk, so the card's hash, size, time and inode are held
  // against the real program and not against copied constants.
  auto meta = execution::get_binary_metadata(tool);
  ASSERT_TRUE(meta);
  EXPECT_EQ(card->capability, Capability::run_command);
  // The target of the approval is the working folder; the program is found in the details.
  EXPECT_EQ(card->target, w);
  EXPECT_EQ(card->details.command_line, tool + " a b");
  EXPECT_EQ(card->details.resolved_binary, tool);
  EXPECT_EQ(card->details.binary_sha256, meta->sha256);
  EXPECT_EQ(card->details.binary_size, meta->size);
  EXPECT_EQ(card->details.binary_mtime, meta->mtime);
  EXPECT_EQ(card->details.binary_inode, meta->inode);
  EXPECT_EQ(card->details.cwd, w);
  EXPECT_EQ(card->details.risk_level, "medium");
  EXPECT_EQ(card->details.timeout_secs, 0u);

  auto t = terminal("op-1");
  EXPECT_EQ(t["state"], "denied");
  EXPECT_EQ(t["error"]["message"], "USER_DENIED: Execution denied by user");
  const std::string line = "`" + tool + " a b`";
  EXPECT_EQ(activities("info"),
            (std::vector<std::string>{"Waiting for approval to run " + line + " (" + tool + ") in " + w,
                                      "Denied command: " + line}));
  EXPECT_EQ(states(), 2u);  // before the wait and after the outcome
  auto events = command_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, EventStatus::Denied);
  // The summary holds the file name and the number of arguments, not their text: `a` and `b`
  // become "2 args".
  EXPECT_EQ(events[0].summary, "Blocked 'tool' (2 args) -> reason_code = USER_DENIED");
  // Folders are journalled relative to the workspace, so its root becomes "."; a run in `w/sub`
  // gives "sub".
  EXPECT_EQ(events[0].target_refs, std::vector<std::string>{"."});
  EXPECT_EQ(events[0].operation_id, "op-1");
}

TEST_F(CommandDispatch, NoAnswerAndAWithdrawnRequestEachHaveTheirOwnEnd) {
  // Short enough for the request to expire during the test, since nobody answers this card.
  approval_wait = 300ms;
  send(envelope("op-late", "run_command", params(tool)));
  auto t = terminal("op-late");
  EXPECT_EQ(t["state"], "approval_expired");
  EXPECT_EQ(t["error"]["message"], "APPROVAL_TIMEOUT: User did not respond in time");
  EXPECT_EQ(activities("info").back(), "Approval timed out for command: `" + tool + "`");
  // One emission more than the two of a denied request.
  EXPECT_EQ(states(), 3u);
  EXPECT_TRUE(host.approvals.list_pending().empty());

  // The long wait is restored before the second send. With 300ms the request could expire before
  // it is withdrawn and end as a time-out.
  approval_wait = test_support::kEventWait;
  host.clear();
  send(envelope("op-gone", "run_command", params(tool)));
  // The request must be pending before `cancel_all`, or there would be nothing to withdraw and it
  // would go on waiting.
  ASSERT_TRUE(test_support::eventually([&] { return !host.approvals.list_pending().empty(); }));
  host.approvals.cancel_all();
  t = terminal("op-gone");
  EXPECT_EQ(t["state"], "failed");
  EXPECT_EQ(t["error"]["message"], "APPROVAL_CANCELLED: Request was cancelled");
  EXPECT_EQ(activities("info").size(), 1u);  // the waiting entry alone
  EXPECT_TRUE(activities("error").empty());

  auto late = command_event("op-late");
  EXPECT_EQ(late.status, EventStatus::TimedOut);
  EXPECT_TRUE(late.summary.ends_with("reason_code = APPROVAL_TIMEOUT")) << late.summary;
  auto gone = command_event("op-gone");
  // Withdrawal and expiry part ways twice: the operation ends as failed against approval_expired,
  // and the entry is Denied against TimedOut.
  EXPECT_EQ(gone.status, EventStatus::Denied);
  EXPECT_TRUE(gone.summary.ends_with("reason_code = APPROVAL_CANCELLED")) << gone.summary;
}

// Each case passes the checks before the card, changes one thing while the card waits, and is then
// allowed. The run must stop with the error of the check that is repeated after the answer.
TEST_F(CommandDispatch, WhatChangedWhileTheCardWaitedStopsTheRun) {
  fs::create_directories(dir.file("outside"));
  const std::string outside = fs::canonical(dir.file("outside")).string();
  fs::create_directories(w + "/inside");
  // At first the link stays within the workspace, so `./link/x` is accepted and a card appears.
  // The op-arg case later points it outside.
  fs::create_directory_symlink(w + "/inside", w + "/link");
  test_support::write_file(w + "/inside/x", "x");
  // `x` exists on both sides of the swap, so the refusal comes from where the path leads and not
  // from a missing file.
  test_support::write_file(outside + "/x", "x");
  struct Case {
    std::string op;
    std::vector<std::string> args;
    std::function<void()> change;
    std::string activity_prefix;
    std::string error_prefix;
    std::string reason;
  };
  // The cases run in this order on shared folders. The op-binary case renames a copy of false over
  // `tool`, and that file stays in place for op-arg, whose own card is made from the replaced file
  // and so finds no change in it.
  const std::vector<Case> cases{
      // The operation's roots are fixed by its workspace's trust; its folder can still be swapped.
      {"op-cwd", {},
       [&] {
         // The folder is removed first because a link cannot be created under a name already
         // taken. The path text stays the same and only its destination changes.
         fs::remove_all(w + "/sub");
         fs::create_directory_symlink(outside, w + "/sub");
       },
       "Post-approval CWD check failed: ",
       "PATH_OUTSIDE_ALLOWED_ROOT: Working directory is outside configured Allowed Roots", "TOCTOU_CWD_BLOCKED"},
      {"op-binary", {}, [&] { fs::rename(programs.install("bin/other", "/bin/false"), tool); },
       "Post-approval binary check failed: ", "EXECUTABLE_CHANGED: ", "TOCTOU_BINARY_BLOCKED"},
      {"op-arg", {"./link/x"},
       [&] {
         fs::remove(w + "/link");
         fs::create_directory_symlink(outside, w + "/link");
       },
       "Post-approval argument check failed: ", "PATH_OUTSIDE_ALLOWED_ROOT: Path argument './link/x' resolves to '",
       "TOCTOU_ARGUMENT_BLOCKED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    host.clear();
    fs::create_directories(w + "/sub");
    send(envelope(c.op, "run_command", params(tool, c.args, c.op == "op-cwd" ? w + "/sub" : w)));
    // The change has to come after the card is pending. Made earlier, it would meet the checks
    // before the card, or be taken as the starting state.
    ASSERT_TRUE(test_support::eventually([&] { return !host.approvals.list_pending().empty(); }));
    c.change();
    ASSERT_TRUE(host.answer_next(ApprovalDecision::allow_once));
    auto t = terminal(c.op);
    EXPECT_EQ(t["state"], "failed");
    // The error contains resolved paths, so only its start is fixed; the activity must then repeat
    // the very same text after its prefix.
    const std::string error = t["error"]["message"];
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
    EXPECT_EQ(activities("error"), std::vector<std::string>{c.activity_prefix + error});
    EXPECT_TRUE(activities("exec").empty());  // nothing started
    auto events = command_events();
    std::erase_if(events, [&](const auto& e) { return e.operation_id != c.op; });
    ASSERT_EQ(events.size(), 1u);
    // A stop after approval is Failed in the journal, unlike the Denied of a refusal before the
    // card.
    EXPECT_EQ(events[0].status, EventStatus::Failed);
    EXPECT_TRUE(events[0].summary.ends_with("reason_code = " + c.reason)) << events[0].summary;
  }
}

// With the policy at allow, the activity names base_policy as the ground for running, where an
// answered card gives approved_once.
TEST_F(CommandDispatch, AllowedWithoutACardItStillRunsTheChecksAgainAndJournalsTheRun) {
  host.set_policy(Capability::run_command, PolicySetting::allow);
  send(envelope("op-run", "run_command", params(tool, {"x"})));
  auto t = terminal("op-run");
  const std::string line = "`" + tool + " x`";
  EXPECT_EQ(activities("exec").at(0), "Running " + line + " (base_policy)");
  // A single state emission, since there was no wait for approval to announce.
  EXPECT_EQ(states(), 1u);
  auto events = command_events();
  ASSERT_EQ(events.size(), 1u);
  // Both outcomes are accepted because the sandbox depends on the machine. In either one the
  // journal must hold exactly one entry that agrees with the reply.
  if (t["state"] == "completed") {
    // The copy of true ran in the sandbox: exit 0 in the reply, the journal and the feed.
    EXPECT_EQ(t["result"]["exit_code"], 0);
    EXPECT_EQ(t["result"]["resolved_binary"], tool);
    EXPECT_EQ(t["result"]["cwd"], w);
    EXPECT_EQ(events[0].status, EventStatus::Succeeded);
    EXPECT_EQ(events[0].exit_code, 0);
    EXPECT_TRUE(events[0].summary.starts_with("Executed 'tool' (1 args) -> exit 0 (")) << events[0].summary;
    EXPECT_TRUE(activities("exec").at(1).starts_with(line + " finished (exit 0, ")) << activities("exec").at(1);
  } else {
    // No sandbox on this machine: the run fails and nothing ran without it.
    const std::string error = t["error"]["message"];
    EXPECT_TRUE(error.starts_with("SANDBOX_UNAVAILABLE: ") || error.starts_with("EXEC_SPAWN_FAILED: ")) << error;
    EXPECT_EQ(activities("error"), std::vector<std::string>{"Command " + line + " failed: " + error});
    EXPECT_EQ(events[0].status, EventStatus::Failed);
    // A run that failed to start has no exit code and a duration of 0ms, but is still worded as
    // "Executed".
    EXPECT_EQ(events[0].summary, "Executed 'tool' (1 args) -> no exit code (0ms)");
    EXPECT_EQ(events[0].exit_code, std::nullopt);
  }
}

// Approved once, the checked program runs in the sandbox; its non-zero exit is a successful reply
// that the journal records as failed.
TEST_F(CommandDispatch, AnApprovedRunAnswersItsResultAndANonZeroExitIsStillOk) {
  const std::string fixture = programs.install("bin/fixture", VORLANTHE_COMMAND_FIXTURE);
  fs::create_directories(w + "/sub");
  // The fixture program reads its arguments as a script: `say hello` prints a line, `cwd` prints
  // the working folder and `exit 3` sets the exit code. The output thus shows that the run took
  // place in `w/sub`.
  const std::vector<std::string> args{"say", "hello", "cwd", "exit", "3"};
  send(envelope("op-ran", "run_command", params(fixture, args, w + "/sub")));
  auto card = host.answer_next(ApprovalDecision::allow_once);
  ASSERT_TRUE(card);
  auto t = terminal("op-ran");
  ASSERT_EQ(t["state"], "completed") << t.dump();
  const auto& result = t["result"];
  EXPECT_EQ(result["exit_code"], 3);
  EXPECT_EQ(result["stdout"], "hello\n" + w + "/sub\n");
  EXPECT_EQ(result["stderr"], "");
  EXPECT_EQ(result["program"], fixture);
  EXPECT_EQ(result["resolved_binary"], fixture);
  EXPECT_EQ(result["args"], util::Json(args));
  EXPECT_EQ(result["cwd"], w + "/sub");
  EXPECT_EQ(result["timed_out"], false);
  EXPECT_EQ(result["truncated"], false);

  const std::string line = "`" + fixture + " say hello cwd exit 3`";
  const auto exec = activities("exec");
  // Asserted, not merely expected, because the next lines index both entries.
  ASSERT_EQ(exec.size(), 2u);
  EXPECT_EQ(exec[0], "Running " + line + " (approved_once)");
  // The duration varies from run to run, so the expected text is built from the one in the reply;
  // feed, journal and reply must agree on it.
  EXPECT_EQ(exec[1], line + " finished (exit 3, " + std::to_string(result["duration_ms"].get<std::uint64_t>()) + "ms)");
  EXPECT_EQ(states(), 2u);
  auto event = command_event("op-ran");
  EXPECT_EQ(event.status, EventStatus::Failed);
  EXPECT_EQ(event.exit_code, 3);
  EXPECT_EQ(event.target_refs, std::vector<std::string>{"sub"});
  // The five arguments are say, hello, cwd, exit and 3. The folder is named here because it is not
  // the workspace root.
  EXPECT_EQ(event.summary, "Executed 'fixture' (5 args) in 'sub' -> exit 3 (" +
                               std::to_string(result["duration_ms"].get<std::uint64_t>()) + "ms)");
}

// A program that outlives its time-out is killed; that is still a result, with no exit code. A
// time-out of 0 runs for one second.
TEST_F(CommandDispatch, ATimedOutRunIsAResultWithoutAnExitCode) {
  host.set_policy(Capability::run_command, PolicySetting::allow);
  const std::string fixture = programs.install("bin/fixture", VORLANTHE_COMMAND_FIXTURE);
  send(envelope("op-slow", "run_command", util::Json{{"command", fixture}, {"args", {"sleep", "100"}}, {"cwd", w}, {"timeout_secs", 0}}));
  auto t = terminal("op-slow");
  ASSERT_EQ(t["state"], "completed") << t.dump();
  EXPECT_EQ(t["result"]["timed_out"], true);
  // The key is present with a null value, so a client can tell a killed program from one that
  // exited with 0.
  EXPECT_EQ(t["result"]["exit_code"], nullptr);
  EXPECT_EQ(t["result"]["stderr"], "EXEC_TIMEOUT: Process exceeded timeout limit of 1s and was killed.");
  const auto duration = t["result"]["duration_ms"].get<std::uint64_t>();
  // The limit is one second, so a kill after less than 1000ms would mean it was cut short.
  EXPECT_GE(duration, 1000u);
  const std::string line = "`" + fixture + " sleep 100`";
  EXPECT_EQ(activities("exec").back(), line + " finished (exit killed, " + std::to_string(duration) + "ms)");
  auto event = command_event("op-slow");
  // The operation completes, yet the journal counts the killed program as Failed.
  EXPECT_EQ(event.status, EventStatus::Failed);
  EXPECT_EQ(event.exit_code, std::nullopt);
  EXPECT_EQ(event.summary, "Executed 'fixture' (2 args) -> no exit code (" + std::to_string(duration) + "ms)");
}

// A cancel while the program runs ends it: the operation is cancelled and so is its journal entry.
TEST_F(CommandDispatch, ACancelDuringTheRunEndsItAsCancelled) {
  host.set_policy(Capability::run_command, PolicySetting::allow);
  const std::string fixture = programs.install("bin/fixture", VORLANTHE_COMMAND_FIXTURE);
  send(envelope("op-long", "run_command", params(fixture, {"sleep", "100"})));
  // The "Running" activity marks that the request is past its checks. Cancelling before it would
  // test a cancel ahead of the run instead.
  ASSERT_TRUE(test_support::eventually([&] { return !activities("exec").empty(); }));
  ASSERT_TRUE(durable(coordinator->request_cancel("op-long")));
  auto t = terminal("op-long");
  EXPECT_EQ(t["state"], "cancelled") << t.dump();
  const std::string error = t["error"]["message"];
  EXPECT_EQ(error, std::string(execution::kCommandCancelled));
  const std::string line = "`" + fixture + " sleep 100`";
  EXPECT_EQ(activities("error"), std::vector<std::string>{"Command " + line + " failed: " + error});
  auto event = command_event("op-long");
  EXPECT_EQ(event.status, EventStatus::Cancelled);
  EXPECT_EQ(event.exit_code, std::nullopt);
  // A cancelled run comes back as an error and not as a result, so there is no measured duration
  // and the summary says 0ms, however long the program ran.
  EXPECT_EQ(event.summary, "Executed 'fixture' (2 args) -> no exit code (0ms)");
}

// The older command path runs the same action: the reply carries the result and `ok` true for a
// non-zero exit; without a registered workspace nothing is journalled.
TEST_F(CommandDispatch, TheOlderCommandPathRunsTheProgramToo) {
  host.set_policy(Capability::run_command, PolicySetting::allow);
  const std::string fixture = programs.install("bin/fixture", VORLANTHE_COMMAND_FIXTURE);
  // Created but not registered, so the command runs in a folder that belongs to no workspace.
  const std::string elsewhere = make_dir("elsewhere");
  test_support::Sink replies;
  const util::Json message{{"type", "command"},
                           {"request_id", "c-run"},
                           {"action", "run_command"},
                           {"params", params(fixture, {"err", "5", "exit", "1"}, elsewhere)}};
  bridge::handle_command_message(app(), util::OrderedJson::parse(message.dump()), replies.outbound());
  ASSERT_TRUE(replies.wait([](const auto& texts) { return texts.size() == 1; }));
  auto answer = util::Json::parse(replies.texts().at(0));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["request_id"], "c-run");
  EXPECT_EQ(answer["result"]["exit_code"], 1);
  // `err 5` makes the fixture write five x characters to standard error.
  EXPECT_EQ(answer["result"]["stderr"], "xxxxx");
  std::vector<std::string> keys;
  for (auto it = answer["result"].begin(); it != answer["result"].end(); ++it) keys.push_back(it.key());
  // The complete list of keys is compared, so a field added to or dropped from the reply fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"args", "cwd", "duration_ms", "exit_code", "program", "resolved_binary",
                                            "stderr", "stdout", "timed_out", "truncated"}));
  EXPECT_FALSE(answer.contains("journal_warning"));
  EXPECT_TRUE(command_events().empty());
}

// An answer for the session is treated as an answer for this one run: the activity says
// approved_once and the host gains no grant.
TEST_F(CommandDispatch, ForTheSessionCoversOneRunAndAddsNoGrant) {
  send(envelope("op-s1", "run_command", params(tool)));
  ASSERT_TRUE(host.answer_next(ApprovalDecision::allow_session));
  // Waiting for the end makes sure the first run's activities are there to read and that its card
  // is out of the way before the second request.
  terminal("op-s1");
  EXPECT_EQ(activities("exec").at(0), "Running `" + tool + "` (approved_once)");
  EXPECT_TRUE(host.grants().empty());
  send(envelope("op-s2", "run_command", params(tool)));
  // The second request is identical to the first, so the earlier answer would have covered it if
  // it had been kept.
  EXPECT_TRUE(host.answer_next(ApprovalDecision::deny));  // asked again
  EXPECT_EQ(terminal("op-s2")["state"], "denied");
}

// An absent `params` is told apart from an empty one. The command is checked before the folder:
// the empty object lacks both and is told about the command, while the last case, with a command,
// is told about `cwd`.
TEST_F(CommandDispatch, MissingParamsAndEmptyFieldsAnswerAtOnceWithoutAJournalEntry) {
  struct Case {
    std::optional<util::Json> params;
    std::string error;
  };
  const std::vector<Case> cases{
      {std::nullopt, "Missing parameters for run_command"},
      {util::Json::object(), "COMMAND_REQUIRED: Executable program name is required"},
      {util::Json::array(), "COMMAND_REQUIRED: Executable program name is required"},
      {util::Json{{"command", tool}}, "CWD_REQUIRED: Working directory cwd is required"},
  };
  for (const auto& c : cases) {
    test_support::Sink replies;
    util::Json message{{"type", "command"}, {"request_id", "c"}, {"action", "run_command"}};
    // The key is left out altogether for the first case; a null value would be a different
    // message.
    if (c.params) message["params"] = *c.params;
    bridge::handle_command_message(app(), util::OrderedJson::parse(message.dump()), replies.outbound());
    ASSERT_TRUE(replies.wait([](const auto& texts) { return texts.size() == 1; }));
    EXPECT_EQ(util::Json::parse(replies.texts().at(0))["error"], c.error);
  }
  EXPECT_TRUE(command_events().empty());
  // Not even a state emission or an activity: these requests are turned away before the user
  // interface hears of them.
  EXPECT_TRUE(host.emissions().empty());
}

}  // namespace
}  // namespace bridge_test
