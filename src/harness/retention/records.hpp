// The records of retention runs and executions as planning, execution and the queries answer
// them, their JSON values (sorted keys, absent optionals left out) and the stored summary texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace harness::governance {

// Carries retention data as plain values between the database readers and the JSON answers. A run
// or execution record is one stored row with its summary parsed into counts, and a details type
// joins that record to its list of actions. Optional members stand for values a row may lack.
// Summaries have two text forms that must not be mixed up: to_json for answers, and summary_text
// with its matching reader for storage.
struct RetentionActionItem {
  std::string record_type;
  std::string record_id;
  std::optional<std::string> lifecycle_state;
  std::string decision;
  std::string reason_code;
  std::vector<std::string> protected_by_refs;
  std::optional<std::uint32_t> age_days;
  bool executed = false;
  std::optional<std::string> expected_state_sha256;
};

// All counts start at zero, so an unparsed summary can't be told from a stored one with no
// records. Equality compares every count.
struct RetentionPlanSummary {
  std::uint64_t eligible = 0;
  std::uint64_t protected_count = 0;
  std::uint64_t excluded = 0;
  std::uint64_t actionable = 0;
  std::uint64_t total_evaluated = 0;
  bool operator==(const RetentionPlanSummary&) const = default;
};

// Holds only part of what RetentionRunRecord does: it has no policy hash, cutoff time or plan
// hash.
struct RetentionPlanResponse {
  std::string run_id;
  std::string workspace_id;
  std::string policy_id;
  std::uint32_t policy_version = 0;
  std::string evaluated_at;
  RetentionPlanSummary summary;
  std::vector<RetentionActionItem> items;
};

// Keeps the policy's id, version, hash and text with the run, so the run can be read without
// looking the policy up again.
struct RetentionRunRecord {
  std::string run_id;
  std::string workspace_id;
  std::string policy_id;
  std::uint32_t effective_policy_version = 0;
  std::string effective_policy_sha256;
  std::string effective_policy_json;
  // Read from an integer column where only 1 means true.
  bool policy_persisted = false;
  std::string mode;
  std::string started_at;
  std::string completed_at;
  std::string authenticated_account;
  std::optional<std::string> client_label;
  std::optional<std::string> request_id;
  std::string cutoff_time;
  // Filled in a separate step after the row is read; until then it holds zeros.
  RetentionPlanSummary result_summary;
  std::uint32_t plan_schema_version = 0;
  // Optional, so code that compares plan hashes has to handle a run without one.
  std::optional<std::string> plan_sha256;
};

// The actions follow action_seq order when read by get_retention_run.
struct RetentionRunDetails {
  RetentionRunRecord run;
  std::vector<RetentionActionItem> actions;
};

struct RetentionExecutionSummary {
  std::uint64_t total_actions_executed = 0;
  std::uint64_t memories_archived = 0;
  std::uint64_t tombstones_created = 0;
  std::uint64_t noop_count = 0;
  bool operator==(const RetentionExecutionSummary&) const = default;
};

// source_plan_run_id links back to the run whose plan was executed; find_execution_of_plan
// searches by it.
struct RetentionExecutionRecord {
  std::string execution_id;
  std::string workspace_id;
  std::string source_plan_run_id;
  std::string source_plan_sha256;
  std::string authenticated_account;
  std::optional<std::string> client_label;
  std::string request_id;
  std::string executed_at;
  // Stays at zero when the record comes from find_execution_of_plan, which hands the summary over
  // as text.
  RetentionExecutionSummary result_summary;
};

// source_plan_run_id and source_action_seq together point to the planned action behind this one.
struct RetentionExecutionActionRecord {
  std::int64_t execution_action_seq = 0;
  std::string execution_id;
  std::string source_plan_run_id;
  std::int64_t source_action_seq = 0;
  std::string record_type;
  std::string record_id;
  std::string mutation_kind;
  std::string before_state_sha256;
  std::string after_state_sha256;
  // Empty when the action has no tombstone, which keeps that case apart from an id of 0.
  std::optional<std::int64_t> tombstone_id;
};

struct RetentionExecutionDetails {
  RetentionExecutionRecord execution;
  std::vector<RetentionExecutionActionRecord> actions;
};

util::Json to_json(const RetentionActionItem& item);
util::Json to_json(const RetentionPlanSummary& summary);
util::Json to_json(const RetentionPlanResponse& response);
util::Json to_json(const RetentionRunRecord& record);
util::Json to_json(const RetentionRunDetails& details);
util::Json to_json(const RetentionExecutionSummary& summary);
util::Json to_json(const RetentionExecutionRecord& record);
util::Json to_json(const RetentionExecutionActionRecord& record);
util::Json to_json(const RetentionExecutionDetails& details);
// The to_json call is resolved for T by overload, so a new record type needs its own overload in
// this namespace. Starting from an explicit array makes an empty list come out as [].
template <class T>
util::Json to_json_array(const std::vector<T>& records) {
  util::Json out = util::Json::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

// Stored summary texts: compact, members in field order. The readers take any member order or an
// array of the counts, skip unknown members and refuse missing or repeated ones.
std::string summary_text(const RetentionPlanSummary& summary);
std::string summary_text(const RetentionExecutionSummary& summary);
// On failure the error describes the text only; callers add the RETENTION_..._CORRUPT code.
Result<RetentionPlanSummary> read_plan_summary(std::string_view text);
Result<RetentionExecutionSummary> read_execution_summary(std::string_view text);
// A stored reference list: a JSON array of texts.
Result<std::vector<std::string>> read_string_array(std::string_view text);

}  // namespace harness::governance
