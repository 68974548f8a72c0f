// build_context on a real workspace: a git repository with two instruction documents, a task in
// progress with its start checkpoint, 150 journal events since it, ranked memories and retention
// tombstones. The Markdown of every section is compared whole.
#include <gtest/gtest.h>

#include <fstream>

#include "harness/knowledge/context_pack.hpp"
#include "harness/knowledge/context_render.hpp"
#include "harness/knowledge/context_state.hpp"
#include "memory_fixture.hpp"
#include "support/git_repo.hpp"
#include "util/json.hpp"

namespace harness_test {
namespace {

namespace cb = harness::context_builder;
namespace events = harness::events;
using cb::ContextSectionKind;

// Checks what build_context returns against Markdown, trace entries and counters worked out by
// hand for a known workspace. SetUp builds a new repository, task and journal for each fixture
// test; the helpers then add memories and tombstones, and build runs over the same database and
// roots. Expected text is put together from the records the setup calls returned, so ids and
// sequence numbers are not hard-coded. Order matters in SetUp: starting the task records the
// anchor checkpoint on a clean tree, and the later events and untracked file become the change
// since it. The last test calls the pure helpers without the fixture.
class ContextPackTest : public HarnessFixture {
 protected:
  // The base SetUp has to come first, because root, db() and roots are used from here on. A failed
  // ASSERT stops SetUp, and gtest then skips the test body, so the tests can rely on task and all
  // 150 events being present.
  void SetUp() override {
    HarnessFixture::SetUp();
    repo = std::make_unique<test_support::GitRepo>(test_support::GitRepo::init(fs::path(root) / "ws", "main"));
    std::string readme;
    // 45 lines are more than the 40 that a pack shows of one document, so README.md exercises the
    // truncation note.
    for (int i = 1; i <= 45; ++i) readme += "readme line " + std::to_string(i) + "\n";
    repo->commit_file("README.md", readme);
    // The CRLF ending and the token value are there to be changed: the pack must show LF line ends
    // and a redacted value.
    repo->commit_file("AGENTS.md", "Use CODE: message errors.\r\nRun tests with ctest; token=ghp_abc123\n");
    // The resolved path is what the pack prints as canonical root, so the expected text must be
    // built from it and not from the path given to init.
    dir = real_path(repo->root);
    workspace = register_dir(dir);
    auto started = harness::tasks::start_task(db(), workspace.workspace_id, "Fix the parser",
                                              "Make the parser accept API, keys", {}, roots, false);
    ASSERT_TRUE(started) << started.error();
    task = *started;
    // One transaction around the loop turns 150 appends into a single commit.
    exec("BEGIN");
    for (int i = 1; i <= 150; ++i) {
      events::NewEvent e;
      e.workspace_id = workspace.workspace_id;
      e.task_id = task.task_id;
      e.kind = events::EventKind::Read;
      e.tool_name = "read_file";
      e.summary = "read file-" + std::to_string(i);
      auto appended = events::append_event(db(), std::move(e));
      ASSERT_TRUE(appended) << appended.error();
      // The returned record is kept because the assigned event_seq and event_id are needed later
      // for the expected lines, tombstone keys and trace references.
      delta.push_back(*appended);
    }
    exec("COMMIT");
    // The worktree moves on after the anchor: an untracked file.
    repo->write("notes.txt", "draft\n");
  }

  // Stores a memory and promotes it at once, since ranking passes over records that are still
  // candidates. The promoted record is returned, so its memory_id can be compared with the
  // provenance and the trace.
  memory::MemoryRecord active_memory(memory::MemoryCategory category, const std::string& key,
                                     const std::string& content, std::vector<std::string> tags, double confidence) {
    memory::RememberRequest r;
    r.workspace = workspace.workspace_id;
    r.category = category;
    r.key = key;
    r.content = content;
    r.tags = std::move(tags);
    r.confidence = confidence;
    auto m = memory::remember_memory(db(), r, roots);
    EXPECT_TRUE(m) << m.error();
    auto p = memory::promote_memory(db(), workspace.workspace_id, m->memory_id, roots);
    EXPECT_TRUE(p) << p.error();
    return *p;
  }

