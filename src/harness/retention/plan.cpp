// The ladder of decisions, the plan hash and the stored run.
#include "harness/retention/plan.hpp"

#include <set>
#include <utility>

#include "harness/retention/compact_writer.hpp"
#include "harness/retention/decimal.hpp"
#include "harness/retention/graph.hpp"
#include "harness/retention/plan_hash.hpp"
#include "harness/retention/policy.hpp"
#include "harness/retention/state_hash.hpp"
#include "harness/sql_read.hpp"
#include "harness/workspace.hpp"
#include "util/ids.hpp"
#include "util/sqlite.hpp"

namespace harness::governance {
namespace {

// Builds a retention plan and stores it as one run. plan_retention loads the policy, the
// tombstones and the record lists, derives the protection graph from those same lists, and passes
// them to evaluate, which turns each record into one item. The Ladder picks the decision:
// tombstone first, then the live rule for memories and tasks, then age against TTL and graph. The
// items then get a state hash, are counted, feed the plan hash in list order, and are inserted
// with the run in one transaction. That order must hold, since the stored hash covers the items
// exactly as they were decided.
constexpr const char* kGraphRef = "transitive_dependency_graph";

// Holds the evaluation time and a reference to the tombstone set, so the set must outlive the
// Ladder. plan_retention keeps it in a local that lasts until the function returns.
struct Ladder {
  std::uint64_t evaluated_at = 0;
  const std::set<std::pair<std::string, std::string>>& tombstones;

  // Fills in the identity fields alone; the caller must still reach decide, directly or through
  // by_age, or the item would be counted as excluded with no reason. Checkpoints and events pass
  // no state.
  RetentionActionItem start(const char* type, std::string id, std::optional<std::string> state) const {
    RetentionActionItem item;
    item.record_type = type;
    item.record_id = std::move(id);
    item.lifecycle_state = std::move(state);
    return item;
  }

  // Decision and reason are set together so that an item cannot carry the reason of another
  // outcome.
  static RetentionActionItem& decide(RetentionActionItem& item, const char* decision, const char* reason) {
    item.decision = decision;
    item.reason_code = reason;
    return item;
  }

  // Steps c to h, once the tombstone and the live rule have passed.
  void by_age(RetentionActionItem& item, const std::optional<std::string>& timestamp,
              std::optional<std::uint32_t> ttl, bool in_graph, const char* not_expired, const char* expired) const {
    // Stays empty both when the record has no timestamp and when its text does not parse, so the
    // two cases share one outcome below.
    std::optional<std::uint64_t> t;
    if (timestamp) {
      if (auto parsed = parse_u64(*timestamp)) t = *parsed;
    }
    // Must come before the subtraction below: both values are unsigned, so a timestamp later than
    // the evaluation time would wrap to a huge age and make the record look expired. Such records
    // are kept instead.
    if (!t || *t > evaluated_at) {
      decide(item, "protected", "RETENTION_TIMESTAMP_INVALID");
      return;
    }
    // Counts whole days and drops the rest: a gap of 172799 seconds gives 1, and 172800 gives 2.
    const auto age = static_cast<std::uint32_t>((evaluated_at - *t) / 86400);
    item.age_days = age;
    // An unset TTL means the record is kept for good, not that it expires at once. The reason
    // stays NO_TTL_CONFIGURED even when the graph also reaches the record; the graph is then noted
    // in the refs.
    if (!ttl) {
      decide(item, "protected", "NO_TTL_CONFIGURED");
      // The comparison is strict, so a record expires on the day its age equals the TTL: with a
      // TTL of 30, age 29 is protected and age 30 goes on to the next branch. A TTL of 0 expires a
      // record at age 0.
      if (in_graph) item.protected_by_refs = {kGraphRef};
    } else if (age < *ttl) {
      decide(item, "protected", not_expired);
      // The record is old enough, but something live still reaches it, so the reference becomes
      // the reason itself. This test has to precede the eligible branch, which is the sole place
      // where a record becomes eligible.
      if (in_graph) item.protected_by_refs = {kGraphRef};
    } else if (in_graph) {
      decide(item, "protected", "RETENTION_PROTECTED_BY_REFERENCE");
      item.protected_by_refs = {kGraphRef};
    } else {
      decide(item, "eligible", expired);
    }
  }

