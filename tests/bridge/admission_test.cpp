// Admission to registered workspaces: by id, by task, by path with nested roots (the deepest
// wins), the rules of which param counts, and an unreadable harness.
#include <gtest/gtest.h>

#include "bridge/dispatch_fixture.hpp"

namespace bridge_test {
namespace {

// Two registered workspaces, one nested in the other, with a task in progress only in the inner
// one. An expected admission thus shows both which root was picked and whether that workspace's
// running task was attached.
class AdmissionFixture : public DispatchFixture {
 protected:
  harness::workspace::WorkspaceRecord outer, inner;
  std::string inner_task;

  void SetUp() override {
    DispatchFixture::SetUp();
    // Nested roots: /roots/a holds /roots/a/b; /roots/a/bc is only in /roots/a.
    outer = register_dir(make_dir("a"));
    inner = register_dir(make_dir("a/b"));
    // Never registered, and its name starts with the text of the inner root. A plain prefix
    // comparison without a separator would put a/bc/file in a/b, so this folder exposes it.
    make_dir("a/bc");
    // Needs the id that registering the inner workspace returned. The outer workspace gets no
    // task, so its expected admissions carry none unless the params name one.
    inner_task = start_task(inner.workspace_id);
  }

  // The root expected is the workspace's canonical root, not the path that was asked about. The
  // final false says the harness could be read.
  bridge::OperationAdmission admitted_to(const harness::workspace::WorkspaceRecord& w,
                                         std::optional<std::string> task) const {
    return {w.workspace_id, std::move(task), w.canonical_root, false};
  }
};

TEST_F(AdmissionFixture, ParamsNameTheWorkspaceByTheFirstRuleThatApplies) {
  const std::string a = outer.canonical_root;
  const std::string b = inner.canonical_root;
  // The link itself lies outside both roots, so its text matches neither; only resolving it leads
  // to the inner workspace.
  fs::create_symlink(b, dir.file("link-to-b"));
  struct Case {
    const char* name;
    util::Json params;
    // An empty {} is the default admission: no workspace, no task, and the harness not marked as
    // unavailable.
    bridge::OperationAdmission expected;
  };
  // Two values can look equally useless yet differ: path 5 is passed over and cwd decides, while
  // path "" is taken as the answer and cwd is never used. For '..', b + "/../bc/new.txt" begins
  // with the inner root's text but lands in a/bc, so the outer root wins; b + "/new/../f.txt"
  // steps back from a name that does not exist and is admitted nowhere, although its text would
  // reduce to b + "/f.txt".
  const std::vector<Case> cases = {
      {"workspace id, with its in-progress task", {{"workspace_id", inner.workspace_id}}, admitted_to(inner, inner_task)},
      {"workspace id without task", {{"workspace_id", outer.workspace_id}}, admitted_to(outer, std::nullopt)},
      {"workspace id wins over a path", {{"workspace_id", outer.workspace_id}, {"path", b + "/x"}},
       admitted_to(outer, std::nullopt)},
      {"unregistered id does not fall back to the path", {{"workspace_id", "ws-unknown"}, {"path", b + "/x"}}, {}},
      {"task names its workspace", {{"task_id", inner_task}}, admitted_to(inner, inner_task)},
      {"task of another workspace is kept", {{"workspace_id", outer.workspace_id}, {"task_id", inner_task}},
       admitted_to(outer, inner_task)},
      {"path_or_workspace_id as an id", {{"path_or_workspace_id", outer.workspace_id}}, admitted_to(outer, std::nullopt)},
      {"path_or_workspace_id as a path", {{"path_or_workspace_id", b + "/c"}}, admitted_to(inner, inner_task)},
      {"deepest root wins", {{"path", b + "/c/d.txt"}}, admitted_to(inner, inner_task)},
      {"root itself", {{"path", b}}, admitted_to(inner, inner_task)},
      {"/a/bc is not inside /a/b", {{"path", a + "/bc/file"}}, admitted_to(outer, std::nullopt)},
      {"a path that does not exist goes by its nearest existing ancestor", {{"cwd", b + "/new/deeper"}},
       admitted_to(inner, inner_task)},
      // A new file is admitted where it will be created, never by its text.
      {"'..' over an existing directory, into an existing one", {{"path", b + "/../bc/new.txt"}},
       admitted_to(outer, std::nullopt)},
      {"'..' over an existing directory, into a missing one", {{"path", b + "/../bx/new.txt"}},
       admitted_to(outer, std::nullopt)},
      {"'.' components are dropped", {{"path", b + "/./new/./f.txt"}}, admitted_to(inner, inner_task)},
      {"'..' after a missing name resolves nowhere", {{"path", b + "/new/../f.txt"}}, {}},
      {"a link into a root is resolved", {{"root", dir.file("link-to-b").string()}}, admitted_to(inner, inner_task)},
      {"a new file below a link into a root", {{"path", dir.file("link-to-b").string() + "/new.txt"}},
       admitted_to(inner, inner_task)},
      {"path before cwd", {{"path", a + "/bc"}, {"cwd", b}}, admitted_to(outer, std::nullopt)},
      {"empty path_or_workspace_id does not count", {{"path_or_workspace_id", ""}, {"path", b}},
       admitted_to(inner, inner_task)},
      {"empty path counts (and holds nothing)", {{"path", ""}, {"cwd", b}}, {}},
      {"non-string path is skipped", {{"path", 5}, {"cwd", b}}, admitted_to(inner, inner_task)},
      {"outside every root", {{"path", dir.file("elsewhere").string()}}, {}},
      {"nothing named", util::Json::object(), {}},
      {"params not an object", util::Json::array({b}), {}},
  };
  const auto h = executor_host();
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::admit_operation_for_request(h, c.params), c.expected) << c.name;
  }
  EXPECT_EQ(bridge::admit_operation_for_request(h, std::nullopt), bridge::OperationAdmission{});
  // This overload takes a path directly, without the rules for choosing a param, but still
  // attaches the workspace's running task.
  EXPECT_EQ(bridge::admit_operation(h, b + "/c"), admitted_to(inner, inner_task));
  EXPECT_EQ(bridge::admit_operation(h, std::nullopt), bridge::OperationAdmission{});
}

