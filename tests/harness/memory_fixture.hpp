// A registered git workspace on a real harness.db, with helpers to store memories and to read the
// memory rows and journal events back.
#pragma once

#include <gtest/gtest.h>

#include "harness/events.hpp"
#include "harness/knowledge/memory_read.hpp"
#include "harness/knowledge/memory_write.hpp"
#include "harness/tasks.hpp"
#include "harness_fixture.hpp"

namespace harness_test {

namespace memory = harness::memory;
using memory::MemoryCategory;
using memory::MemoryLifecycleState;

// Starts each test with one registered workspace, a git repository with a single commit, so that
// memories and tasks have a workspace to belong to.
class MemoryFixture : public HarnessFixture {
 protected:
  void SetUp() override {
    // Must come first: it creates the Allowed Root and opens the store that the next line uses.
    HarnessFixture::SetUp();
    workspace = register_dir(make_repo("ws"));
  }

  // Returns a plain struct that a test can still change, for example to add tags, before passing
  // it to remember.
  memory::RememberRequest request(const std::string& key, const std::string& content = "some content",
                                  MemoryCategory category = MemoryCategory::Convention) const {
    memory::RememberRequest r;
    r.workspace = workspace.workspace_id;
    r.category = category;
    r.key = key;
    r.content = content;
    return r;
  }

  // On an error this records a failure and returns an empty record, so a test that expects an
  // error must call the memory function itself.
  memory::MemoryRecord remember(const memory::RememberRequest& r) const {
    auto m = memory::remember_memory(db(), r, roots);
    EXPECT_TRUE(m.has_value()) << m.error();
    return m.value_or(memory::MemoryRecord{});
  }
  // The content is built from the key, so memories with different keys also differ in content.
  memory::MemoryRecord remember(const std::string& key, MemoryCategory category = MemoryCategory::Convention) const {
    return remember(request(key, "content of " + key, category));
  }
  memory::MemoryRecord promote(const std::string& memory_id) const {
    auto m = memory::promote_memory(db(), workspace.workspace_id, memory_id, roots);
    EXPECT_TRUE(m.has_value()) << m.error();
    return m.value_or(memory::MemoryRecord{});
  }
  // Remembered and promoted at once.
  memory::MemoryRecord active(const std::string& key, MemoryCategory category = MemoryCategory::Convention) const {
    return promote(remember(key, category).memory_id);
  }

  harness::tasks::TaskRecord start_task(const std::string& title = "Fix the parser",
                                        const std::string& objective = "objective") const {
    auto t = harness::tasks::start_task(db(), workspace.workspace_id, title, objective, {}, roots, false);
    EXPECT_TRUE(t.has_value()) << t.error();
    return t.value_or(harness::tasks::TaskRecord{});
  }

  // The memory's row as "state|is_active|supersedes|archived_at|archive_reason".
  std::string row_state(const std::string& memory_id) const {
    // Reads the table directly, so it also shows superseded and archived memories, which recall
    // hides. An active memory with no predecessor or archive data reads "active|1|NULL|NULL|NULL".
    auto st = sqlite::prepare(db(),
                              "SELECT lifecycle_state, is_active, supersedes_memory_id, archived_at, archive_reason "
                              "FROM memories WHERE memory_id = ?1");
    EXPECT_TRUE(st && st->bind(1, memory_id));
    auto row = st->step();
    if (!row || !*row) return "missing";
    std::string out;
    for (int c = 0; c < 5; ++c) {
      if (c > 0) out += "|";
      // Writes NULL out as a word so that it differs from an empty text.
      out += st->column_is_null(c) ? "NULL" : st->column_text(c);
    }
    return out;
  }

  // Counts the whole table, whatever the state or workspace of the rows.
  std::int64_t memory_count() const { return count("SELECT COUNT(*) FROM memories"); }
  std::int64_t event_count() const { return count("SELECT COUNT(*) FROM events"); }

  harness::workspace::WorkspaceRecord workspace;
};

}  // namespace harness_test
