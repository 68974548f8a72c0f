// Remembering, promoting and forgetting memories on a real harness.db: the rows, the journal event
// of each change in the same transaction, the bounds, the masking and the evidence checks.
#include <gtest/gtest.h>

#include "harness/checkpoints.hpp"
#include "memory_fixture.hpp"
#include "util/json.hpp"

namespace harness_test {
namespace {

namespace events = harness::events;

// Adds a one-line view of the journal's tail to the fixture, so that a single string comparison
// checks nine columns of the event a change has just written.
class MemoryWriteTest : public MemoryFixture {
 protected:
  // The newest journal event as "tool|kind|status|task|checkpoint|summary|targets|note".
  std::string last_event() const {
    // Sorting by event_seq finds the last inserted row even when a fixed clock gives several
    // events the same time. duration_ms is a ninth field after the note, which is why the expected
    // strings end in "|0".
    auto st = sqlite::prepare(db(),
                              "SELECT tool_name, kind, status, task_id, checkpoint_id, summary, target_refs_json, "
                              "client_note, duration_ms FROM events ORDER BY event_seq DESC LIMIT 1");
    // EXPECT, not ASSERT: the fatal form needs a function that returns void, and this one returns
    // a string.
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    // A failed step and an empty journal both give "none", so the caller's comparison fails with
    // readable text instead of dereferencing a missing row.
    if (!row || !*row) return "none";
    std::string out;
    for (int c = 0; c < 9; ++c) {
      if (c > 0) out += "|";
      // NULL is spelled out to keep it apart from an empty string. The forgetting test depends on
      // this: a blank reason ends in "||0", an absent one in "|NULL|0".
      out += st->column_is_null(c) ? "NULL" : st->column_text(c);
    }
    return out;
  }
};

TEST_F(MemoryWriteTest, RememberStoresACandidateWithItsEventInTheJournal) {
  // The clock stays at this second while the object lives, so the stored times can be compared
  // exactly. They are kept as decimal text, not as numbers.
  ClockOverride clock(1700000000);
  // The blanks around key and content must be gone in the record, in the row and in the event's
  // summary.
  auto r = request("  error-codes  ", "  Use CODE: message  ");
  r.tags = std::vector<std::string>{"api", "errors"};
  r.confidence = 0.75;
  r.provenance = {"octocat", "authorized-user"};
  auto m = remember(r);

  EXPECT_TRUE(m.memory_id.starts_with("mem_"));
  // 4 characters of "mem_" and 32 that follow it.
  EXPECT_EQ(m.memory_id.size(), 36u);
  EXPECT_EQ(m.key, "error-codes");
  EXPECT_EQ(m.content, "Use CODE: message");
  EXPECT_EQ(m.lifecycle_state, MemoryLifecycleState::Candidate);
  EXPECT_FALSE(m.is_active);
  EXPECT_EQ(m.created_at, "1700000000");
  EXPECT_EQ(m.updated_at, "1700000000");
  // As the later tests show, the first four fields are state, active flag, superseded id and
  // archive time. A new candidate has none of the last two.
  EXPECT_EQ(row_state(m.memory_id), "candidate|0|NULL|NULL|NULL");
  // No WHERE is needed, as the table holds just this one row. Joining both columns with || checks
  // the exact JSON text of each in one go.
  EXPECT_EQ(*text_of("SELECT tags_json || provenance_json FROM memories"),
            R"(["api","errors"]{"authenticated_account":"octocat","client_label":"authorized-user"})");
  EXPECT_EQ(*text_of("SELECT memory_seq FROM memories"), std::to_string(m.memory_seq));
  // The event names category and key but not the content, and its target list has no memory id.
  // Promotion, in contrast, adds the id as a second target.
  EXPECT_EQ(last_event(), "remember_memory|mutation|succeeded|NULL|NULL|Proposed candidate memory [convention]: "
                          "'error-codes'|[\"convention:error-codes\"]|NULL|0");

  // Returned record, written as JSON: no key for any absent optional field.
  EXPECT_EQ(util::compact(memory::to_json(m)),
            R"({"category":"convention","confidence":0.75,"content":"Use CODE: message","created_at":"1700000000",)"
            R"("is_active":false,"key":"error-codes","lifecycle_state":"candidate","memory_id":")" +
                m.memory_id + R"(","memory_seq":)" + std::to_string(m.memory_seq) +
                R"(,"provenance":{"authenticated_account":"octocat","client_label":"authorized-user"},)"
                R"("tags":["api","errors"],"updated_at":"1700000000","workspace_id":")" +
                workspace.workspace_id + R"("})");
}

