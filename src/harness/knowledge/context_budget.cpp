// Fitting a context pack into its budget, in a fixed order of reductions, then the response with
// its provenance and the retrieval disclosure.
#include "harness/knowledge/context_state.hpp"

#include <algorithm>

namespace harness::context_builder {

// Shrinks a filled build state until its Markdown fits the token budget, then turns it into the
// response. enforce_budget runs first: it checks the core alone, then applies harsher reductions,
// re-assembling the text after each. The section helpers edit the list, while the shown_events and
// shown_memories counters and the docs' included flags record what survived. assemble_response
// runs afterwards and reads those same records for provenance and disclosure, so a reduction that
// changes a section must update its record too.
const CompiledSection* BuildState::section(ContextSectionKind kind) const {
  for (const auto& s : sections)
    if (s.kind == kind) return &s;
  return nullptr;
}

// The pointer goes into the sections vector, so a later put or remove can invalidate it; use it
// before changing the list.
CompiledSection* BuildState::section(ContextSectionKind kind) {
  for (auto& s : sections)
    if (s.kind == kind) return &s;
  return nullptr;
}

// Replaces the section of the same kind in place. A new kind goes before the first section with a
// greater enum value, so a list in enum order stays in that order.
void BuildState::put(CompiledSection s) {
  if (auto* existing = section(s.kind)) {
    *existing = std::move(s);
    return;
  }
  auto at = std::find_if(sections.begin(), sections.end(), [&](const CompiledSection& o) { return o.kind > s.kind; });
  sections.insert(at, std::move(s));
}

// Does nothing when the kind is absent, so callers need not check first.
void BuildState::remove(ContextSectionKind kind) {
  std::erase_if(sections, [&](const CompiledSection& s) { return s.kind == kind; });
}

// Every part, the last one included, is followed by the separator, and the truncation comment
// comes after it. All of this text is counted against the budget, so changing the separator or the
// comment changes what fits.
std::string assemble_markdown(const std::optional<std::string>& header, const std::vector<CompiledSection>& sections,
                              bool truncated, std::uint64_t budget) {
  constexpr std::string_view kSeparator = "\n---\n\n";
  std::string out;
  if (header) {
    out += *header;
    out += kSeparator;
  }
  for (const auto& s : sections) {
    out += s.content;
    out += kSeparator;
  }
  if (truncated) out += "<!-- CONTEXT_TRUNCATED: Budget constraint (" + std::to_string(budget) + " tokens) enforced -->\n";
  return out;
}

namespace {

std::string too_small(std::uint64_t budget, std::uint64_t needed) {
  return "CONTEXT_BUDGET_TOO_SMALL_FOR_CORE: Requested budget of " + std::to_string(budget) +
         " tokens is too small for core workspace state (requires at least " + std::to_string(needed) + " tokens)";
}

// Returns copies in their existing order, which lets step 5 below assign the result back to the
// list it was read from.
std::vector<CompiledSection> core_of(const std::vector<CompiledSection>& sections) {
  std::vector<CompiledSection> core;
  for (const auto& s : sections)
    if (is_core(s.kind)) core.push_back(s);
  return core;
}

// Rebuilds the instruction section from the items: replaced in place, or removed when empty.
void rebuild_docs(BuildState& state) {
  if (auto docs = build_instruction_docs_section(state.docs)) {
    state.put(std::move(*docs));
  } else {
    state.remove(ContextSectionKind::InstructionDocs);
  }
}

}  // namespace

// Precondition: sections, header, docs, ranked memories and the shown counters are already filled.
// On success state.markdown holds the final text; on failure the state may be partly reduced and
// should not be turned into a response.
Result<void> enforce_budget(BuildState& state) {
  const std::uint64_t budget = state.budget;
  // Measured without the truncation comment, so a pack whose core can never fit is refused before
  // any reduction is tried.
  const std::string core = assemble_markdown(state.header, core_of(state.sections), false, budget);
  if (estimate_tokens(core) > budget) return fail(too_small(budget, estimate_tokens(core)));

  // state.truncated may already be true here from a cut made while rendering, so the comment can
  // appear even when no reduction is needed.
  state.markdown = assemble_markdown(state.header, state.sections, state.truncated, budget);
  // Looks only at state.markdown, so after an edit to the sections the answer is stale until
  // reassemble has run.
  auto fits = [&] { return estimate_tokens(state.markdown) <= budget; };
  if (fits()) return ok();
  // Every re-assembly from here on counts the truncation comment.
  auto reassemble = [&] { state.markdown = assemble_markdown(state.header, state.sections, true, budget); };
  state.truncated = true;

  // 1. Recent events: the heading, a note and the last five.
  if (auto* events = state.section(ContextSectionKind::RecentEvents)) {
    const auto lines = split_lines(events->content);
    // Seven lines are the least for which heading and tail do not overlap and something is
    // dropped: the heading is index 0, indexes 2 to 6 stay and index 1 goes. Shorter sections are
    // left as they are.
    if (lines.size() >= 7) {
      std::string content = lines.front() + "\n*(Prior events truncated due to budget constraint)*\n";
      for (std::size_t i = lines.size() - 5; i < lines.size(); ++i) content += lines[i] + "\n";
      *events = make_section(ContextSectionKind::RecentEvents, std::move(content), true);
      // Keeps the counter in step with the text: 8 shown events become 5, while 3 would stay 3.
      state.shown_events = std::min<std::size_t>(state.shown_events, 5);
    }
  }
  // Runs even when no events were cut, because the text must now carry the truncation comment.
  reassemble();

  // 2. Memories, one at a time from the lowest rank; the best one always stays.
  if (!fits() && state.has(ContextSectionKind::ActiveMemories) && state.ranked.size() >= 2) {
    const std::size_t n = state.ranked.size();
    // k is the number of memories kept and n - k the number left out. With n = 4 the loop tries 3,
    // 2 and 1, then stops whether or not the text fits; stopping at 1 also keeps the unsigned k
    // from wrapping.
    std::size_t k = n - 1;
    for (;; --k) {
      state.put(make_section(ContextSectionKind::ActiveMemories,
                             redact_sensitive_text(render_memories(state.ranked, k, n - k)), true));
      reassemble();
      if (fits() || k == 1) break;
    }
    state.shown_memories = k;
  }

  // 3. Drift and events go together.
  if (!fits()) {
    // Removes both even if dropping one would be enough. The zeroed counter makes the disclosure
    // list every delta event as excluded.
    state.remove(ContextSectionKind::GitDrift);
    state.remove(ContextSectionKind::RecentEvents);
    state.shown_events = 0;
    reassemble();
  }

  // 4. Instruction documents: shortened to 15 lines, then dropped from the last (the first stays).
  if (!fits() && state.has(ContextSectionKind::InstructionDocs)) {
    for (auto& item : state.docs) {
      // Edits the items themselves, so the disclosure later estimates tokens from the shortened
      // text. A document of exactly 15 lines is not marked truncated.
      if (item.included && item.lines.size() >= 16) {
        item.lines.resize(15);
        item.truncated = true;
      }
    }
    rebuild_docs(state);
    reassemble();
    // The size check also protects the subtraction below, which would wrap for an empty list.
    if (!fits() && state.docs.size() >= 2) {
      // With three documents this drops index 2, then index 1, and stops as soon as the text fits.
      // Index 0 is never reached.
      for (std::size_t i = state.docs.size() - 1; i >= 1; --i) {
        auto& item = state.docs[i];
        if (!item.included) continue;
        item.included = false;
        // The disclosure counts this exact word as a budget exclusion, unlike the other reasons an
        // item may carry.
        item.reason = "BUDGET_EXCLUDED";
        rebuild_docs(state);
        reassemble();
        if (fits()) break;
      }
    }
  }

  // 5. Only the core is left.
  if (!fits()) {
    // Reached only when step 3 has also run, so shown_events is already 0 and only memories and
    // documents need their records cleared.
    state.sections = core_of(state.sections);
    for (auto& item : state.docs) {
      if (!item.included) continue;
      item.included = false;
      item.reason = "BUDGET_EXCLUDED";
    }
    state.shown_memories = 0;
    reassemble();
  }
  // Can still fail although the first check passed, since the truncation comment is now counted: a
  // core that exactly fills the budget may go over with it. The error then reports the larger
  // need.
  if (!fits()) return fail(too_small(budget, estimate_tokens(state.markdown)));
  return ok();
}

namespace {

using retrieval_eval::RetrievalDisclosureV1;
using retrieval_eval::RetrievalTraceItemV1;

// Collects the trace in call order. Both overloads end in the first one, which keeps included_refs
// in line with the trace entries.
struct Trace {
  RetrievalDisclosureV1 d;

