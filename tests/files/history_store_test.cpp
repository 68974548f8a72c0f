// The change history on a real folder: the files of a change, the index and its cut, failed
// commits undone, and records not in the store's own form never shown.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "files/history_store.hpp"
#include "history_fixture.hpp"

namespace {

using namespace history_test;

// Reads the mode with lstat, so a symbolic link reports its own bits and not those of its target.
// Masked modes go up to 07777, so the 0xFFFF returned on failure matches no real mode and a
// missing path fails the comparison instead of passing by chance.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

TEST_F(HistoryTest, AChangeLeavesItsBackupJournalEntryAndIndex) {
  put("notes.txt", "old\n");
  auto store = open();
  EXPECT_EQ(mode_of(folder), 0700u);
  auto written = change(*store, "write_file", "notes.txt", "new\n");
  ASSERT_TRUE(written) << written.error();
  const auto& r = *written;
  EXPECT_TRUE(std::regex_match(r.change_id, std::regex("chg_[0-9a-f]{32}")));
  EXPECT_EQ(r.tool, "write_file");
  EXPECT_EQ(r.path, file("notes.txt"));
  EXPECT_EQ(r.before_sha256, util::sha256_hex("old\n"));
  EXPECT_EQ(r.after_sha256, util::sha256_hex("new\n"));
  EXPECT_EQ(r.backup_file, r.change_id + ".bak");  // by file name, so the folder can move
  EXPECT_EQ(read(folder + "/" + r.change_id + ".bak"), "old\n");
  EXPECT_EQ(read(file("notes.txt")), "new\n");
  // Comparing the full listing, and not just looking for the three names, also shows that neither
  // a pending record nor a temporary stays behind after a commit.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{r.change_id + ".bak", r.change_id + ".json", "index.json"}));
  for (const auto& name : names_in(folder)) EXPECT_EQ(mode_of(folder + "/" + name), 0600u) << name;
  EXPECT_EQ(store->list_history(), std::vector<mutation::ChangeRecord>{r});
}

TEST_F(HistoryTest, FilesArePrettyRecordsAndTheJournalEntryKeepsThePreparationTime) {
  auto store = open();
  // The clock moves between the two calls so that their times can be told apart: 5000 at
  // preparation ends up in the journal entry, 7000 at commit in the index.
  clock.set(5'000);
  // Passing nullopt as the current text describes a file that does not exist yet, which is why
  // before_sha256 and backup_file are null below. The last nullopt becomes a null removed_lines.
  auto prepared = store->prepare_snapshot("create_file", file("new.md"), std::nullopt, "# hi", 1, std::nullopt);
  ASSERT_TRUE(prepared);
  // The target is written between prepare and commit. The pending record has to be on disk before
  // the file changes, so that a crash in between leaves something to settle from.
  ASSERT_TRUE(mutation::atomic_create_file(file("new.md"), "# hi"));
  clock.set(7'000);
  auto record = store->commit_snapshot(*prepared);
  ASSERT_TRUE(record);
  const std::string id = record->change_id;
  // Builds the exact text of one record. The indent goes before every line, so the same record can
  // be expected at top level or nested in the index list, and `more` adds fields after created_at,
  // the last one they share.
  auto expected = [&](std::uint64_t at, const std::string& indent, const std::string& more = "") {
    return indent + "{\n" + indent + "  \"change_id\": \"" + id + "\",\n" + indent + "  \"tool\": \"create_file\",\n" +
           indent + "  \"path\": \"" + file("new.md") + "\",\n" + indent + "  \"before_sha256\": null,\n" + indent +
           "  \"after_sha256\": \"" + util::sha256_hex("# hi") + "\",\n" + indent + "  \"backup_file\": null,\n" +
           indent + "  \"added_lines\": 1,\n" + indent + "  \"removed_lines\": null,\n" + indent +
           "  \"created_at\": " + std::to_string(at) + more + "\n" + indent + "}";
  };
  // The journal entry was the pending record, which also names the write's temporary.
  EXPECT_EQ(read(folder + "/" + id + ".json"),
            expected(5'000, "", ",\n  \"temp_file\": \"" + prepared->temp_name + "\""));
  EXPECT_EQ(read(folder + "/index.json"), "[\n" + expected(7'000, "  ") + "\n]");
  // An empty list is written as two characters, with no line break between the brackets.
  ASSERT_TRUE(store->save_index({}));
  EXPECT_EQ(read(folder + "/index.json"), "[]");
}

TEST_F(HistoryTest, TheFiftyFirstChangeEvictsTheOldestWithItsFiles) {
  put("notes.txt", "v0");
  auto store = open();
  std::vector<mutation::ChangeRecord> made;
  // Each round overwrites the text of the one before, so change i has v(i-1) as its backup: the
  // first holds v0, the last v50.
  for (int i = 1; i <= 51; ++i) {
    auto r = change(*store, "write_file", "notes.txt", "v" + std::to_string(i));
    ASSERT_TRUE(r) << r.error();
    made.push_back(*r);
  }
  auto listed = store->list_history();
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front().change_id, made.back().change_id);
  // The list runs from newest to oldest. With 51 changes and room for 50, made[0] drops out and
  // made[1] becomes the last entry.
  EXPECT_EQ(listed.back().change_id, made[1].change_id);
  const std::string oldest = made.front().change_id;
  EXPECT_FALSE(present(folder + "/" + oldest + ".json"));
  EXPECT_FALSE(present(folder + "/" + oldest + ".bak"));
  EXPECT_TRUE(present(folder + "/" + made[1].change_id + ".bak"));
  EXPECT_EQ(names_in(folder).size(), 101u);  // 50 backups, 50 journal entries, the index
}

TEST_F(HistoryTest, PrepareFailsBeforeTouchingTheFile) {
  put("notes.txt", "old");
  auto store = open();
  // With a plain file in place of the folder, creating anything below it fails with "Not a
  // directory". Unlike removed permissions, this also stops a process running as root.
  fs::remove_all(folder);
  ASSERT_TRUE(test_support::write_file(folder, "a file where the folder was"));
  const std::string not_dir = "Not a directory (os error 20)";
  // An overwrite fails at its backup, which is made before the pending record. The creation below
  // has nothing to back up, so it gets as far as the pending record and reports that instead.
  auto overwrite = store->prepare_snapshot("write_file", file("notes.txt"), std::string("old"), "new", 1, 1);
  ASSERT_FALSE(overwrite);
  EXPECT_EQ(overwrite.error(), "ROLLBACK_SNAPSHOT_FAILED: Cannot create snapshot file: " + not_dir);
  auto create = store->prepare_snapshot("create_file", file("new.txt"), std::nullopt, "new", 1, 0);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error(), "ROLLBACK_SNAPSHOT_FAILED: Cannot create pending record file: " + not_dir);
  EXPECT_EQ(read(file("notes.txt")), "old");
}

TEST_F(HistoryTest, AFailedCommitUndoesTheChange) {
  struct Case {
    std::string label, tool;
    // Runs after the target has its new content and before the commit, so the commit is what fails
    // and it has a real change to undo.
    std::function<void(const mutation::PreparedSnapshot&)> break_it;
    std::string error;
  };
  // Two points of failure are covered. Removing the pending record stops the commit at the journal
  // entry; a directory named index.json lets it pass that step and then fail when the index is
  // renamed into place.
  const std::vector<Case> cases = {
      {"journal entry cannot be made", "write_file",
       [](const mutation::PreparedSnapshot& p) { fs::remove(p.pending_path); },
       "ROLLBACK_SNAPSHOT_FAILED: Cannot commit journal entry: No such file or directory (os error 2). Mutation "
       "reverted."},
      {"index cannot be saved", "write_file", [&](const mutation::PreparedSnapshot&) { fs::create_directories(folder + "/index.json"); },
       "ROLLBACK_SNAPSHOT_FAILED: Cannot commit history index: ROLLBACK_SNAPSHOT_FAILED: Failed to atomic rename "
       "index file: Is a directory (os error 21). Mutation reverted."},
      {"created file, index cannot be saved", "create_file",
       [&](const mutation::PreparedSnapshot&) { fs::create_directories(folder + "/index.json"); },
       "ROLLBACK_SNAPSHOT_FAILED: Cannot commit history index: ROLLBACK_SNAPSHOT_FAILED: Failed to atomic rename "
       "index file: Is a directory (os error 21). Mutation reverted."},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    fs::remove_all(root);
    fs::create_directories(root);
    if (c.tool != "create_file") put("notes.txt", "old");
    auto store = open();
    // Clears any index file left by opening the store, since a directory of the same name could
    // not be created over it. Nothing happens if there is none.
    fs::remove(folder + "/index.json");
    auto target = file_policy::revalidate_mutation_target(file("notes.txt"), {root}, c.tool != "create_file", std::nullopt);
    ASSERT_TRUE(target) << target.error();
    auto prepared = store->prepare_snapshot(c.tool, target->path, target->current_text, "new", 1, 1);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(mutation::atomic_write_file(target->path, "new"));
    c.break_it(*prepared);
    auto committed = store->commit_snapshot(*prepared);
    ASSERT_FALSE(committed) << c.label;
    EXPECT_EQ(committed.error(), c.error) << c.label;
    // Undoing depends on what was there before: an overwritten file gets its old text back, while
    // a created one is removed.
    EXPECT_EQ(read(file("notes.txt")), c.tool == "create_file" ? "<missing>" : "old") << c.label;
    // The blocking directory goes first so that the listing shows only what the store left. An
    // empty folder then means the backup, pending record and journal entry were all cleaned up.
    fs::remove_all(folder + "/index.json");
    EXPECT_TRUE(names_in(folder).empty()) << c.label << ": " << ::testing::PrintToString(names_in(folder));
    EXPECT_TRUE(open()->list_history().empty()) << c.label;
  }
}

TEST_F(HistoryTest, ACommitWhoseUndoFailsKeepsItsFilesForTheNextStart) {
  fs::create_directories(root + "/sub");
  put("sub/notes.txt", "old");
  auto store = open();
  auto target = file_policy::revalidate_mutation_target(file("sub/notes.txt"), {root}, true, std::nullopt);
  ASSERT_TRUE(target);
  auto prepared = store->prepare_snapshot("write_file", target->path, target->current_text, "new", 1, 1);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(mutation::atomic_write_file(target->path, "new"));
  // The index cannot be saved, and the folder was swapped for a link, so the undo is refused too.
  fs::remove(folder + "/index.json");
  fs::create_directories(folder + "/index.json");
  fs::rename(root + "/sub", root + "/moved");
  // The link target is relative, so sub/notes.txt still reaches the same file in root/moved. Only
  // the parent directory has changed, and that alone makes the undo refuse to write.
  fs::create_directory_symlink("moved", root + "/sub");
  auto committed = store->commit_snapshot(*prepared);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(),
            "ROLLBACK_SNAPSHOT_FAILED: Cannot commit history index: ROLLBACK_SNAPSHOT_FAILED: Failed to atomic "
            "rename index file: Is a directory (os error 21). The change could not be reverted: Failed atomic write "
            "to " + file("sub/notes.txt") + ": Parent directory changed after it was checked");
  // Both files must outlive the failed undo: the target still holds "new", so the backup is the
  // only copy of the old text and the pending record the only trace of the change.
  EXPECT_TRUE(present(prepared->pending_path));
  EXPECT_EQ(read(*prepared->backup_path), "old");
  // The next start finds the new content and lists the change, whose backup keeps the old one.
  fs::remove_all(folder + "/index.json");
  auto reopened = open();
  auto listed = reopened->list_history();
  ASSERT_EQ(ids(listed), std::vector<std::string>{prepared->change_id});
}

TEST_F(HistoryTest, TheIndexIsReadOnlyInTheStoresOwnForm) {
  put("notes.txt", "old");
  auto store = open();
  auto good = change(*store, "write_file", "notes.txt", "new");
  ASSERT_TRUE(good);
  // Takes the good record and replaces one field, or adds it if absent, so each case differs from
  // an accepted record in a single point.
  auto forged = [&](const std::string& field, util::OrderedJson value) {
    auto j = mutation::to_json(*good);
    j[field] = std::move(value);
    return j;
  };
  const std::string good_json = util::pretty(mutation::to_json(*good));
  struct Case {
    std::string label;
    std::string index;
    std::vector<std::string> listed;
  };
  // Bad records are treated in two ways. One that parses but holds a foreign id, backup or tool is
  // dropped alone, so the good record beside the forged id is still listed. A field of the wrong
  // kind, such as created_at of -1, empties the whole list even though the good record comes
  // first.
  const std::vector<Case> cases = {
      {"own record", "[" + good_json + "]", {good->change_id}},
      {"forged id", "[" + util::pretty(forged("change_id", "chg_../../x")) + "," + good_json + "]", {good->change_id}},
      {"upper-case id", "[" + util::pretty(forged("change_id", "chg_" + std::string(32, 'A'))) + "]", {}},
      {"forged backup", "[" + util::pretty(forged("backup_file", "/etc/passwd")) + "]", {}},
      {"unknown tool", "[" + util::pretty(forged("tool", "delete_everything")) + "]", {}},
      {"unknown keys ignored", "[" + util::pretty(forged("extra", 1)) + "]", {good->change_id}},
      {"missing optional fields", R"([{"change_id":")" + good->change_id + R"(","tool":"create_file","path":"/x.txt","after_sha256":"a","created_at":1}])",
       {good->change_id}},
      {"a wrong kind spoils the index", "[" + good_json + "," + util::pretty(forged("created_at", -1)) + "]", {}},
      {"missing required field", R"([{"change_id":")" + good->change_id + R"(","tool":"create_file","path":"/x.txt","created_at":1}])", {}},
      {"not JSON", "[{", {}},
      {"not a list", "{}", {}},
  };
  for (const auto& c : cases) {
    // The index is replaced under a store that is already open, so each case also relies on
    // list_history reading the file again on every call.
    ASSERT_TRUE(test_support::write_file(folder + "/index.json", c.index));
    EXPECT_EQ(ids(store->list_history()), c.listed) << c.label;
  }
  fs::remove(folder + "/index.json");
  EXPECT_TRUE(store->list_history().empty());
}

TEST_F(HistoryTest, ConcurrentCommitsAreAllListed) {
  // Each thread gets its own file, so the changes cannot conflict with each other and the index is
  // the only thing they compete for.
  for (int i = 0; i < 8; ++i) put("f" + std::to_string(i) + ".txt", "old");
  auto store = open();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The index i is captured by value because the loop moves on while the thread runs. Failures
      // are counted and checked after the joins.
      auto r = make_change(*store, "write_file", file("f" + std::to_string(i) + ".txt"), "new", {root});
      if (!r) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Had two commits read the same index and each written it back, one record would be lost and the
  // count would be below 8. Eight is also well under the limit of 50, so eviction plays no part.
  EXPECT_EQ(store->list_history().size(), 8u);
}

}  // namespace
