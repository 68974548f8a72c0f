// The context pack: what build_context is asked for, the sections it is made of, and the answer
// with its provenance. One Markdown document about one workspace, within a token budget.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "harness/knowledge/memory_record.hpp"
#include "harness/knowledge/retrieval.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace harness::context_builder {

// In emission order, which is also the sort order.
enum class ContextSectionKind {
  WorkspaceHeader,
  ActiveTask,
  DevStateSummary,
  InstructionDocs,
  ActiveMemories,
  GitDrift,
  RecentEvents,
};
inline constexpr std::size_t kSectionKindCount = 7;
inline constexpr std::array<std::string_view, kSectionKindCount> kSectionWords = {
    "workspace_header", "active_task", "dev_state_summary", "instruction_docs",
    "active_memories",  "git_drift",   "recent_events"};

const char* as_str(ContextSectionKind kind);
const char* title_of(ContextSectionKind kind);
std::optional<ContextSectionKind> section_kind_from_str(std::string_view word);  // exact words only
bool is_core(ContextSectionKind kind);  // workspace_header, active_task, dev_state_summary

inline constexpr std::uint64_t kDefaultBudget = 4000;
inline constexpr std::uint64_t kMinBudget = 200;
inline constexpr std::uint64_t kMaxBudget = 32000;

struct BuildContextRequest {
  std::optional<std::uint64_t> budget_tokens;
  std::string workspace_id;  // id or root path
  std::optional<std::string> task_id;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> query;
  std::optional<std::vector<memory::MemoryCategory>> categories;
  std::optional<std::vector<ContextSectionKind>> include_sections;
  std::optional<bool> include_disclosure;
};

struct CompiledSection {
  ContextSectionKind kind = ContextSectionKind::WorkspaceHeader;
  std::string title;
  std::uint64_t token_estimate = 0;
  std::uint64_t byte_count = 0;
  bool truncated = false;
  std::string content;  // masked Markdown
};

struct ContextProvenance {
  std::string workspace_id;
  std::string canonical_root;
  std::optional<std::string> selected_task_id;
  std::optional<std::string> anchor_checkpoint_id;
  std::optional<std::int64_t> first_event_seq;
  std::optional<std::int64_t> last_event_seq;
  std::vector<std::string> included_memory_ids;
  std::optional<std::string> repo_fingerprint;
  bool retrieval_partial = false;
  std::uint64_t retrieval_total_count = 0;
};

struct BuildContextResponse {
  std::string workspace_id;
  std::string compiled_markdown;
  std::vector<CompiledSection> sections;
  std::uint64_t total_tokens = 0;
  std::uint64_t budget_tokens = 0;
  bool truncated = false;
  std::string evidence_health;
  std::string current_journal_health;
  std::optional<std::string> anchor_journal_health;
  std::vector<std::string> warnings;
  bool retrieval_partial = false;
  std::uint64_t retrieval_total_count = 0;
  ContextProvenance provenance;
  std::optional<retrieval_eval::RetrievalDisclosureV1> disclosure;
};

struct InstructionDocRenderItem {
  std::string path;  // as stored in the workspace record
  std::vector<std::string> lines;
  std::optional<std::string> reason;  // "FILE_MISSING", "FILE_UNREADABLE" or "BUDGET_EXCLUDED"
  std::uint64_t total_lines = 0;
  bool truncated = false;
  bool included = false;
};

// Code points plus 3, divided by 4; 0 for the empty text.
std::uint64_t estimate_tokens(std::string_view text);

// A section over already masked content, its sizes computed.
CompiledSection make_section(ContextSectionKind kind, std::string content, bool truncated = false);

util::Json to_json(const CompiledSection& section);
util::Json to_json(const ContextProvenance& provenance);
util::Json to_json(const BuildContextResponse& response);

// Compiles the pack: reads the registry, tasks, checkpoints, journal, memories, tombstones, the
// repository and the instruction documents; writes nothing.
Result<BuildContextResponse> build_context(sqlite3* db, const BuildContextRequest& request,
                                           const std::vector<std::string>& roots, bool journal_degraded);

}  // namespace harness::context_builder
