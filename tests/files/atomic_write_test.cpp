// Atomic writes on real files: modes kept, nothing left behind after a failure, the commit
// boundary's states and a cancel racing the commit.
#include "files/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Gives "<missing>" for a file that cannot be opened, so that a lost target is not mistaken for an
// empty one.
std::string read(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Names with a leading dot are listed too, which is how a leftover temporary file shows up. Sorted
// because directory_iterator gives no fixed order and the tests compare whole lists.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The 0xFFFF for a failed stat lies above 07777, the largest value the mask lets through, so a
// missing file cannot match an expected mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path has to be canonical because a write whose parent is a link is refused, and the
    // system's temporary folder may be reached through one.
    dir = *util::paths::canonicalize(tmp.str());
    target = dir + "/notes.txt";
    ASSERT_TRUE(write_file(target, "old"));
  }
  TempDir tmp;
  std::string dir;
  std::string target;
};

TEST_F(AtomicWrite, ReplacingKeepsTheModeAndNewFilesGetTheDefault) {
  for (unsigned mode : {0600u, 0640u, 0755u}) {
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(mutation::atomic_write_file(target, "new"));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), mode);
  }
  const std::string fresh = dir + "/fresh.txt";
  ASSERT_TRUE(mutation::atomic_write_file(fresh, "made"));
  // A new file has no earlier mode to keep, so the umask decides: 022 gives 0644.
  EXPECT_EQ(mode_of(fresh), 0666u & ~mutation::process_umask());
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"fresh.txt", "notes.txt"}));
}

TEST_F(AtomicWrite, TemporaryNameSitsBesideTheTarget) {
  EXPECT_TRUE(std::regex_match(mutation::temp_file_name(target), std::regex(R"(\.notes\.txt\.[0-9a-f]{32}\.tmp)")));
  // The byte 0xff is not valid UTF-8; the temporary name then uses "file" in place of the target's
  // own name.
  EXPECT_TRUE(std::regex_match(mutation::temp_file_name(dir + "/\xff.txt"), std::regex(R"(\.file\.[0-9a-f]{32}\.tmp)")));
}

TEST_F(AtomicWrite, FailuresLeaveNoTemporaryFile) {
  fs::create_directories(dir + "/folder.txt");
  fs::create_directories(dir + "/real");
  fs::create_symlink("real", dir + "/linked");
  struct Case {
    std::string label, path, error;
  };
  // The last two parents do exist once resolved: linked leads to real, and real/.. to the test
  // folder itself. They are refused all the same, so a caller has to pass a path already free of
  // links and "..".
  const std::vector<Case> cases = {
      {"missing folder", dir + "/nope/a.txt", "Parent directory does not exist"},
      {"no parent", "a.txt", "Parent directory does not exist"},
      {"root", "/", "Target path has no parent directory"},
      {"a folder in the way", dir + "/folder.txt",
       "Failed atomic write to " + dir + "/folder.txt: Is a directory (os error 21)"},
      {"parent is a link", dir + "/linked/a.txt",
       "Failed atomic write to " + dir + "/linked/a.txt: Parent directory changed after it was checked"},
      {"parent through ..", dir + "/real/../notes.txt",
       "Failed atomic write to " + dir + "/real/../notes.txt: Parent directory changed after it was checked"},
  };
  for (const auto& c : cases) {
    auto got = mutation::atomic_write_file(c.path, "x");
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error(), c.error) << c.label;
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"folder.txt", "linked", "notes.txt", "real"}));
  // A write that followed the link would have left its file, or its temporary file, in here.
  EXPECT_TRUE(names_in(dir + "/real").empty());
  EXPECT_TRUE(names_in(dir + "/folder.txt").empty());
  EXPECT_EQ(read(target), "old");
}

TEST_F(AtomicWrite, AFailedWriteOfTheBytesRemovesTheTemporaryFile) {
  // A file-size limit makes the write itself fail; a child process keeps the limit to itself.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with EFBIG, error 27, so the error path can run.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // With 4096 bytes against a limit of 16, the temporary file can be created and even take some
    // bytes before the failure, so there is something to remove.
    auto got = mutation::atomic_write_file(target, std::string(4096, 'n'));
    // The child reports through its exit status, since a failed expectation would be recorded only
    // in its own copy of the test. Leaving by _exit skips the destructors, so the child does not
    // delete the temporary folder that the parent still checks.
    bool expected = !got && got.error() == "Failed atomic write to " + target + ": File too large (os error 27)";
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status, so this must hold before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(read(target), "old");
}

