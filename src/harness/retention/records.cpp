// JSON values and stored texts of the run and execution records.
#include "harness/retention/records.hpp"

#include <array>
#include <span>

#include "harness/retention/compact_writer.hpp"
#include "util/json_read.hpp"

namespace harness::governance {
namespace {

// Turns retention records into JSON values for answers, and summaries into stored text and back.
// The to_json overloads build on each other, details calling record and record calling summary,
// and add optional members only when they are set. Stored summaries take a separate path:
// summary_text writes the counts in a fixed order, and read_counts parses them into the caller's
// struct through a list of pointers. The field-name arrays and those pointer lists are matched by
// index, so a new or moved count has to change in both, and in the writer.
template <class T>
void put_optional(util::Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// Reads an object or array of unsigned counts into `slots` (field order).
Result<void> read_counts(std::string_view text, std::span<const std::string_view> fields, std::string_view name,
                         std::span<std::uint64_t* const> slots) {
  using util::json_read::Node;
  // The bool is only a placeholder result, as the counts leave through the slots. A failure
  // partway can leave some slots written; both callers then return the error and drop their
  // struct.
  TRY(util::json_read::read_record<bool>(text, [&](const Node& root) -> Result<bool> {
           if (root.value().is_array()) {
             // The length must match exactly, and the message depends on the direction: for a plan
             // summary, 3 elements report "struct RetentionPlanSummary with 5 elements" as
             // expected, while 6 report "fewer elements in array".
             if (root.size() != fields.size()) {
               const std::string expected = std::string(name) + " with " + std::to_string(fields.size()) + " elements";
               return fail(root.error_at_end(util::json_read::invalid_length(
                   root.size(), root.size() < fields.size() ? std::string_view(expected) : "fewer elements in array")));
             }
             // An array carries no names, so position decides: in [4,1,2,3,7] for a plan summary,
             // 4 is eligible and 7 is total_evaluated. The index runs over fields and is used on
             // slots unchecked, so both must have the same length.
             for (std::size_t i = 0; i < fields.size(); ++i) {
               *slots[i] = TRY(root.element(i)->u64());
             }
             return true;
           }
           // The slots start at zero, so a missing member would look like a stored zero; these
           // flags tell the two apart.
           std::vector<bool> seen(fields.size(), false);
           TRY(util::json_read::read_members(root, fields, name, [&](std::size_t i, const Node& v) -> Result<void> {
             *slots[i] = TRY(v.u64());
             seen[i] = true;
             return ok();
           }));
           // Checked in field order, so with several members missing the first in that order is
           // the one reported.
           for (std::size_t i = 0; i < fields.size(); ++i)
             if (!seen[i]) return fail(root.missing(fields[i]));
           return true;
         }));
  return ok();
}

// This order gives the meaning of the array form and must match the slots in read_plan_summary.
// The names are the stored keys, so renaming one makes existing texts fail as missing that member.
constexpr std::array<std::string_view, 5> kPlanSummaryFields{"eligible", "protected", "excluded", "actionable",
                                                             "total_evaluated"};
// Bound by index to the slots in read_execution_summary in the same way.
constexpr std::array<std::string_view, 4> kExecutionSummaryFields{"total_actions_executed", "memories_archived",
                                                                  "tombstones_created", "noop_count"};

}  // namespace

// protected_by_refs is present even when empty, as []; only the three optional members can be
// absent.
util::Json to_json(const RetentionActionItem& i) {
  util::Json out = {{"record_type", i.record_type}, {"record_id", i.record_id},
                    {"decision", i.decision},       {"reason_code", i.reason_code},
                    {"protected_by_refs", i.protected_by_refs}, {"executed", i.executed}};
  put_optional(out, "lifecycle_state", i.lifecycle_state);
  put_optional(out, "age_days", i.age_days);
  put_optional(out, "expected_state_sha256", i.expected_state_sha256);
  return out;
}

// The key is "protected" although the member is protected_count, since protected is a reserved
// word in C++.
util::Json to_json(const RetentionPlanSummary& s) {
  return {{"eligible", s.eligible},
          {"protected", s.protected_count},
          {"excluded", s.excluded},
          {"actionable", s.actionable},
          {"total_evaluated", s.total_evaluated}};
}

// Each item goes through the RetentionActionItem overload, so members can differ from one item to
// the next.
util::Json to_json(const RetentionPlanResponse& r) {
  return {{"run_id", r.run_id},
          {"workspace_id", r.workspace_id},
          {"policy_id", r.policy_id},
          {"policy_version", r.policy_version},
          {"evaluated_at", r.evaluated_at},
          {"summary", to_json(r.summary)},
          {"items", to_json_array(r.items)}};
}

// effective_policy_json goes out as a string holding JSON text, not as a nested object, so a
// client has to parse it a second time. result_summary, by contrast, is a real object.
util::Json to_json(const RetentionRunRecord& r) {
  util::Json out = {{"run_id", r.run_id},
                    {"workspace_id", r.workspace_id},
                    {"policy_id", r.policy_id},
                    {"effective_policy_version", r.effective_policy_version},
                    {"effective_policy_sha256", r.effective_policy_sha256},
                    {"effective_policy_json", r.effective_policy_json},
                    {"policy_persisted", r.policy_persisted},
                    {"mode", r.mode},
                    {"started_at", r.started_at},
                    {"completed_at", r.completed_at},
                    {"authenticated_account", r.authenticated_account},
                    {"cutoff_time", r.cutoff_time},
                    {"result_summary", to_json(r.result_summary)},
                    {"plan_schema_version", r.plan_schema_version}};
  put_optional(out, "client_label", r.client_label);
  put_optional(out, "request_id", r.request_id);
  put_optional(out, "plan_sha256", r.plan_sha256);
  return out;
}

util::Json to_json(const RetentionRunDetails& d) { return {{"run", to_json(d.run)}, {"actions", to_json_array(d.actions)}}; }

util::Json to_json(const RetentionExecutionSummary& s) {
  return {{"total_actions_executed", s.total_actions_executed},
          {"memories_archived", s.memories_archived},
          {"tombstones_created", s.tombstones_created},
          {"noop_count", s.noop_count}};
}

// request_id is a plain member here and always appears, while a run leaves it out when unset.
util::Json to_json(const RetentionExecutionRecord& r) {
  util::Json out = {{"execution_id", r.execution_id},
                    {"workspace_id", r.workspace_id},
                    {"source_plan_run_id", r.source_plan_run_id},
                    {"source_plan_sha256", r.source_plan_sha256},
                    {"authenticated_account", r.authenticated_account},
                    {"request_id", r.request_id},
                    {"executed_at", r.executed_at},
                    {"result_summary", to_json(r.result_summary)}};
  put_optional(out, "client_label", r.client_label);
  return out;
}

// Both hashes are always written; tombstone_id appears only when the action has one.
util::Json to_json(const RetentionExecutionActionRecord& r) {
  util::Json out = {{"execution_action_seq", r.execution_action_seq},
                    {"execution_id", r.execution_id},
                    {"source_plan_run_id", r.source_plan_run_id},
                    {"source_action_seq", r.source_action_seq},
                    {"record_type", r.record_type},
                    {"record_id", r.record_id},
                    {"mutation_kind", r.mutation_kind},
                    {"before_state_sha256", r.before_state_sha256},
                    {"after_state_sha256", r.after_state_sha256}};
  put_optional(out, "tombstone_id", r.tombstone_id);
  return out;
}

util::Json to_json(const RetentionExecutionDetails& d) {
  return {{"execution", to_json(d.execution)}, {"actions", to_json_array(d.actions)}};
}

// Written by hand because util::Json sorts its keys and this text keeps field order. Counts of 4,
// 1, 2, 3 and 7 give {"eligible":4,"protected":1,"excluded":2,"actionable":3,"total_evaluated":7}.
std::string summary_text(const RetentionPlanSummary& s) {
  CompactObject o;
  o.unsigned_integer("eligible", s.eligible)
      .unsigned_integer("protected", s.protected_count)
      .unsigned_integer("excluded", s.excluded)
      .unsigned_integer("actionable", s.actionable)
      .unsigned_integer("total_evaluated", s.total_evaluated);
  // finish is called on an rvalue and uses the writer up, so nothing may be added to it
  // afterwards.
  return std::move(o).finish();
}

// Uses the same keys as kExecutionSummaryFields, which is what lets read_execution_summary read
// the text back.
std::string summary_text(const RetentionExecutionSummary& s) {
  CompactObject o;
  o.unsigned_integer("total_actions_executed", s.total_actions_executed)
      .unsigned_integer("memories_archived", s.memories_archived)
      .unsigned_integer("tombstones_created", s.tombstones_created)
      .unsigned_integer("noop_count", s.noop_count);
  return std::move(o).finish();
}

Result<RetentionPlanSummary> read_plan_summary(std::string_view text) {
  RetentionPlanSummary s;
  // The pointers refer to the local struct and are used only during the read_counts call. Swapping
  // two of them would still compile and would silently exchange the counts.
  const std::array<std::uint64_t*, 5> slots{&s.eligible, &s.protected_count, &s.excluded, &s.actionable,
                                            &s.total_evaluated};
  TRY(read_counts(text, kPlanSummaryFields, "struct RetentionPlanSummary", slots));
  return s;
}

Result<RetentionExecutionSummary> read_execution_summary(std::string_view text) {
  RetentionExecutionSummary s;
  const std::array<std::uint64_t*, 4> slots{&s.total_actions_executed, &s.memories_archived, &s.tombstones_created,
                                            &s.noop_count};
  // The struct name passed here goes into the error text, so changing it changes messages that
  // callers see.
  TRY(read_counts(text, kExecutionSummaryFields, "struct RetentionExecutionSummary", slots));
  return s;
}

// An empty array gives an empty list. Order and duplicates are kept, and a single element that
// isn't a string fails the whole read.
Result<std::vector<std::string>> read_string_array(std::string_view text) {
  using util::json_read::Node;
  return util::json_read::read_record<std::vector<std::string>>(
      text, [](const Node& root) -> Result<std::vector<std::string>> {
        // An object or a bare string is refused here, before anything treats the root as a list.
        if (!root.value().is_array()) return fail(root.wrong_type("a sequence"));
        std::vector<std::string> out;
        for (std::size_t i = 0; i < root.size(); ++i) {
          out.push_back(TRY(root.element(i)->string()));
        }
        return out;
      });
}

}  // namespace harness::governance
