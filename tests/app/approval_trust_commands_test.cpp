// The approval, grant and trust commands against the real approval manager and harness.db: an
// approval made here shows in get_state, is answered with respond_approval, and the action
// waiting on the runtime's pool receives the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/commands.hpp"
#include "app/temp_home.hpp"
#include "harness/store.hpp"
#include "permissions/approval_wait.hpp"
#include "support/recording_emitter.hpp"
#include "util/json.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using permissions::ApprovalDecision;
using permissions::Capability;
using permissions::GrantScope;

// Members are built in declaration order, so the temporary home and the recorder exist before
// AppState::create runs and are destroyed after context.
struct Fixture {
  app_test::TempHome home;
  test_support::RecordingEmitter recorder;
  commands::Context context{state::AppState::create({platform::memory_secret_store()}), recorder.emitter()};

  // Takes the reply through a reference to a local, so it suits commands that answer before handle
  // returns. If none has come by then, the caller gets the error "no reply" in place of a hang.
  Result<std::string> call(const std::string& command, const util::Json& args = util::Json::object()) {
    std::optional<Result<std::string>> answer;
    commands::handle(context, command, util::compact(args), [&](Result<std::string> r) { answer = std::move(r); });
    if (!answer) return fail("no reply");
    return *answer;
  }
  // A failed answer marks the test failed and yields a null Json, so the test goes on to its next
  // check. The streamed error() is evaluated only when the expectation fails, which is why it may
  // stand beside a successful answer.
  util::Json json_of(const Result<std::string>& answer) {
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? util::Json::parse(*answer) : util::Json();
  }
};

// Parameters are taken by value because the coroutine outlives ask, which returns while the wait
// is still running; references would dangle in the coroutine frame.
asio::awaitable<permissions::ApprovalWaitOutcome> wait_for_user(permissions::ApprovalManager approvals,
                                                                permissions::PendingApproval approval,
                                                                permissions::DecisionReceiver receiver) {
  co_return co_await permissions::await_operation_approval({}, std::move(approvals), std::move(approval),
                                                           std::move(receiver), test_support::kEventWait);
}

struct Waiting {
  permissions::PendingApproval approval;
  std::future<permissions::ApprovalWaitOutcome> outcome;
};

// An action asking the user, waiting on the runtime's pool as the executor does.
Waiting ask(Fixture& f, Capability capability, GrantScope scope) {
  auto approvals = f.context.state.approvals();
  permissions::ApprovalDetails details;
  details.requester_login = "octocat";
  // The approval is pending from here, before the coroutine is spawned, so a test can list or
  // answer it as soon as ask returns, whether or not the pool has started waiting.
  auto [approval, receiver] = approvals.create_approval("req-1", capability, scope.path, scope, details);
  // approval is copied into the coroutine because it is also returned below, while the receiver is
  // moved to its one user. use_future turns the coroutine's result, or an exception from it, into
  // a std::future.
  auto outcome = asio::co_spawn(runtime::executor(*f.context.runtime),
                                wait_for_user(approvals, approval, std::move(receiver)), asio::use_future);
  return {approval, std::move(outcome)};
}

