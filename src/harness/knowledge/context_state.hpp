// What one context build collects before the budget is enforced, shared by the compilation and
// the budget and disclosure steps.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "harness/checkpoints.hpp"
#include "harness/dev_state.hpp"
#include "harness/dev_state_compare.hpp"
#include "harness/knowledge/context_pack.hpp"
#include "harness/knowledge/context_render.hpp"
#include "harness/knowledge/retrieval.hpp"
#include "harness/resume.hpp"
#include "harness/task_records.hpp"
#include "harness/workspace.hpp"

namespace harness::context_builder {

struct BuildState {
  std::uint64_t budget = kDefaultBudget;
  workspace::WorkspaceRecord workspace;
  std::array<bool, kSectionKindCount> requested{};
  std::vector<std::string> warnings;
  std::optional<dev_state::DevState> live;
  std::optional<tasks::TaskRecord> task;
  std::optional<checkpoints::CheckpointRecord> anchor;
  std::optional<resume::DevStateDrift> drift;
  std::optional<resume::JournalDelta> delta;
  std::string evidence_health = "healthy";
  std::string current_journal_health = "healthy";
  std::optional<std::string> anchor_journal_health;
  std::vector<RankedMemory> ranked;
  bool memories_has_more = false;
  std::uint64_t memories_total = 0;
  std::vector<InstructionDocRenderItem> docs;
  std::optional<std::string> header;
  std::vector<CompiledSection> sections;  // in kind order

  // Candidates left out before the budget, for the disclosure.
  std::optional<retrieval_eval::RetrievalTraceItemV1> tombstoned_task;
  std::optional<retrieval_eval::RetrievalTraceItemV1> tombstoned_anchor;
  std::vector<retrieval_eval::RetrievalTraceItemV1> tombstoned_events;  // newest first
  std::vector<retrieval_eval::RetrievalTraceItemV1> tombstoned_memories;
  std::vector<retrieval_eval::RetrievalTraceItemV1> category_mismatches;
  std::uint64_t tombstone_filtered = 0;
  std::uint64_t category_mismatched = 0;

  // Kept up to date by the budget steps.
  std::size_t shown_events = 0;
  std::size_t shown_memories = 0;
  bool truncated = false;
  std::string markdown;

  bool wants(ContextSectionKind kind) const { return requested[static_cast<std::size_t>(kind)]; }
  const CompiledSection* section(ContextSectionKind kind) const;
  CompiledSection* section(ContextSectionKind kind);
  bool has(ContextSectionKind kind) const { return section(kind) != nullptr; }
  // Replaces the section of its kind in place, or inserts it in kind order.
  void put(CompiledSection section);
  void remove(ContextSectionKind kind);
};

// The optional header, then each section, each followed by "\n---\n\n"; the truncation comment
// last when `truncated` is set.
std::string assemble_markdown(const std::optional<std::string>& header, const std::vector<CompiledSection>& sections,
                              bool truncated, std::uint64_t budget);

// Shortens and drops material until the pack fits, or fails with CONTEXT_BUDGET_TOO_SMALL_FOR_CORE.
Result<void> enforce_budget(BuildState& state);

// The response, its provenance and, when asked for, the disclosure, from the state after the budget.
BuildContextResponse assemble_response(BuildState& state, bool include_disclosure);

}  // namespace harness::context_builder