  // The lookup needs both parts of the pair, so a task and a memory that share an id do not hide
  // one another.
  bool tombstoned(const char* type, const std::string& id) const { return tombstones.contains({type, id}); }
};

// Reads the workspace's tombstones into an ordered set of type and id pairs; repeated rows
// collapse into one entry. A failure on one row fails the whole load, because a partial set would
// let records that already have a tombstone be planned again.
Result<std::set<std::pair<std::string, std::string>>> load_tombstones(sqlite3* db, const std::string& workspace_id) {
  auto st = sqlite::prepare(db, "SELECT record_type, record_id FROM evidence_tombstones WHERE workspace_id = ?1");
  if (!st) return fail("DB_ERROR: Failed to query evidence_tombstones: " + st.error());
  if (auto b = st->bind(1, workspace_id); !b) return fail("DB_ERROR: " + b.error());
  std::set<std::pair<std::string, std::string>> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail("DB_ERROR: " + row.error());
    // A step that succeeds but yields no row marks the end of the result, unlike a failed step,
    // which is handled above.
    if (!*row) break;
    auto type = sql::text(*st, 0);
    if (!type) return fail("DB_ERROR: " + type.error());
    auto id = sql::text(*st, 1);
    if (!id) return fail("DB_ERROR: " + id.error());
    out.emplace(std::move(*type), std::move(*id));
  }
  return out;
}

// Emits memories, tasks, checkpoints and events in that order, keeping the order within each list.
// The plan hash and the stored rows follow this order, so changing it changes the hash.
std::vector<RetentionActionItem> evaluate(const WorkspaceRecordMetas& metas, const LiveReferenceProtectionGraph& g,
                                          const RetentionPolicy& policy, const Ladder& ladder) {
  std::vector<RetentionActionItem> items;
  // One slot per record, so the vector does not reallocate while it fills.
  items.reserve(metas.memories.size() + metas.tasks.size() + metas.checkpoints.size() + metas.events.size());
  for (const auto& m : metas.memories) {
    // The reference points into the vector and is used only until the next emplace_back; the
    // decision is written in place.
    auto& item = items.emplace_back(ladder.start("memory", m.memory_id, m.lifecycle_state));
    if (ladder.tombstoned("memory", m.memory_id)) {
      Ladder::decide(item, "excluded", "RETENTION_ALREADY_TOMBSTONED");
    } else if (m.lifecycle_state == "active") {
      Ladder::decide(item, "excluded", "ACTIVE_MEMORY_EXCLUDED");
    } else {
      std::optional<std::string> stamp;
      std::optional<std::uint32_t> ttl;
      // Stays empty for a lifecycle state that none of the branches below know. The stamp is empty
      // as well then, so by_age stops at RETENTION_TIMESTAMP_INVALID and does not use this text.
      const char* expired = "";
      // The state chooses the clock as well as the TTL: candidates age from creation, superseded
      // memories from their last update, and archived ones from archiving. An archived memory
      // without archived_at is therefore protected as having an invalid timestamp.
      if (m.lifecycle_state == "candidate") {
        stamp = m.created_at, ttl = policy.candidate_memory_ttl_days, expired = "CANDIDATE_TTL_EXPIRED";
      } else if (m.lifecycle_state == "superseded") {
        stamp = m.updated_at, ttl = policy.superseded_memory_ttl_days, expired = "SUPERSEDED_TTL_EXPIRED";
      } else if (m.lifecycle_state == "archived") {
        stamp = m.archived_at, ttl = policy.archived_memory_ttl_days, expired = "ARCHIVED_TTL_EXPIRED";
      }
      ladder.by_age(item, stamp, ttl, g.protected_memory_ids.contains(m.memory_id), "MEMORY_TTL_NOT_EXPIRED", expired);
    }
  }
  for (const auto& t : metas.tasks) {
    auto& item = items.emplace_back(ladder.start("task", t.task_id, t.status));
    if (ladder.tombstoned("task", t.task_id)) {
      Ladder::decide(item, "excluded", "RETENTION_ALREADY_TOMBSTONED");
    } else if (t.status == "in_progress" || t.status == "paused") {
      Ladder::decide(item, "protected", "TASK_ACTIVE_OR_PAUSED");
      item.protected_by_refs = {"live_task_state"};
    } else {
      // A status other than completed or abandoned leaves the TTL unset, so by_age protects the
      // task before it could use the empty reason. A finished task without finished_at is
      // protected too.
      std::optional<std::uint32_t> ttl;
      const char* expired = "";
      if (t.status == "completed") ttl = policy.completed_task_ttl_days, expired = "COMPLETED_TASK_TTL_EXPIRED";
      if (t.status == "abandoned") ttl = policy.abandoned_task_ttl_days, expired = "ABANDONED_TASK_TTL_EXPIRED";
      ladder.by_age(item, t.finished_at, ttl, g.protected_task_ids.contains(t.task_id), "TASK_TTL_NOT_EXPIRED",
                    expired);
    }
  }
  for (const auto& c : metas.checkpoints) {
    auto& item = items.emplace_back(ladder.start("checkpoint", c.checkpoint_id, std::nullopt));
    if (ladder.tombstoned("checkpoint", c.checkpoint_id)) {
      Ladder::decide(item, "excluded", "RETENTION_ALREADY_TOMBSTONED");
    } else {
      ladder.by_age(item, c.created_at, policy.checkpoint_ttl_days,
                    g.protected_checkpoint_ids.contains(c.checkpoint_id), "CHECKPOINT_TTL_NOT_EXPIRED",
                    "CHECKPOINT_TTL_EXPIRED");
    }
  }
  for (const auto& e : metas.events) {
    // An event's id joins sequence and id, so sequence 42 with id "e1" becomes "42:e1". Tombstones
    // for events are matched against this joined form, while the graph is asked by sequence number
    // alone.
    auto& item = items.emplace_back(ladder.start("event", std::to_string(e.event_seq) + ":" + e.event_id, std::nullopt));
    if (ladder.tombstoned("event", item.record_id)) {
      Ladder::decide(item, "excluded", "RETENTION_ALREADY_TOMBSTONED");
    } else {
      ladder.by_age(item, e.timestamp, policy.event_ttl_days, g.protected_event_seqs.contains(e.event_seq),
                    "EVENT_TTL_NOT_EXPIRED", "EVENT_PAYLOAD_RETENTION_ELIGIBLE");
    }
  }
  return items;
}

}  // namespace