TEST(RespondApproval, TheWaitingActionReceivesTheAnswer) {
  struct Case {
    const char* decision;
    Capability capability;
    ApprovalDecision received;
    // Whether the answer must leave a session grant behind. The last row shows that this is
    // separate from what the waiter hears: it receives allow_session for run_command, yet no grant
    // is kept.
    bool adds_grant;
  };
  const Case cases[] = {
      {"ALLOW_SESSION", Capability::write_file, ApprovalDecision::allow_session, true},
      {"allow_once", Capability::write_file, ApprovalDecision::allow_once, false},
      {"Deny", Capability::create_file, ApprovalDecision::deny, false},
      {"allow_session", Capability::run_command, ApprovalDecision::allow_session, false},  // commands: no grant
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    Fixture f;
    auto scope = c.capability == Capability::write_file ? GrantScope::exact_path("/r/a.txt") : GrantScope::directory("/r");
    auto waiting = ask(f, c.capability, scope);

    auto state = f.json_of(f.call("get_state"));
    ASSERT_EQ(state["pending_approvals"].size(), 1u);
    EXPECT_EQ(state["pending_approvals"][0]["approval_id"], waiting.approval.approval_id);
    EXPECT_EQ(util::compact(util::Json::parse(util::compact(permissions::to_json(waiting.approval)))),
              util::compact(state["pending_approvals"][0]));

    auto view = f.json_of(
        f.call("respond_approval", {{"approvalId", waiting.approval.approval_id}, {"decision", c.decision}}));
    EXPECT_TRUE(view["pending_approvals"].empty());
    // Waiting for ready first keeps get from blocking without limit if the answer did not reach
    // the waiter. A std::future gives its value once, so get is called a single time.
    ASSERT_EQ(waiting.outcome.wait_for(test_support::kEventWait), std::future_status::ready);
    EXPECT_EQ(waiting.outcome.get(), permissions::ApprovalWaitOutcome(c.received));

    ASSERT_EQ(view["session_grants"].size(), c.adds_grant ? 1u : 0u);
    if (c.adds_grant) {
      EXPECT_EQ(view["session_grants"][0]["capability"], "write_file");
      EXPECT_EQ(view["session_grants"][0]["scope"], util::Json::parse(R"({"type":"exact_path","path":"/r/a.txt"})"));
      EXPECT_FALSE(view["session_grants"][0].contains("approved_constituents"));
    }
    EXPECT_EQ(f.recorder.names(), std::vector<std::string>{"bridge-state"});
    EXPECT_EQ(util::Json::parse(f.recorder.events()[0].payload), view);
    // Answered once only.
    EXPECT_EQ(f.call("respond_approval", {{"approvalId", waiting.approval.approval_id}, {"decision", "deny"}}).error(),
              "Approval request not found or already handled");
  }
}

// Runs through ways an answer can fail while one approval stays pending, then withdraws it. Case
// is ignored in decision words, as the rows of the previous test show, but a blank, a hyphen or a
// shortened word is refused.
TEST(RespondApproval, RefusalsLeaveTheApprovalPending) {
  Fixture f;
  auto waiting = ask(f, Capability::write_file, GrantScope::exact_path("/r/a.txt"));
  for (const char* bad : {" allow_once", "allow_once ", "allow", "", "allow-once"}) {
    EXPECT_EQ(f.call("respond_approval", {{"approvalId", waiting.approval.approval_id}, {"decision", bad}}).error(),
              std::string("Invalid approval decision '") + bad + "'");
  }
  EXPECT_EQ(f.call("respond_approval", {{"approvalId", "no-such-id"}, {"decision", "deny"}}).error(),
            "Approval request not found or already handled");
  EXPECT_TRUE(f.recorder.events().empty());
  EXPECT_EQ(f.context.state.approvals().list_pending().size(), 1u);

  // A disconnect withdraws it: the waiter hears so, and the answer finds nothing.
  f.call("disconnect");
  ASSERT_EQ(waiting.outcome.wait_for(test_support::kEventWait), std::future_status::ready);
  // Withdrawal arrives as the error side of the outcome, so the waiting action can tell it from a
  // user's deny, which arrives as a value.
  EXPECT_EQ(waiting.outcome.get(), permissions::ApprovalWaitOutcome(std::unexpected(
                                       permissions::ApprovalWaitError{permissions::ApprovalWaitError::Kind::withdrawn, {}})));
  EXPECT_EQ(f.call("respond_approval", {{"approvalId", waiting.approval.approval_id}, {"decision", "allow_once"}}).error(),
            "Approval request not found or already handled");
}

// Hands events to a page as the shell does: at once on the page's own thread (the one that makes
// this), in the order pushed for other threads once that thread's loop turns.
struct PageThread {
  std::thread::id owner = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::function<void()>> queued;
  std::vector<util::Json> views;  // the "bridge-state" payloads, as the page received them

