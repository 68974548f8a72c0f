// Section Markdown, memory ranking and masking for the context pack.
#include "harness/knowledge/context_render.hpp"

#include <algorithm>
#include <cstdio>

#include "harness/redaction.hpp"
#include "util/text.hpp"

namespace harness::context_builder {

// Renders the parts of a context pack as Markdown, ranks memories for it and masks secrets. The
// functions share no state: each builds its result from its arguments alone. rank_active_memories
// yields the scored pairs that render_memories prints in the given order.
// build_instruction_docs_section masks its text and returns a finished section, while the render
// functions return unmasked text, which has to pass through redact_sensitive_text before
// make_section measures it.
std::string redact_sensitive_text(std::string_view text) { return events::mask_secrets(text).text; }

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Objective words: split at white space, trimmed of non-alphanumerics at both ends, lower-cased,
// at least 3 bytes.
std::vector<std::string> objective_words(std::string_view objective) {
  std::vector<std::string> words;
  // Working on code points lets the white space and alphanumeric tests see whole characters, so
  // trimming cannot cut a multi-byte one in half.
  const std::u32string cps = util::decode_utf8(objective);
  std::size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && util::is_unicode_whitespace(cps[i])) ++i;
    std::size_t begin = i;
    while (i < cps.size() && !util::is_unicode_whitespace(cps[i])) ++i;
    std::size_t end = i;
    while (begin < end && !util::is_alphanumeric(cps[begin])) ++begin;
    while (end > begin && !util::is_alphanumeric(cps[end - 1])) --end;
    // Nothing is left when the token was pure punctuation or the text ended in white space. Only
    // the ends are trimmed: "(API-v2)!" becomes "api-v2" with its inner hyphen kept.
    if (begin == end) continue;
    std::string word = util::to_lower(util::encode_utf8(std::u32string_view(cps).substr(begin, end - begin)));
    // The length is in UTF-8 bytes, so "db" is dropped while two letters of two bytes each pass.
    // Repeated words are kept and each copy scores again.
    if (word.size() >= 3) words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

std::vector<RankedMemory> rank_active_memories(const std::vector<memory::MemoryRecord>& memories,
                                               const std::optional<std::string>& query,
                                               const std::optional<std::string>& objective,
                                               const std::optional<std::vector<memory::MemoryCategory>>& categories) {
  // A blank query becomes empty and must skip the query scoring below, because an empty needle is
  // found in every string.
  const std::string q = query ? util::to_lower(util::trim(*query)) : std::string();
  const std::vector<std::string> words = objective ? objective_words(*objective) : std::vector<std::string>{};
  std::vector<RankedMemory> ranked;
  for (const auto& m : memories) {
    if (m.lifecycle_state != memory::MemoryLifecycleState::Active) continue;
    // Worked example: confidence 0.8 gives 1.6, a listed category adds 2.0, a key equal to the
    // query 4.0 and one tag containing it 1.5, for a score of 9.1.
    double score = 2.0 * m.confidence;
    // The category only raises the score; memories of other categories stay in the ranking.
    if (categories && std::find(categories->begin(), categories->end(), m.category) != categories->end()) score += 2.0;
    const std::string k = util::to_lower(m.key);
    std::vector<std::string> tags;
    for (const auto& tag : m.tags) tags.push_back(util::to_lower(tag));
    if (!q.empty()) {
      // The two key bonuses exclude each other, so an exact match earns 4.0 and not 6.5.
      if (k == q) {
        score += 4.0;
      } else if (contains(k, q)) {
        score += 2.5;
      }
      if (contains(util::to_lower(m.content), q)) score += 1.5;
      // Each matching tag adds its own bonus, so two tags containing the query give 3.0.
      for (const auto& tag : tags)
        if (contains(tag, q)) score += 1.5;
    }
    // Word hits have no cap: a word found in the key and in two tags adds 1.5.
    for (const auto& word : words) {
      if (contains(k, word)) score += 0.5;
      for (const auto& tag : tags)
        if (contains(tag, word)) score += 0.5;
    }
    ranked.emplace_back(score, m);
  }
  // Higher scores come first and the lower memory_seq wins a tie, which keeps the order
  // independent of how the input was sorted.
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedMemory& a, const RankedMemory& b) {
    if (a.first > b.first) return true;
    if (a.first < b.first) return false;
    return a.second.memory_seq < b.second.memory_seq;  // equal, or not comparable (NaN)
  });
  return ranked;
}