  void tombstone(const std::string& type, const std::string& id) {
    // The row names an execution, exe_1, that these tests do not create, so foreign key checks are
    // off for this insert and on again right after it.
    exec("PRAGMA foreign_keys = OFF");
    exec("INSERT INTO evidence_tombstones (workspace_id, record_type, record_id, execution_id, tombstoned_at, "
         "reason_code) VALUES ('" + workspace.workspace_id + "', '" + type + "', '" + id + "', 'exe_1', '1', "
         "'retention_policy')");
    exec("PRAGMA foreign_keys = ON");
  }

  // Takes the request by value, so filling in the workspace id leaves the caller's request
  // unchanged for the next build. The degraded flag stands for the current journal health and is
  // independent of the health stored in the anchor checkpoint.
  Result<cb::BuildContextResponse> build(cb::BuildContextRequest request, bool degraded = false) {
    if (request.workspace_id.empty()) request.workspace_id = workspace.workspace_id;
    return cb::build_context(db(), request, roots, degraded);
  }

  // Fits just the events from SetUp: kind, tool name and status are fixed text, and only the
  // sequence number and summary vary.
  std::string event_line(const events::EventRecord& e) const {
    return "- `seq #" + std::to_string(e.event_seq) + "` `[read]` **read_file** (status: `succeeded`): " + e.summary +
           "\n";
  }

