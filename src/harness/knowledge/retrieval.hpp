// What retention hid, as the evidence readers see it: tombstone lookups on the caller's connection,
// and the versioned disclosure of every candidate a context pack considered.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "util/json.hpp"
#include "util/result.hpp"

namespace harness::retrieval_eval {

struct RetentionVisibility {
  std::string workspace_id;
  std::string record_type;
  std::string record_id;
  bool tombstoned = false;
  std::optional<std::int64_t> tombstone_id;
  std::optional<std::string> execution_id;
  std::optional<std::string> reason_code;
};

// A record's tombstone under its own id or under any longer id ending in ':' and the id (the id
// is part of a LIKE pattern, with LIKE's wildcards and ASCII case folding).
Result<RetentionVisibility> get_retention_visibility(sqlite3* db, const std::string& workspace_id,
                                                     const std::string& record_type, const std::string& record_id);

// Every tombstoned record id of one type in the workspace.
Result<std::set<std::string>> get_tombstoned_record_ids(sqlite3* db, const std::string& workspace_id,
                                                        const std::string& record_type);

inline constexpr const char* kAlgorithmVersion = "vorlanthe_context_retrieval_v1";

struct RetrievalTraceItemV1 {
  std::string evidence_ref;
  std::string section;
  std::optional<std::uint32_t> rank;
  std::optional<double> score;
  std::string decision;  // "included" or "excluded"
  std::string reason_code;
  std::uint64_t token_estimate = 0;
  bool tombstoned = false;
};

struct RetrievalDisclosureV1 {
  std::string algorithm_version = kAlgorithmVersion;
  std::uint64_t candidate_count = 0;
  std::uint64_t included_count = 0;
  std::uint64_t tombstone_filtered_count = 0;
  std::uint64_t budget_excluded_count = 0;
  std::uint64_t irrelevant_excluded_count = 0;
  std::vector<std::string> included_refs;
  std::vector<RetrievalTraceItemV1> trace;
};

// An excluded item hidden by a tombstone (token estimate 0, no rank or score).
RetrievalTraceItemV1 tombstone_item(std::string evidence_ref, std::string section);

util::Json to_json(const RetrievalTraceItemV1& item);
util::Json to_json(const RetrievalDisclosureV1& disclosure);

}  // namespace harness::retrieval_eval