  // On the owner thread the delivery runs at once, ahead of anything still queued by other
  // threads; that is how an older push can arrive after a newer one. No lock is needed there,
  // because views is touched by deliveries alone, and those run on that thread.
  void post(std::function<void()> deliver) {
    if (std::this_thread::get_id() == owner) return deliver();
    std::lock_guard lock(mutex);
    queued.push_back(std::move(deliver));
  }
  // Must be called on the owner thread. The queue is swapped out under the lock and run after it
  // is released, so other threads can go on pushing; what they push meanwhile waits for the next
  // turn.
  void turn() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(queued);
    }
    for (auto& deliver : now) deliver();
  }
  // The closures keep a pointer to this object, so it must stay alive at the same address while
  // the emitter is in use.
  ui_port::Emitter emitter() {
    ui_port::Emitter e;
    e.emit = [this](const std::string& event, const std::string& payload) {
      post([this, event, payload] {
        if (event == "bridge-state") views.push_back(util::Json::parse(payload));
      });
    };
    // Here build runs at delivery, on the page's thread, so a view that waited in the queue shows
    // the state as it is when the page takes it.
    e.emit_built = [this](const std::string& event, std::function<std::string()> build) {
      post([this, event, build] {
        if (event == "bridge-state") views.push_back(util::Json::parse(build()));
      });
    };
    return e;
  }
};

// The worker's push is queued first and delivered last. Had it carried a finished payload from
// before the answer, the page would end with one pending approval and no grant; building it on
// delivery gives one grant and nothing pending. Joining the worker before answering fixes that
// order.
TEST(RespondApproval, AViewPushedFromAnotherThreadNeverTakesThePageBehindTheAnswer) {
  Fixture f;
  PageThread page;
  f.context.emitter = page.emitter();
  auto waiting = ask(f, Capability::create_file, GrantScope::directory("/r"));
  // A worker's view of the state before the answer, still on its way when the answer comes.
  std::thread([context = f.context]() mutable { commands::emit_state(context); }).join();
  auto answer = f.json_of(
      f.call("respond_approval", {{"approvalId", waiting.approval.approval_id}, {"decision", "allow_session"}}));
  ASSERT_EQ(answer["session_grants"].size(), 1u);
  page.turn();
  ASSERT_FALSE(page.views.empty());
  EXPECT_EQ(page.views.back()["session_grants"], answer["session_grants"]);
  EXPECT_TRUE(page.views.back()["pending_approvals"].empty());
  ASSERT_EQ(waiting.outcome.wait_for(test_support::kEventWait), std::future_status::ready);
}

// ask creates the approval directly, so the second round asks again even though the grant from the
// first already covers /r.
TEST(RespondApproval, ASecondSessionAnswerForTheSameScopeKeepsOneGrant) {
  Fixture f;
  for (int i = 0; i < 2; ++i) {
    auto waiting = ask(f, Capability::create_file, GrantScope::directory("/r"));
    f.json_of(f.call("respond_approval", {{"approvalId", waiting.approval.approval_id}, {"decision", "allow_session"}}));
    ASSERT_EQ(waiting.outcome.wait_for(test_support::kEventWait), std::future_status::ready);
  }
  auto grants = f.context.state.session_grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].capability, Capability::create_file);
}

struct TrustFixture : Fixture {
  std::string root;
  harness::workspace::WorkspaceRecord workspace;
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
  // The folders are made first, as fs::canonical fails on a path that does not exist.
  TrustFixture() {
    fs::create_directories(home.dir.path() / "roots/proj");
    root = fs::canonical(home.dir.path() / "roots").string();
    EXPECT_TRUE(context.state.update_config([&](models::AppConfig& c) { c.allowed_roots = {root}; }).has_value());
  }
  void register_proj() {
    auto registered = (*context.state.harness_store())->register_workspace(root + "/proj", std::string("Proj"), {root});
    ASSERT_TRUE(registered.has_value()) << registered.error();
    workspace = *registered;
  }
};