  std::unique_ptr<test_support::GitRepo> repo;
  std::string dir;
  harness::workspace::WorkspaceRecord workspace;
  harness::tasks::TaskRecord task;
  std::vector<events::EventRecord> delta;  // the 150 events since the anchor, oldest first
};

// Uses a budget large enough that nothing is dropped for space. What is missing from the pack is
// missing because of the fixed limits on document lines and events, or because of a tombstone.
TEST_F(ContextPackTest, EverySectionOfAGenerousPack) {
  auto quirks = active_memory(memory::MemoryCategory::Gotcha, "parser-quirks", "The parser drops BOMs.", {"parser"}, 0.5);
  auto parser = active_memory(memory::MemoryCategory::Architecture, "Parser", "Recursive descent.", {}, 1.0);
  auto codes = active_memory(memory::MemoryCategory::Convention, "error-codes", "Errors are CODE: message.\nNever throw.",
                             {"api", "errors"}, 0.9);
  // A confidence of 0.125 is exact in binary, so it is a true tie at two decimals. Its score of
  // 0.25 is a tie at one decimal, and both must round to the even digit: 0.12 and 0.2.
  auto toolchain = active_memory(memory::MemoryCategory::Decision, "toolchain", "GCC 12, C++23.", {}, 0.125);
  // The highest confidence on a memory that is then tombstoned shows that the filter wins over the
  // score. It still counts in retrieval_total_count, which is 5 although four memories are
  // printed.
  auto hidden = active_memory(memory::MemoryCategory::General, "hidden", "tombstoned", {}, 1.0);
  tombstone("memory", hidden.memory_id);
  // Two of the newest hundred events, under both forms of their key.
  const auto& gone_a = delta[120];
  const auto& gone_b = delta[140];
  // The event at index 120 is keyed by sequence and id, the one at index 140 by id alone. Either
  // form must hide the event.
  tombstone("event", std::to_string(gone_a.event_seq) + ":" + gone_a.event_id);
  tombstone("event", gone_b.event_id);

  cb::BuildContextRequest request;
  // The blanks and capitals must not matter: the query still equals the key "Parser" and is found
  // inside "parser-quirks".
  request.query = "  PARSER ";
  request.budget_tokens = 32000;
  request.include_disclosure = true;
  auto pack = build(request);
  ASSERT_TRUE(pack) << pack.error();
  const std::string head = repo->head();

  std::string ws_section = "### Workspace: " + workspace.name + "\n- **Workspace ID**: `" + workspace.workspace_id +
                           "`\n- **Canonical Root**: `" + dir + "`\n- **Repo Kind**: `git`\n";
  if (workspace.default_branch) ws_section += "- **Default Branch**: `" + *workspace.default_branch + "`\n";
  // Guards the dereference below and also requires that a git workspace has a fingerprint.
  ASSERT_TRUE(workspace.repo_fingerprint);
  ws_section += "- **Repo Fingerprint**: `" + *workspace.repo_fingerprint + "`\n";
  const std::string task_section = "### Active Task: Fix the parser\n- **Task ID**: `" + task.task_id +
                                   "`\n- **Status**: `in_progress`\n- **Objective**:\n> Make the parser accept API, keys\n";
  const std::string dev_section = "### Current Dev State\n- **Git HEAD**: `" + head +
                                  "`\n- **Branch**: `main`\n- **Worktree Cleanliness**: `Dirty`\n"
                                  "- **Changed Files** (1): `notes.txt`\n";
  std::string docs_section = "#### `README.md`\n```markdown\n";
  for (int i = 1; i <= 40; ++i) docs_section += "readme line " + std::to_string(i) + "\n";
  docs_section += "```\n*(Truncated from 45 lines)*\n#### `AGENTS.md`\n```markdown\nUse CODE: message errors.\n"
                  "Run tests with ctest; token=[REDACTED]\n```\n";
  // Scores: 2 x confidence; query in the key 2.5 (equal 4), in the content 1.5, per tag 1.5; each
  // objective word of three bytes or more 0.5 in the key and per tag. 0.125 and 0.25 are ties.
  const std::string memories_section =
      "### Workspace Memories & Lessons\n"
      "- **[gotcha] `parser-quirks`** (confidence: 0.50, score: 7.5)\n  The parser drops BOMs.\n  *Tags: parser*\n"
      "- **[architecture] `Parser`** (confidence: 1.00, score: 6.5)\n  Recursive descent.\n"
      "- **[convention] `error-codes`** (confidence: 0.90, score: 2.3)\n  Errors are CODE: message.\n  Never throw.\n"
      "  *Tags: api, errors*\n"
      "- **[decision] `toolchain`** (confidence: 0.12, score: 0.2)\n  GCC 12, C++23.\n";
  const std::string drift_section =
      "### State Drift Analysis\n- **Worktree Transition**: `clean -> dirty`\n- **HEAD Status**: unchanged\n"
      "- **Branch Status**: unchanged\n";
  // The heading counts all 150 events since the anchor, including those that are not listed.
  std::string events_section = "### Recent Journal Events (since anchor, 150 events total)\n";
  std::vector<events::EventRecord> shown;
  // The newest hundred are indices 50 to 149. The two tombstoned ones are taken out of that window
  // and older events do not fill the gap, so 98 lines remain.
  for (std::size_t i = 50; i < 150; ++i)
    if (i != 120 && i != 140) shown.push_back(delta[i]);
  for (const auto& e : shown) events_section += event_line(e);

  const std::string sep = "\n---\n\n";
  const std::string expected = ws_section + sep + task_section + sep + dev_section + sep + docs_section + sep +
                               memories_section + sep + drift_section + sep + events_section + sep +
                               "<!-- CONTEXT_TRUNCATED: Budget constraint (32000 tokens) enforced -->\n";
  EXPECT_EQ(pack->compiled_markdown, expected);

  ASSERT_EQ(pack->sections.size(), 7u);
  const std::string contents[] = {ws_section, task_section, dev_section, docs_section, memories_section, drift_section,
                                  events_section};
  // The documents section is marked because README.md was cut to 40 lines, the events section
  // because it lists fewer than the 150 events. Either is enough to set the flag of the whole pack
  // and add the closing marker, even with budget to spare.
  const bool truncated[] = {false, false, false, true, false, false, true};
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& s = pack->sections[i];
    // Relies on the enumerators having the values 0 to 6 in the order in which sections are
    // printed, so reordering the enum would break this check.
    EXPECT_EQ(s.kind, static_cast<ContextSectionKind>(i));
    EXPECT_EQ(s.content, contents[i]);
    EXPECT_EQ(s.byte_count, contents[i].size());
    EXPECT_EQ(s.token_estimate, cb::estimate_tokens(contents[i]));
    EXPECT_EQ(s.truncated, truncated[i]) << i;
  }
  EXPECT_EQ(pack->sections[4].title, "Workspace Memory & Knowledge");
  EXPECT_TRUE(pack->truncated);
  // The total is estimated over the finished Markdown, so separators and the truncation marker
  // count too. It is not the sum of the section estimates.
  EXPECT_EQ(pack->total_tokens, cb::estimate_tokens(expected));
  EXPECT_EQ(pack->budget_tokens, 32000u);
  EXPECT_EQ(pack->evidence_health, "healthy");
  EXPECT_EQ(pack->current_journal_health, "healthy");
  EXPECT_EQ(pack->anchor_journal_health, "healthy");
  EXPECT_TRUE(pack->warnings.empty());
  EXPECT_FALSE(pack->retrieval_partial);
  EXPECT_EQ(pack->retrieval_total_count, 5u);

