// Comparison of an older development state (a checkpoint's anchor) with a newer one: what moved
// in between. Pure; never fails.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/dev_state.hpp"
#include "util/json.hpp"

namespace harness::resume {

// {"status":"same"} or {"status":"changed","from":..,"to":..} (from/to may be null).
struct ValueDrift {
  bool changed = false;
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool operator==(const ValueDrift&) const = default;
};
using HeadDriftStatus = ValueDrift;
using BranchDriftStatus = ValueDrift;

struct GitDrift {
  HeadDriftStatus head_status;
  BranchDriftStatus branch_status;
  std::string worktree_transition;  // "clean -> dirty"
  bool is_repo = false;             // of the newer state
  bool operator==(const GitDrift&) const = default;
};

struct ChangedPathSetDrift {
  std::vector<std::string> added_to_dirty_set;
  std::vector<std::string> removed_from_dirty_set;
  std::vector<std::string> still_dirty;
  bool operator==(const ChangedPathSetDrift&) const = default;
};

struct ListDrift {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  bool operator==(const ListDrift&) const = default;
};

enum class DriftCompleteness { Complete, Partial };
const char* to_word(DriftCompleteness completeness);  // "complete" / "partial"

struct DevStateDrift {
  GitDrift git;
  ChangedPathSetDrift changed_path_set;
  ListDrift manifests;
  ListDrift stack_tags;
  ListDrift instruction_refs;
  DriftCompleteness completeness = DriftCompleteness::Complete;
  bool operator==(const DevStateDrift&) const = default;
};

util::OrderedJson to_json(const ValueDrift& drift);
util::OrderedJson to_json(const GitDrift& drift);
util::OrderedJson to_json(const ChangedPathSetDrift& drift);
util::OrderedJson to_json(const ListDrift& drift);
util::OrderedJson to_json(const DevStateDrift& drift);

// (added: in newer not older, removed: in older not newer), each ascending by bytes, distinct.
std::pair<std::vector<std::string>, std::vector<std::string>> set_difference(const std::vector<std::string>& older,
                                                                             const std::vector<std::string>& newer);

DevStateDrift compare_dev_state(const dev_state::DevState& older, const dev_state::DevState& newer);

}  // namespace harness::resume