// snprintf writes at most 63 characters and a terminator, so a longer number is cut and the buffer
// is not overrun.
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string render_workspace_header(const workspace::WorkspaceRecord& w) {
  std::string out = "### Workspace: " + w.name + "\n";
  out += "- **Workspace ID**: `" + w.workspace_id + "`\n";
  out += "- **Canonical Root**: `" + w.canonical_root + "`\n";
  out += "- **Repo Kind**: `" + w.repo_kind + "`\n";
  if (w.default_branch) out += "- **Default Branch**: `" + *w.default_branch + "`\n";
  if (w.repo_fingerprint) out += "- **Repo Fingerprint**: `" + *w.repo_fingerprint + "`\n";
  if (!w.stack_tags.empty()) {
    // The record is const, so a copy is sorted; the output then does not depend on the stored
    // order of the tags.
    std::vector<std::string> tags = w.stack_tags;
    std::sort(tags.begin(), tags.end());
    std::string joined;
    for (std::size_t i = 0; i < tags.size(); ++i) joined += (i > 0 ? ", " : "") + tags[i];
    out += "- **Stack Tags**: " + joined + "\n";
  }
  return out;
}

std::string render_active_task(const std::optional<tasks::TaskRecord>& task) {
  if (!task) return "### Active Task\n*No active task currently selected in this workspace.*\n";
  std::string out = "### Active Task: " + task->title + "\n";
  out += "- **Task ID**: `" + task->task_id + "`\n";
  out += "- **Status**: `" + std::string(tasks::to_word(task->status)) + "`\n";
  out += "- **Objective**:\n";
  out += "> " + task->objective + "\n";
  return out;
}

