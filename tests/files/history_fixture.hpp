// A history folder and an Allowed Root in a temp folder, and a change made the way the
// file-change actions make it: target check, prepare, atomic write, commit.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "files/atomic_write.hpp"
#include "files/history_store.hpp"
#include "files/mutation_target.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"

namespace history_test {

namespace fs = std::filesystem;

// Gives the history tests a temporary root folder, a history folder beside it and a clock they
// move by hand. A change runs through make_change in a fixed order: check the target, prepare the
// snapshot, write the file, commit. Stores opened by the fixture share the folder and the clock,
// so a test can open a second one to play the next start. The small readers return plain values,
// with "<missing>" for a file that cannot be opened, so that absence can be compared like content.
inline std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat does not follow links, so a link whose target is gone still counts as present.
inline bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Makes one change as an action would, after its second target check.
inline Result<mutation::ChangeRecord> make_change(mutation::RollbackStore& store, const std::string& tool,
                                                  const std::string& path, const std::string& new_text,
                                                  const std::vector<std::string>& roots) {
  // Only create_file starts from a path with no file; any other tool name needs an existing one.
  const bool must_exist = tool != "create_file";
  auto target = file_policy::revalidate_mutation_target(path, roots, must_exist, std::nullopt);
  if (!target) return fail(target.error());
  // Comes before the write, while the old text is still at hand to be saved.
  auto prepared = store.prepare_snapshot(tool, target->path, target->current_text, new_text, 1, 0);
  if (!prepared) return fail(prepared.error());
  auto written = must_exist ? mutation::atomic_write_file(target->path, new_text)
                            : mutation::atomic_create_file(target->path, new_text);
  if (!written) {
    // The file change did not happen, so its prepared snapshot must not stay behind as an
    // unfinished change.
    prepared->cleanup();
    return fail(written.error());
  }
  return store.commit_snapshot(*prepared);
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, so that paths built from it equal the resolved paths the store reports.
    base = *util::paths::canonicalize(tmp.str());
    root = base + "/root";
    folder = base + "/history";
    // Only the root is made here; the history folder is left to create_at.
    fs::create_directories(root);
    clock.set(1'000);
  }

  // Opening runs the start-up settlement, as at every start of the application.
  std::shared_ptr<mutation::RollbackStore> open(mutation::StepProbe probe = {}) {
    return mutation::RollbackStore::create_at(folder, {clock.clock(), std::move(probe)});
  }
  std::string file(const std::string& name) const { return root + "/" + name; }
  void put(const std::string& name, const std::string& bytes) const {
    ASSERT_TRUE(test_support::write_file(file(name), bytes));
  }
  Result<mutation::ChangeRecord> change(mutation::RollbackStore& store, const std::string& tool,
                                        const std::string& name, const std::string& text) {
    // Gives each change a later time than the one before, 1010 and then 1020 after SetUp, so that
    // newest first is well defined.
    clock.advance(10);
    return make_change(store, tool, file(name), text, {root});
  }
  std::vector<std::string> ids(const std::vector<mutation::ChangeRecord>& records) const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.change_id);
    return out;
  }

  test_support::TempDir tmp;
  util::ManualClock clock;
  std::string base, root, folder;
};

}  // namespace history_test
