// Undoing recorded changes: each tool's change, conflicts with later edits, roots and links
// checked at the moment of the undo, and records that are not the store's own never acted on.
#include <gtest/gtest.h>

#include "files/history_store.hpp"
#include "history_fixture.hpp"

namespace {

using namespace history_test;

constexpr const char* kEditedSinceOverwrite =
    "ROLLBACK_CONFLICT: File was modified locally since this change was made. Undo aborted to protect local edits.";
constexpr const char* kOutside =
    "PATH_OUTSIDE_ALLOWED_ROOT: Target file is outside currently configured Allowed Roots. Rollback denied.";

TEST_F(HistoryTest, RollbackOfEachToolsChange) {
  put("written.txt", "before write");
  put("patched.txt", "line 1\nline 2\n");
  auto store = open();
  auto created = change(*store, "create_file", "created.txt", "made");
  auto written = change(*store, "write_file", "written.txt", "after write");
  auto patched = change(*store, "patch_file", "patched.txt", "line 1\nline two\n");
  ASSERT_TRUE(created && written && patched);
  const auto listed = store->list_history();

  struct Case {
    const mutation::ChangeRecord& record;
    std::string name, restored;
  };
  for (const Case& c : {Case{*created, "created.txt", "<missing>"}, Case{*written, "written.txt", "before write"},
                        Case{*patched, "patched.txt", "line 1\nline 2\n"}}) {
    auto undone = store->rollback(c.record.change_id, {root});
    ASSERT_TRUE(undone) << c.name << ": " << undone.error();
    EXPECT_EQ(*undone, file(c.name));
    EXPECT_EQ(read(file(c.name)), c.restored) << c.name;
  }
  // The history stays as it was: the changes are still listed, their files still there.
  EXPECT_EQ(store->list_history(), listed);
  EXPECT_EQ(read(store->backup_path(written->change_id)), "before write");
}

TEST_F(HistoryTest, RollbackRefusesWhenTheFileChangedSince) {
  put("notes.txt", "old");
  auto store = open();
  auto created = change(*store, "create_file", "made.txt", "made");
  auto written = change(*store, "write_file", "notes.txt", "new");
  ASSERT_TRUE(created && written);
  struct Case {
    std::string label;
    std::function<void()> meanwhile;
    std::string id;
    std::string error;  // empty: succeeds
    std::string name, after;
  };
  const std::vector<Case> cases = {
      {"created file edited", [&] { put("made.txt", "edited"); }, created->change_id,
       "ROLLBACK_CONFLICT: File was modified since creation. Rollback aborted.", "made.txt", "edited"},
      {"created file already gone", [&] { fs::remove(file("made.txt")); }, created->change_id, "", "made.txt",
       "<missing>"},
      {"overwritten file edited", [&] { put("notes.txt", "edited"); }, written->change_id, kEditedSinceOverwrite,
       "notes.txt", "edited"},
      {"overwritten file deleted is recreated", [&] { fs::remove(file("notes.txt")); }, written->change_id, "",
       "notes.txt", "old"},
      {"undone twice", [] {}, written->change_id, kEditedSinceOverwrite, "notes.txt", "old"},
  };
  for (const auto& c : cases) {
    c.meanwhile();
    auto undone = store->rollback(c.id, {root});
    EXPECT_EQ(undone ? std::string() : undone.error(), c.error) << c.label;
    EXPECT_EQ(read(file(c.name)), c.after) << c.label;
  }
}

TEST_F(HistoryTest, RollbackChecksRootsAndLinksAtTheMomentOfUse) {
  fs::create_directories(root + "/sub");
  put("sub/notes.txt", "old");
  put("other.txt", "other");
  auto store = open();
  auto written = change(*store, "write_file", "sub/notes.txt", "new");
  ASSERT_TRUE(written);
  const std::string id = written->change_id;

  EXPECT_EQ(store->rollback("chg_" + std::string(32, '0'), {root}).error(), "CHANGE_NOT_FOUND: Change record not found");
  EXPECT_EQ(store->rollback(id, {}).error(), kOutside);
  EXPECT_EQ(store->rollback(id, {root + "/gone"}).error(), kOutside);
  fs::create_directories(base + "/roo");  // a name prefix of the root is not its parent
  EXPECT_EQ(store->rollback(id, {base + "/roo", root + "/other.txt"}).error(), kOutside);
  // The folder is moved out of the root and linked back: the file still "exists", but outside.
  fs::create_directories(base + "/outside");
  fs::rename(root + "/sub", base + "/outside/sub");
  fs::create_directory_symlink(base + "/outside/sub", root + "/sub");
  EXPECT_EQ(store->rollback(id, {root}).error(), kOutside);
  EXPECT_EQ(read(base + "/outside/sub/notes.txt"), "new");
  fs::remove(root + "/sub");
  fs::rename(base + "/outside/sub", root + "/sub");

  // The file itself became a link to another file inside the root.
  fs::remove(file("sub/notes.txt"));
  fs::create_symlink(file("other.txt"), file("sub/notes.txt"));
  EXPECT_EQ(store->rollback(id, {root}).error(),
            "SECURITY_BLOCKED: Target file fails safety policy: SYMLINK_MUTATION_BLOCKED: Direct mutation of symlinks "
            "is blocked");
  EXPECT_EQ(read(file("other.txt")), "other");
  // Back to a plain file holding the change's content: the undo goes through.
  fs::remove(file("sub/notes.txt"));
  put("sub/notes.txt", "new");
  ASSERT_TRUE(store->rollback(id, {root}));
  EXPECT_EQ(read(file("sub/notes.txt")), "old");
}

TEST_F(HistoryTest, RollbackNeverActsOnRecordsThatAreNotTheStoresOwn) {
  put("notes.txt", "old");
  put("secret.txt", "not for the agent");
  auto store = open();
  auto written = change(*store, "write_file", "notes.txt", "new");
  ASSERT_TRUE(written);
  // A hand-edited index naming a backup elsewhere, and one with an id of another form.
  auto forged_backup = *written;
  forged_backup.change_id = "chg_" + std::string(32, 'e');
  forged_backup.backup_file = file("secret.txt");
  auto forged_id = *written;
  forged_id.change_id = "chg_../" + std::string(28, 'e');
  forged_id.backup_file = folder + "/" + forged_id.change_id + ".bak";
  ASSERT_TRUE(store->save_index({forged_backup, forged_id, *written}));
  for (const auto& id : {forged_backup.change_id, forged_id.change_id})
    EXPECT_EQ(store->rollback(id, {root}).error(), "CHANGE_NOT_FOUND: Change record not found") << id;
  EXPECT_EQ(read(file("notes.txt")), "new");
  EXPECT_EQ(ids(store->list_history()), std::vector<std::string>{written->change_id});
}

TEST_F(HistoryTest, RollbackReportsABadBackup) {
  put("notes.txt", "old");
  auto store = open();
  auto written = change(*store, "write_file", "notes.txt", "new");
  ASSERT_TRUE(written);
  // A backup swapped for a link is not followed (it could lead the undo to copy any file in).
  put("secret.txt", "secret");
  const std::string backup = store->backup_path(written->change_id);
  fs::remove(backup);
  fs::create_symlink(file("secret.txt"), backup);
  EXPECT_EQ(store->rollback(written->change_id, {root}).error(),
            "Cannot read backup file: Too many levels of symbolic links (os error 40)");
  fs::remove(backup);
  ASSERT_TRUE(test_support::write_file(backup, "\xff\xfe"));
  EXPECT_EQ(store->rollback(written->change_id, {root}).error(), "Backup file is not valid UTF-8");
  fs::remove(backup);
  EXPECT_EQ(store->rollback(written->change_id, {root}).error(),
            "Cannot read backup file: No such file or directory (os error 2)");
  // A record without a backup (only a created file has none).
  auto no_backup = *written;
  no_backup.backup_file.reset();
  ASSERT_TRUE(store->save_index({no_backup}));
  EXPECT_EQ(store->rollback(written->change_id, {root}).error(), "No backup snapshot exists for this change");
  EXPECT_EQ(read(file("notes.txt")), "new");
}

}  // namespace
