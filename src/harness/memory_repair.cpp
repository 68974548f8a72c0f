// Version 8 of the ladder: replays the journal's memory events to restore which memory superseded
// which, and turns archived memories that were only ever proposals back into candidates.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/migrations.hpp"

namespace harness::migrations {

namespace {

// Rebuilds memory rows from the succeeded events of the journal. Events become typed actions, are
// grouped by workspace, category and key, and each group is replayed against its rows unless the
// two already agree. The replay is held in a map and reaches the database only through
// write_group, which stores either the whole replay or just a mark of uncertainty. A second pass
// then looks at rows still archived without date or reason. Ascending event order matters
// throughout, because the runs of replacements are cut by the sequence of events.
constexpr std::string_view kMemoryEvents = R"(
SELECT event_seq, workspace_id, tool_name, summary, target_refs_json FROM events
WHERE (tool_name = 'promote_memory' OR tool_name = 'remember_memory' OR tool_name = 'forget_memory')
AND status = 'succeeded'
ORDER BY event_seq ASC
)";

// Rows of every lifecycle state are read, since superseded and archived memories are the older
// links of the chain being rebuilt.
constexpr std::string_view kKeyMemories = R"(
SELECT memory_seq, memory_id, lifecycle_state, supersedes_memory_id, is_active, archive_reason
FROM memories
WHERE workspace_id = ?1 AND category = ?2 AND key = ?3
ORDER BY memory_seq ASC
)";

// Supersede is an activation that also replaced another memory. The other two actions matter to
// the replay only as the end of a run of replacements.
enum class Action { Activate, Supersede, Forget };

struct TimelineEvent {
  std::int64_t event_seq = 0;
  std::string workspace;
  std::string category;
  std::string key;
  // Empty when the event's references do not name the memory; repair_group then tries to infer it.
  std::optional<std::string> promoted_id;
  Action action = Action::Activate;
  std::string superseded_id;  // for Supersede
};

struct MemRow {
  std::int64_t memory_seq = 0;
  std::string memory_id;
  std::string lifecycle_state;
  std::optional<std::string> supersedes_memory_id;
  std::int64_t is_active = 0;
  std::optional<std::string> archive_reason;
};

// One replacement: old_id gave way to new_id, which is empty when the journal does not name the
// successor.
struct Pair {
  std::string old_id;
  std::optional<std::string> new_id;
};

// An unbroken run of replacements for one key, in event order. How the run ended decides which
// rows may be the successor of its last pair.
struct Segment {
  std::vector<Pair> pairs;
  bool forget_ended = false;
  bool final = false;
};

// Starts as a copy of the stored row, so a memory the replay does not touch is written back with
// the values it had.
struct ReplayEntry {
  std::string lifecycle_state;
  std::optional<std::string> supersedes;
  std::int64_t is_active = 0;
};

bool is_text(const sqlite::Statement& st, int col) { return st.column_type(col) == SQLITE_TEXT; }
bool is_optional_text(const sqlite::Statement& st, int col) {
  return st.column_type(col) == SQLITE_TEXT || st.column_type(col) == SQLITE_NULL;
}