// Oversized input is cut or clamped and then stored. The refusals here are for a key or content
// that is empty once trimmed.
TEST_F(MemoryWriteTest, BoundsOfWhatIsStored) {
  // Exactly at the limit: one more character is cut off, while this key stays whole. With 119 k's
  // and "é" the key is 121 bytes in UTF-8 but 120 characters, and it survives, so the bound counts
  // characters.
  const std::string k120(120, 'k');
  struct Case {
    std::string key, content;
    std::string want_key, want_content;
  };
  // Shows that masking comes before the cut. "password=hunter2 " has 17 characters and "[REDACTED]
  // " has 11, so 8192 leaves room for 8181 x's. Cutting first would leave 8175 x's and a shorter
  // text of 8186.
  const std::string long_content = "password=hunter2 " + std::string(9000, 'x');
  const Case cases[] = {
      {k120 + "z", "c", k120, "c"},
      {k120, "c", k120, "c"},
      {std::string(119, 'k') + "é", "c", std::string(119, 'k') + "é", "c"},
      {"k", long_content, "k", ("[REDACTED] " + std::string(9000, 'x')).substr(0, 8192)},
      {"k", "\u3000 spaced \n", "k", "spaced"},
  };
  // Keys repeat among the cases, k120 twice and "k" twice, so this also needs several candidates
  // to be allowed under one category and key. The last case has an ideographic space in front,
  // which a trim of ASCII blanks alone would leave in place.
  for (const auto& c : cases) {
    auto m = remember(request(c.key, c.content));
    EXPECT_EQ(m.key, c.want_key);
    EXPECT_EQ(m.content, c.want_content) << c.content.substr(0, 40);
  }

  struct Refusal {
    std::string key, content, error;
  };
  // In the first case both values are blank and the error names the key, so the key is checked
  // before the content.
  const Refusal refusals[] = {
      {"   ", "", "INVALID_ARGUMENT: 'key' cannot be empty"},
      {"k", " \t\n", "INVALID_ARGUMENT: 'content' cannot be empty"},
  };
  for (const auto& c : refusals) {
    // Calls the function directly because the error is wanted here; the fixture's remember() hands
    // back the bare record.
    auto m = memory::remember_memory(db(), request(c.key, c.content), roots);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
  }

  auto tagged = request("tags");
  // Twelve tags with a blank in second place. The list is cut to ten first and the blank is
  // dropped afterwards, so nine remain, t1 and t3 to t10; t11 does not move up into the free
  // place.
  tagged.tags = std::vector<std::string>{"t1", "  ", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11", "t12"};
  EXPECT_EQ(remember(tagged).tags, (std::vector<std::string>{"t1", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"}));
  // A tag is cut to 40 characters and trimmed. Duplicates stay: " b " and "b" both end as "b" and
  // both are kept.
  tagged.tags = std::vector<std::string>{std::string(41, 'a'), " b ", "b"};
  EXPECT_EQ(remember(tagged).tags, (std::vector<std::string>{std::string(40, 'a'), "b", "b"}));

  // Values outside 0 to 1 are clamped to the nearer end, and a missing one counts as full
  // confidence.
  const std::pair<std::optional<double>, double> confidences[] = {{1.7, 1.0}, {-0.2, 0.0}, {std::nullopt, 1.0},
                                                                  {0.5, 0.5}};
  for (const auto& [given, stored] : confidences) {
    auto r = request("conf");
    r.confidence = given;
    EXPECT_EQ(remember(r).confidence, stored);
  }
  // Two rows, the clamped 1.7 and the missing value, which shows that the default is written to
  // the table and not just filled in on the returned record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE key = 'conf' AND confidence = 1.0"), 2);
}

// A plain TEST, since masking works on a string alone and needs no database.
TEST(MemoryMasking, MarkersAndTheirValues) {
  // The marker is replaced together with its value, up to a delimiter such as a blank, ";", ",",
  // "&", a quote or a no-break space, and that delimiter is kept. A marker with nothing after it
  // is masked too. Matching is case-sensitive for "password=", and it may start inside a word: in
  // "client_secret=xyz" the "client_" stays in front of the mask.
  const std::pair<std::string, std::string> cases[] = {
      {"a password=hunter2;rest", "a [REDACTED];rest"},
      {"Authorization: Bearer abc.def next", "Authorization: [REDACTED] next"},
      {"ends with password=", "ends with [REDACTED]"},
      {"Password=kept", "Password=kept"},
      {"client_secret=xyz", "client_[REDACTED]"},
      {"token ghp_abc123,after", "token [REDACTED],after"},
      {"k=\"sk-live\" api_key=1&apikey=2", "k=\"[REDACTED]\" [REDACTED]&[REDACTED]"},
      {"Basic dXNlcg==\u00a0tail", "[REDACTED]\u00a0tail"},
      {"github_pat_11AA'x'", "[REDACTED]'x'"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(memory::redact_memory_content(in), out) << in;
  // No length bound, unlike the journal's form.
  EXPECT_EQ(memory::redact_memory_content(std::string(5000, 'y')).size(), 5000u);
}

// Task, checkpoint and event are checked in that order and the first failure is the one reported.
// The case where all three are bad shows it: only the task error comes back.
TEST_F(MemoryWriteTest, EvidenceChecksInTheirOrder) {
  // Starting a task also leaves a checkpoint and a journal event that belong to it. The queries
  // below pick up both as real evidence.
  auto task = start_task("first");
  auto other_dir = register_dir(make_dir("other"));
  // The same set of records in a second workspace, to tell an id that exists elsewhere (a mismatch
  // error) from one that exists nowhere (a not-found error).
  auto foreign_task = harness::tasks::start_task(db(), other_dir.workspace_id, "t", "o", {}, roots, false);
  ASSERT_TRUE(foreign_task) << foreign_task.error();
  auto checkpoint = *text_of("SELECT checkpoint_id FROM checkpoints WHERE task_id = '" + task.task_id + "'");
  auto foreign_checkpoint =
      *text_of("SELECT checkpoint_id FROM checkpoints WHERE task_id = '" + foreign_task->task_id + "'");
  // An event without a task id is legal and belongs to the workspace as a whole. It must be
  // accepted as evidence on its own but refused once a task is named with it.
  events::NewEvent workspace_level;
  workspace_level.workspace_id = workspace.workspace_id;
  workspace_level.tool_name = "read_file";
  auto ws_event = events::append_event(db(), workspace_level);
  ASSERT_TRUE(ws_event);
  // count() serves here as a general integer query; the value is the task's lowest event sequence,
  // not a number of rows.
  const std::int64_t task_event = count("SELECT MIN(event_seq) FROM events WHERE task_id = '" + task.task_id + "'");
  const std::int64_t foreign_event =
      count("SELECT MIN(event_seq) FROM events WHERE workspace_id = '" + other_dir.workspace_id + "'");
  const std::string w = workspace.workspace_id;

  using O = std::optional<std::string>;
  using S = std::optional<std::int64_t>;
  struct Case {
    O task;
    O checkpoint;
    S event;
    std::string want;  // the error, or "=" and the memory's task
  };
  // When no task is given, the checkpoint or the event supplies it, so a lone checkpoint yields
  // "=" and its task id. A workspace-level event alone succeeds with no task, which reads as a
  // bare "=".
  const Case cases[] = {
      {"tsk_missing", std::nullopt, std::nullopt, "TASK_NOT_FOUND: Task 'tsk_missing' not found in workspace '" + w + "'"},
      {foreign_task->task_id, std::nullopt, std::nullopt,
       "TASK_WORKSPACE_MISMATCH: Task '" + foreign_task->task_id + "' does not belong to workspace '" + w + "'"},
      {std::nullopt, checkpoint, std::nullopt, "=" + task.task_id},
      {std::nullopt, "chk_missing", std::nullopt,
       "CHECKPOINT_NOT_FOUND: Checkpoint 'chk_missing' not found in workspace '" + w + "'"},
      {std::nullopt, foreign_checkpoint, std::nullopt,
       "CHECKPOINT_WORKSPACE_MISMATCH: Checkpoint '" + foreign_checkpoint + "' does not belong to workspace '" + w + "'"},
      {"tsk_missing", "chk_missing", S{0}, "TASK_NOT_FOUND: Task 'tsk_missing' not found in workspace '" + w + "'"},
      {std::nullopt, std::nullopt, S{0}, "INVALID_ARGUMENT: 'source_event_seq' must be a positive integer"},
      {std::nullopt, std::nullopt, S{-3}, "INVALID_ARGUMENT: 'source_event_seq' must be a positive integer"},
      {std::nullopt, std::nullopt, S{999999},
       "SOURCE_EVENT_NOT_FOUND: Journal event with sequence '999999' does not exist in workspace '" + w + "'"},
      {std::nullopt, std::nullopt, S{foreign_event},
       "SOURCE_EVENT_WORKSPACE_MISMATCH: Journal event '" + std::to_string(foreign_event) + "' belongs to workspace '" +
           other_dir.workspace_id + "', not '" + w + "'"},
      {std::nullopt, std::nullopt, S{task_event}, "=" + task.task_id},
      {task.task_id, std::nullopt, S{ws_event->event_seq},
       "SOURCE_EVENT_TASK_MISMATCH: Journal event '" + std::to_string(ws_event->event_seq) +
           "' belongs to no task (workspace-level), but task '" + task.task_id + "' was specified"},
      {std::nullopt, std::nullopt, S{ws_event->event_seq}, "="},
      {task.task_id, checkpoint, S{task_event}, "=" + task.task_id},
  };
  for (const auto& c : cases) {
    auto got = memory::resolve_memory_evidence(db(), w, c.task, c.checkpoint, c.event);
    // Folds success and failure into one string. An absent task becomes empty text after the "=",
    // and no error text starts with that sign.
    const std::string text = got ? "=" + got->value_or("") : got.error();
    EXPECT_EQ(text, c.want);
  }

  // A second task: its checkpoint with the first task, and an event of the first with the second.
  ASSERT_TRUE(harness::tasks::pause_task(db(), task.task_id, std::nullopt, roots));
  auto second = start_task("second");
  auto second_checkpoint = *text_of("SELECT checkpoint_id FROM checkpoints WHERE task_id = '" + second.task_id + "'");
  auto got = memory::resolve_memory_evidence(db(), w, task.task_id, second_checkpoint, std::nullopt);
  EXPECT_EQ(got.error(), "CHECKPOINT_TASK_MISMATCH: Checkpoint '" + second_checkpoint + "' belongs to task '" +
                             second.task_id + "', but task '" + task.task_id + "' was specified");
  // The event does have a task, just another one, so the message names that task instead of
  // calling the event workspace-level.
  got = memory::resolve_memory_evidence(db(), w, second.task_id, std::nullopt, task_event);
  EXPECT_EQ(got.error(), "SOURCE_EVENT_TASK_MISMATCH: Journal event '" + std::to_string(task_event) + "' belongs to " +
                             task.task_id + ", but task '" + second.task_id + "' was specified");

  // Remembering with the checkpoint alone records its task on the memory and on the event.
  auto r = request("from-checkpoint");
  r.checkpoint_id = second_checkpoint;
  auto m = remember(r);
  EXPECT_EQ(m.task_id, second.task_id);
  EXPECT_EQ(*text_of("SELECT task_id || '/' || checkpoint_id FROM events ORDER BY event_seq DESC LIMIT 1"),
            second.task_id + "/" + second_checkpoint);
  // A refused check writes nothing.
  const auto before = memory_count();
  // Everything else in the request is unchanged from the one that succeeded above, so the bad
  // checkpoint alone causes the refusal.
  r.checkpoint_id = "chk_missing";
  EXPECT_FALSE(memory::remember_memory(db(), r, roots));
  EXPECT_EQ(memory_count(), before);
}

// At most one memory is active for a workspace, category and key. Promoting another one moves the
// old holder to "superseded" and links the new one to it in the same change.
TEST_F(MemoryWriteTest, PromotionSupersedesTheActiveMemoryOfTheSameKey) {
  ClockOverride clock(1700000000);
  auto first = remember("error-codes");
  auto promoted = promote(first.memory_id);
  EXPECT_EQ(promoted.lifecycle_state, MemoryLifecycleState::Active);
  EXPECT_TRUE(promoted.is_active);
  // There was no active memory for the key yet, so no link is set and the summary has no
  // "(supersedes ...)" part.
  EXPECT_FALSE(promoted.supersedes_memory_id);
  EXPECT_EQ(last_event(), "promote_memory|mutation|succeeded|NULL|NULL|Promoted memory [convention]: 'error-codes' to "
                          "active|[\"convention:error-codes\",\"" + first.memory_id + "\"]|NULL|0");

  clock.set(1700000100);
  auto second = remember("error-codes");
  // Same key, different category. It has to stay active when the convention is replaced, otherwise
  // the replacement would be matching on the key alone.
  auto other_category = active("error-codes", MemoryCategory::Gotcha);
  auto replaced = promote(second.memory_id);
  EXPECT_EQ(replaced.supersedes_memory_id, first.memory_id);
  EXPECT_EQ(replaced.updated_at, "1700000100");
  // Being superseded is not being archived: the active flag is cleared, but the archive time stays
  // NULL.
  EXPECT_EQ(row_state(first.memory_id), "superseded|0|NULL|NULL|NULL");
  EXPECT_EQ(row_state(second.memory_id), "active|1|" + first.memory_id + "|NULL|NULL");
  EXPECT_EQ(row_state(other_category.memory_id), "active|1|NULL|NULL|NULL");
  // The superseded id appears in the summary text only; the target list names the promoted memory.
  // Code that rebuilds the history from events therefore has to read both.
  EXPECT_EQ(last_event(), "promote_memory|mutation|succeeded|NULL|NULL|Promoted memory [convention]: 'error-codes' to "
                          "active (supersedes '" + first.memory_id + "')|[\"convention:error-codes\",\"" +
                              second.memory_id + "\"]|NULL|0");

  const std::string w = workspace.workspace_id;
  // Promotion starts from "candidate" alone. An active memory cannot be promoted twice, and a
  // superseded one cannot be brought back this way.
  const std::pair<std::string, std::string> refusals[] = {
      {second.memory_id, "INVALID_LIFECYCLE_STATE: Memory '" + second.memory_id +
                             "' is in state 'active', only 'candidate' memories can be promoted"},
      {first.memory_id, "INVALID_LIFECYCLE_STATE: Memory '" + first.memory_id +
                            "' is in state 'superseded', only 'candidate' memories can be promoted"},
      {"mem_missing", "MEMORY_NOT_FOUND: Memory 'mem_missing' not found in workspace '" + w + "'"},
  };
  const auto events_before = event_count();
  for (const auto& [id, error] : refusals) {
    auto got = memory::promote_memory(db(), w, id, roots);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
  }
  // Another workspace's candidate is not found from this one.
  auto other = register_dir(make_dir("other"));
  auto r = request("x");
  r.workspace = other.workspace_id;
  auto foreign = remember(r);
  auto got = memory::promote_memory(db(), w, foreign.memory_id, roots);
  EXPECT_EQ(got.error(), "MEMORY_NOT_FOUND: Memory '" + foreign.memory_id + "' not found in workspace '" + w + "'");
  // The one new event comes from remembering the foreign candidate. None of the four refused
  // promotions wrote anything to the journal.
  EXPECT_EQ(event_count(), events_before + 1);
}

// Only active and candidate memories can be forgotten, and archiving is final: a second call is
// refused.
TEST_F(MemoryWriteTest, ForgettingArchivesOnceWithTheReasonAsNote) {
  ClockOverride clock(1700000000);
  auto task = start_task();
  auto r = request("flaky-test");
  // The task is set on the memory alone and is not passed to forget_memory, yet the archive event
  // below carries it, so it is read from the row.
  r.task_id = task.task_id;
  auto candidate = remember(r);
  auto kept = active("kept");

  // A blank reason is trimmed to empty text but still counts as given: the record holds "" and the
  // event's note is empty, not NULL.
  auto archived = memory::forget_memory(db(), workspace.workspace_id, candidate.memory_id, std::string("   "), roots);
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(archived->lifecycle_state, MemoryLifecycleState::Archived);
  EXPECT_EQ(archived->archive_reason, "");
  EXPECT_EQ(archived->archived_at, "1700000000");
  EXPECT_EQ(last_event(), "forget_memory|mutation|succeeded|" + task.task_id +
                              "|NULL|Archived memory [convention]: 'flaky-test'|[\"convention:flaky-test\"]||0");

  // Trimmed first, then cut to 500. In the other order the two leading blanks would use up places
  // and 498 r's would remain.
  auto with_reason = memory::forget_memory(db(), workspace.workspace_id, kept.memory_id,
                                           "  " + std::string(600, 'r') + "  ", roots);
  ASSERT_TRUE(with_reason);
  EXPECT_EQ(with_reason->archive_reason, std::string(500, 'r'));
  auto no_reason = remember("no-reason");
  auto plain = memory::forget_memory(db(), workspace.workspace_id, no_reason.memory_id, std::nullopt, roots);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->archive_reason);
  EXPECT_EQ(row_state(no_reason.memory_id), "archived|0|NULL|1700000000|NULL");
  // The last "]|" is the end of the target list, as the bracket in the summary is followed by a
  // colon. What remains is the note and the duration.
  EXPECT_EQ(last_event().substr(last_event().rfind("]|")), "]|NULL|0");

  // Twice, or a superseded memory: the same not-found text.
  auto old = active("dup");
  promote(remember("dup").memory_id);
  // The first id was archived above and the second was superseded by the promotion just before.
  // The error tells neither state, unlike the one from promote_memory.
  for (const auto& id : {candidate.memory_id, old.memory_id}) {
    auto again = memory::forget_memory(db(), workspace.workspace_id, id, std::nullopt, roots);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "MEMORY_NOT_FOUND: Active or candidate memory '" + id + "' not found in workspace '" +
                                 workspace.workspace_id + "'");
  }
}

// A change and its event share one transaction, so if the journal refuses the event, the memory
// rows must be rolled back as well.
TEST_F(MemoryWriteTest, AFailedJournalAppendLeavesTheRowsAsTheyWere) {
  auto old = active("key");
  // Same key as the active memory, so that promotion has two rows to change before its event is
  // refused, and both have to come back.
  auto candidate = remember("key");
  const auto rows_before = memory_count();
  const auto events_before = event_count();
  const std::string old_state = row_state(old.memory_id);
  const std::string candidate_state = row_state(candidate.memory_id);

  struct Case {
    std::string tool;
    // Held as a function so that the call happens inside the loop, while the trigger is in place.
    std::function<Result<memory::MemoryRecord>()> run;
    std::string error;
  };
  const std::string w = workspace.workspace_id;
  const Case cases[] = {
      {"remember_memory", [&] { return memory::remember_memory(db(), request("new"), roots); },
       "DB_ERROR: Failed to append memory event: DB_ERROR: Failed to append journal event: journal refused"},
      {"promote_memory", [&] { return memory::promote_memory(db(), w, candidate.memory_id, roots); },
       "DB_ERROR: Failed to append promote_memory event: DB_ERROR: Failed to append journal event: journal refused"},
      {"forget_memory", [&] { return memory::forget_memory(db(), w, old.memory_id, std::string("r"), roots); },
       "DB_ERROR: Failed to append forget_memory event: DB_ERROR: Failed to append journal event: journal refused"},
  };
  for (const auto& c : cases) {
    // RAISE(ABORT) undoes the failing INSERT but leaves the transaction open, so the memory rows
    // come back only if the called function rolls back itself. The WHEN clause limits the refusal
    // to the tool under test.
    exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON events WHEN NEW.tool_name = '" + c.tool +
         "' BEGIN SELECT RAISE(ABORT, 'journal refused'); END");
    auto got = c.run();
    // Dropped straight after the call, so the next case can create a trigger of the same name.
    exec("DROP TRIGGER refuse");
    ASSERT_FALSE(got) << c.tool;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(memory_count(), rows_before);
    EXPECT_EQ(event_count(), events_before);
    EXPECT_EQ(row_state(old.memory_id), old_state);
    EXPECT_EQ(row_state(candidate.memory_id), candidate_state);
    // Nonzero autocommit means that no transaction is open. Equal counts would not show that,
    // since an unfinished transaction on this connection could still be pending.
    EXPECT_TRUE(sqlite3_get_autocommit(db()));
  }
}

}  // namespace
}  // namespace harness_test