// Naming a task switches off the default one: the same path without task_id gives inner_task in
// the table above, while here the task stays empty.
TEST_F(AdmissionFixture, AnUnknownTaskNamesNoWorkspaceAndIsNotCarried) {
  const auto h = executor_host();
  // The path still admits; the unknown task is not the workspace's in-progress one either.
  auto admission =
      bridge::admit_operation_for_request(h, util::Json{{"task_id", "task-missing"}, {"path", inner.canonical_root}});
  EXPECT_EQ(admission, admitted_to(inner, std::nullopt));

  // Through dispatch the operation is journalled without a task, and its action answers.
  dispatch(envelope("op-t", "get_task_state", util::Json{{"task_id", "task-missing"}, {"path", inner.canonical_root}}));
  auto terminal = sink.wait_terminal("op-t");
  ASSERT_TRUE(terminal);
  auto record = durable(coordinator->shared->store.get("op-t")).value();
  // The record is there although the action fails, since admission and the action's outcome are
  // separate. The checks below dereference it, so its absence has to stop the test.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->workspace_id, inner.workspace_id);
  EXPECT_EQ(record->task_id, std::nullopt);
  EXPECT_EQ((*terminal)["state"], "failed");
  // Only the code is searched for, so the wording around it may change.
  EXPECT_NE((*terminal)["error"]["message"].get<std::string>().find("TASK_NOT_FOUND"), std::string::npos)
      << terminal->dump();
}

TEST_F(AdmissionFixture, AnUnreadableHarnessMarksTheAdmission) {
  harness_down = true;
  const auto h = executor_host();
  // All other fields keep their defaults, so equality also proves that no workspace, task or root
  // is carried along with the mark.
  bridge::OperationAdmission unavailable;
  unavailable.harness_unavailable = true;
  EXPECT_EQ(bridge::admit_operation_for_request(h, util::Json{{"workspace_id", outer.workspace_id}}), unavailable);
  // Without params there is nothing to look up, yet the mark is still set. It reports the state of
  // the harness, which keeps this case apart from a request that merely matches no workspace.
  EXPECT_EQ(bridge::admit_operation_for_request(h, std::nullopt), unavailable);
  EXPECT_EQ(bridge::admit_operation(h, outer.canonical_root), unavailable);
}

}  // namespace
}  // namespace bridge_test