  const auto& p = pack->provenance;
  EXPECT_EQ(p.selected_task_id, task.task_id);
  EXPECT_EQ(p.anchor_checkpoint_id, task.latest_checkpoint_id);
  // The range covers the events that are shown, not the whole delta: it starts at index 50 and not
  // at 0.
  EXPECT_EQ(p.first_event_seq, shown.front().event_seq);
  EXPECT_EQ(p.last_event_seq, shown.back().event_seq);
  EXPECT_EQ(p.included_memory_ids,
            (std::vector<std::string>{quirks.memory_id, parser.memory_id, codes.memory_id, toolchain.memory_id}));
  EXPECT_EQ(p.canonical_root, dir);
  EXPECT_EQ(p.repo_fingerprint, workspace.repo_fingerprint);

  // The disclosure: every candidate in order, with its counters.
  ASSERT_TRUE(pack->disclosure);
  const auto& d = *pack->disclosure;
  std::vector<std::string> refs;
  for (const auto& item : d.trace) refs.push_back(item.decision + " " + item.evidence_ref + " " + item.reason_code);
  std::vector<std::string> want = {
      "included workspace:" + workspace.workspace_id + " WORKSPACE_HEADER",
      "included task:" + task.task_id + " ACTIVE_TASK_SELECTED",
      "included dev_state:" + workspace.workspace_id + " DEV_STATE_SUMMARY",
      "included instruction:README.md INSTRUCTION_DOC",
      "included instruction:AGENTS.md INSTRUCTION_DOC",
      "included memory:" + quirks.memory_id + " SCORE_RANKED",
      "included memory:" + parser.memory_id + " SCORE_RANKED",
      "included memory:" + codes.memory_id + " SCORE_RANKED",
      "included memory:" + toolchain.memory_id + " SCORE_RANKED",
      "excluded memory:" + hidden.memory_id + " RETENTION_TOMBSTONE_FILTERED",
      "included checkpoint:" + *task.latest_checkpoint_id + " LATEST_ANCHOR_SELECTED",
      "included git_drift:" + workspace.workspace_id + " GIT_DRIFT",
  };
  for (const auto& e : shown)
    want.push_back("included event:" + std::to_string(e.event_seq) + ":" + e.event_id + " RECENCY_ANCHOR_DELTA");
  // Shown events are traced oldest first, but the tombstoned ones follow newest first, so index
  // 140 comes before index 120.
  want.push_back("excluded event:" + std::to_string(gone_b.event_seq) + ":" + gone_b.event_id +
                 " RETENTION_TOMBSTONE_FILTERED");
  want.push_back("excluded event:" + std::to_string(gone_a.event_seq) + ":" + gone_a.event_id +
                 " RETENTION_TOMBSTONE_FILTERED");
  EXPECT_EQ(refs, want);
  EXPECT_EQ(d.candidate_count, want.size());
  // The three exclusions are the hidden memory and the two tombstoned events: 112 candidates, 109
  // included. The 50 events older than the window are not candidates at all.
  EXPECT_EQ(d.included_count, want.size() - 3);
  EXPECT_EQ(d.tombstone_filtered_count, 3u);
  EXPECT_EQ(d.budget_excluded_count, 0u);
  EXPECT_EQ(d.irrelevant_excluded_count, 0u);
  // Entries 0 to 4 are the workspace, the task, the dev state and two documents, so entry 5 is the
  // best ranked memory. Its score can be compared exactly, because each term is a multiple of one
  // half.
  EXPECT_EQ(d.trace[5].rank, 1u);
  EXPECT_EQ(d.trace[5].score, 7.5);
  // A memory's own estimate is taken from a compact one-line form, not from the longer text
  // printed in the section.
  EXPECT_EQ(d.trace[5].token_estimate, cb::estimate_tokens("- [gotcha] parser-quirks The parser drops BOMs.\n"));
  EXPECT_EQ(d.trace[0].token_estimate, cb::estimate_tokens(ws_section));
  EXPECT_TRUE(d.trace[9].tombstoned);
  EXPECT_EQ(d.algorithm_version, "vorlanthe_context_retrieval_v1");

