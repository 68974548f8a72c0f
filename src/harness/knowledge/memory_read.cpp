// Recall, search and listing of memories: each resolves the workspace read-only, then runs one
// bounded query (two for a listing) on the caller's connection.
#include "harness/knowledge/memory_read.hpp"

#include <algorithm>
#include <variant>

#include "harness/sql_read.hpp"
#include "harness/workspace.hpp"
#include "util/text.hpp"

namespace harness::memory {
namespace {

using Param = std::variant<std::string, std::int64_t>;

// The shared start of the recall and search queries takes the workspace id as parameter 1. In
// SQLite a bare ? takes the number after the largest one used so far, so callers must push
// parameters in the order in which their conditions appear in the text.
std::string select_memories() { return std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE workspace_id = ?1"; }

// Binds the values to parameters 1, 2 and so on in vector order, the visit choosing the bind
// overload for text or integer. The first failure ends the loop and is returned.
Result<void> bind_params(sqlite::Statement& st, const std::vector<Param>& params) {
  int index = 1;
  for (const auto& p : params) {
    TRY(std::visit([&](const auto& v) { return st.bind(index, v); }, p));
    ++index;
  }
  return ok();
}

// The message prefix for each stage at which a query can fail. Only pointers are held, so the
// texts must outlive the call, as string literals do.
struct QueryTexts {
  const char* prepare;
  const char* bind;
  const char* step;
};

// Runs a whole-memory query and decodes every row, in the order read.
Result<std::vector<MemoryRecord>> read_memories(sqlite3* db, const std::string& sql, const std::vector<Param>& params,
                                                const QueryTexts& texts) {
  auto st = sqlite::prepare(db, sql);
  if (!st) return fail(std::string(texts.prepare) + st.error());
  if (auto bound = bind_params(*st, params); !bound) return fail(std::string(texts.bind) + bound.error());
  std::vector<MemoryRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(std::string(texts.step) + row.error());
    // A false value is the normal end of the rows, distinct from the failed step above.
    if (!*row) break;
    // One row that cannot be decoded fails the whole read; its error is passed on without a prefix
    // from texts.
    out.push_back(TRY(decode_memory_row(*st)));
  }
  return out;
}

// Clamping keeps a huge limit from turning negative in the cast, which SQLite would read as no
// limit.
std::int64_t as_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(INT64_MAX)));
}

}  // namespace

Result<std::optional<MemoryRecord>> recall_memory(sqlite3* db, const std::string& workspace_ref,
                                                  const std::optional<std::string>& memory_id,
                                                  std::optional<MemoryCategory> category,
                                                  const std::optional<std::string>& key, const Roots& roots) {
  const auto workspace = TRY(workspace::get_workspace_read_only(db, workspace_ref, roots));
  std::string sql = select_memories();
  std::vector<Param> params{workspace.workspace_id};
  // The id wins when it is given together with a category and key, which are then ignored.
  if (memory_id) {
    // Lookup by id also finds candidates, while lookup by category and key below sees active
    // memories only.
    sql += " AND memory_id = ?2 AND (lifecycle_state = 'active' OR lifecycle_state = 'candidate')";
    params.emplace_back(*memory_id);
  } else if (category && key) {
    sql += " AND category = ?2 AND key = ?3 AND lifecycle_state = 'active'";
    params.emplace_back(std::string(as_str(*category)));
    params.emplace_back(*key);
  } else {
    // The workspace is resolved first, so a bad workspace reference is reported ahead of missing
    // arguments.
    return fail("INVALID_ARGUMENT: Either 'memory_id' or both 'category' and 'key' must be provided");
  }
  auto st = sqlite::prepare(db, sql);
  if (!st) return fail("DB_ERROR: Failed to prepare recall query: " + st.error());
  if (auto bound = bind_params(*st, params); !bound) return fail("DB_ERROR: Failed to query memory: " + bound.error());
  auto row = st->step();
  if (!row) return fail("DB_ERROR: Failed to fetch memory row: " + row.error());
  // Finding no memory is a success with an empty optional, not an error.
  if (!*row) return std::optional<MemoryRecord>();
  return std::optional<MemoryRecord>(TRY(decode_memory_row(*st)));
}

Result<std::vector<MemoryRecord>> search_memories(sqlite3* db, const std::string& workspace_ref,
                                                  const std::optional<std::string>& query,
                                                  std::optional<MemoryCategory> category,
                                                  const std::optional<std::string>& tag, bool include_archived,
                                                  std::optional<std::uint64_t> limit, const Roots& roots) {
  const auto workspace = TRY(workspace::get_workspace_read_only(db, workspace_ref, roots));
  // A limit above the maximum is lowered without an error. A limit of 0 stays 0 and gives an empty
  // result.
  const std::uint64_t effective = limit ? std::min(*limit, kMaxSearchLimit) : kDefaultSearchLimit;
  std::string sql = select_memories();
  std::vector<Param> params{workspace.workspace_id};
  // With include_archived set there is no lifecycle condition at all, so memories in every state
  // can match.
  if (!include_archived) sql += " AND (lifecycle_state = 'active' OR lifecycle_state = 'candidate')";
  if (category) {
    sql += " AND category = ?";
    params.emplace_back(std::string(as_str(*category)));
  }
  // LIKE in its default form: the query's own % and _ stay wildcards, ASCII case is ignored.
  if (query) {
    const std::string q = util::trim(*query);
    // A blank query adds no condition, so it matches like an absent one.
    if (!q.empty()) {
      sql += " AND (key LIKE ? OR content LIKE ?)";
      // The pattern is pushed twice because the condition has two placeholders, one for the key
      // and one for the content.
      params.emplace_back("%" + q + "%");
      params.emplace_back("%" + q + "%");
    }
  }
  if (tag) {
    const std::string t = util::trim(*tag);
    if (!t.empty()) {
      sql += " AND tags_json LIKE ?";
      // The quotes tie the match to a whole JSON string: tag db finds "db" in the stored array but
      // not "dbx". Wildcards inside the tag still apply.
      params.emplace_back("%\"" + t + "\"%");
    }
  }
  sql += " ORDER BY memory_seq DESC LIMIT ?";
  params.emplace_back(as_limit(effective));
  return read_memories(db, sql, params,
                       {"DB_ERROR: Failed to prepare search query: ", "DB_ERROR: Failed to execute search query: ",
                        "DB_ERROR: Failed to fetch search row: "});
}