// "[category]: 'key'" with the key ending at "' (supersedes", else "' to active", else "'".
bool parse_category_and_key(const std::string& summary, std::string& category, std::string& key) {
  const auto open = summary.find('[');
  const auto close = summary.find(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  const auto intro = summary.find(": '", close);
  if (intro == std::string::npos) return false;
  const auto key_begin = intro + 3;
  // The longer endings are tried first so that an apostrophe inside the key does not end it early:
  // "[c]: 'it's' to active" gives "it's", where a search for a bare quote would give "it".
  auto key_end = summary.find("' (supersedes", key_begin);
  if (key_end == std::string::npos) key_end = summary.find("' to active", key_begin);
  if (key_end == std::string::npos) key_end = summary.find('\'', key_begin);
  if (key_end == std::string::npos) return false;
  category = summary.substr(open + 1, close - open - 1);
  key = summary.substr(key_begin, key_end - key_begin);
  return true;
}

// The second target reference, when the text is an array of texts with at least two.
std::optional<std::string> promoted_id_from(const std::string& target_refs_json) {
  // Exceptions are turned off, so malformed JSON comes back as a discarded value and costs only
  // the id, not the event.
  const auto refs = nlohmann::json::parse(target_refs_json, nullptr, false);
  if (refs.is_discarded() || !refs.is_array() || refs.size() < 2) return std::nullopt;
  for (const auto& ref : refs) {
    if (!ref.is_string()) return std::nullopt;
  }
  return refs[1].get<std::string>();
}

std::optional<TimelineEvent> timeline_event(std::int64_t seq, std::string workspace, const std::string& tool,
                                            const std::string& summary, const std::string& refs) {
  TimelineEvent ev;
  ev.event_seq = seq;
  ev.workspace = std::move(workspace);
  if (!parse_category_and_key(summary, ev.category, ev.key)) return std::nullopt;
  ev.promoted_id = promoted_id_from(refs);

  constexpr std::string_view kSupersedes = "(supersedes '";
  // This is tested before the tool name, so a promotion and a direct store both count as Supersede
  // when their summary names a replaced memory.
  if (const auto at = summary.find(kSupersedes); at != std::string::npos) {
    const auto id_begin = at + kSupersedes.size();
    const auto id_end = summary.find("')", id_begin);
    // An id with no closing mark cannot be trusted, so the whole event is dropped.
    if (id_end == std::string::npos) return std::nullopt;
    ev.action = Action::Supersede;
    ev.superseded_id = summary.substr(id_begin, id_end - id_begin);
  } else if (tool == "forget_memory") {
    ev.action = Action::Forget;
  } else if (tool == "promote_memory") {
    ev.action = Action::Activate;
  } else if (tool == "remember_memory" && summary.starts_with("Stored memory")) {
    // A remember event activates a memory only with this wording. Proposals are logged by the same
    // tool but leave the active memory as it is, so they must not end a run.
    ev.action = Action::Activate;
  } else {
    return std::nullopt;  // a candidate proposal, among others
  }
  return ev;
}

Result<std::vector<TimelineEvent>> read_timeline(sqlite3* db) {
  auto st = TRY(sqlite::prepare(db, kMemoryEvents));
  std::vector<TimelineEvent> events;
  for (;;) {
    const bool row = TRY(st.step());
    if (!row) break;
    // The types are checked first because SQLite converts silently: text read as an integer would
    // become a number instead of an error.
    if (st.column_type(0) != SQLITE_INTEGER || !is_text(st, 1) || !is_text(st, 2) || !is_text(st, 3) ||
        !is_text(st, 4)) {
      continue;  // unreadable row
    }
    auto ev = timeline_event(st.column_int64(0), st.column_text(1), st.column_text(2), st.column_text(3),
                             st.column_text(4));
    if (ev) events.push_back(std::move(*ev));
  }
  return events;
}

// Any event of the group would serve as the argument, since all share the workspace, category and
// key bound here.
Result<std::vector<MemRow>> read_key_rows(sqlite3* db, const TimelineEvent& first) {
  auto st = TRY(sqlite::prepare(db, kKeyMemories));
  TRY(st.bind(1, first.workspace));
  TRY(st.bind(2, first.category));
  TRY(st.bind(3, first.key));
  std::vector<MemRow> rows;
  for (;;) {
    const bool row = TRY(st.step());
    if (!row) break;
    if (st.column_type(0) != SQLITE_INTEGER || !is_text(st, 1) || !is_text(st, 2) ||
        !is_optional_text(st, 3) || st.column_type(4) != SQLITE_INTEGER || !is_optional_text(st, 5)) {
      continue;  // unreadable row
    }
    rows.push_back(MemRow{st.column_int64(0), st.column_text(1), st.column_text(2),
                          st.column_optional_text(3), st.column_int64(4), st.column_optional_text(5)});
  }
  return rows;
}

// The pointer refers into the vector, so it is valid only while rows is neither changed nor
// destroyed.
const MemRow* find_row(const std::vector<MemRow>& rows, const std::string& memory_id) {
  for (const MemRow& row : rows) {
    if (row.memory_id == memory_id) return &row;
  }
  return nullptr;
}

// Each replacement in the journal needs two traces in the rows: the old memory is marked
// superseded, and some row of the same key links to it. The linking row is not compared with the
// promoted id. When all replacements pass, the group is left unwritten.
bool history_consistent(const std::vector<TimelineEvent>& events, const std::vector<MemRow>& rows) {
  for (const TimelineEvent& ev : events) {
    if (ev.action != Action::Supersede) continue;
    const MemRow* old_row = find_row(rows, ev.superseded_id);
    if (old_row == nullptr || old_row->lifecycle_state != "superseded") return false;
    const bool linked = std::any_of(rows.begin(), rows.end(), [&](const MemRow& row) {
      return row.supersedes_memory_id == ev.superseded_id;
    });
    if (!linked) return false;
  }
  return true;
}

// For example, superseding A, superseding B, a forget and then superseding C gives two segments: A
// and B, ended by the forget, and C, marked final. Activations and forgets with no open run before
// them add nothing.
std::vector<Segment> build_segments(const std::vector<TimelineEvent>& events) {
  std::vector<Segment> segments;
  Segment open;
  for (const TimelineEvent& ev : events) {
    if (ev.action == Action::Supersede) {
      open.pairs.push_back(Pair{ev.superseded_id, ev.promoted_id});
    } else if (!open.pairs.empty()) {
      open.forget_ended = ev.action == Action::Forget;
      segments.push_back(std::move(open));
      // The moved-from segment is replaced with a fresh one so that the next run starts with no
      // pairs and cleared flags.
      open = Segment{};
    }
  }
  if (!open.pairs.empty()) segments.push_back(std::move(open));
  // Only the last segment can lead to the memory active today, and not if a forget ended it. A
  // last run closed by a plain activation is final too.
  if (!segments.empty() && !segments.back().forget_ended) segments.back().final = true;
  return segments;
}

// The successor of the last pair of a segment when the journal does not name it.
std::optional<std::string> implied_successor(const Segment& segment, const MemRow& old_row,
                                             const std::vector<MemRow>& rows, std::optional<std::int64_t> bound) {
  // A successor is accepted only if exactly one row qualifies; with none or several the link stays
  // unset rather than guessed. A segment that is neither final nor ended by a forget has no
  // qualifying rows.
  const MemRow* only = nullptr;
  int matches = 0;
  for (const MemRow& row : rows) {
    bool qualifies = false;
    if (segment.final) {
      qualifies = row.is_active == 1;  // counted over all rows, newer-than checked below
    } else if (segment.forget_ended) {
      // The successor must lie strictly between the replaced memory and the bound. With the old
      // row at 3 and a bound of 9, only inactive rows numbered 4 to 8 qualify.
      qualifies = row.is_active == 0 && row.memory_seq > old_row.memory_seq && (!bound || row.memory_seq < *bound);
    }
    if (qualifies) {
      ++matches;
      only = &row;
    }
  }
  if (matches != 1 || only == nullptr) return std::nullopt;
  // An active row older than the replaced one cannot be its successor. Because it was counted
  // above, it also makes the answer ambiguous when a newer active row exists beside it.
  if (segment.final && only->memory_seq <= old_row.memory_seq) return std::nullopt;
  return only->memory_id;
}

Result<void> write_group(sqlite3* db, const std::string& workspace, const std::vector<MemRow>& rows,
                         const std::map<std::string, ReplayEntry>& replay, bool uncertain) {
  // In an uncertain group the replay is thrown away. Only inactive rows without a reason are
  // archived with the marker, so active memories and reasons already recorded survive.
  if (uncertain) {
    auto st = TRY(sqlite::prepare(db,
                                  "UPDATE memories SET lifecycle_state = 'archived', archive_reason = "
                                  "'MEMORY_MIGRATION_HISTORY_UNCERTAIN' WHERE memory_id = ?1"));
    for (const MemRow& row : rows) {
      if (row.is_active != 0 || row.archive_reason) continue;
      TRY(st.bind(1, row.memory_id));
      TRY(sqlite::execute(st));
    }
    return ok();
  }
  auto st = TRY(sqlite::prepare(db,
                                "UPDATE memories SET lifecycle_state = ?1, supersedes_memory_id = ?2, is_active = ?3 "
                                "WHERE workspace_id = ?4 AND memory_id = ?5"));
  for (const auto& [memory_id, entry] : replay) {
    TRY(st.bind(1, entry.lifecycle_state));
    TRY(st.bind(2, entry.supersedes));
    TRY(st.bind(3, entry.is_active));
    TRY(st.bind(4, workspace));
    TRY(st.bind(5, memory_id));
    TRY(sqlite::execute(st));
  }
  return ok();
}

Result<void> repair_group(sqlite3* db, const std::vector<TimelineEvent>& events) {
  const bool has_supersede =
      std::any_of(events.begin(), events.end(), [](const TimelineEvent& ev) { return ev.action == Action::Supersede; });
  // This return also guarantees that events is not empty, which the front() calls below rely on.
  if (!has_supersede) return ok();

  const auto rows = TRY(read_key_rows(db, events.front()));
  if (history_consistent(events, rows)) return ok();

  const std::vector<Segment> segments = build_segments(events);
  std::map<std::string, ReplayEntry> replay;
  for (const MemRow& row : rows) {
    replay[row.memory_id] = ReplayEntry{row.lifecycle_state, row.supersedes_memory_id, row.is_active};
  }

  bool uncertain = false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The first memory that a later segment supersedes bounds a forget-ended segment's successor.
    std::optional<std::int64_t> bound;
    // The lowest sequence over all later segments is taken: if they supersede rows 12 and 9, the
    // bound is 9. Ids without a row are passed over, and the last segment has no bound.
    for (std::size_t later = i + 1; later < segments.size(); ++later) {
      for (const Pair& pair : segments[later].pairs) {
        if (const MemRow* row = find_row(rows, pair.old_id)) {
          if (!bound || row->memory_seq < *bound) bound = row->memory_seq;
        }
      }
    }

    const Segment& segment = segments[i];
    for (std::size_t p = 0; p < segment.pairs.size(); ++p) {
      const Pair& pair = segment.pairs[p];
      const MemRow* old_row = find_row(rows, pair.old_id);
      // A replaced memory without a row means the journal and the table cannot be matched. The
      // break leaves only this segment; the others still run, but the flag makes write_group
      // ignore the replay.
      if (old_row == nullptr) {
        uncertain = true;
        break;
      }
      // The entry already exists, because the map was filled from the same rows in which old_row
      // was found.
      ReplayEntry& old_entry = replay[pair.old_id];
      old_entry.lifecycle_state = "superseded";
      old_entry.is_active = 0;

      std::optional<std::string> new_id = pair.new_id;
      if (!new_id) {
        // Within a run, the memory replaced next is the one that took over here: for the pairs A
        // and B, the successor of A is B. Only the last pair has no such neighbour and needs
        // implied_successor.
        if (p + 1 < segment.pairs.size()) {
          const std::string& next_old = segment.pairs[p + 1].old_id;
          if (find_row(rows, next_old) != nullptr) new_id = next_old;
        } else {
          new_id = implied_successor(segment, *old_row, rows, bound);
        }
      }
      if (new_id) {
        // The link is stored on the newer memory and points back to the older. A lookup with find
        // is used because operator[] would add an entry for an id outside this group.
        if (auto it = replay.find(*new_id); it != replay.end()) it->second.supersedes = pair.old_id;
      }
    }
  }
  return write_group(db, events.front().workspace, rows, replay, uncertain);
}

