// The change history on a user's machine: a huge target is never read whole, the folder can be
// moved, a shared file keeps its group, the longest file names work, and an undo racing a change
// of the same file never reports a change undone that is gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "files/atomic_write.hpp"
#include "files/history_store.hpp"
#include "files/mutation_target.hpp"
#include "history_fixture.hpp"
#include "util/text.hpp"

namespace {

using namespace history_test;

// Bytes this process has read so far (every read call counts, cached or not).
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Makes `path` a sparse file of `size` bytes (no disk is used for it).
void make_sparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

constexpr off_t kTwoGiB = off_t{2} << 30;

TEST_F(HistoryTest, ATwoGibTargetIsChangedSinceWithoutBeingRead) {
  put("notes.txt", "old");
  auto store = open();
  // A change whose record is committed, and one a crash left pending.
  auto written = change(*store, "write_file", "notes.txt", "new");
  ASSERT_TRUE(written) << written.error();
  auto pending = store->prepare_snapshot("write_file", file("notes.txt"), std::string("new"), "newer", 1, 1);
  ASSERT_TRUE(pending);
  make_sparse(file("notes.txt"), kTwoGiB);

  const std::uint64_t before = bytes_read_so_far();
  auto reopened = open();  // the settle at start-up
  EXPECT_TRUE(present(reopened->conflict_path(pending->change_id)));
  EXPECT_EQ(reopened->rollback(written->change_id, {root}).error(),
            "ROLLBACK_CONFLICT: File was modified locally since this change was made. Undo aborted to protect local "
            "edits.");
  EXPECT_LT(bytes_read_so_far() - before, std::uint64_t{16} << 20);
  EXPECT_EQ(fs::file_size(file("notes.txt")), static_cast<std::uintmax_t>(kTwoGiB));
}

TEST_F(HistoryTest, AMovedHistoryFolderListsAndUndoesEveryRecord) {
  put("a.txt", "a0");
  put("b.txt", "b0");
  std::vector<std::string> made;
  {
    auto store = open();
    const std::vector<std::pair<std::string, std::string>> changes = {{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}};
    for (const auto& [name, text] : changes) {
      auto r = change(*store, name == "c.txt" ? "create_file" : "write_file", name, text);
      ASSERT_TRUE(r) << r.error();
      made.push_back(r->change_id);
    }
  }
  const std::string moved = base + "/moved-history";
  fs::rename(folder, moved);
  folder = moved;
  auto store = open();
  auto listed = store->list_history();
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& r : listed) {
    auto undone = store->rollback(r.change_id, {root});
    EXPECT_TRUE(undone) << r.path << ": " << undone.error();
  }
  EXPECT_EQ(read(file("a.txt")), "a0");
  EXPECT_EQ(read(file("b.txt")), "b0");
  EXPECT_EQ(read(file("c.txt")), "<missing>");
  // A copy of the folder works as well, and leaves the original as it was.
  fs::copy(moved, base + "/copied-history", fs::copy_options::recursive);
  folder = base + "/copied-history";
  EXPECT_EQ(open()->list_history().size(), 3u);
}

TEST_F(HistoryTest, AChangedAndARestoredFileKeepTheirGroup) {
  put("shared.txt", "old");
  const gid_t group = 4242;  // any group other than this process's own
  ASSERT_EQ(::chown(file("shared.txt").c_str(), static_cast<uid_t>(-1), group), 0) << "tests run as root";
  ASSERT_EQ(::chmod(file("shared.txt").c_str(), 0664), 0);
  auto store = open();
  auto written = change(*store, "write_file", "shared.txt", "new");
  ASSERT_TRUE(written) << written.error();
  struct stat st {};
  ASSERT_EQ(::stat(file("shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_TRUE(store->rollback(written->change_id, {root}));
  ASSERT_EQ(::stat(file("shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(read(file("shared.txt")), "old");
}

TEST_F(HistoryTest, NamesOfTwoHundredFiftyFiveBytesAreChangedAndRestored) {
  struct Case {
    std::string label, name;
  };
  // 255 bytes each: plain letters, and two-byte letters whose cut must not split one.
  std::string accented;
  while (accented.size() < 250) accented += "\xc3\xa9";  // é
  accented = accented.substr(0, 250) + "b.txt";
  const std::vector<Case> cases = {{"ascii", std::string(251, 'n') + ".txt"}, {"two-byte letters", accented}};
  for (const auto& c : cases) {
    ASSERT_EQ(c.name.size(), 255u) << c.label;
    const std::string temp = mutation::temp_file_name(file(c.name));
    EXPECT_LE(temp.size(), 255u) << c.label;
    EXPECT_TRUE(mutation::is_temp_file_name(temp)) << c.label << ": " << temp;
    EXPECT_TRUE(util::is_valid_utf8(temp)) << c.label;

    put(c.name, "old");
    auto store = open();
    auto written = change(*store, "write_file", c.name, "new");
    ASSERT_TRUE(written) << c.label << ": " << written.error();
    EXPECT_EQ(read(file(c.name)), "new");
    ASSERT_TRUE(store->rollback(written->change_id, {root})) << c.label;
    EXPECT_EQ(read(file(c.name)), "old");
    EXPECT_EQ(names_in(root).size(), 1u) << c.label;  // no temporary left beside it
    fs::remove(file(c.name));
  }
}

TEST_F(HistoryTest, AnUndoRacingAWriteOfTheSameFileNeverBothSucceed) {
  // Each round: a recorded change leaves "mine"; then an undo of it and another change made from
  // the same view of the file ("mine", by its hash) race. Exactly one may win, and the file says
  // which: the undo's old text, or the other change's.
  auto store = open();
  const std::string path = file("race.txt");
  for (int round = 0; round < 200; ++round) {
    put("race.txt", "original");
    auto mine = change(*store, "write_file", "race.txt", "mine");
    ASSERT_TRUE(mine) << mine.error();
    std::atomic<int> go{0};
    Result<std::string> undone = fail("not run");
    Result<mutation::ChangeRecord> theirs = fail("not run");
    std::thread undo([&] {
      ++go;
      while (go.load() < 2) {
      }
      undone = store->rollback(mine->change_id, {root});
    });
    std::thread other([&] {
      ++go;
      while (go.load() < 2) {
      }
      auto locked = file_policy::revalidate_mutation_target_locked(path, {root}, true, util::sha256_hex("mine"));
      if (!locked) {
        theirs = fail(locked.error());
        return;
      }
      auto prepared = store->prepare_snapshot("write_file", locked->target.path, locked->target.current_text, "theirs",
                                              1, 1);
      ASSERT_TRUE(prepared);
      ASSERT_TRUE(mutation::atomic_write_file(locked->target.path, "theirs"));
      theirs = store->commit_snapshot(*prepared);
    });
    undo.join();
    other.join();
    ASSERT_NE(undone.has_value(), theirs.has_value())
        << "round " << round << ": " << (undone ? "both succeeded" : undone.error() + " / " + theirs.error());
    EXPECT_EQ(read(path), undone ? "original" : "theirs") << "round " << round;
    const std::string lost = undone ? theirs.error() : undone.error();
    EXPECT_TRUE(lost.starts_with(undone ? "FILE_CHANGED" : "ROLLBACK_CONFLICT")) << lost;
  }
}

}  // namespace