  // The same inputs give the same pack, byte for byte.
  auto again = build(request);
  ASSERT_TRUE(again);
  EXPECT_EQ(util::compact(cb::to_json(*again)), util::compact(cb::to_json(*pack)));
}

// Derives the size of the pack after each reduction, then asks for exactly that budget. This pins
// the order of the steps: shorten the events to the newest five, drop memories from the lowest
// score up, then remove drift and events together. The core sections are never shortened to fit.
TEST_F(ContextPackTest, TheBudgetLadderStepByStep) {
  // Each memory is about 750 tokens, so dropping one changes the total far more than the added
  // note does, and the steps stay clearly apart.
  auto a = active_memory(memory::MemoryCategory::Gotcha, "first", std::string(3000, 'a'), {}, 1.0);
  auto b = active_memory(memory::MemoryCategory::Gotcha, "second", std::string(3000, 'b'), {}, 0.9);
  auto c = active_memory(memory::MemoryCategory::Gotcha, "third", std::string(3000, 'c'), {}, 0.8);
  cb::BuildContextRequest request;
  request.include_disclosure = true;
  request.budget_tokens = 32000;
  auto full = build(request);
  ASSERT_TRUE(full) << full.error();
  // The closing marker prints the budget, so its length depends on the number of digits. With 1000
  // as a placeholder the estimate holds for any budget from 1000 to 9999, which the assertion
  // before the steps checks.
  auto fit_after = [&](std::vector<cb::CompiledSection> sections) {
    return cb::estimate_tokens(cb::assemble_markdown(std::nullopt, sections, true, 1000));
  };
  auto without = [](std::vector<cb::CompiledSection> sections, ContextSectionKind kind) {
    std::erase_if(sections, [&](const cb::CompiledSection& s) { return s.kind == kind; });
    return sections;
  };
  auto replaced = [](std::vector<cb::CompiledSection> sections, ContextSectionKind kind, std::string content) {
    for (auto& s : sections)
      if (s.kind == kind) s = cb::make_section(kind, std::move(content), true);
    return sections;
  };

  // Step by step: each budget is exactly what the pack needs after that step (four digits, like 1000).
  auto sections = full->sections;
  // From here on the name events means this string and hides the namespace alias of the same name.
  std::string events = "### Recent Journal Events (since anchor, 150 events total)\n"
                       "*(Prior events truncated due to budget constraint)*\n";
  // Indices 145 to 149 are the five newest events, still listed oldest first.
  for (std::size_t i = 145; i < 150; ++i) events += event_line(delta[i]);
  sections = replaced(sections, ContextSectionKind::RecentEvents, events);
  const auto after_events = fit_after(sections);
  sections = replaced(sections, ContextSectionKind::ActiveMemories,
                      "### Workspace Memories & Lessons\n"
                      "- **[gotcha] `first`** (confidence: 1.00, score: 2.0)\n  " + std::string(3000, 'a') + "\n"
                      "- **[gotcha] `second`** (confidence: 0.90, score: 1.8)\n  " + std::string(3000, 'b') + "\n"
                      "*(Additional 1 memories truncated due to budget constraint)*\n");
  const auto after_two = fit_after(sections);
  sections = replaced(sections, ContextSectionKind::ActiveMemories,
                      "### Workspace Memories & Lessons\n"
                      "- **[gotcha] `first`** (confidence: 1.00, score: 2.0)\n  " + std::string(3000, 'a') + "\n"
                      "*(Additional 2 memories truncated due to budget constraint)*\n");
  const auto after_one = fit_after(sections);
  // Both sections go in one step, so there is no budget at which just one of them is left out by
  // this ladder.
  sections = without(without(sections, ContextSectionKind::GitDrift), ContextSectionKind::RecentEvents);
  const auto after_drop = fit_after(sections);
  ASSERT_TRUE(after_events > after_two && after_two > after_one && after_one > after_drop);
  ASSERT_TRUE(after_drop >= 1000 && after_events < 10000) << after_events << " " << after_drop;

  struct Step {
    std::uint64_t budget;
    std::vector<std::string> memory_ids;
    bool events;
    std::uint64_t budget_excluded;
  };
  const Step steps[] = {
      {after_events, {a.memory_id, b.memory_id, c.memory_id}, true, 95},
      {after_two, {a.memory_id, b.memory_id}, true, 96},
      {after_one, {a.memory_id}, true, 97},
      {after_drop, {a.memory_id}, false, 2 + 100 + 1 + 1},
  };
  for (const auto& step : steps) {
    request.budget_tokens = step.budget;
    auto pack = build(request);
    ASSERT_TRUE(pack) << step.budget << ": " << pack.error();
    EXPECT_TRUE(pack->truncated);
    EXPECT_LE(pack->total_tokens, step.budget);
    EXPECT_TRUE(pack->compiled_markdown.ends_with("<!-- CONTEXT_TRUNCATED: Budget constraint (" +
                                                  std::to_string(step.budget) + " tokens) enforced -->\n"));
    EXPECT_EQ(pack->provenance.included_memory_ids, step.memory_ids) << step.budget;
    // Points into pack->sections, so it is valid only while this iteration's pack is alive. Null
    // means that the section was dropped.
    const auto* events_section = [&]() -> const cb::CompiledSection* {
      for (const auto& s : pack->sections)
        if (s.kind == ContextSectionKind::RecentEvents) return &s;
      return nullptr;
    }();
    EXPECT_EQ(events_section != nullptr, step.events) << step.budget;
    if (events_section) {
      EXPECT_EQ(events_section->content, events);
      EXPECT_EQ(pack->provenance.first_event_seq, delta[145].event_seq);
      EXPECT_EQ(pack->provenance.last_event_seq, delta[149].event_seq);
    } else {
      // Without the events section the provenance must not claim an anchor or an event range that
      // the reader cannot see.
      EXPECT_FALSE(pack->provenance.anchor_checkpoint_id);
      EXPECT_FALSE(pack->provenance.first_event_seq);
    }
    EXPECT_EQ(pack->disclosure->budget_excluded_count, step.budget_excluded) << step.budget;
  }

  // Below the core: the too-small text names the budget and the core's estimate.
  auto bare = harness::tasks::pause_task(db(), task.task_id, std::nullopt, roots);
  ASSERT_TRUE(bare);
  // The objective of 2000 characters is 500 tokens by itself, well over the smallest budget.
  auto long_task = harness::tasks::start_task(db(), workspace.workspace_id, "Long", std::string(2000, 'o'), {}, roots,
                                              false);
  ASSERT_TRUE(long_task) << long_task.error();
  // Zero is raised to the minimum of 200, which is why the error names 200 and not 0.
  request.budget_tokens = 0;
  auto refused = build(request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("CONTEXT_BUDGET_TOO_SMALL_FOR_CORE: Requested budget of 200 tokens is too "
                                          "small for core workspace state (requires at least "))
      << refused.error();
}

// Separates current journal health from anchor health: either one degrades the evidence as a
// whole, each with its own warning. It also shows that a tombstoned task is passed over when
// chosen automatically but is an error when asked for by id.
TEST_F(ContextPackTest, WarningsHealthAndTombstonedEvidence) {
  // The part before the colon is arbitrary here; the task id after it is what has to match.
  tombstone("task", "x:" + task.task_id);
  cb::BuildContextRequest request;
  request.include_disclosure = true;
  auto pack = build(request, true);
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->warnings, (std::vector<std::string>{
                                "JOURNAL_DEGRADED: Event journal has encountered operational degradation",
                                "ACTIVE_TASK_TOMBSTONED: Active task '" + task.task_id +
                                    "' is tombstoned under retention policy"}));
  EXPECT_TRUE(pack->compiled_markdown.starts_with(
      "> [!WARNING]\n> **Evidence Health**: `degraded` (Current Journal: `degraded`)\n> **Warnings**:\n"
      "> - JOURNAL_DEGRADED: Event journal has encountered operational degradation\n"
      "> - ACTIVE_TASK_TOMBSTONED: Active task '" + task.task_id + "' is tombstoned under retention policy\n"
      "\n---\n\n"))
      << pack->compiled_markdown.substr(0, 400);
  EXPECT_NE(pack->compiled_markdown.find("### Active Task\n*No active task currently selected in this workspace.*\n"),
            std::string::npos);
  // With no task selected there is no anchor, so its health is absent rather than healthy.
  EXPECT_FALSE(pack->anchor_journal_health);
  EXPECT_FALSE(pack->provenance.selected_task_id);
  EXPECT_EQ(pack->disclosure->tombstone_filtered_count, 1u);
  EXPECT_EQ(pack->disclosure->trace[1].reason_code, "RETENTION_TOMBSTONE_FILTERED");
  EXPECT_EQ(pack->disclosure->trace[1].evidence_ref, "task:" + task.task_id);

