// Checkpoint creation, summaries, stored-row reading and paging over a real harness.db.
#include <gtest/gtest.h>

#include "harness/checkpoints.hpp"
#include "harness/dev_state.hpp"
#include "harness/tasks.hpp"
#include "harness_fixture.hpp"

namespace harness_test {
namespace {

namespace checkpoints = harness::checkpoints;
namespace tasks = harness::tasks;
using harness::dev_state::DevState;
using harness::dev_state::GitWorktreeStatus;
using checkpoints::TriggerKind;

// Gives each test a registered workspace with one started task. Starting the task already stores
// checkpoint 1, of kind task_start, so checkpoints that a test adds are numbered from 2.
class CheckpointsTest : public HarnessFixture {
 protected:
  void SetUp() override {
    // Has to come first: the database and the roots used below belong to the base fixture.
    HarnessFixture::SetUp();
    dir = make_dir("ws");
    workspace = register_dir(dir);
    auto t = tasks::start_task(db(), workspace.workspace_id, "Task", "Objective", {}, roots, false);
    ASSERT_TRUE(t) << t.error();
    task = *t;
  }

  // Adds checkpoints until the task has `total` of them (the start checkpoint is number 1).
  void fill_to(std::int64_t total) const {
    // create_checkpoint_in_tx works inside a transaction that its caller opens and commits. One
    // transaction for the whole loop also spares a commit for each row.
    exec("BEGIN");
    const auto state = harness::dev_state::inspect_dev_state(dir);
    // Starts from the rows already stored, so fill_to(25) on a fresh task adds 24, and a total
    // already reached adds none. The counter is also passed as the journal event number:
    // checkpoint 2 gets 1, checkpoint 3 gets 2.
    for (std::int64_t n = count("SELECT COUNT(*) FROM checkpoints WHERE task_id = '" + task.task_id + "'"); n < total;
         ++n) {
      auto c = checkpoints::create_checkpoint_in_tx(db(), workspace.workspace_id, task.task_id, state,
                                                    TriggerKind::Manual, n, "healthy", std::nullopt);
      ASSERT_TRUE(c) << c.error();
    }
    exec("COMMIT");
  }

  // Keeps the order of the page, so comparing the result checks the sorting as well as the
  // membership.
  std::vector<std::int64_t> seqs(const checkpoints::CheckpointListResponse& page) const {
    std::vector<std::int64_t> out;
    for (const auto& c : page.checkpoints) out.push_back(c.checkpoint_seq);
    return out;
  }

