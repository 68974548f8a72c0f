// Slots, shared/exclusive claims, queue reasons and the claim of every action.
#include <gtest/gtest.h>

#include <filesystem>

#include "operations/scheduler.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace operations::scheduler;

// Drives an OperationScheduler through try_acquire and release and checks each answer, then checks
// derive_resource_claim, which turns an action, its params and an admitted root into the key and
// mode that the scheduler compares. These two helpers build claims by hand, so the scheduler tests
// do not depend on how keys are derived; the last two tests join both halves. An operation that
// was refused stays queued under its id, and the tests retry it by calling try_acquire again with
// that same id after a release.
ResourceClaim shared(std::string key) { return {std::move(key), false}; }
ResourceClaim exclusive(std::string key) { return {std::move(key), true}; }

TEST(Scheduler, ReadersShareAndAWriterWaitsBehindThem) {
  OperationScheduler s;
  EXPECT_TRUE(s.try_acquire("r1", shared("file:/a")).run_now);
  EXPECT_TRUE(s.try_acquire("r2", shared("file:/a")).run_now);
  auto w = s.try_acquire("w", exclusive("file:/a"));
  EXPECT_FALSE(w.run_now);
  EXPECT_EQ(w.queue_reason, "resource_locked");
  EXPECT_EQ(w.resource_key, "file:/a");
  ASSERT_TRUE(w.blocked_by_operation_id);
  // Both readers hold the key, so either id is a correct answer; the test leaves the choice open.
  EXPECT_TRUE(*w.blocked_by_operation_id == "r1" || *w.blocked_by_operation_id == "r2");
}

TEST(Scheduler, AWaitingWriterHoldsBackNewReaders) {
  OperationScheduler s;
  ASSERT_TRUE(s.try_acquire("r1", shared("file:/a")).run_now);
  ASSERT_FALSE(s.try_acquire("w", exclusive("file:/a")).run_now);
  // r2 would be compatible with the running r1. It is refused because of the queued w, and the
  // blocker named is that queue entry, not a runner. Without this rule a steady flow of readers
  // could keep a writer waiting forever.
  auto r2 = s.try_acquire("r2", shared("file:/a"));
  EXPECT_FALSE(r2.run_now);
  EXPECT_EQ(r2.queue_reason, "resource_locked");
  EXPECT_EQ(r2.blocked_by_operation_id, "w");
  // Once the reader is gone the writer runs, then the reader waits on it as a runner.
  s.release("r1");
  // Both w and r2 are queued at this point. The writer's own entry must not block its retry, and
  // neither may the shared entry of r2.
  EXPECT_TRUE(s.try_acquire("w", exclusive("file:/a")).run_now);
  auto again = s.try_acquire("r2", shared("file:/a"));
  EXPECT_FALSE(again.run_now);
  EXPECT_EQ(again.blocked_by_operation_id, "w");
  // w left the queue when it was granted, so the single entry belongs to r2.
  EXPECT_EQ(s.queue_entries.size(), 1u);  // r2 once, its earlier entry replaced
}

TEST(Scheduler, ExclusiveClaimIsNotHeldBackByQueuedReaders) {
  OperationScheduler s;
  ASSERT_TRUE(s.try_acquire("w1", exclusive("file:/a")).run_now);
  ASSERT_FALSE(s.try_acquire("r", shared("file:/a")).run_now);
  // /b has no runner and no waiter, so neither w1 nor the queued r affects this claim.
  EXPECT_TRUE(s.try_acquire("w2", exclusive("file:/b")).run_now);
  s.release("w1");
  // Readers queued on /a do not stop a new writer on the now-free key.
  EXPECT_TRUE(s.try_acquire("w3", exclusive("file:/a")).run_now);
}

TEST(Scheduler, FourRunAtMostAndTheKeyCheckComesFirst) {
  OperationScheduler s;
  // Distinct keys and shared claims rule out any key conflict, so the number of slots is the only
  // limit the next request can meet.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.try_acquire("op" + std::to_string(i), shared("k" + std::to_string(i))).run_now);
  // Nothing holds k4. The refusal comes from the full slots, which no single operation causes, so
  // no blocker is named.
  auto fifth = s.try_acquire("op4", shared("k4"));
  EXPECT_FALSE(fifth.run_now);
  EXPECT_EQ(fifth.queue_reason, "device_concurrency_limit");
  EXPECT_FALSE(fifth.blocked_by_operation_id);
  // Here both obstacles apply: all four slots are taken and op0 reads k0. The reported reason is
  // the key, which also gives the caller an operation to wait for.
  auto locked = s.try_acquire("op5", exclusive("k0"));
  EXPECT_EQ(locked.queue_reason, "resource_locked");
  EXPECT_EQ(locked.blocked_by_operation_id, "op0");
  // The two refused requests left no claim among the runners.
  EXPECT_EQ(s.running_claims.size(), 4u);
}