  // An explicit tombstoned task fails; an explicit checkpoint without a selected task too.
  request.task_id = task.task_id;
  EXPECT_EQ(build(request).error(),
            "EVIDENCE_TOMBSTONED: Task '" + task.task_id + "' is tombstoned under retention policy");
  // With the explicit id gone, selection is automatic again and finds no usable task, because the
  // tombstone still stands. The checkpoint then has no task to belong to, and the build fails.
  request.task_id.reset();
  request.checkpoint_id = task.latest_checkpoint_id;
  EXPECT_EQ(build(request).error(), "CHECKPOINT_TASK_SELECTION_REQUIRED: Cannot resolve explicit checkpoint '" +
                                        *task.latest_checkpoint_id + "' without selected task");

  // An anchor recorded while the journal was degraded.
  exec("DELETE FROM evidence_tombstones");
  exec("UPDATE checkpoints SET journal_health = 'degraded'");
  request.checkpoint_id.reset();
  auto degraded_anchor = build(request);
  ASSERT_TRUE(degraded_anchor) << degraded_anchor.error();
  EXPECT_EQ(degraded_anchor->evidence_health, "degraded");
  EXPECT_EQ(degraded_anchor->current_journal_health, "healthy");
  EXPECT_EQ(degraded_anchor->anchor_journal_health, "degraded");
  EXPECT_EQ(degraded_anchor->warnings,
            (std::vector<std::string>{"ANCHOR_JOURNAL_DEGRADED: Anchor checkpoint was recorded during degraded journal state"}));

