// What moved between two development states of one workspace.
#include "harness/dev_state_compare.hpp"

#include <algorithm>
#include <set>

namespace harness::resume {
namespace {

using util::OrderedJson;

// Two absent values are equal, so a repository without commits in both states shows no drift. A
// value that appears or disappears is a change with one side empty. For equal values neither side
// is kept.
ValueDrift value_drift(const std::optional<std::string>& older, const std::optional<std::string>& newer) {
  if (older == newer) return ValueDrift{};
  return ValueDrift{true, older, newer};
}

// The set sorts by bytes and drops duplicates. The standard set algorithms used below need both
// inputs in that same order.
std::set<std::string> as_set(const std::vector<std::string>& values) { return {values.begin(), values.end()}; }

// What is in a but not in b, so the order of the arguments matters.
std::vector<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

OrderedJson string_list(const std::vector<std::string>& values) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

OrderedJson optional_json(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

const char* to_word(DriftCompleteness completeness) {
  return completeness == DriftCompleteness::Complete ? "complete" : "partial";
}

// The "same" form has no from and to keys. In the "changed" form both are present, null for an
// absent value.
OrderedJson to_json(const ValueDrift& drift) {
  OrderedJson out = OrderedJson::object();
  if (!drift.changed) {
    out["status"] = "same";
    return out;
  }
  out["status"] = "changed";
  out["from"] = optional_json(drift.from);
  out["to"] = optional_json(drift.to);
  return out;
}

OrderedJson to_json(const GitDrift& drift) {
  OrderedJson out = OrderedJson::object();
  out["head_status"] = to_json(drift.head_status);
  out["branch_status"] = to_json(drift.branch_status);
  out["worktree_transition"] = drift.worktree_transition;
  out["is_repo"] = drift.is_repo;
  return out;
}

OrderedJson to_json(const ChangedPathSetDrift& drift) {
  OrderedJson out = OrderedJson::object();
  out["added_to_dirty_set"] = string_list(drift.added_to_dirty_set);
  out["removed_from_dirty_set"] = string_list(drift.removed_from_dirty_set);
  out["still_dirty"] = string_list(drift.still_dirty);
  return out;
}

OrderedJson to_json(const ListDrift& drift) {
  OrderedJson out = OrderedJson::object();
  out["added"] = string_list(drift.added);
  out["removed"] = string_list(drift.removed);
  return out;
}

OrderedJson to_json(const DevStateDrift& drift) {
  OrderedJson out = OrderedJson::object();
  out["git"] = to_json(drift.git);
  out["changed_path_set"] = to_json(drift.changed_path_set);
  out["manifests"] = to_json(drift.manifests);
  out["stack_tags"] = to_json(drift.stack_tags);
  out["instruction_refs"] = to_json(drift.instruction_refs);
  out["completeness"] = to_word(drift.completeness);
  return out;
}

// Added comes first in the pair. With older {a, b} and newer {b, c} it returns ({c}, {a}).
std::pair<std::vector<std::string>, std::vector<std::string>> set_difference(const std::vector<std::string>& older,
                                                                             const std::vector<std::string>& newer) {
  const auto a = as_set(older);
  const auto b = as_set(newer);
  return {minus(b, a), minus(a, b)};
}

// Compares the recorded values only and reads nothing from disk. Default branch, remote,
// fingerprint and observed_at are not compared.
DevStateDrift compare_dev_state(const dev_state::DevState& older, const dev_state::DevState& newer) {
  DevStateDrift drift;
  drift.git.head_status = value_drift(older.git.head, newer.git.head);
  drift.git.branch_status = value_drift(older.git.branch, newer.git.branch);
  drift.git.worktree_transition =
      std::string(dev_state::status_word(older.git.status)) + " -> " + dev_state::status_word(newer.git.status);
  // Taken from the newer state alone. A folder that stopped being a repository shows false here,
  // and its older head and branch appear as changes to null.
  drift.git.is_repo = newer.git.is_repo;

  // These sets hold paths, not contents. With older {x, y} and newer {y, z}, z is added, x is
  // removed and y is still dirty, even if y was edited again in between.
  const auto a = as_set(older.git.changed_files);
  const auto b = as_set(newer.git.changed_files);
  drift.changed_path_set.added_to_dirty_set = minus(b, a);
  drift.changed_path_set.removed_from_dirty_set = minus(a, b);
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
                        std::back_inserter(drift.changed_path_set.still_dirty));

  // The order older, newer must be kept in each call, or added and removed trade places.
  const auto list_drift = [](const std::vector<std::string>& o, const std::vector<std::string>& n) {
    auto [added, removed] = set_difference(o, n);
    return ListDrift{std::move(added), std::move(removed)};
  };
  drift.manifests = list_drift(older.manifests, newer.manifests);
  drift.stack_tags = list_drift(older.stack_tags, newer.stack_tags);
  drift.instruction_refs = list_drift(older.instruction_refs, newer.instruction_refs);

  // An unknown status leaves its path list empty and a truncated list lacks some paths. A path
  // missing for that reason would look added or removed, so one such state on either side makes
  // the whole result Partial. The differences are still filled in.
  const bool partial = older.git.status.is_unknown() || newer.git.status.is_unknown() ||
                       older.git.changed_files_truncated || newer.git.changed_files_truncated;
  drift.completeness = partial ? DriftCompleteness::Partial : DriftCompleteness::Complete;
  return drift;
}

}  // namespace harness::resume
