// Retention policies: the record, its compact text and hash, the reader for request values and
// stored texts, and the append-only revisions of a workspace in governance_policies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "util/json.hpp"
#include "util/result.hpp"

namespace harness::governance {

struct RetentionPolicy {
  std::optional<std::uint32_t> candidate_memory_ttl_days = 30;
  std::optional<std::uint32_t> superseded_memory_ttl_days = 90;
  std::optional<std::uint32_t> archived_memory_ttl_days = 180;
  std::optional<std::uint32_t> completed_task_ttl_days = 90;
  std::optional<std::uint32_t> abandoned_task_ttl_days = 30;
  std::optional<std::uint32_t> checkpoint_ttl_days = 90;
  std::optional<std::uint32_t> event_ttl_days = 180;
  bool protect_referenced_evidence = true;
  bool hard_delete_enabled = false;

  bool operator==(const RetentionPolicy&) const = default;
};

inline constexpr const char* kDefaultPolicyChangeReason = "Effective default policy (unpersisted)";

struct GovernancePolicyRecord {
  std::string policy_id;
  std::string workspace_id;
  std::uint32_t policy_version = 0;
  RetentionPolicy policy;
  std::string policy_sha256;
  std::string created_at;
  std::string authenticated_account;
  std::optional<std::string> client_label;
  std::string change_reason;
  bool persisted = false;
};

// The stored and hashed text: members in field order, unset times to live left out.
std::string policy_text(const RetentionPolicy& policy);
std::string compute_policy_sha256(const RetentionPolicy& policy);

// The reader: an object (unknown keys skipped), an array of the nine values, or text of either.
Result<RetentionPolicy> read_policy(const util::Json& value);
Result<RetentionPolicy> read_policy_text(std::string_view text);

util::Json to_json(const RetentionPolicy& policy);
util::Json to_json(const GovernancePolicyRecord& record);

// The unpersisted default revision of a workspace.
GovernancePolicyRecord default_policy_record(const std::string& workspace_id);

// Whole seconds since the Unix epoch in decimal, "0" before it.
std::string now_secs_str();

using Roots = std::vector<std::string>;

Result<GovernancePolicyRecord> set_retention_policy(sqlite3* db, const std::string& workspace_id,
                                                    const RetentionPolicy& policy,
                                                    const std::string& authenticated_account,
                                                    const std::optional<std::string>& client_label,
                                                    const std::string& change_reason,
                                                    const std::optional<std::string>& request_id, const Roots& roots);

// The highest revision, or the default; no workspace check, no writes, no transaction of its own.
Result<GovernancePolicyRecord> load_effective_retention_policy_read_only_in_tx(sqlite3* db,
                                                                                const std::string& workspace_id);

// The get-policy operation: the workspace check, then the effective revision.
Result<GovernancePolicyRecord> get_retention_policy(sqlite3* db, const std::string& workspace_id, const Roots& roots);

}  // namespace harness::governance