Result<MemoryListResponse> list_memories(sqlite3* db, const std::string& workspace_ref,
                                         std::optional<MemoryCategory> category,
                                         std::optional<MemoryLifecycleState> lifecycle_state,
                                         std::optional<std::uint64_t> limit, std::optional<std::int64_t> before_seq,
                                         std::optional<std::int64_t> after_seq, const Roots& roots) {
  const auto workspace = TRY(workspace::get_workspace_read_only(db, workspace_ref, roots));
  if (before_seq && after_seq) return fail("INVALID_ARGUMENT: Cannot specify both before_seq and after_seq");
  const std::uint64_t effective = limit ? std::min(*limit, kMaxListLimit) : kDefaultListLimit;
  // Without a requested state the listing covers active memories only.
  const std::string state = as_str(lifecycle_state.value_or(MemoryLifecycleState::Active));

  MemoryListResponse page;
  {
    // The count uses the workspace, state and category but neither cursor nor limit, so
    // total_count describes the whole listing and not the page.
    std::string count_sql = "SELECT COUNT(*) FROM memories WHERE workspace_id = ?1 AND lifecycle_state = ?2";
    std::vector<Param> count_params{workspace.workspace_id, state};
    if (category) {
      count_sql += " AND category = ?3";
      count_params.emplace_back(std::string(as_str(*category)));
    }
    auto st = sqlite::prepare(db, count_sql);
    if (!st) return fail("DB_ERROR: Failed to count memories: " + st.error());
    if (auto bound = bind_params(*st, count_params); !bound)
      return fail("DB_ERROR: Failed to count memories: " + bound.error());
    auto row = st->step();
    if (!row) return fail("DB_ERROR: Failed to count memories: " + row.error());
    if (!*row) return fail("DB_ERROR: Failed to count memories: Query returned no rows");
    auto n = sql::int64(*st, 0);
    if (!n) return fail("DB_ERROR: Failed to count memories: " + n.error());
    // The lower bound of 0 keeps a negative number from becoming a huge unsigned one.
    page.total_count = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  }

  std::string sql = std::string("SELECT ") + kMemoryColumns +
                    " FROM memories WHERE workspace_id = ?1 AND lifecycle_state = ?2";
  std::vector<Param> params{workspace.workspace_id, state};
  if (category) {
    sql += " AND category = ?";
    params.emplace_back(std::string(as_str(*category)));
  }
  if (before_seq) {
    sql += " AND memory_seq < ? ORDER BY memory_seq DESC LIMIT ?";
    params.emplace_back(*before_seq);
  } else if (after_seq) {
    // Reading upwards takes the rows nearest the cursor; descending order would take the newest
    // ones and skip those between.
    sql += " AND memory_seq > ? ORDER BY memory_seq ASC LIMIT ?";
    params.emplace_back(*after_seq);
  } else {
    sql += " ORDER BY memory_seq DESC LIMIT ?";
  }
  // One row past the limit tells whether more lie beyond, without counting them.
  params.emplace_back(as_limit(effective) == INT64_MAX ? INT64_MAX : as_limit(effective) + 1);
  auto rows = TRY(read_memories(db, sql, params,
                                {"DB_ERROR: Failed to prepare list query: ", "DB_ERROR: Failed to execute list query: ",
                                 "DB_ERROR: Failed to fetch list row: "}));
  // With a limit of 2 the query asks for 3 rows. If it returns 9, 8 and 7, more exist, 7 is
  // dropped and next_before_seq becomes 8, so the next page starts at 7.
  page.has_more = rows.size() > effective;
  if (page.has_more) rows.resize(effective);
  if (after_seq) {
    // Pages are returned newest first in both directions. The extra row must be cut before this
    // reversal: after_seq 5 with limit 2 reads 6, 7, 8, drops 8 and returns 7, 6 with
    // next_after_seq 7.
    std::reverse(rows.begin(), rows.end());
    // With a limit of 0 the one extra row sets has_more but is then removed, so the list must be
    // checked before front is called.
    if (page.has_more && !rows.empty()) page.next_after_seq = rows.front().memory_seq;
  } else if (page.has_more && !rows.empty()) {
    page.next_before_seq = rows.back().memory_seq;
  }
  page.memories = std::move(rows);
  return page;
}

}  // namespace harness::memory
