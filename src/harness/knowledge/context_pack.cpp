// Section kinds, the token estimate and the JSON forms of the context pack.
#include "harness/knowledge/context_pack.hpp"

#include "util/enum_words.hpp"
#include "util/text.hpp"

namespace harness::context_builder {
namespace {

// Maps section kinds to their words and titles, estimates the token cost of text, and turns a
// finished pack into JSON. The enum value indexes both the word table and this title table, so
// entries here must stay in enumerator order. make_section derives a section's title and sizes
// from its kind and content; to_json for the response then nests the section and provenance forms.
// An optional that is unset leaves its key out of the JSON.
constexpr std::array<const char*, kSectionKindCount> kTitles = {
    "Workspace & Environment",      "Active Task",
    "Current Dev State & Worktree", "Instruction Guidelines",
    "Workspace Memory & Knowledge", "State Drift Since Checkpoint",
    "Recent Journal Delta Events"};

}  // namespace

// Returning data() as a C string works because the table's views cover whole string literals,
// which end in a null byte.
const char* as_str(ContextSectionKind kind) { return kSectionWords[static_cast<std::size_t>(kind)].data(); }
const char* title_of(ContextSectionKind kind) { return kTitles[static_cast<std::size_t>(kind)]; }

std::optional<ContextSectionKind> section_kind_from_str(std::string_view word) {
  return util::enum_from_word<ContextSectionKind>(kSectionWords, word);
}

bool is_core(ContextSectionKind kind) {
  return kind == ContextSectionKind::WorkspaceHeader || kind == ContextSectionKind::ActiveTask ||
         kind == ContextSectionKind::DevStateSummary;
}

// The division rounds up: 4 code points give 7 / 4 = 1 token, 5 give 8 / 4 = 2, so no non-empty
// text counts as free.
std::uint64_t estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  return (util::char_count(text) + 3) / 4;
}

CompiledSection make_section(ContextSectionKind kind, std::string content, bool truncated) {
  CompiledSection s;
  s.kind = kind;
  s.title = title_of(kind);
  // Both sizes must be read before content is moved into the section below, since a moved-from
  // string has no specified value.
  s.token_estimate = estimate_tokens(content);
  s.byte_count = content.size();
  s.truncated = truncated;
  s.content = std::move(content);
  return s;
}

util::Json to_json(const CompiledSection& s) {
  util::Json j = util::Json::object();
  j["kind"] = as_str(s.kind);
  j["title"] = s.title;
  j["token_estimate"] = s.token_estimate;
  j["byte_count"] = s.byte_count;
  j["truncated"] = s.truncated;
  j["content"] = s.content;
  return j;
}

util::Json to_json(const ContextProvenance& p) {
  util::Json j = util::Json::object();
  j["workspace_id"] = p.workspace_id;
  j["canonical_root"] = p.canonical_root;
  if (p.selected_task_id) j["selected_task_id"] = *p.selected_task_id;
  if (p.anchor_checkpoint_id) j["anchor_checkpoint_id"] = *p.anchor_checkpoint_id;
  if (p.first_event_seq) j["first_event_seq"] = *p.first_event_seq;
  if (p.last_event_seq) j["last_event_seq"] = *p.last_event_seq;
  j["included_memory_ids"] = p.included_memory_ids;
  if (p.repo_fingerprint) j["repo_fingerprint"] = *p.repo_fingerprint;
  j["retrieval_partial"] = p.retrieval_partial;
  j["retrieval_total_count"] = p.retrieval_total_count;
  return j;
}

util::Json to_json(const BuildContextResponse& r) {
  util::Json sections = util::Json::array();
  // The array keeps the vector's order, so the caller decides the section order that readers see.
  for (const auto& s : r.sections) sections.push_back(to_json(s));
  util::Json j = util::Json::object();
  j["workspace_id"] = r.workspace_id;
  j["compiled_markdown"] = r.compiled_markdown;
  j["sections"] = std::move(sections);
  j["total_tokens"] = r.total_tokens;
  j["budget_tokens"] = r.budget_tokens;
  j["truncated"] = r.truncated;
  j["evidence_health"] = r.evidence_health;
  j["current_journal_health"] = r.current_journal_health;
  if (r.anchor_journal_health) j["anchor_journal_health"] = *r.anchor_journal_health;
  j["warnings"] = r.warnings;
  j["retrieval_partial"] = r.retrieval_partial;
  j["retrieval_total_count"] = r.retrieval_total_count;
  j["provenance"] = to_json(r.provenance);
  if (r.disclosure) j["disclosure"] = retrieval_eval::to_json(*r.disclosure);
  return j;
}

}  // namespace harness::context_builder