  void add(RetrievalTraceItemV1 item) {
    if (item.decision == "included") d.included_refs.push_back(item.evidence_ref);
    d.trace.push_back(std::move(item));
  }
  void add(std::string ref, ContextSectionKind section, bool included, std::string reason, std::uint64_t tokens,
           std::optional<std::uint32_t> rank = std::nullopt, std::optional<double> score = std::nullopt) {
    RetrievalTraceItemV1 item;
    item.evidence_ref = std::move(ref);
    item.section = as_str(section);
    item.rank = rank;
    item.score = score;
    item.decision = included ? "included" : "excluded";
    item.reason_code = std::move(reason);
    item.token_estimate = tokens;
    add(std::move(item));
  }
};

// Reads the state after the reductions and explains each candidate once. Entries for documents,
// memories and events come from the gathered lists, not the surviving sections, so dropped
// candidates still appear with a reason.
RetrievalDisclosureV1 disclose(const BuildState& state) {
  Trace t;
  const std::string& w = state.workspace.workspace_id;
  std::uint64_t budget_excluded = 0;
  if (const auto* s = state.section(ContextSectionKind::WorkspaceHeader))
    t.add("workspace:" + w, s->kind, true, "WORKSPACE_HEADER", s->token_estimate);
  // The section may be rendered without a task, so both are needed before a task reference can be
  // named.
  if (const auto* s = state.section(ContextSectionKind::ActiveTask); s && state.task)
    t.add("task:" + state.task->task_id, s->kind, true, "ACTIVE_TASK_SELECTED", s->token_estimate);
  if (state.tombstoned_task) t.add(*state.tombstoned_task);
  if (const auto* s = state.section(ContextSectionKind::DevStateSummary))
    t.add("dev_state:" + w, s->kind, true, "DEV_STATE_SUMMARY", s->token_estimate);
  // Tests wants rather than has: a document section removed for the budget must still have its
  // items listed as excluded.
  if (state.wants(ContextSectionKind::InstructionDocs)) {
    for (const auto& item : state.docs) {
      if (item.included) {
        t.add("instruction:" + item.path, ContextSectionKind::InstructionDocs, true, "INSTRUCTION_DOC",
              estimate_tokens(render_instruction_doc(item)));
      } else {
        if (item.reason == "BUDGET_EXCLUDED") ++budget_excluded;
        t.add("instruction:" + item.path, ContextSectionKind::InstructionDocs, false, item.reason.value_or(""), 0);
      }
    }
  }
  if (state.wants(ContextSectionKind::ActiveMemories)) {
    for (std::size_t i = 0; i < state.ranked.size(); ++i) {
      const auto& [score, m] = state.ranked[i];
      // Reductions cut memories from the end of the ranking, so the shown ones form a prefix. With
      // 5 ranked and 2 shown, ranks 1 and 2 are included and 3 to 5 are budget exclusions.
      const bool shown = i < state.shown_memories;
      if (!shown) ++budget_excluded;
      t.add("memory:" + m.memory_id, ContextSectionKind::ActiveMemories, shown,
            shown ? "SCORE_RANKED" : "BUDGET_EXCLUDED", estimate_tokens(memory_trace_line(m)),
            static_cast<std::uint32_t>(i + 1), score);
    }
    for (const auto& item : state.category_mismatches) t.add(item);
    for (const auto& item : state.tombstoned_memories) t.add(item);
  }
  // The anchor has no section of its own; it counts as included while at least one of the two
  // sections built from it remains.
  const bool drift_or_events = state.has(ContextSectionKind::GitDrift) || state.has(ContextSectionKind::RecentEvents);
  if (state.anchor) {
    RetrievalTraceItemV1 item;
    item.evidence_ref = "checkpoint:" + state.anchor->checkpoint_id;
    item.section = "anchor_checkpoint";
    item.decision = drift_or_events ? "included" : "excluded";
    item.reason_code = drift_or_events ? "LATEST_ANCHOR_SELECTED" : "BUDGET_EXCLUDED";
    if (!drift_or_events) ++budget_excluded;
    t.add(std::move(item));
  }
  if (state.tombstoned_anchor) t.add(*state.tombstoned_anchor);
  if (const auto* s = state.section(ContextSectionKind::GitDrift)) {
    t.add("git_drift:" + w, s->kind, true, "GIT_DRIFT", s->token_estimate);
  } else if (state.wants(ContextSectionKind::GitDrift) && state.drift) {
    // Rendering adds a section whenever drift is wanted and present, so its absence here means a
    // reduction removed it.
    ++budget_excluded;
    t.add("git_drift:" + w, ContextSectionKind::GitDrift, false, "BUDGET_EXCLUDED", 0);
  }
  if (state.delta) {
    const auto& events = state.delta->events;
    const std::size_t n = events.size();
    // Events run oldest first and the newest are kept, so the shown ones are the tail. With n = 8
    // and s = 5, indexes 3 to 7 are shown and 0 to 2 are excluded.
    const std::size_t s = state.has(ContextSectionKind::RecentEvents) ? std::min(state.shown_events, n) : 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& e = events[i];
      const bool shown = i >= n - s;
      if (!shown) ++budget_excluded;
      t.add("event:" + std::to_string(e.event_seq) + ":" + e.event_id, ContextSectionKind::RecentEvents, shown,
            shown ? "RECENCY_ANCHOR_DELTA" : "BUDGET_EXCLUDED", estimate_tokens(event_trace_line(e)));
    }
    for (const auto& item : state.tombstoned_events) t.add(item);
  }
  // Must follow the last add. Candidates include tombstoned and category-mismatched entries as
  // well as the ranked ones.
  t.d.candidate_count = t.d.trace.size();
  t.d.included_count = t.d.included_refs.size();
  t.d.tombstone_filtered_count = state.tombstone_filtered;
  t.d.budget_excluded_count = budget_excluded;
  t.d.irrelevant_excluded_count = state.category_mismatched;
  return t.d;
}

}  // namespace