  std::string dir;
  harness::workspace::WorkspaceRecord workspace;
  // The record as start_task returned it. It is not read again, so latest_checkpoint_id goes on
  // naming the start checkpoint after more are added.
  tasks::TaskRecord task;
};

// Both ends are included: range(6, 25) has 20 numbers. The result is empty when from is greater
// than to.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(CheckpointSummary, Formats) {
  struct Case {
    TriggerKind trigger;
    std::int64_t number;
    std::optional<std::string> head;
    GitWorktreeStatus status;
    std::uint64_t changed;
    std::string text;
  };
  // A head is cut to seven characters, a shorter one is kept whole, and a missing one reads
  // "no-head". The number of changes is printed only for a dirty tree, even when it is 0; the
  // unknown row passes 9 and the text leaves it out, along with the reason "boom".
  const std::vector<Case> cases = {
      {TriggerKind::TaskStart, 1, std::string("0123456789abcdef"), GitWorktreeStatus::clean(), 0,
       "Checkpoint #1 (task_start) at 0123456 [clean]"},
      {TriggerKind::Manual, 12, std::nullopt, GitWorktreeStatus::dirty(), 4, "Checkpoint #12 (manual) at no-head [4 dirty]"},
      {TriggerKind::TaskFinish, 3, std::string("abc"), GitWorktreeStatus::dirty(), 0,
       "Checkpoint #3 (task_finish) at abc [0 dirty]"},
      {TriggerKind::TaskAbandon, 2, std::string("feedface00"), GitWorktreeStatus::unknown("boom"), 9,
       "Checkpoint #2 (task_abandon) at feedfac [unknown]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkpoints::format_checkpoint_summary(c.trigger, c.number, c.head, c.status, c.changed), c.text);
  }
  EXPECT_EQ(checkpoints::trigger_kind_from_str("task_finish"), TriggerKind::TaskFinish);
  // Kinds are matched by exact case. The stored form is "manual", so the capitalised word gives no
  // kind.
  EXPECT_FALSE(checkpoints::trigger_kind_from_str("Manual"));
}

TEST_F(CheckpointsTest, CreationNumbersMasksAndNormalisesHealth) {
  // Fixes the clock, so that created_at can be compared with an exact value below.
  ClockOverride clock(4242);
  const auto state = harness::dev_state::inspect_dev_state(dir);
  exec("BEGIN");
  struct Case {
    std::string health;
    std::optional<std::string> note;
    std::string stored_health;
  };
  // Only the exact word "degraded" is kept as health; "Degraded" and the empty string both become
  // "healthy". The notes cover four paths: empty, missing, one with a password to mask, and one
  // long enough to be cut.
  const std::vector<Case> cases = {
      {"degraded", std::string(""), "degraded"},
      {"Degraded", std::nullopt, "healthy"},
      {"", std::string("key password=hunter2"), "healthy"},
      {"healthy", std::string(2500, 'z'), "healthy"},
  };
  // Number 1 is taken by the checkpoint made when the task started.
  std::int64_t expected_seq = 2;
  for (const auto& c : cases) {
    auto created = checkpoints::create_checkpoint_in_tx(db(), workspace.workspace_id, task.task_id, state,
                                                        TriggerKind::Manual, 7, c.health, c.note);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->checkpoint_seq, expected_seq++);
    EXPECT_EQ(created->journal_health, c.stored_health);
    EXPECT_EQ(created->created_at, "4242");
    // rfind with position 0 can only match at the very start, so this is a test for the prefix.
    EXPECT_EQ(created->checkpoint_id.rfind("chk_", 0), 0u);
    EXPECT_EQ(created->dev_state, state);
    // Reads on the same connection while the transaction is still open, which lets it see the row
    // before the commit. The outer result says whether the read worked and the inner one whether
    // the checkpoint was found, so both are tested before use.
    auto stored = checkpoints::get_checkpoint(db(), task.task_id, created->checkpoint_id, roots);
    ASSERT_TRUE(stored && *stored) << (stored ? "none" : stored.error());
    // The returned record must carry the note as stored, after masking and cutting, and not the
    // text that was passed in.
    EXPECT_EQ((*stored)->client_note, created->client_note);
    EXPECT_EQ((*stored)->dev_state, state);
    EXPECT_EQ((*stored)->journal_event_seq, 7);
  }
  exec("COMMIT");
  // An empty note stays an empty string and is not turned into NULL; the next count checks that a
  // missing note does become NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints WHERE client_note = ''"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints WHERE client_note IS NULL"), 2);  // start + one
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints WHERE client_note LIKE '%hunter2%'"), 0);
  // The note of 2,500 characters is stored as 997 characters and three dots, 1,000 in all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints WHERE client_note = '" + std::string(997, 'z') + "...'"), 1);

  auto none_note = checkpoints::get_checkpoint(db(), task.task_id, *task.latest_checkpoint_id, roots);
  ASSERT_TRUE(none_note && *none_note);
  auto j = checkpoints::to_json(**none_note);
  // A missing note leaves its key out of the JSON instead of writing null.
  EXPECT_FALSE(j.contains("client_note"));
  EXPECT_EQ(j["trigger_kind"], "task_start");
  EXPECT_EQ(j["dev_state"].begin().key(), "git");

