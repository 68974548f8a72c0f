// The Markdown of each context-pack section, the ranking of memories and the masking of the pack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/dev_state.hpp"
#include "harness/dev_state_compare.hpp"
#include "harness/knowledge/context_pack.hpp"
#include "harness/resume.hpp"
#include "harness/task_records.hpp"
#include "harness/workspace.hpp"

namespace harness::context_builder {

using RankedMemory = std::pair<double, memory::MemoryRecord>;

// Every secret marker with its value replaced by "[REDACTED]"; no length bound.
std::string redact_sensitive_text(std::string_view text);

// Active memories scored by confidence, category, query and objective words; best first, ties by
// memory_seq.
std::vector<RankedMemory> rank_active_memories(const std::vector<memory::MemoryRecord>& memories,
                                               const std::optional<std::string>& query,
                                               const std::optional<std::string>& objective,
                                               const std::optional<std::vector<memory::MemoryCategory>>& categories);

// printf's fixed form (glibc rounds exact ties to even: 0.125 -> "0.12").
std::string fixed(double value, int decimals);

std::string render_workspace_header(const workspace::WorkspaceRecord& workspace);
std::string render_active_task(const std::optional<tasks::TaskRecord>& task);
std::string render_dev_state(const dev_state::DevState& state);
// The first `shown` ranked memories; with `omitted` > 0 the note of memories cut for the budget.
std::string render_memories(const std::vector<RankedMemory>& ranked, std::size_t shown, std::size_t omitted);
std::string render_drift(const resume::DevStateDrift& drift);
std::string render_events(const resume::JournalDelta& delta);
// The one line of a memory or an event as the disclosure estimates it.
std::string memory_trace_line(const memory::MemoryRecord& memory);
std::string event_trace_line(const events::EventRecord& event);
// One document as the section shows it, without the truncation note.
std::string render_instruction_doc(const InstructionDocRenderItem& item);

// The section of the included documents, or none when no document is included.
std::optional<CompiledSection> build_instruction_docs_section(const std::vector<InstructionDocRenderItem>& items);

// Splits at line feeds, a carriage return before one dropped, no empty last line.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace harness::context_builder