Result<void> repair_superseded_links(sqlite3* db) {
  auto timeline = TRY(read_timeline(db));
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<TimelineEvent>> groups;
  for (TimelineEvent& ev : timeline) {
    // The key is copied out before the event is moved, since the move empties the strings it is
    // made from. Events are appended in timeline order, so each group stays sorted by event_seq.
    auto group_key = std::make_tuple(ev.workspace, ev.category, ev.key);
    groups[std::move(group_key)].push_back(std::move(ev));
  }
  for (const auto& [group_key, events] : groups) {
    TRY(repair_group(db, events));
  }
  return ok();
}

// A failed question counts as "no such event".
bool journal_has(sqlite3* db, const std::string& workspace, std::string_view tool, const std::string& summary) {
  auto st = sqlite::prepare(db,
                            "SELECT COUNT(*) > 0 FROM events\n"
                            "WHERE workspace_id = ?1 AND tool_name = ?3 AND status = 'succeeded' AND summary = ?2");
  // The parameters are bound by number, so their order in the SQL text does not matter. The
  // summary must match in full, not just in part.
  if (!st || !st->bind(1, workspace) || !st->bind(2, summary) || !st->bind(3, tool)) return false;
  auto row = st->step();
  return row && *row && st->column_int64(0) != 0;
}