namespace {

// Unknown leaves the switch for the final return, which also gives the function a result for a
// value outside the enumerators.
std::string debug_status(const dev_state::GitWorktreeStatus& status) {
  switch (status.state) {
    case dev_state::GitWorktreeStatus::State::Clean: return "Clean";
    case dev_state::GitWorktreeStatus::State::Dirty: return "Dirty";
    case dev_state::GitWorktreeStatus::State::Unknown: break;
  }
  return "Unknown { error: " + util::debug_quoted(status.error) + " }";
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A side without a value is printed as "none", so a branch that appears reads as changed from
// `none` to its name.
std::string value_drift(std::string_view label, const resume::ValueDrift& drift) {
  if (!drift.changed) return "- **" + std::string(label) + "**: unchanged\n";
  return "- **" + std::string(label) + "**: changed from `" + drift.from.value_or("none") + "` to `" +
         drift.to.value_or("none") + "`\n";
}

}  // namespace

std::string render_dev_state(const dev_state::DevState& state) {
  std::string out = "### Current Dev State\n";
  // Without a repository the git fields carry no meaning here, so the text ends before any of them
  // is printed.
  if (!state.git.is_repo) return out + "- Non-git workspace or git status unavailable.\n";
  out += "- **Git HEAD**: `" + state.git.head.value_or("unknown") + "`\n";
  out += "- **Branch**: `" + state.git.branch.value_or("detached") + "`\n";
  out += "- **Worktree Cleanliness**: `" + debug_status(state.git.status) + "`\n";
  // The separator closes one code span and opens the next, so a.c and b.c come out as `a.c`,
  // `b.c`.
  if (!state.git.changed_files.empty())
    out += "- **Changed Files** (" + std::to_string(state.git.changed_files.size()) + "): `" +
           join(state.git.changed_files, "`, `") + "`\n";
  return out;
}

std::string render_memories(const std::vector<RankedMemory>& ranked, std::size_t shown, std::size_t omitted) {
  std::string out = "### Workspace Memories & Lessons\n";
  // The second bound lets a caller pass a shown count larger than the list.
  for (std::size_t i = 0; i < shown && i < ranked.size(); ++i) {
    const auto& [score, m] = ranked[i];
    out += "- **[" + std::string(memory::as_str(m.category)) + "] `" + m.key + "`** (confidence: " +
           fixed(m.confidence, 2) + ", score: " + fixed(score, 1) + ")\n";
    std::string content;
    // Each line feed is followed by two spaces, so that later lines of the content stay inside the
    // Markdown list item.
    for (char c : m.content) {
      content += c;
      if (c == '\n') content += "  ";
    }
    out += "  " + content + "\n";
    if (!m.tags.empty()) out += "  *Tags: " + join(m.tags, ", ") + "*\n";
  }
  // The caller supplies this count; it is not worked out from shown and the size of the list.
  if (omitted > 0) out += "*(Additional " + std::to_string(omitted) + " memories truncated due to budget constraint)*\n";
  return out;
}

std::string render_drift(const resume::DevStateDrift& drift) {
  std::string out = "### State Drift Analysis\n";
  out += "- **Worktree Transition**: `" + drift.git.worktree_transition + "`\n";
  out += value_drift("HEAD Status", drift.git.head_status);
  out += value_drift("Branch Status", drift.git.branch_status);
  return out;
}

std::string render_events(const resume::JournalDelta& delta) {
  // The total comes from the delta and not from the lines printed below, so the heading can name
  // more events than are listed.
  std::string out =
      "### Recent Journal Events (since anchor, " + std::to_string(delta.total_events_since_anchor) + " events total)\n";
  for (const auto& e : delta.events) {
    out += "- `seq #" + std::to_string(e.event_seq) + "` `[" + events::to_word(e.kind) + "]` **" + e.tool_name +
           "** (status: `" + events::to_word(e.status) + "`): " + e.observed_summary + "\n";
  }
  return out;
}

std::string memory_trace_line(const memory::MemoryRecord& m) {
  return "- [" + std::string(memory::as_str(m.category)) + "] " + m.key + " " + m.content + "\n";
}

std::string event_trace_line(const events::EventRecord& e) {
  return "- seq #" + std::to_string(e.event_seq) + " [" + events::to_word(e.kind) + "] " + e.tool_name + ": " +
         e.observed_summary + "\n";
}

std::string render_instruction_doc(const InstructionDocRenderItem& item) {
  std::string out = "#### `" + item.path + "`\n```markdown\n";
  // Lines arrive without their terminators, so each gets one back; the closing fence then starts
  // on its own line.
  for (const auto& line : item.lines) out += line + "\n";
  out += "```\n";
  return out;
}

std::optional<CompiledSection> build_instruction_docs_section(const std::vector<InstructionDocRenderItem>& items) {
  std::string content;
  bool any = false;
  bool truncated = false;
  for (const auto& item : items) {
    // An excluded document leaves no trace in the section, not even its reason.
    if (!item.included) continue;
    any = true;
    content += render_instruction_doc(item);
    if (item.truncated) {
      content += "*(Truncated from " + std::to_string(item.total_lines) + " lines)*\n";
      truncated = true;
    }
  }
  if (!any) return std::nullopt;
  // Masking runs over the joined text before make_section measures it, so the token and byte
  // counts describe the masked content.
  return make_section(ContextSectionKind::InstructionDocs, redact_sensitive_text(content), truncated);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Text after the last line feed is a line of its own and keeps a trailing carriage return.
    // "a\r\n\nb" gives "a", "" and "b", while a final line feed adds nothing.
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace harness::context_builder
