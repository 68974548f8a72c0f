// Tombstone lookups and the disclosure's JSON form.
#include "harness/knowledge/retrieval.hpp"

#include "harness/sql_read.hpp"
#include "util/sqlite.hpp"

namespace harness::retrieval_eval {

// Turns tombstone rows into answers for the evidence readers, and retrieval traces into JSON. One
// lookup asks about a single record, the other collects the ids of a whole type, so a caller with
// many candidates can test them against a set instead of querying for each. Both report a database
// failure as an error prefixed DB_ERROR, apart from the plain answer that nothing was tombstoned.
// Items built by tombstone_item go into a disclosure's trace, which the second to_json writes out
// through the first.
Result<RetentionVisibility> get_retention_visibility(sqlite3* db, const std::string& workspace_id,
                                                     const std::string& record_type, const std::string& record_id) {
  RetentionVisibility v{workspace_id, record_type, record_id, false, std::nullopt, std::nullopt, std::nullopt};
  auto st = sqlite::prepare(db,
                            "SELECT tombstone_id, execution_id, reason_code FROM evidence_tombstones WHERE "
                            "workspace_id = ?1 AND record_type = ?2 AND (record_id = ?3 OR record_id LIKE '%:' || ?3)");
  if (!st) return fail("DB_ERROR: Failed to prepare tombstone visibility query: " + st.error());
  const std::string query_failed = "DB_ERROR: Failed to query tombstone visibility: ";
  if (auto bound = sql::bind_all(*st, workspace_id, record_type, record_id); !bound)
    return fail(query_failed + bound.error());
  // One step is enough: a single matching row settles the answer, and further matches are not
  // read. With record id "7", both "7" and "run:7" match, but "17" does not, because the longer
  // form needs the colon.
  auto row = st->step();
  if (!row) return fail(query_failed + row.error());
  // No row is a normal result: the caller gets its own three identifiers back with tombstoned
  // false and the optional fields unset.
  if (!*row) return v;
  auto tombstone_id = sql::int64(*st, 0);
  if (!tombstone_id) return fail(query_failed + tombstone_id.error());
  auto execution_id = sql::text(*st, 1);
  if (!execution_id) return fail(query_failed + execution_id.error());
  auto reason_code = sql::text(*st, 2);
  if (!reason_code) return fail(query_failed + reason_code.error());
  v.tombstoned = true;
  v.tombstone_id = *tombstone_id;
  v.execution_id = std::move(*execution_id);
  v.reason_code = std::move(*reason_code);
  return v;
}

Result<std::set<std::string>> get_tombstoned_record_ids(sqlite3* db, const std::string& workspace_id,
                                                        const std::string& record_type) {
  auto st = sqlite::prepare(db, "SELECT record_id FROM evidence_tombstones WHERE workspace_id = ?1 AND record_type = ?2");
  if (!st) return fail("DB_ERROR: Failed to prepare tombstoned record query: " + st.error());
  if (auto bound = sql::bind_all(*st, workspace_id, record_type); !bound)
    return fail("DB_ERROR: Failed to execute tombstoned record query: " + bound.error());
  // The set drops repeated ids, and it stays empty when the type has no tombstones. An error on a
  // later row discards the ids gathered so far, so a caller does not mistake a partial set for the
  // full one.
  std::set<std::string> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return fail("DB_ERROR: Failed to fetch tombstone row: " + row.error());
    if (!*row) break;
    auto id = sql::text(*st, 0);
    if (!id) return fail("DB_ERROR: " + id.error());
    ids.insert(std::move(*id));
  }
  return ids;
}

RetrievalTraceItemV1 tombstone_item(std::string evidence_ref, std::string section) {
  RetrievalTraceItemV1 item;
  item.evidence_ref = std::move(evidence_ref);
  item.section = std::move(section);
  item.decision = "excluded";
  item.reason_code = "RETENTION_TOMBSTONE_FILTERED";
  item.tombstoned = true;
  return item;
}

util::Json to_json(const RetrievalTraceItemV1& item) {
  util::Json j = util::Json::object();
  j["evidence_ref"] = item.evidence_ref;
  j["section"] = item.section;
  // Rank and score are written only when set, so their keys are absent rather than null. The test
  // is for presence, so a rank of 0 is still written.
  if (item.rank) j["rank"] = *item.rank;
  if (item.score) j["score"] = *item.score;
  j["decision"] = item.decision;
  j["reason_code"] = item.reason_code;
  j["token_estimate"] = item.token_estimate;
  j["tombstoned"] = item.tombstoned;
  return j;
}

// The counts are copied as given and not recomputed from the trace, so whoever fills the
// disclosure must keep them in step with it. Trace items keep their order.
util::Json to_json(const RetrievalDisclosureV1& d) {
  util::Json trace = util::Json::array();
  for (const auto& item : d.trace) trace.push_back(to_json(item));
  util::Json j = util::Json::object();
  j["algorithm_version"] = d.algorithm_version;
  j["candidate_count"] = d.candidate_count;
  j["included_count"] = d.included_count;
  j["tombstone_filtered_count"] = d.tombstone_filtered_count;
  j["budget_excluded_count"] = d.budget_excluded_count;
  j["irrelevant_excluded_count"] = d.irrelevant_excluded_count;
  j["included_refs"] = d.included_refs;
  j["trace"] = std::move(trace);
  return j;
}

}  // namespace harness::retrieval_eval