  // Categories given but empty: every memory is a mismatch, no section.
  active_memory(memory::MemoryCategory::Gotcha, "g", "c", {}, 1.0);
  // An empty list is not the same as no list: unset means no category filter, while empty matches
  // nothing and counts the memory as irrelevant.
  request.categories = std::vector<memory::MemoryCategory>{};
  auto mismatched = build(request);
  ASSERT_TRUE(mismatched);
  for (const auto& s : mismatched->sections) EXPECT_NE(s.kind, ContextSectionKind::ActiveMemories);
  EXPECT_EQ(mismatched->disclosure->irrelevant_excluded_count, 1u);
}

// Lists five references that cannot be shown: a symlink leading outside, a path climbing outside,
// a directory, an absent file, and a file that is not valid UTF-8. The build still succeeds and
// gives a reason for each in the trace.
TEST_F(ContextPackTest, InstructionDocumentsOutsideTheRootsAreNotRead) {
  fs::create_directories(tmp.file("outside"));
  {
    std::ofstream(tmp.file("outside") / "secret.md") << "outside secret\n";
  }
  fs::create_symlink(tmp.file("outside") / "secret.md", fs::path(dir) / "CLAUDE.md");
  fs::create_directories(fs::path(dir) / "ARCHITECTURE.md");
  exec("UPDATE workspaces SET instruction_refs_json = '[\"CLAUDE.md\",\"../../outside/secret.md\",\"ARCHITECTURE.md\","
       "\"missing.md\",\"AGENTS.md\"]'");
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the build. The byte 0xFF cannot occur in UTF-8, which gives FILE_UNREADABLE instead of
  // FILE_MISSING.
  std::ofstream(fs::path(dir) / "AGENTS.md", std::ios::binary) << "bad \xff byte\n";
  cb::BuildContextRequest request;
  // Asking for one section keeps the other kinds out of the trace. As that section ends up empty,
  // the Markdown is empty too, without a heading or truncation marker.
  request.include_sections = std::vector<ContextSectionKind>{ContextSectionKind::InstructionDocs};
  request.include_disclosure = true;
  auto pack = build(request);
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->compiled_markdown, "");
  std::vector<std::string> reasons;
  for (const auto& item : pack->disclosure->trace) reasons.push_back(item.evidence_ref + " " + item.reason_code);
  EXPECT_EQ(reasons, (std::vector<std::string>{"instruction:CLAUDE.md FILE_MISSING",
                                               "instruction:../../outside/secret.md FILE_MISSING",
                                               "instruction:ARCHITECTURE.md FILE_MISSING",
                                               "instruction:missing.md FILE_MISSING",
                                               "instruction:AGENTS.md FILE_UNREADABLE"}));
  EXPECT_EQ(pack->disclosure->candidate_count, 5u);
  EXPECT_EQ(pack->disclosure->budget_excluded_count, 0u);
}

