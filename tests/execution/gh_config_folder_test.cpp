// The throw-away gh configuration folder: private, fresh, and gone with all it holds.
#include "execution/gh_config_folder.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using execution::EphemeralGhConfig;
using test_support::TempDir;

TEST(GhConfigFolder, MadePrivateDirectlyInTheTemporaryFolderAndRemovedWithItsContents) {
  TempDir tmp;
  // Lies outside the folder under test and is reached from it only through the two links made
  // below, so its file shows whether removal followed them.
  TempDir outside;
  ASSERT_TRUE(test_support::write_file(outside.file("keep.txt"), "kept"));
  std::string path;
  {
    // The folder lives only inside this block; the checks after the block see what its removal
    // left.
    auto folder = EphemeralGhConfig::create(tmp.str());
    ASSERT_TRUE(folder);
    path = folder->path();
    EXPECT_EQ(fs::path(path).parent_path(), tmp.path());
    // The suffix is a random version 4 UUID: the fixed 4 is its version digit and [89ab] its
    // variant digit.
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex("vorlanthe_gh_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    struct stat st {};
    // lstat judges the path itself, so a link to a folder would not pass as the folder.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be 0700 and
    // nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // What gh might leave: files, nested folders, a read-only folder, links out of the folder.
    ASSERT_TRUE(test_support::write_file(fs::path(path) / "hosts.yml", "x"));
    ASSERT_TRUE(test_support::write_file(fs::path(path) / "a/b/c/state.yml", "x"));
    fs::create_directory_symlink(outside.path(), fs::path(path) / "a/out");
    fs::create_symlink(outside.file("keep.txt"), fs::path(path) / "file-link");
    // Without write permission on a/b an ordinary user cannot delete c from it, so removal has to
    // restore the permission first.
    fs::permissions(fs::path(path) / "a/b", fs::perms(0500));
    // A moved value owns the folder; the moved-from one removes nothing.
    EphemeralGhConfig moved = std::move(*folder);
    EXPECT_EQ(moved.path(), path);
  }
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(outside.file("keep.txt")));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(GhConfigFolder, TwoFoldersDifferAndCreationFailsWithoutATemporaryFolder) {
  TempDir tmp;
  auto one = EphemeralGhConfig::create(tmp.str());
  auto two = EphemeralGhConfig::create(tmp.str());
  // Both folders are alive at this point, so the second cannot simply take over the name of the
  // first.
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->path(), two->path());
  // A missing parent is an error and is not created; below, a regular file in the parent's place
  // fails as well.
  EXPECT_FALSE(EphemeralGhConfig::create(tmp.str() + "/missing"));
  ASSERT_TRUE(test_support::write_file(tmp.file("file"), ""));
  EXPECT_FALSE(EphemeralGhConfig::create(tmp.str() + "/file"));
}

TEST(GhConfigFolder, RemovalFollowsNoLink) {
  TempDir tmp;
  ASSERT_TRUE(test_support::write_file(tmp.file("target/inside.txt"), "kept"));
  fs::create_directory_symlink(tmp.file("target"), tmp.file("link"));
  // The path handed over is itself a link: the link goes, and the folder behind it keeps its file.
  execution::remove_tree_nofollow(tmp.file("link").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("link"))));
  EXPECT_TRUE(fs::exists(tmp.file("target/inside.txt")));
}

}  // namespace