TEST_F(AtomicWrite, CreateNeverReplaces) {
  fs::create_directories(dir + "/taken.txt");
  for (const auto& path : {target, dir + "/taken.txt"}) {
    auto got = mutation::atomic_create_file(path, "new");
    ASSERT_FALSE(got);
    // A folder that holds the name gives the same error as a file does.
    EXPECT_EQ(got.error(), mutation::kFileAlreadyExists);
  }
  EXPECT_EQ(read(target), "old");
  ASSERT_TRUE(mutation::atomic_create_file(dir + "/made.txt", "made"));
  EXPECT_EQ(read(dir + "/made.txt"), "made");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"made.txt", "notes.txt", "taken.txt"}));
}

TEST_F(AtomicWrite, BoundaryStates) {
  using mutation::BoundaryState;
  struct Case {
    std::uint8_t before;
    std::string error;
    std::uint8_t after;
  };
  // The states are raw numbers so that 9, which is no state at all, can be stored as well. A write
  // that passes ends at 3 whichever state it began in, and a refused one leaves the state as it
  // was.
  const std::vector<Case> cases = {
      {0, "", 3},  // open: the write commits
      {1, std::string(mutation::kCancelledBeforeCommit), 1},
      {2, "", 3},  // committing (a restoration after the change) passes
      {3, "", 3},
      {9, std::string(mutation::kBoundaryInvalid), 9},
  };
  for (const auto& c : cases) {
    // Written again for each case, because a case that commits leaves "new" behind.
    ASSERT_TRUE(write_file(target, "old"));
    auto boundary = mutation::MutationCommitBoundary::make();
    boundary->state.store(c.before);
    auto got = mutation::atomic_write_file(target, "new", boundary);
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << int(c.before);
    EXPECT_EQ(read(target), c.error.empty() ? "new" : "old") << int(c.before);
    EXPECT_EQ(boundary->state.load(), c.after) << int(c.before);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"notes.txt"}));
  }
}

TEST_F(AtomicWrite, TwoWritesOfOneOperationBothPass) {
  auto boundary = mutation::MutationCommitBoundary::make();
  ASSERT_TRUE(mutation::atomic_write_file(target, "change", boundary));
  // The first write has already moved the boundary to committed, so the cancel is refused and the
  // second write can still restore the file.
  EXPECT_FALSE(boundary->cancel());  // a cancel after the rename changes nothing
  ASSERT_TRUE(mutation::atomic_write_file(target, "restored", boundary));
  EXPECT_EQ(read(target), "restored");
  EXPECT_EQ(boundary->current(), mutation::BoundaryState::committed);
}

TEST(CommitBoundary, ExactlyOneOfCancelAndCommitWins) {
  for (int round = 0; round < 500; ++round) {
    auto boundary = mutation::MutationCommitBoundary::make();
    // Both threads spin on this flag, so the one created first gets no head start and the two
    // calls meet as closely as possible.
    std::atomic<bool> go{false};
    // Plain bools are enough: each is written by one thread and read only after both joins.
    bool cancelled = false;
    bool committed = false;
    std::thread canceller([&] {
      while (!go.load()) {
      }
      cancelled = boundary->cancel();
    });
    std::thread writer([&] {
      while (!go.load()) {
      }
      committed = boundary->try_begin_commit().has_value();
    });
    go.store(true);
    canceller.join();
    writer.join();
    ASSERT_NE(cancelled, committed) << round;
    // try_begin_commit only claims the boundary. No write follows here to finish the commit, so a
    // won claim stays at committing.
    EXPECT_EQ(boundary->current(),
              cancelled ? mutation::BoundaryState::cancelled : mutation::BoundaryState::committing);
  }
}

TEST_F(AtomicWrite, CancelRacingTheWriteLeavesEitherFileWhole) {
  // Counts the rounds the cancel won, so the test cannot pass without the cancelled path having
  // run.
  int cancelled_wins = 0;
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(write_file(target, "old"));
    auto boundary = mutation::MutationCommitBoundary::make();
    std::atomic<bool> go{false};
    bool cancelled = false;
    Result<void> written = ok();
    std::thread canceller([&] {
      while (!go.load()) {
      }
      cancelled = boundary->cancel();
    });
    std::thread writer([&] {
      while (!go.load()) {
      }
      written = mutation::atomic_write_file(target, "new", boundary);
    });
    go.store(true);
    canceller.join();
    writer.join();
    // This also catches a write that failed for another reason: with no cancel won, both sides
    // would be false.
    ASSERT_NE(cancelled, written.has_value()) << round;
    if (cancelled) {
      ++cancelled_wins;
      EXPECT_EQ(written.error(), mutation::kCancelledBeforeCommit);
    }
    EXPECT_EQ(read(target), cancelled ? "old" : "new") << round;
    // Holds for cancelled rounds too, where the temporary file has to be removed after its bytes
    // were written.
    ASSERT_EQ(names_in(dir), (std::vector<std::string>{"notes.txt"})) << round;
  }
  // The cancel nearly always arrives first, since the write flushes before its boundary.
  EXPECT_GT(cancelled_wins, 0);
}

}  // namespace
