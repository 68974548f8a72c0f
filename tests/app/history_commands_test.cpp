// Undo from the window through the real commands: the change history listed in the view and by
// get_change_history, rollback_change with the events it emits, and a start that settles a change
// an earlier run left pending.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands.hpp"
#include "app/temp_home.hpp"
#include "files/atomic_write.hpp"
#include "files/history_store.hpp"
#include "files/mutation_target.hpp"
#include "support/recording_emitter.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace {

namespace fs = std::filesystem;
using app_test::read_file;
using app_test::TempHome;

// Exercises the undo commands against real files in a temporary home and compares replies, disk
// contents and emitted events. SetUp allows one project folder, because an undo is refused for a
// file outside the configured roots. Changes are made on the same rollback store that the commands
// read, so a change id from overwrite can be handed straight to rollback_change. home is declared
// before context, so the environment already points at the temporary folders when the state is
// created and is restored only after the state is gone.
struct HistoryCommands : ::testing::Test {
  TempHome home;
  test_support::RecordingEmitter recorder;
  commands::Context context{state::AppState::create({platform::memory_secret_store()}), recorder.emitter()};
  std::string root;

  void SetUp() override {
    root = home.home() + "/project";
    fs::create_directories(root);
    // The tests build file paths from root and compare them as text with recorded paths and
    // messages, so links in the temporary folder's path are resolved first.
    root = *util::paths::canonicalize(root);
    ASSERT_TRUE(call("add_allowed_root", util::compact(util::Json{{"path", root}})));
  }

  Result<std::string> call(const std::string& command, const std::string& args = "{}") {
    // Read as soon as handle returns, so this helper suits only commands that reply before
    // returning; the callback writes to this local by reference.
    std::optional<Result<std::string>> answer;
    commands::handle(context, command, args, [&](Result<std::string> r) { answer = std::move(r); });
    return answer ? *answer : fail("no reply");
  }

  // A change the way the file-change actions make it (prepare, write, commit), on the app's store.
  std::string overwrite(const std::string& path, const std::string& text, bool create = false) {
    auto store = context.state.rollback();
    // The order matters: the target is checked and its present text read, the snapshot is prepared
    // from that text, and only then is the file written. Preparing after the write would record
    // the new text as the old one.
    auto target = file_policy::revalidate_mutation_target(path, {root}, !create, std::nullopt);
    EXPECT_TRUE(target) << target.error();
    auto prepared = store->prepare_snapshot(create ? "create_file" : "write_file", target->path, target->current_text,
                                            text, 1, 1);
    EXPECT_TRUE(prepared);
    EXPECT_TRUE(create ? mutation::atomic_create_file(target->path, text) : mutation::atomic_write_file(target->path, text));
    auto record = store->commit_snapshot(*prepared);
    EXPECT_TRUE(record) << record.error();
    return record->change_id;
  }
};

TEST_F(HistoryCommands, UndoFromTheWindow) {
  const std::string notes = root + "/notes.txt";
  ASSERT_TRUE(test_support::write_file(notes, "old\n"));
  const std::string id = overwrite(notes, "new\n");
  // Drops what the setup emitted, so that events 0 and 1 below belong to the undo.
  recorder.log->events.clear();

  // The history as the page sees it: in the view and from get_change_history, in field order.
  auto listed = call("get_change_history");
  ASSERT_TRUE(listed);
  // The expected record comes from the store itself and is compared as compact text, so field
  // order counts as well as the values.
  const std::string record = util::compact(mutation::to_json(context.state.rollback()->list_history().at(0)));
  EXPECT_EQ(*listed, "[" + record + "]");
  EXPECT_TRUE(record.starts_with(R"({"change_id":")" + id + R"(","tool":"write_file","path":")" + notes + "\""));
  auto view = call("get_state");
  ASSERT_TRUE(view);
  EXPECT_NE(view->find(R"("change_history":[)" + record + "]"), std::string::npos);

  auto undone = call("rollback_change", util::compact(util::Json{{"changeId", id}}));
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(read_file(notes), "old\n");
  // The activity entry comes before the state event; the indexes used below rely on that order.
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"bridge-activity", "bridge-state"}));
  auto activity = util::Json::parse(recorder.events()[0].payload);
  EXPECT_EQ(activity["kind"], "rollback");
  EXPECT_EQ(activity["message"], "Undid change for " + notes);
  EXPECT_EQ(activity["capability"], "rollback");
  EXPECT_EQ(activity["target"], notes);
  EXPECT_FALSE(activity.contains("change_id"));
  EXPECT_FALSE(activity.contains("auth_source"));
  // The change stays listed, in the answer and in the state event.
  EXPECT_EQ(util::Json::parse(*undone)["change_history"].size(), 1u);
  EXPECT_EQ(util::Json::parse(recorder.events()[1].payload)["change_history"].size(), 1u);

  // Refusals answer the history's text and emit nothing.
  recorder.log->events.clear();
  // The same id a second time: the change left "new\n" but the first undo put back "old\n", so the
  // file no longer holds what the change wrote and counts as edited.
  EXPECT_EQ(call("rollback_change", util::compact(util::Json{{"changeId", id}})).error(),
            "ROLLBACK_CONFLICT: File was modified locally since this change was made. Undo aborted to protect local "
            "edits.");
  EXPECT_EQ(call("rollback_change", R"({"changeId":"chg_nope"})").error(), "CHANGE_NOT_FOUND: Change record not found");
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(HistoryCommands, UndoFollowsTheRootsConfiguredNow) {
  const std::string made = root + "/made.ts";
  const std::string id = overwrite(made, "export {};\n", true);
  // The root was allowed when the change was made; removing it afterwards shows that the check
  // uses the list as it stands at the undo.
  ASSERT_TRUE(call("remove_allowed_root", util::compact(util::Json{{"path", root}})));
  recorder.log->events.clear();
  EXPECT_EQ(call("rollback_change", util::compact(util::Json{{"changeId", id}})).error(),
            "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside currently configured Allowed Roots. Rollback denied.");
  EXPECT_TRUE(fs::exists(made));
  EXPECT_TRUE(recorder.events().empty());
  ASSERT_TRUE(call("add_allowed_root", util::compact(util::Json{{"path", root}})));
  // The refused attempt did not use up the change, so the same id works once the root is back.
  // Undoing a creation removes the file instead of leaving an empty one.
  ASSERT_TRUE(call("rollback_change", util::compact(util::Json{{"changeId", id}})));
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(HistoryCommands, WithoutAHistoryFolderTheListIsEmpty) {
  // Creating the state made this folder. With it gone, both the command and the view must give an
  // empty array, neither an error nor null.
  fs::remove_all(context.state.rollback()->folder);
  EXPECT_EQ(call("get_change_history").value(), "[]");
  EXPECT_EQ(util::Json::parse(call("get_state").value())["change_history"], util::Json::array());
}

TEST_F(HistoryCommands, TheNextStartListsAChangeACrashLeftPending) {
  const std::string notes = root + "/notes.txt";
  ASSERT_TRUE(test_support::write_file(notes, "old\n"));
  auto store = context.state.rollback();
  // The steps of overwrite without commit_snapshot, so the record stays pending while the new text
  // is already on disk.
  auto prepared = store->prepare_snapshot("write_file", notes, std::string("old\n"), "new\n", 1, 1);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(mutation::atomic_write_file(notes, "new\n"));
  // The process dies here; the next start settles the change before the page can ask.
  auto next = state::AppState::create({platform::memory_secret_store()});
  auto history = next.view().change_history;
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["change_id"], prepared->change_id);
}

}  // namespace