TEST(Scheduler, ARunningOperationAskingAgainKeepsItsOneSlot) {
  OperationScheduler s;
  ASSERT_TRUE(s.try_acquire("a", exclusive("file:/a")).run_now);
  // The answer is yes, but the new claim is not recorded: a keeps its exclusive hold on file:/a,
  // and file:/other is not locked by this call.
  EXPECT_TRUE(s.try_acquire("a", shared("file:/other")).run_now);
  EXPECT_EQ(s.running_claims.size(), 1u);
  EXPECT_EQ(s.running_claims.at("a"), exclusive("file:/a"));
  // The return value tells whether the id was running, so a second release is harmless and gives
  // false.
  EXPECT_TRUE(s.release("a"));
  EXPECT_FALSE(s.release("a"));
}

TEST(Scheduler, ACancelledWaiterLeavesNoResidue) {
  OperationScheduler s;
  ASSERT_TRUE(s.try_acquire("w1", exclusive("file:/a")).run_now);
  ASSERT_FALSE(s.try_acquire("w2", exclusive("file:/a")).run_now);
  // False because w2 never held a slot; the call still has to remove its queue entry.
  EXPECT_FALSE(s.release("w2"));  // cancelled while queued
  EXPECT_TRUE(s.queue_entries.empty());
  s.release("w1");
  // A leftover exclusive entry of w2 would hold this reader back, just as a live waiting writer
  // does.
  EXPECT_TRUE(s.try_acquire("r", shared("file:/a")).run_now);
}

TEST(Scheduler, ConflictsNeedTheSameKeyAndOneWriter) {
  OperationScheduler s;
  ASSERT_TRUE(s.try_acquire("r", shared("directory:/d")).run_now);
  EXPECT_FALSE(s.conflicting_running_operation(shared("directory:/d")));
  EXPECT_EQ(s.conflicting_running_operation(exclusive("directory:/d")), "r");
  // Keys are compared with case, so /d and /D are different resources.
  EXPECT_FALSE(s.conflicting_running_operation(exclusive("directory:/D")));
}