Result<void> restore_candidates(sqlite3* db) {
  struct Archived {
    std::string memory_id, workspace_id, category, key;
  };
  // The rows are collected first and the reading statement ends with its block, so the updates
  // below do not alter the table while it is still being read.
  std::vector<Archived> archived;
  {
    auto st = TRY(sqlite::prepare(db,
                                  "SELECT memory_id, workspace_id, category, key FROM memories\n"
                                  "WHERE lifecycle_state = 'archived' AND archived_at IS NULL AND "
                                  "archive_reason IS NULL"));
    for (;;) {
      const bool row = TRY(st.step());
      if (!row) break;
      if (!is_text(st, 0) || !is_text(st, 1) || !is_text(st, 2) || !is_text(st, 3)) continue;
      archived.push_back(Archived{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)});
    }
  }

  auto to_candidate =
      TRY(sqlite::prepare(db, "UPDATE memories SET lifecycle_state = 'candidate', is_active = 0 WHERE memory_id = ?1"));
  auto to_uncertain = TRY(sqlite::prepare(
      db, "UPDATE memories SET archive_reason = 'MEMORY_MIGRATION_HISTORY_UNCERTAIN' WHERE memory_id = ?1 AND "
          "archive_reason IS NULL"));

  for (const Archived& memory : archived) {
    // This must repeat the journal's wording exactly, as the lookup compares whole summaries:
    // category "c" and key "k" give "Proposed candidate memory [c]: 'k'".
    const std::string label = "[" + memory.category + "]: '" + memory.key + "'";
    const bool proposed = journal_has(db, memory.workspace_id, "remember_memory", "Proposed candidate memory " + label);
    const bool forgotten = journal_has(db, memory.workspace_id, "forget_memory", "Archived memory " + label);
    // Only a logged proposal with no logged forget makes the memory a candidate again. In all
    // other cases it stays archived and receives the uncertainty reason.
    sqlite::Statement& update = (proposed && !forgotten) ? to_candidate : to_uncertain;
    TRY(update.bind(1, memory.memory_id));
    TRY(sqlite::execute(update));
  }
  return ok();
}

}  // namespace

// The links go first: a row they turn into superseded, or mark as uncertain, no longer fits the
// second query. In the reverse order such a row could be made a candidate before its replacement
// was replayed. An error in the first pass skips the second, and no transaction is opened here, so
// undoing partial work is up to the caller.
Result<void> repair_memory_lifecycle(sqlite3* db) {
  TRY(repair_superseded_links(db));
  return restore_candidates(db);
}

}  // namespace harness::migrations