// Covers the rules the larger tests depend on: token estimates, rounding, redaction and score
// order with its ties.
TEST(ContextPackUnits, TokenEstimatesAndRanking) {
  const std::pair<std::string, std::uint64_t> estimates[] = {
      {"", 0}, {"abc", 1}, {"abcd", 1}, {"abcde", 2}, {"\u00e9\u00e9\u00e9\u00e9", 1}};
  for (const auto& [text, tokens] : estimates) EXPECT_EQ(cb::estimate_tokens(text), tokens) << text;
  EXPECT_EQ(cb::fixed(0.125, 2), "0.12");
  EXPECT_EQ(cb::fixed(0.25, 1), "0.2");
  // Another exact tie, this time rounding up because the even neighbour is 0.38.
  EXPECT_EQ(cb::fixed(0.375, 2), "0.38");
  // The bearer value ends at the comma, so the text after it survives. A password key with nothing
  // after it is still replaced.
  EXPECT_EQ(cb::redact_sensitive_text("Bearer abc,rest password="), "[REDACTED],rest [REDACTED]");

  auto mem = [](std::int64_t seq, std::string key, double confidence, std::vector<std::string> tags = {}) {
    memory::MemoryRecord m;
    m.memory_seq = seq;
    m.key = std::move(key);
    m.confidence = confidence;
    m.tags = std::move(tags);
    m.lifecycle_state = memory::MemoryLifecycleState::Active;
    return m;
  };
  std::vector<memory::MemoryRecord> list = {mem(3, "api-errors", 0.5), mem(1, "API", 0.5), mem(2, "tie", 0.5),
                                            mem(4, "tie", 0.5), mem(5, "other", 1.0, {"API-v2"})};
  list.push_back(mem(6, "candidate", 1.0));
  list.back().lifecycle_state = memory::MemoryLifecycleState::Candidate;
  // The short words "of", "to" and "x" add nothing to the score; "API," counts as "api".
  auto ranked = cb::rank_active_memories(list, std::string(" Api "), std::string("of to API, x"), std::nullopt);
  std::vector<std::pair<double, std::int64_t>> got;
  for (const auto& [score, m] : ranked) got.emplace_back(score, m.memory_seq);
  // Sequence 1 gets 1 + 4 + 0.5 = 5.5 for an equal key. Sequence 3 gets 1 + 2.5 + 0.5 and sequence
  // 5 gets 2 + 1.5 + 0.5 through its tag, both 4.0. Equal scores come out with the lower sequence
  // first, and the candidate is missing despite its full confidence.
  EXPECT_EQ(got, (std::vector<std::pair<double, std::int64_t>>{{5.5, 1}, {4.0, 3}, {4.0, 5}, {1.0, 2}, {1.0, 4}}));
}

}  // namespace
}  // namespace harness_test