TEST(ResourceClaim, EveryActionRowDerivesItsKeyAndMode) {
  const std::optional<std::string> no_root;
  const std::optional<std::string> root = "/ws/root";
  const util::Json with_ws = {{"workspace_id", "ws_1"}};
  const util::Json empty = util::Json::object();
  // Every row is derived twice, with and without a workspace, against one expected mode: the mode
  // depends on the action alone, while the key depends on the params and root too.
  struct Row {
    const char* action;
    const char* key_with_ws;  // params name workspace ws_1, admitted to /ws/root
    const char* key_bare;     // no params, no workspace
    bool exclusive;
  };
  // Without a path, file, directory and command actions take the admitted root, or "/" when there
  // is none. The workspace, memory and retention rows take the workspace id, or "device" as the
  // last resort. So for the same params read_file gives file:/ws/root and list_tasks gives
  // workspace:ws_1.
  const Row rows[] = {
      {"read_file", "file:/ws/root", "file:/", false},
      {"stat_file", "file:/ws/root", "file:/", false},
      {"create_file", "file:/ws/root", "file:/", true},
      {"write_file", "file:/ws/root", "file:/", true},
      {"patch_file", "file:/ws/root", "file:/", true},
      {"list_directory", "directory:/ws/root", "directory:/", false},
      {"search_files", "directory:/ws/root", "directory:/", false},
      {"create_directory", "directory:/ws/root", "directory:/", true},
      {"run_command", "command-workspace:/ws/root", "command-workspace:/", true},
      {"list_workspaces", "workspace:ws_1", "workspace:device", false},
      {"inspect_workspace", "workspace:ws_1", "workspace:device", false},
      {"list_tasks", "workspace:ws_1", "workspace:device", false},
      {"get_task_state", "workspace:ws_1", "workspace:device", false},
      {"get_task_history", "workspace:ws_1", "workspace:device", false},
      {"get_checkpoint", "workspace:ws_1", "workspace:device", false},
      {"list_checkpoints", "workspace:ws_1", "workspace:device", false},
      {"resume_workspace", "workspace:ws_1", "workspace:device", false},
      {"register_workspace", "workspace:ws_1", "workspace:device", true},
      {"start_task", "workspace:ws_1", "workspace:device", true},
      {"pause_task", "workspace:ws_1", "workspace:device", true},
      {"resume_task", "workspace:ws_1", "workspace:device", true},
      {"finish_task", "workspace:ws_1", "workspace:device", true},
      {"abandon_task", "workspace:ws_1", "workspace:device", true},
      {"create_checkpoint", "workspace:ws_1", "workspace:device", true},
      {"recall_memory", "memory-workspace:ws_1", "memory-workspace:device", false},
      {"search_memories", "memory-workspace:ws_1", "memory-workspace:device", false},
      {"list_memories", "memory-workspace:ws_1", "memory-workspace:device", false},
      {"build_context", "memory-workspace:ws_1", "memory-workspace:device", false},
      {"remember_memory", "memory-workspace:ws_1", "memory-workspace:device", true},
      {"promote_memory", "memory-workspace:ws_1", "memory-workspace:device", true},
      {"forget_memory", "memory-workspace:ws_1", "memory-workspace:device", true},
      {"get_retention_policy", "retention-workspace:ws_1", "retention-workspace:device", false},
      {"plan_retention", "retention-workspace:ws_1", "retention-workspace:device", false},
      {"list_retention_runs", "retention-workspace:ws_1", "retention-workspace:device", false},
      {"get_retention_run", "retention-workspace:ws_1", "retention-workspace:device", false},
      {"list_retention_executions", "retention-workspace:ws_1", "retention-workspace:device", false},
      {"get_retention_execution", "retention-workspace:ws_1", "retention-workspace:device", false},
      {"set_retention_policy", "retention-workspace:ws_1", "retention-workspace:device", true},
      {"execute_retention", "retention-workspace:ws_1", "retention-workspace:device", true},
      // Other names: the root or "device"; a named workspace id is not looked at.
      {"get_device_info", "workspace:/ws/root", "workspace:device", true},
      {"get_workspace_authority", "workspace:/ws/root", "workspace:device", true},
      {"no_such_action", "workspace:/ws/root", "workspace:device", true},
      {"Read_File", "workspace:/ws/root", "workspace:device", true},
  };
  for (const auto& row : rows) {
    const auto with = derive_resource_claim(row.action, with_ws, root);
    EXPECT_EQ(with.resource_key, row.key_with_ws) << row.action;
    EXPECT_EQ(with.exclusive, row.exclusive) << row.action;
    // Null params must work like an object without members.
    const auto bare = derive_resource_claim(row.action, util::Json(nullptr), no_root);
    EXPECT_EQ(bare.resource_key, row.key_bare) << row.action;
    EXPECT_EQ(bare.exclusive, row.exclusive) << row.action;
  }
  // The root names the workspace when the params name none.
  EXPECT_EQ(derive_resource_claim("list_tasks", empty, root).resource_key, "workspace:/ws/root");
  // An empty id still counts as given, so the key ends after the colon instead of falling back to
  // the root.
  EXPECT_EQ(derive_resource_claim("list_tasks", util::Json{{"workspace_id", ""}}, root).resource_key, "workspace:");
  // A number is not a usable id and is treated as absent, so the root is used.
  EXPECT_EQ(derive_resource_claim("list_tasks", util::Json{{"workspace_id", 7}}, root).resource_key,
            "workspace:/ws/root");
}

TEST(ResourceClaim, PathsRootsAndWorkingDirectoriesPickTheirKey) {
  const std::optional<std::string> no_root;
  const std::optional<std::string> root = "/ws/root";
  EXPECT_EQ(derive_resource_claim("read_file", util::Json{{"path", "/nowhere/x"}}, root).resource_key,
            "file:/nowhere/x");
  // A path that is not a string falls back to the admitted root.
  EXPECT_EQ(derive_resource_claim("read_file", util::Json{{"path", 3}}, root).resource_key, "file:/ws/root");
  // Listing: "root" counts only when there is no "path" member at all.
  EXPECT_EQ(derive_resource_claim("list_directory", util::Json{{"root", "/nowhere/r"}}, root).resource_key,
            "directory:/nowhere/r");
  // The null "path" cannot be used itself, yet its presence is enough to keep "root" from being
  // read.
  EXPECT_EQ(derive_resource_claim("search_files", util::Json{{"path", nullptr}, {"root", "/nowhere/r"}}, root)
                .resource_key,
            "directory:/ws/root");
  // Commands: the admitted root wins over the working directory.
  EXPECT_EQ(derive_resource_claim("run_command", util::Json{{"cwd", "/nowhere/c"}}, root).resource_key,
            "command-workspace:/ws/root");
  // Only without an admitted root does the working directory decide the key.
  EXPECT_EQ(derive_resource_claim("run_command", util::Json{{"cwd", "/nowhere/c"}}, no_root).resource_key,
            "command-workspace:/nowhere/c");
}

