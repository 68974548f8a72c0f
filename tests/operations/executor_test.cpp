// The executor core: exact dispatch over the catalogue, the reply's sorted keys, the parameter
// readers, and get_device_info through every outcome of the permission step.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "operations/executor/catalogue.hpp"
#include "operations/executor/device.hpp"
#include "operations/executor/entry.hpp"
#include "operations/executor/params.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/reply.hpp"
#include "operations/executor_host.hpp"
#include "permissions/capabilities.hpp"
#include "platform/words.hpp"
#include "support/wait.hpp"

namespace {

using namespace operations::executor;
using permissions::ApprovalDecision;
using permissions::Capability;
using permissions::PolicySetting;
using test_support::Emission;

// Drives the legacy action entry from outside the runtime and compares whole replies and whole
// emission lists, so a changed key, text or order fails a test. Each run() builds a new Host over
// the same shared state: policies, grants and emissions carry over from one call to the next
// within a test until they are reset. The call blocks until the reply arrives, which is why the
// approval test answers from a second thread. The parameter readers are plain functions and are
// tested without the fixture.
struct ExecutorFixture : ::testing::Test {
  std::shared_ptr<runtime::Runtime> rt = runtime::make_runtime(4);
  test_support::TestExecutorHost host;

  util::Json run(std::string action, std::optional<util::Json> params = std::nullopt, std::string request_id = "r1",
                 std::chrono::milliseconds wait = test_support::kEventWait) {
    return test_support::run_on(*rt, execute_legacy_action(host.host(wait), {}, std::move(request_id),
                                                           std::move(action), std::move(params), std::nullopt));
  }
};

TEST_F(ExecutorFixture, NamesOutsideTheCatalogueAreUnsupportedWithNothingEmitted) {
  // Near misses of real names: other letter case, a trailing space and the empty string. Lookup
  // neither trims nor folds case, and the error repeats the name exactly as given.
  for (std::string name : {"foo", "Read_File", "", "GET_DEVICE_INFO", "get_device_info ", "get_retention_executions"}) {
    util::Json reply = run(name);
    EXPECT_EQ(util::compact(reply),
              R"({"error":"Unsupported action ')" + name + R"('","ok":false,"request_id":"r1","type":"result"})")
        << name;
  }
  EXPECT_TRUE(host.emissions().empty());
}

TEST_F(ExecutorFixture, CatalogueHoldsTheFortyOneActionsInCapabilityOrder) {
  const auto& table = catalogue();
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, permissions::snake_name(permissions::all_capabilities()[i]));
    // Compares addresses: find_action must return the table's own entry, not a copy or another
    // entry with the same name.
    EXPECT_EQ(find_action(table[i].name), &table[i]);
  }
  // An action not built yet is known but still answers the unsupported text.
  for (const auto& entry : table) {
    // Entries with a body are skipped here; only those without one are expected to give the
    // unsupported text.
    if (entry.body) continue;
    const std::string name(entry.name);
    EXPECT_EQ(run(name, util::Json{{"content", "t"}})["error"], "Unsupported action '" + name + "'");
  }
}

TEST_F(ExecutorFixture, DeviceInfoAnswersSortedKeysAtEveryLevel) {
  // Each root tests how its display name is derived. Trailing slashes and "." parts are ignored,
  // so "/a//b/./" is named "b" and "/a/." is named "a". Where no usable last part remains, as in
  // "/" and "/a/..", the whole path is the name. The path itself is returned unchanged.
  host.set_roots({"/home/me/project/", "/", "/srv/data", "/a/..", "/a/.", "/a//b/./"});
  // Array params and an empty request id: the action does not reject the former, and the latter is
  // echoed as "".
  util::Json reply = run("get_device_info", util::Json::array({1, 2}), "");
  // Starts from a std::string so that each + joins text rather than adding pointers. Only object
  // keys are sorted; the arrays keep their own order, with roots as configured. The version is
  // written out here, so it must change along with the one the action reports.
  const std::string expected =
      std::string(R"({"ok":true,"request_id":"","result":{"allowed_roots":[)") +
      R"({"name":"project","path":"/home/me/project/"},{"name":"/","path":"/"},)" +
      R"({"name":"data","path":"/srv/data"},{"name":"/a/..","path":"/a/.."},{"name":"a","path":"/a/."},)" +
      R"({"name":"b","path":"/a//b/./"}],"app_version":"0.1.60","arch":")" +
      platform::kArch +
      R"(","capabilities":["read_file","list_directory","search_files","stat_file","get_device_info",)" +
      R"("create_directory","create_file","patch_file","write_file","run_command","list_workspaces",)" +
      R"("inspect_workspace","register_workspace"],"device_id":"device-1","name":"Test Mac","online":true,"os":")" +
      platform::kOs + R"("},"type":"result"})";
  EXPECT_EQ(util::compact(reply), expected);
  // No policy was set, and no waiting entry appears: the default setting lets this action through
  // without asking.
  EXPECT_EQ(host.emissions(), (std::vector<Emission>{{"state", ""}, {"info", "Inspected device capabilities & roots"}}));
}

TEST_F(ExecutorFixture, DeviceInfoDeniedByPolicy) {
  host.set_policy(Capability::get_device_info, PolicySetting::deny);
  util::Json reply = run("get_device_info");
  const std::string text = "Action 'get_device_info' is denied by your local desktop policy.";
  EXPECT_EQ(reply["error"], "USER_DENIED: " + text);
  EXPECT_EQ(reply["ok"], false);
  // A denial emits its activity before the state change, the reverse of the successful call, and
  // never reaches the waiting step.
  EXPECT_EQ(host.emissions(), (std::vector<Emission>{{"error", "Blocked device info: " + text}, {"state", ""}}));
}

