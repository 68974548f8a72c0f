// Opening beneath a root: a link anywhere on the way, or a path that leaves the root, is an escape;
// a reopened path descriptor reads the very file that was checked.
#include "files/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using file_policy::BeneathError;

TEST(Beneath, OpensOnlyWhatLiesBeneathWithoutAnyLink) {
  test_support::TempDir tmp;
  // Resolved first, so that the only links on the tested paths are the ones made below.
  const std::string base = fs::canonical(tmp.path()).string();
  const std::string root = base + "/root";
  test_support::write_file(root + "/dir/f.txt", "inside");
  test_support::write_file(base + "/outside/f.txt", "outside");
  fs::create_directory_symlink(base + "/outside", root + "/out");
  fs::create_symlink("f.txt", root + "/dir/same.txt");  // a link that stays inside is refused too
  fs::create_directory_symlink(root, base + "/root-link");
  ::mkfifo((root + "/dir/fifo.txt").c_str(), 0600);

  struct Case {
    std::string label, root, path;
    int flags;
    std::optional<BeneathError> error;
    int err = 0;
  };
  // A link gives ELOOP and a path outside the root EXDEV, both as an escape, while a missing name
  // is an ordinary failure with ENOENT. The FIFO is opened with O_PATH because a plain blocking
  // open for reading would wait for a writer.
  const std::vector<Case> cases = {
      {"file", root, root + "/dir/f.txt", O_PATH, std::nullopt},
      {"the root itself", root, root, O_PATH | O_DIRECTORY, std::nullopt},
      {"a folder to list", root, root + "/dir", O_RDONLY | O_DIRECTORY, std::nullopt},
      {"a FIFO, for fstat only", root, root + "/dir/fifo.txt", O_PATH, std::nullopt},
      {"a folder link on the way", root, root + "/out/f.txt", O_PATH, BeneathError::escaped, ELOOP},
      {"a link as the last name", root, root + "/dir/same.txt", O_PATH, BeneathError::escaped, ELOOP},
      {"a root that became a link", base + "/root-link", base + "/root-link/dir/f.txt", O_PATH, BeneathError::escaped,
       ELOOP},
      {"not under the root", root, base + "/outside/f.txt", O_PATH, BeneathError::escaped, EXDEV},
      {"missing", root, root + "/dir/none.txt", O_PATH, BeneathError::failed, ENOENT},
  };
  for (const auto& c : cases) {
    auto got = file_policy::open_beneath(c.root, c.path, c.flags);
    if (!c.error) {
      // The message is built only when the expectation fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(got) << c.label << ": errno " << got.error().err;
      continue;
    }
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().kind, *c.error) << c.label;
    EXPECT_EQ(got.error().err, c.err) << c.label;
  }
}

TEST(Beneath, AReopenedDescriptorReadsTheCheckedFileEvenAfterASwap) {
  test_support::TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  test_support::write_file(root + "/f.txt", "checked");
  test_support::write_file(root + "/other.txt", "swapped in");
  // An O_PATH descriptor refers to the file but cannot be read from, which is why a second,
  // readable one is needed below.
  auto checked = file_policy::open_beneath(root, root + "/f.txt", O_PATH);
  ASSERT_TRUE(checked);
  // The rename gives the name f.txt to the other file. The checked file has lost its name, but
  // lives on while the descriptor is open.
  fs::rename(root + "/other.txt", root + "/f.txt");
  auto reading = file_policy::reopen(checked->fd, O_RDONLY);
  ASSERT_TRUE(reading);
  char buf[32] = {};
  // "checked" has 7 bytes and "swapped in" has 10, so the count alone tells the files apart. The
  // zeroed buffer ends the string after them.
  ASSERT_EQ(::read(reading->fd, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf), "checked");
}

}  // namespace