TEST(ResourceClaim, OrderedParamsGiveTheSameClaim) {
  auto params = util::parse_strict(R"({"workspace_id":"ws_9","path":"/nowhere/p"})");
  ASSERT_TRUE(params);
  // These two compare whole claims, key and mode together. The same params serve both actions:
  // write_file takes the path and list_memories takes the workspace id.
  EXPECT_EQ(derive_resource_claim("write_file", *params, std::nullopt), exclusive("file:/nowhere/p"));
  EXPECT_EQ(derive_resource_claim("list_memories", *params, std::nullopt), shared("memory-workspace:ws_9"));
}

TEST(ResourceClaim, CanonicalPathResolvesLinksOrNormalisesText) {
  test_support::TempDir dir;
  const auto target = dir.file("target");
  std::filesystem::create_directory(target);
  std::filesystem::create_directory_symlink(target, dir.file("link"));
  // The temporary directory may itself lie behind a link, so the expected text is made canonical
  // too.
  const std::string canonical_target = std::filesystem::canonical(target).string();
  EXPECT_EQ(canonical_resource_path((dir.path() / "link").string()), canonical_target);
  // A path that does not exist yet keeps its links and loses "." and "..".
  EXPECT_EQ(canonical_resource_path("/tmp/x/../y"), "/tmp/y");
  // "." and the empty part vanish, ".." removes b, and the trailing slash goes, which leaves
  // nowhere, a, c.
  EXPECT_EQ(canonical_resource_path("/nowhere/./a//b/../c/"), "/nowhere/a/c");
  // At the root there is nothing left for ".." to remove.
  EXPECT_EQ(canonical_resource_path("/.."), "/");
  // A leading ".." in a relative path is dropped, not kept.
  EXPECT_EQ(canonical_resource_path("../rel/./x"), "rel/x");
  // The link exists but "new" does not, so the whole path is handled as text: ".." removes "new"
  // and the link stays unresolved.
  EXPECT_EQ(canonical_resource_path((dir.path() / "link" / "new" / ".." / "f").string()),
            (dir.path() / "link" / "f").string());
  // The byte FF is not valid UTF-8 and becomes U+FFFD, so the key remains valid text.
  EXPECT_EQ(canonical_resource_path("/nowhere/\xFF"), "/nowhere/\xEF\xBF\xBD");
  EXPECT_EQ(derive_resource_claim("create_file", util::Json{{"path", "/tmp/x/../y-not-there"}}, std::nullopt)
                .resource_key,
            "file:/tmp/y-not-there");
}

TEST(ResourceClaim, DeviceWideClaimHoldsBackListingWithoutParams) {
  OperationScheduler s;
  // Both claims get the key workspace:device; this one is exclusive and the listing is shared, so
  // they conflict.
  const auto device = derive_resource_claim("get_device_info", util::Json(nullptr), std::nullopt);
  const auto listing = derive_resource_claim("list_workspaces", util::Json(nullptr), std::nullopt);
  ASSERT_TRUE(s.try_acquire("info", device).run_now);
  auto waited = s.try_acquire("list", listing);
  EXPECT_FALSE(waited.run_now);
  EXPECT_EQ(waited.blocked_by_operation_id, "info");
}

TEST(ResourceClaim, CommandsOfOneWorkspaceExcludeEachOther) {
  OperationScheduler s;
  const std::optional<std::string> root = "/ws/root";
  // The directories /a and /b differ, but the admitted root gives both commands the key
  // command-workspace:/ws/root.
  ASSERT_TRUE(s.try_acquire("c1", derive_resource_claim("run_command", util::Json{{"cwd", "/a"}}, root)).run_now);
  EXPECT_FALSE(s.try_acquire("c2", derive_resource_claim("run_command", util::Json{{"cwd", "/b"}}, root)).run_now);
  // With no root the key is command-workspace:/nowhere/b, so c3 runs beside c1 and then blocks c4.
  // Only two of the four slots are in use, so the refusals come from the keys.
  EXPECT_TRUE(
      s.try_acquire("c3", derive_resource_claim("run_command", util::Json{{"cwd", "/nowhere/b"}}, std::nullopt)).run_now);
  EXPECT_FALSE(
      s.try_acquire("c4", derive_resource_claim("run_command", util::Json{{"cwd", "/nowhere/b"}}, std::nullopt)).run_now);
}

}  // namespace