TEST(TrustCommands, ListSetAndListAgain) {
  TrustFixture f;
  EXPECT_EQ(*f.call("list_workspace_trust_policies"), "[]");
  f.register_proj();
  const std::string head = R"({"workspace_id":")" + f.workspace.workspace_id +
                           R"(","workspace_name":"Proj","canonical_root":")" + f.workspace.canonical_root + R"(",)";
  // A registered workspace is listed before a policy was set for it, with guarded, workspace and
  // local_broker as the defaults.
  EXPECT_EQ(*f.call("list_workspace_trust_policies"),
            "[" + head + R"("mode":"guarded","sandbox_scope":"workspace","credential_policy":"local_broker"}])");

  auto set = f.call("set_workspace_trust_policy",
                    {{"workspaceId", f.workspace.workspace_id}, {"mode", "full_access"}, {"sandboxScope", "device"}});
  const std::string full = head + R"("mode":"full_access","sandbox_scope":"device","credential_policy":"local_broker"})";
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(*set, full);
  EXPECT_EQ(*f.call("list_workspace_trust_policies"), "[" + full + "]");
  EXPECT_TRUE(f.recorder.events().empty());  // the page puts the answer into its list itself
  auto stored = f.context.state.trust_store()->get(f.workspace.workspace_id, f.workspace.canonical_root);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->mode, trust::TrustMode::full_access);
}

TEST(TrustCommands, WordsMayComeAsObjectsWithOneNullKey) {
  TrustFixture f;
  f.register_proj();
  // Rows mix the two spellings: both arguments as objects, then just the mode, then just the
  // scope. stored_as below is matched to them by index.
  const util::Json forms[][2] = {
      {util::Json{{"approve_for_me", nullptr}}, util::Json{{"allowed_roots", nullptr}}},
      {util::Json{{"full_access", nullptr}}, "device"},
      {"guarded", util::Json{{"workspace", nullptr}}},
  };
  const std::pair<trust::TrustMode, trust::SandboxScope> stored_as[] = {
      {trust::TrustMode::approve_for_me, trust::SandboxScope::allowed_roots},
      {trust::TrustMode::full_access, trust::SandboxScope::device},
      {trust::TrustMode::guarded, trust::SandboxScope::workspace},
  };
  // The rows write to the same workspace in turn. The last one equals the defaults, but it follows
  // full_access and device, so finding guarded and workspace shows that it too was stored.
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    auto set = f.call("set_workspace_trust_policy",
                      {{"workspaceId", f.workspace.workspace_id}, {"mode", forms[i][0]}, {"sandboxScope", forms[i][1]}});
    ASSERT_TRUE(set.has_value()) << i << ": " << set.error();
    auto stored = f.context.state.trust_store()->get(f.workspace.workspace_id, f.workspace.canonical_root);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->mode, stored_as[i].first) << i;
    EXPECT_EQ(stored->sandbox_scope, stored_as[i].second) << i;
  }
}

TEST(TrustCommands, SetRefusals) {
  TrustFixture f;
  f.register_proj();
  // Asks for approve_for_me, which differs from the guarded default, so a refused call that stored
  // something would show in the final check.
  auto set = [&](const std::string& id) {
    return f.call("set_workspace_trust_policy", {{"workspaceId", id}, {"mode", "approve_for_me"}, {"sandboxScope", "allowed_roots"}});
  };
  // The root finds the workspace, but the policy is keyed by the id as given.
  EXPECT_EQ(set(f.workspace.canonical_root).error(),
            "WORKSPACE_NOT_FOUND: Workspace '" + f.workspace.canonical_root + "' is not registered");
  EXPECT_EQ(set("ws_0123").error(), "WORKSPACE_NOT_FOUND: Workspace 'ws_0123' not found in registry");
  // A workspace outside the Allowed Roots is not reachable from the window.
  ASSERT_TRUE(f.context.state.update_config([](models::AppConfig& c) { c.allowed_roots = {"/nonexistent-root"}; }).has_value());
  auto outside = set(f.workspace.workspace_id);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().rfind("WORKSPACE_NOT_ACCESSIBLE: ", 0), 0u) << outside.error();
  auto stored = f.context.state.trust_store()->get(f.workspace.workspace_id, f.workspace.canonical_root);
  EXPECT_EQ(stored->mode, trust::TrustMode::guarded);  // nothing was stored
}

}  // namespace