// Errors leave through the returned Result, and the inserts wait until the whole plan has been
// computed, so a failure up to that point stores no run.
Result<RetentionPlanResponse> plan_retention(sqlite3* db, const std::string& workspace_id,
                                             const std::optional<std::string>& evaluated_at,
                                             const std::string& authenticated_account,
                                             const std::optional<std::string>& client_label,
                                             const std::optional<std::string>& request_id,
                                             const std::vector<std::string>& roots) {
  TRY(workspace::get_workspace(db, workspace_id, roots));
  auto revision = TRY(get_retention_policy(db, workspace_id, roots));

  // The text is kept as given and goes unchanged into the plan hash, the cutoff_time column and
  // the response; the parsed number serves the age arithmetic. Without an argument the current
  // second is used.
  const std::string evaluated_text = evaluated_at.value_or(now_secs_str());
  auto evaluated = parse_u64(evaluated_text);
  if (!evaluated) return fail("INVALID_ARGUMENT: evaluated_at must be unix epoch timestamp in seconds: " + evaluated.error());

  auto tombstones = TRY(load_tombstones(db, workspace_id));
  auto metas = TRY(load_record_metas(db, workspace_id));

  RetentionPlanResponse response;
  {
    // The graph is needed for the decisions alone, so the block releases it before hashing starts.
    const auto graph = compute_protection_graph(metas);
    response.items = evaluate(metas, graph, revision.policy, Ladder{*evaluated, tombstones});
  }
  metas = {};  // the items carry what is still needed

  StateHasher hasher(db);
  RetentionPlanSummary& summary = response.summary;
  for (auto& item : response.items) {
    // Hashes are taken for excluded and protected items too, which is what allows the optional to
    // be dereferenced without a check further down. One failure abandons the plan.
    item.expected_state_sha256 = TRY(hasher.hash(workspace_id, item.record_type, item.record_id));
    if (item.decision == "eligible") ++summary.eligible;
    else if (item.decision == "protected") ++summary.protected_count;
    else ++summary.excluded;
  }
  // Each item raises exactly one counter, so with 3 eligible, 5 protected and 2 excluded the total
  // is 10 and actionable is 3.
  summary.actionable = summary.eligible;
  summary.total_evaluated = response.items.size();

  // Must exist before the header is built, because the plan hash covers it. Two plans over the
  // same records thus hash different text when their run ids differ.
  response.run_id = util::ids::prefixed("run_");
  const std::string recorded_at = now_secs_str();
  const std::string summary_json = summary_text(summary);
  // Rendered once, so the policy text that is hashed and the text that is stored are the same
  // bytes.
  const std::string policy_json = policy_text(revision.policy);

  CanonicalPlanV1 header{response.run_id,         workspace_id,        revision.policy_id,
                         evaluated_text,          revision.policy_version, revision.policy_sha256,
                         policy_json,             revision.persisted, {}};
  CanonicalPlanHasher plan_hasher(header);
  std::vector<std::string> refs_json;
  refs_json.reserve(response.items.size());
  for (const auto& item : response.items) {
    // Kept by index for the insert loop, so the stored refs match the hashed ones and are not
    // rendered twice.
    refs_json.push_back(string_array_json(item.protected_by_refs));
    plan_hasher.add(CanonicalPlanActionV1{item.record_type, item.record_id, item.lifecycle_state, item.decision,
                                          item.reason_code, refs_json.back(), *item.expected_state_sha256});
  }
  const std::string plan_sha256 = plan_hasher.finish();

  auto tx = sqlite::begin(db);
  if (!tx) return fail("DB_ERROR: Failed to begin transaction: " + tx.error());
  {
    // Fourteen bound values fill seventeen columns: mode and schema version are literals, and ?8
    // serves as both start and completion time. The values in bind_all must follow the placeholder
    // numbers.
    auto run = sqlite::prepare(
        db,
        "INSERT INTO retention_runs (run_id, workspace_id, policy_id, effective_policy_version, "
        "effective_policy_sha256, effective_policy_json, policy_persisted, mode, started_at, completed_at, "
        "authenticated_account, client_label, request_id, cutoff_time, result_summary_json, plan_schema_version, "
        "plan_sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'plan', ?8, ?8, ?9, ?10, ?11, ?12, ?13, 1, ?14)");
    if (!run) return fail("DB_ERROR: Failed to insert retention run: " + run.error());
    auto bound = sql::bind_all(*run, response.run_id, workspace_id, revision.policy_id,
                               static_cast<std::int64_t>(revision.policy_version), revision.policy_sha256,
                               policy_json, static_cast<std::int64_t>(revision.persisted ? 1 : 0), recorded_at,
                               authenticated_account, client_label, request_id, evaluated_text, summary_json,
                               plan_sha256);
    if (!bound) return fail("DB_ERROR: Failed to insert retention run: " + bound.error());
    if (auto done = sqlite::execute(*run); !done) return fail("DB_ERROR: Failed to insert retention run: " + done.error());
  }
  {
    // One statement serves all items. SQLite refuses new bindings on a statement that has been
    // stepped and not reset, hence the reset at the top of each pass.
    auto action = sqlite::prepare(
        db,
        "INSERT INTO retention_actions (run_id, record_type, record_id, lifecycle_state, decision, reason_code, "
        "protected_by_refs_json, executed, expected_state_sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8)");
    if (!action) return fail("DB_ERROR: Failed to insert retention action item: " + action.error());
    for (std::size_t i = 0; i < response.items.size(); ++i) {
      const auto& item = response.items[i];
      (void)action->reset();
      auto bound = sql::bind_all(*action, response.run_id, item.record_type, item.record_id, item.lifecycle_state,
                                 item.decision, item.reason_code, refs_json[i], *item.expected_state_sha256);
      if (!bound) return fail("DB_ERROR: Failed to insert retention action item: " + bound.error());
      if (auto done = sqlite::execute(*action); !done)
        return fail("DB_ERROR: Failed to insert retention action item: " + done.error());
    }
  }
  if (auto committed = tx->commit(); !committed)
    return fail("DB_ERROR: Failed to commit retention plan run transaction: " + committed.error());

  response.workspace_id = workspace_id;
  response.policy_id = revision.policy_id;
  response.policy_version = revision.policy_version;
  response.evaluated_at = evaluated_text;
  return response;
}

}  // namespace harness::governance