  // A refused insert (no such task row) answers its DB_ERROR and writes nothing.
  auto orphan = checkpoints::create_checkpoint_in_tx(db(), workspace.workspace_id, "task_none", state,
                                                     TriggerKind::Manual, 0, "healthy", std::nullopt);
  ASSERT_FALSE(orphan);
  // What follows the prefix is the database's own message, so only the fixed part is compared.
  EXPECT_EQ(orphan.error().rfind("DB_ERROR: Failed to insert checkpoint record: ", 0), 0u) << orphan.error();
}

TEST_F(CheckpointsTest, LookupOfUnknownOrForeignCheckpoints) {
  auto other = tasks::abandon_task(db(), task.task_id, std::nullopt, roots, false);
  ASSERT_TRUE(other);
  auto second = tasks::start_task(db(), workspace.workspace_id, "Second", "O", {}, roots, false);
  ASSERT_TRUE(second);
  // Asks for a checkpoint of the first task under the id of the second. A lookup is bound to its
  // task, so the call succeeds and finds nothing.
  auto foreign = checkpoints::get_checkpoint(db(), second->task_id, *task.latest_checkpoint_id, roots);
  ASSERT_TRUE(foreign) << foreign.error();
  EXPECT_FALSE(*foreign);
  // Checkpoints outlive their (abandoned) task.
  EXPECT_TRUE(*checkpoints::get_checkpoint(db(), task.task_id, *task.latest_checkpoint_id, roots));

  struct Case {
    std::string task_id;
    std::vector<std::string> roots;
    std::string error;
  };
  // Both rows fail before any checkpoint is looked up: "chk_x" does not exist either, yet the
  // error names the task or the workspace. The second row uses a real task with allowed roots that
  // do not contain its folder.
  const std::vector<Case> cases = {
      {"task_unknown", roots, "TASK_NOT_FOUND: Task 'task_unknown' not found"},
      {task.task_id, {make_dir("elsewhere")},
       "WORKSPACE_NOT_ACCESSIBLE: PATH_OUTSIDE_ALLOWED_ROOT: Workspace path '" + dir +
           "' is outside configured Allowed Roots"},
  };
  for (const auto& c : cases) {
    auto got = checkpoints::get_checkpoint(db(), c.task_id, "chk_x", c.roots);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    auto listed = checkpoints::list_checkpoints(db(), c.task_id, std::nullopt, std::nullopt, std::nullopt, c.roots);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), c.error);
  }
  // The task is unknown as well, so getting the argument error shows that the two cursors are
  // checked before the task is looked up.
  auto both = checkpoints::list_checkpoints(db(), "task_unknown", 5, 3, 1, roots);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "INVALID_ARGUMENT: Cannot specify both 'before_seq' and 'after_seq' simultaneously");

  // A task whose workspace row is missing reads as unknown.
  exec("PRAGMA foreign_keys = OFF");
  // Points the task at a workspace that does not exist, which the foreign key would refuse while
  // enforcement is on. SQLite does not check stored rows again when it is switched back on, so the
  // broken link stays.
  exec("UPDATE tasks SET workspace_id = 'ws_vanished' WHERE task_id = '" + second->task_id + "'");
  exec("PRAGMA foreign_keys = ON");
  auto vanished = checkpoints::list_checkpoints(db(), second->task_id, std::nullopt, std::nullopt, std::nullopt, roots);
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(), "TASK_NOT_FOUND: Task '" + second->task_id + "' not found");

  // A database that cannot answer is a database error, not an unknown task.
  exec("ALTER TABLE workspaces RENAME TO workspaces_gone");
  const std::string broken = "DB_ERROR: Failed to look up the workspace of task '" + task.task_id + "': ";
  // Uses the first task, whose workspace row is intact. The renamed table is then the only thing
  // that can make the lookup fail.
  auto got = checkpoints::get_checkpoint(db(), task.task_id, "chk_x", roots);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind(broken, 0), 0u) << got.error();
  auto listed = checkpoints::list_checkpoints(db(), task.task_id, std::nullopt, std::nullopt, std::nullopt, roots);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().rfind(broken, 0), 0u) << listed.error();
}

TEST_F(CheckpointsTest, PagingNewestFirstThenBackAndForward) {
  // Five more than the default page of 20, so the first page is full and a second one has a rest
  // to show.
  fill_to(25);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> after;
    std::vector<std::int64_t> seqs;
    bool has_more;
    std::optional<std::int64_t> next;
  };
  // Cursors are exclusive: before 6 gives 1 to 5, after 20 gives 21 to 25. Pages are in ascending
  // order in both directions. The next cursor is the lowest number when going back (6 for 6 to 25)
  // and the highest when going forward (10 for 1 to 10). A limit of 0 gives no rows and so no
  // cursor, but has_more still tells whether rows lie in that direction.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, range(6, 25), true, 6},
      {std::nullopt, 6, std::nullopt, range(1, 5), false, std::nullopt},
      {10, std::nullopt, 0, range(1, 10), true, 10},
      {10, std::nullopt, 20, range(21, 25), false, std::nullopt},
      {0, std::nullopt, std::nullopt, {}, true, std::nullopt},
      {0, 1, std::nullopt, {}, false, std::nullopt},
      {std::nullopt, 1, std::nullopt, {}, false, std::nullopt},
      {5, 11, std::nullopt, range(6, 10), true, 6},
  };
  for (const auto& c : cases) {
    auto page = checkpoints::list_checkpoints(db(), task.task_id, c.limit, c.before, c.after, roots);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(seqs(*page), c.seqs);
    // The total counts all checkpoints of the task, whatever the limit and cursor are.
    EXPECT_EQ(page->total_count, 25u);
    EXPECT_EQ(page->has_more, c.has_more);
    EXPECT_EQ(page->next_cursor, c.next);
  }
  // Limit 0 before number 1 is an empty last page: the cursor key is left out, while the list
  // stays an empty array.
  auto j = checkpoints::to_json(*checkpoints::list_checkpoints(db(), task.task_id, 0, 1, std::nullopt, roots));
  EXPECT_FALSE(j.contains("next_cursor"));
  EXPECT_EQ(j["checkpoints"], util::Json::array());
}

