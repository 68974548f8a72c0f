// Compiling a context pack: workspace, task, anchor, live state, drift, journal delta, memories and
// instruction documents, each hidden where retention tombstoned it, rendered section by section.
#include <algorithm>

#include "harness/events.hpp"
#include "harness/knowledge/context_state.hpp"
#include "harness/knowledge/instruction_docs.hpp"
#include "harness/knowledge/memory_read.hpp"
#include "harness/sql_read.hpp"
#include "harness/workspace_access.hpp"

namespace harness::context_builder {
namespace {

using retrieval_eval::get_retention_visibility;
using retrieval_eval::get_tombstoned_record_ids;
using retrieval_eval::tombstone_item;

// Builds a context pack by filling one BuildState in dependency order, then rendering it, fitting
// it to the budget and producing the response. The task comes first because the anchor checkpoint
// is looked up under it; drift and the journal delta both need that anchor. Tombstoned records are
// left out, but how depends on the request: an explicitly named task or checkpoint fails the
// build, while one picked by default leaves a warning and a trace item. Warnings gather along the
// way, so rendering waits until the last source has been read.
constexpr std::int64_t kDeltaLimit = 100;
// The RETRIEVAL_PARTIAL warning below spells this limit out as 100, so the two must change
// together.
constexpr std::uint64_t kMemoryPool = 100;

// Searches for the code anywhere in each message, not just at its start, so callers can avoid
// adding a second warning of the same sort.
bool has_warning(const BuildState& s, std::string_view code) {
  return std::any_of(s.warnings.begin(), s.warnings.end(),
                     [&](const std::string& w) { return w.find(code) != std::string::npos; });
}

// Uses the requested task or else the workspace's active one. Success does not mean a task was
// chosen: s.task stays empty when there is no active task or it is tombstoned.
Result<void> select_task(sqlite3* db, const BuildContextRequest& request, BuildState& s) {
  const std::string& w = s.workspace.workspace_id;
  if (request.task_id) {
    const std::string& id = *request.task_id;
    // Retention is checked before loading, so a tombstoned id gives the tombstone error even if
    // the record would also fail a later check.
    const auto visibility = TRY(get_retention_visibility(db, w, "task", id));
    if (visibility.tombstoned) return fail("EVIDENCE_TOMBSTONED: Task '" + id + "' is tombstoned under retention policy");
    auto task = TRY(tasks::get_task(db, id));
    // The lookup is by id alone, so this comparison is what keeps another workspace's task out of
    // the pack.
    if (task.workspace_id != w)
      return fail("TASK_WORKSPACE_MISMATCH: Task '" + id + "' does not belong to workspace '" + w + "'");
    s.task = std::move(task);
    return ok();
  }
  auto active = TRY(tasks::get_active_task_for_workspace(db, w));
  if (!active) return ok();
  const auto visibility = TRY(get_retention_visibility(db, w, "task", active->task_id));
  if (visibility.tombstoned) {
    s.warnings.push_back("ACTIVE_TASK_TOMBSTONED: Active task '" + active->task_id +
                         "' is tombstoned under retention policy");
    // The counter and the trace item are set together; the disclosure reports the first as a total
    // and the second as an entry.
    ++s.tombstone_filtered;
    s.tombstoned_task = tombstone_item("task:" + active->task_id, "active_task");
    return ok();
  }
  s.task = std::move(*active);
  return ok();
}

// Must run after select_task, because both paths look the checkpoint up under s.task. It leaves
// s.anchor empty when no default anchor is available, and drift and delta are then skipped.
Result<void> select_anchor(sqlite3* db, const BuildContextRequest& request, const std::vector<std::string>& roots,
                           BuildState& s) {
  const std::string& w = s.workspace.workspace_id;
  if (request.checkpoint_id) {
    const std::string& id = *request.checkpoint_id;
    const auto visibility = TRY(get_retention_visibility(db, w, "checkpoint", id));
    if (visibility.tombstoned)
      return fail("EVIDENCE_TOMBSTONED: Checkpoint '" + id + "' is tombstoned under retention policy");
    // This also happens when the active task was tombstoned and therefore not selected; naming a
    // checkpoint does not bring its task back.
    if (!s.task)
      return fail("CHECKPOINT_TASK_SELECTION_REQUIRED: Cannot resolve explicit checkpoint '" + id +
                  "' without selected task");
    auto found = TRY(checkpoints::get_checkpoint(db, s.task->task_id, id, roots));
    if (!found)
      return fail("CHECKPOINT_NOT_FOUND: Checkpoint '" + id + "' not found for task '" + s.task->task_id + "'");
    s.anchor = std::move(*found);
    return ok();
  }
  // A task without checkpoints is a normal case, not an error.
  if (!s.task || !s.task->latest_checkpoint_id) return ok();
  const std::string& id = *s.task->latest_checkpoint_id;
  const auto visibility = TRY(get_retention_visibility(db, w, "checkpoint", id));
  if (visibility.tombstoned) {
    s.warnings.push_back("ANCHOR_CHECKPOINT_TOMBSTONED: Anchor checkpoint '" + id +
                         "' is tombstoned under retention policy");
    ++s.tombstone_filtered;
    s.tombstoned_anchor = tombstone_item("checkpoint:" + id, "anchor_checkpoint");
    return ok();
  }
  auto found = TRY(checkpoints::get_checkpoint(db, s.task->task_id, id, roots));
  // A latest checkpoint that is not found simply leaves no anchor, whereas a requested one fails
  // above.
  if (found) s.anchor = std::move(*found);
  return ok();
}

// Requires s.anchor, which is dereferenced without a check. Fills s.delta even when no event is
// left, so readers must test for an empty list.
Result<void> read_delta(sqlite3* db, BuildState& s) {
  const auto& anchor = *s.anchor;
  // The empty second text passes a row's decoding error through unchanged.
  auto since = TRY(events::events_since_anchor(db, anchor.task_id, anchor.journal_event_seq, anchor.checkpoint_id,
                                               kDeltaLimit, {"DB_ERROR: Failed to query journal delta: ", ""}));
  const std::int64_t count = since.count;
  auto& newest_first = since.newest_first;
  const auto tombstoned = TRY(get_tombstoned_record_ids(db, s.workspace.workspace_id, "event"));
  resume::JournalDelta delta;
  for (auto& e : newest_first) {
    const std::string key = std::to_string(e.event_seq) + ":" + e.event_id;
    // A tombstone may name an event by sequence and id or by id alone, so both forms are tried.
    if (tombstoned.contains(key) || tombstoned.contains(e.event_id)) {
      ++s.tombstone_filtered;
      s.tombstoned_events.push_back(tombstone_item("event:" + key, "recent_events"));
      continue;
    }
    delta.events.push_back(std::move(e));
  }
  // The query answers newest first. Later steps rely on oldest first: they treat the tail as the
  // most recent events and cut from the front.
  std::reverse(delta.events.begin(), delta.events.end());
  // The total still counts tombstoned events, so it can exceed returned_events without any
  // truncation. The lower bound of 0 keeps a negative count from becoming huge in the unsigned
  // type.
  delta.total_events_since_anchor = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
  delta.returned_events = delta.events.size();
  if (!delta.events.empty()) {
    delta.first_returned_seq = delta.events.front().event_seq;
    delta.last_returned_seq = delta.events.back().event_seq;
  }
  // Compares the full count with the limit: 130 events give true, exactly 100 give false, and
  // events hidden by tombstones do not affect it.
  delta.truncated = count > kDeltaLimit;
  s.delta = std::move(delta);
  return ok();
}

// Filters one pool of active memories by retention, then by category, and ranks the rest.
// Tombstones and categories apply after the pool limit, so fewer than 100 may remain even when
// more exist.
Result<void> gather_memories(sqlite3* db, const BuildContextRequest& request, const std::vector<std::string>& roots,
                             BuildState& s) {
  auto listed = TRY(memory::list_memories(db, s.workspace.workspace_id, std::nullopt,
                                          memory::MemoryLifecycleState::Active, kMemoryPool, std::nullopt,
                                          std::nullopt, roots));
  s.memories_has_more = listed.has_more;
  s.memories_total = listed.total_count;
  if (listed.has_more)
    s.warnings.push_back("RETRIEVAL_PARTIAL: Active memory candidate pool exceeds limit (100 of " +
                         std::to_string(listed.total_count) + " inspected)");
  const auto tombstoned = TRY(get_tombstoned_record_ids(db, s.workspace.workspace_id, "memory"));
  std::vector<memory::MemoryRecord> kept;
  for (auto& m : listed.memories) {
    // Tested before the category, so a tombstoned memory of an unwanted category is counted once,
    // as tombstoned.
    if (tombstoned.contains(m.memory_id)) {
      ++s.tombstone_filtered;
      s.tombstoned_memories.push_back(tombstone_item("memory:" + m.memory_id, "active_memories"));
      continue;
    }
    // No category list means no filter, but a list that is present and empty excludes every
    // memory.
    if (request.categories &&
        std::find(request.categories->begin(), request.categories->end(), m.category) == request.categories->end()) {
      ++s.category_mismatched;
      retrieval_eval::RetrievalTraceItemV1 item;
      item.evidence_ref = "memory:" + m.memory_id;
      item.section = "active_memories";
      item.decision = "excluded";
      item.reason_code = "CATEGORY_MISMATCH";
      s.category_mismatches.push_back(std::move(item));
      continue;
    }
    kept.push_back(std::move(m));
  }
  // The task's objective feeds the ranking along with the query, so memories must be gathered
  // after the task is selected.
  const std::optional<std::string> objective = s.task ? std::optional<std::string>(s.task->objective) : std::nullopt;
  s.ranked = rank_active_memories(kept, request.query, objective, request.categories);
  return ok();
}

// Appends sections directly, so the order of these calls is the order in the pack. It also sets
// the shown counters to their full values, which the budget step then lowers.
void render_sections(BuildState& s) {
  // The health block appears for any warning, even when the evidence itself is healthy.
  if (s.evidence_health == "degraded" || !s.warnings.empty()) {
    std::string header = "> [!WARNING]\n> **Evidence Health**: `" + s.evidence_health + "` (Current Journal: `" +
                         s.current_journal_health + "`)\n";
    if (!s.warnings.empty()) {
      header += "> **Warnings**:\n";
      for (const auto& w : s.warnings) header += "> - " + w + "\n";
    }
    s.header = redact_sensitive_text(header);
  }
  // Masks the content before the section is made, so the stored text is already the masked one.
  auto add = [&](ContextSectionKind kind, const std::string& content, bool truncated = false) {
    s.sections.push_back(make_section(kind, redact_sensitive_text(content), truncated));
  };
  using K = ContextSectionKind;
  if (s.wants(K::WorkspaceHeader)) add(K::WorkspaceHeader, render_workspace_header(s.workspace));
  // Added whenever wanted, even with no task selected; the renderer receives the empty optional.
  if (s.wants(K::ActiveTask)) add(K::ActiveTask, render_active_task(s.task));
  if (s.wants(K::DevStateSummary) && s.live) add(K::DevStateSummary, render_dev_state(*s.live));
  if (s.wants(K::InstructionDocs)) {
    if (auto docs = build_instruction_docs_section(s.docs)) s.sections.push_back(std::move(*docs));
  }
  if (s.wants(K::ActiveMemories) && !s.ranked.empty()) {
    // Every ranked memory is shown at first, hence 0 left out.
    add(K::ActiveMemories, render_memories(s.ranked, s.ranked.size(), 0));
    s.shown_memories = s.ranked.size();
  }
  if (s.wants(K::GitDrift) && s.drift) add(K::GitDrift, render_drift(*s.drift));
  if (s.wants(K::RecentEvents) && s.delta && !s.delta->events.empty()) {
    add(K::RecentEvents, render_events(*s.delta), s.delta->truncated);
    s.shown_events = s.delta->events.size();
  }
  // Looked up after the last push_back, since growth of the vector would invalidate earlier
  // pointers. The flag can already be true here without any budget cut, for example when the delta
  // held more than 100 events.
  const auto* docs = s.section(K::InstructionDocs);
  const auto* events = s.section(K::RecentEvents);
  s.truncated = (docs && docs->truncated) || (events && events->truncated);
}

}  // namespace

// A failure in any TRY step ends the build with that error and no partial pack.
Result<BuildContextResponse> build_context(sqlite3* db, const BuildContextRequest& request,
                                           const std::vector<std::string>& roots, bool journal_degraded) {
  using K = ContextSectionKind;
  BuildState s;
  // A budget outside the range is moved to the nearest bound instead of being refused; the default
  // applies only when none is given.
  s.budget = request.budget_tokens ? std::clamp(*request.budget_tokens, kMinBudget, kMaxBudget) : kDefaultBudget;
  s.workspace = TRY(workspace::get_workspace_read_only(db, request.workspace_id, roots));
  // A list that is present but empty requests no section, unlike a missing list, which requests
  // all of them.
  if (request.include_sections) {
    for (auto kind : *request.include_sections) s.requested[static_cast<std::size_t>(kind)] = true;
  } else {
    s.requested.fill(true);
  }
  if (journal_degraded) s.warnings.push_back("JOURNAL_DEGRADED: Event journal has encountered operational degradation");
  // Drift compares against the live state, so it is inspected even when its own section was not
  // asked for.
  if (s.wants(K::DevStateSummary) || s.wants(K::GitDrift)) s.live = dev_state::inspect_dev_state(s.workspace.canonical_root);
  // The task is also needed to find the anchor, so drift or events alone trigger the selection and
  // any error it raises.
  if (s.wants(K::ActiveTask) || s.wants(K::GitDrift) || s.wants(K::RecentEvents)) {
    TRY(select_task(db, request, s));
  }
  // A checkpoint id in the request is not examined when neither of these sections is wanted.
  if (s.wants(K::GitDrift) || s.wants(K::RecentEvents)) {
    TRY(select_anchor(db, request, roots, s));
  }
  // Without an anchor or a live state there is nothing to compare, and the drift section is
  // silently absent.
  if (s.wants(K::GitDrift) && s.anchor && s.live) {
    s.drift = resume::compare_dev_state(s.anchor->dev_state, *s.live);
    if (s.drift->completeness == resume::DriftCompleteness::Partial && !has_warning(s, "DRIFT_PARTIAL_TRUNCATED"))
      s.warnings.push_back(
          "DRIFT_PARTIAL_TRUNCATED: Drift analysis is partial due to truncated changed files or unknown git status");
  }
  if (s.wants(K::RecentEvents) && s.anchor) {
    TRY(read_delta(db, s));
  }
  s.current_journal_health = journal_degraded ? "degraded" : "healthy";
  bool anchor_degraded = false;
  if (s.anchor) {
    s.anchor_journal_health = s.anchor->journal_health;
    anchor_degraded = s.anchor->journal_health == "degraded";
  }
  // Either source is enough: a healthy current journal with an anchor recorded while degraded
  // still gives degraded evidence.
  s.evidence_health = journal_degraded || anchor_degraded ? "degraded" : "healthy";
  if (anchor_degraded && !has_warning(s, "ANCHOR_JOURNAL_DEGRADED"))
    s.warnings.push_back("ANCHOR_JOURNAL_DEGRADED: Anchor checkpoint was recorded during degraded journal state");
  if (s.wants(K::ActiveMemories)) {
    TRY(gather_memories(db, request, roots, s));
  }
  if (s.wants(K::InstructionDocs))
    s.docs = read_instruction_docs(s.workspace.canonical_root, s.workspace.instruction_refs, roots);
  // Comes after all gathering, because the header prints the warnings and health collected so far;
  // a warning added later would miss the Markdown.
  render_sections(s);
  // Must come between rendering and the response, which copies the reduced sections and counters.
  TRY(enforce_budget(s));
  return assemble_response(s, request.include_disclosure.value_or(false));
}

}  // namespace harness::context_builder