// Every answer to the approval: the reply, the emissions in order, the grant left behind.
TEST_F(ExecutorFixture, DeviceInfoApprovalSequencePerAnswer) {
  struct Case {
    std::optional<ApprovalDecision> answer;  // none: the user never answers
    std::optional<std::string> error;
    // What follows the opening pair of state and waiting entries, which is the same for every case
    // and is added in the loop.
    std::vector<Emission> after_wait;
    bool grant;
  };
  const Emission state{"state", ""};
  const Emission inspected{"info", "Inspected device capabilities & roots"};
  // Allowing for the session emits one more state entry than allowing once, ahead of its activity.
  // The timeout text says 60s even though this test waits 50 ms, so it does not follow the host's
  // approval_wait.
  const std::vector<Case> cases = {
      {ApprovalDecision::allow_once, std::nullopt, {state, {"info", "Approved once: get_device_info"}, state, inspected},
       false},
      {ApprovalDecision::allow_session, std::nullopt,
       {state, state, {"info", "Granted for session: get_device_info"}, state, inspected}, true},
      {ApprovalDecision::deny, std::string(kFileUserDenied),
       {state, {"error", "Denied by user: get_device_info"}, state}, false},
      {std::nullopt, std::string(kFileTimedOut),
       {state, {"error", "Approval timed out after 60s for get_device_info"}, state}, false},
  };
  for (const auto& c : cases) {
    host.clear();
    // A session grant left by the previous case would let this one pass without asking, and the
    // answering thread would find nothing to answer.
    host.state->grants.clear();
    host.set_policy(Capability::get_device_info, PolicySetting::ask);
    std::thread user;
    // Started before run(), which blocks until the approval is settled. It captures the loop's
    // variables by reference, so it must be joined within this iteration.
    if (c.answer) user = std::thread([&] { ASSERT_TRUE(host.answer_next(*c.answer)); });
    const std::chrono::milliseconds wait = c.answer ? test_support::kEventWait : std::chrono::milliseconds(50);
    util::Json reply = run("get_device_info", std::nullopt, "r1", wait);
    // Joined before the checks, since an ASSERT that returned early with the thread still joinable
    // would end the process.
    if (user.joinable()) user.join();

    if (c.error) {
      EXPECT_EQ(reply["error"], *c.error);
    } else {
      EXPECT_EQ(reply["ok"], true);
    }
    std::vector<Emission> expected{state, {"info", "Waiting for approval to inspect device info"}};
    expected.insert(expected.end(), c.after_wait.begin(), c.after_wait.end());
    EXPECT_EQ(host.emissions(), expected);
    EXPECT_TRUE(host.approvals.list_pending().empty());  // the card is gone whatever the answer
    // Fatal on mismatch, because the next block indexes the first grant.
    ASSERT_EQ(host.grants().size(), c.grant ? 1u : 0u);
    if (c.grant) {
      EXPECT_EQ(host.grants()[0].scope.kind, permissions::GrantScopeKind::device);
      // The grant lets the next call pass without a card.
      host.clear();
      // The policy is still ask, so only the stored grant explains a success with no waiting
      // entry.
      EXPECT_EQ(run("get_device_info")["ok"], true);
      EXPECT_EQ(host.emissions(), (std::vector<Emission>{state, inspected}));
    }
  }
}

TEST(ParamReaders, ReadEachKindExactly) {
  using namespace params;
  // "over" is one more than the largest signed 64-bit integer, so integer() must refuse it rather
  // than wrap. "float" is refused too, although 3.0 is whole; real() accepts both.
  const util::Json p = util::Json::parse(
      R"({"max":9223372036854775807,"neg":-5,"over":9223372036854775808,"float":3.0,"s":"x","e":"",)"
      R"("b":true,"list":["a",1,null,"","b"],"notlist":"a"})");
  struct IntCase {
    const char* key;
    std::optional<std::int64_t> integer;
    std::optional<double> real;
  };
  for (const auto& c : std::vector<IntCase>{{"max", std::numeric_limits<std::int64_t>::max(), 9223372036854775807.0},
                                            {"neg", -5, -5.0},
                                            {"over", std::nullopt, 9223372036854775808.0},
                                            {"float", std::nullopt, 3.0},
                                            {"s", std::nullopt, std::nullopt}}) {
    EXPECT_EQ(integer(p, c.key), c.integer) << c.key;
    EXPECT_EQ(real(p, c.key), c.real) << c.key;
  }
  // The number and the null are dropped without failing the list, while the empty string is kept.
  EXPECT_EQ(text_list(p, "list"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(text_list(p, "notlist"), std::nullopt);
  EXPECT_EQ(text(p, "e"), "");
  // An empty string counts as absent for identifier(), whereas text() returns it.
  EXPECT_EQ(identifier(p, "e"), std::nullopt);
  EXPECT_EQ(identifier(p, "s"), "x");
  EXPECT_EQ(boolean(p, "b"), true);
  EXPECT_EQ(boolean(p, "s"), std::nullopt);
  // Params that are not an object hold nothing.
  EXPECT_EQ(text(util::Json::array({"s"}), "s"), std::nullopt);
  EXPECT_EQ(text(util::Json("s"), "s"), std::nullopt);
  // The workspace reference takes the first key present, whatever its value.
  EXPECT_EQ(workspace_reference(util::Json{{"workspace_id", 7}, {"path", "/p"}}), std::nullopt);
  // With both keys present the workspace_id wins; above, the number 7 gives nothing instead of
  // falling back to the path.
  EXPECT_EQ(workspace_reference(util::Json{{"workspace_id", "w"}, {"path", "/p"}}), "w");
}

}  // namespace