// Call after enforce_budget has succeeded, since it copies state.markdown as it stands. The
// section estimates are refreshed first because disclose reports them.
BuildContextResponse assemble_response(BuildState& state, bool include_disclosure) {
  for (auto& s : state.sections) {
    s.token_estimate = estimate_tokens(s.content);
    s.byte_count = s.content.size();
  }
  ContextProvenance p;
  p.workspace_id = state.workspace.workspace_id;
  p.canonical_root = state.workspace.canonical_root;
  p.repo_fingerprint = state.workspace.repo_fingerprint;
  // A positive shown count keeps s above zero; with s = 0 the index below would be one past the
  // end. For 8 events with 5 shown, the first sequence comes from index 3.
  if (state.has(ContextSectionKind::RecentEvents) && state.shown_events > 0 && state.delta) {
    const auto& events = state.delta->events;
    const std::size_t s = std::min(state.shown_events, events.size());
    p.first_event_seq = events[events.size() - s].event_seq;
    p.last_event_seq = events.back().event_seq;
  }
  if (state.wants(ContextSectionKind::ActiveTask) && state.has(ContextSectionKind::ActiveTask) && state.task)
    p.selected_task_id = state.task->task_id;
  if (state.anchor && (state.has(ContextSectionKind::GitDrift) || state.has(ContextSectionKind::RecentEvents)))
    p.anchor_checkpoint_id = state.anchor->checkpoint_id;
  // Takes the same prefix of the ranking that the disclosure marks as shown.
  for (std::size_t i = 0; i < state.shown_memories && i < state.ranked.size(); ++i)
    p.included_memory_ids.push_back(state.ranked[i].second.memory_id);
  const bool memories = state.wants(ContextSectionKind::ActiveMemories);
  // Without the memories section, partial is false and the total is 0, whatever the state holds.
  p.retrieval_partial = memories && state.memories_has_more;
  p.retrieval_total_count = memories ? state.memories_total : 0;

  BuildContextResponse r;
  r.workspace_id = state.workspace.workspace_id;
  r.compiled_markdown = state.markdown;
  r.total_tokens = estimate_tokens(state.markdown);
  r.budget_tokens = state.budget;
  r.truncated = state.truncated;
  r.evidence_health = state.evidence_health;
  r.current_journal_health = state.current_journal_health;
  r.anchor_journal_health = state.anchor_journal_health;
  r.warnings = state.warnings;
  r.retrieval_partial = p.retrieval_partial;
  r.retrieval_total_count = p.retrieval_total_count;
  if (include_disclosure) r.disclosure = disclose(state);
  r.sections = state.sections;
  // Moved last, because the retrieval fields above are read from p.
  r.provenance = std::move(p);
  return r;
}

}  // namespace harness::context_builder