TEST_F(CheckpointsTest, LimitIsCappedAtOneHundred) {
  fill_to(120);
  // The limit of 250 is lowered to 100 without an error. Of 120 checkpoints the newest 100 remain,
  // 21 to 120, and 21 is the cursor for the page before.
  auto page = checkpoints::list_checkpoints(db(), task.task_id, 250, std::nullopt, std::nullopt, roots);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(seqs(*page), range(21, 120));
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_cursor, 21);
}

TEST_F(CheckpointsTest, CorruptStoredRowsFailReadsAndListings) {
  fill_to(3);
  // The table's own CHECK constraints would refuse such values, so they are switched off to let
  // the corrupt rows in.
  exec("PRAGMA ignore_check_constraints = ON");
  // The middle one of three, so the listing meets sound rows on both sides of the corrupt one.
  const std::string victim = *text_of("SELECT checkpoint_id FROM checkpoints WHERE checkpoint_seq = 2");
  const std::string where = " WHERE checkpoint_id = '" + victim + "'";
  const std::string good_state = *text_of("SELECT dev_state_json FROM checkpoints" + where);
  struct Case {
    std::string set;
    std::string error_prefix;
  };
  // Each row damages one column and has its own error. The snapshot is still valid JSON and only
  // lacks "git", so it fails when it is turned into a DevState and not when it is parsed.
  const std::vector<Case> cases = {
      {"trigger_kind = 'Manual'", "CHECKPOINT_CORRUPT: Invalid trigger_kind 'Manual' in checkpoint '" + victim + "'"},
      {"snapshot_schema_version = 2", "UNSUPPORTED_SNAPSHOT_SCHEMA_VERSION: Checkpoint '" + victim +
                                          "' has snapshot schema version 2, expected 1"},
      {"journal_health = 'unknown'", "CHECKPOINT_CORRUPT: Invalid journal_health 'unknown' in checkpoint '" + victim + "'"},
      {"dev_state_json = '{\"observed_at\":1}'",
       "CHECKPOINT_SNAPSHOT_CORRUPT: Failed to deserialize DevState snapshot in checkpoint '" + victim +
           "': missing field `git`"},
      {"journal_event_seq = 'x'", "DB_ERROR: Failed to read journal_event_seq: "},
  };
  for (const auto& c : cases) {
    exec("UPDATE checkpoints SET " + c.set + where);
    auto got = checkpoints::get_checkpoint(db(), task.task_id, victim, roots);
    ASSERT_FALSE(got) << c.set;
    EXPECT_EQ(got.error().rfind(c.error_prefix, 0), 0u) << got.error();
    auto listed = checkpoints::list_checkpoints(db(), task.task_id, std::nullopt, std::nullopt, std::nullopt, roots);
    ASSERT_FALSE(listed);
    // A listing does not skip the damaged row: it fails as a whole, with the same error as the
    // single read, although its two neighbours are sound.
    EXPECT_EQ(listed.error(), got.error());
    // Puts back all five columns, so the next case fails by its own change alone. The value 1 for
    // journal_event_seq is the one fill_to gave to checkpoint 2.
    exec("UPDATE checkpoints SET trigger_kind = 'manual', snapshot_schema_version = 1, journal_health = 'healthy', "
         "journal_event_seq = 1, dev_state_json = '" + good_state + "'" + where);
  }
  // With the last repair done the listing works again, which shows that the failures came from the
  // changed values.
  EXPECT_TRUE(checkpoints::list_checkpoints(db(), task.task_id, std::nullopt, std::nullopt, std::nullopt, roots));
}

}  // namespace
}  // namespace harness_test
