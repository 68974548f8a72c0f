// The canonical plan hash: one SHA-256 over the run id, the workspace, the effective policy
// revision, the evaluation time and every planned action, so that an execution can prove that the
// plan it carries out is the plan that was shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/hash.hpp"

namespace harness::governance {

struct CanonicalPlanActionV1 {
  std::string record_type;
  std::string record_id;
  std::optional<std::string> lifecycle_state;
  std::string decision;
  std::string reason_code;
  std::string protected_by_refs_json;
  std::string expected_state_sha256;  // empty when the action has none
};

struct CanonicalPlanV1 {
  std::string plan_run_id;
  std::string workspace_id;
  std::string policy_id;
  std::string evaluated_at;
  std::uint32_t effective_policy_version = 0;
  std::string effective_policy_sha256;
  std::string effective_policy_json;
  bool policy_persisted = false;
  std::vector<CanonicalPlanActionV1> actions;
};

// Hashes the plan's text as it is written, one action at a time, so a plan of any size is never
// held as text. Call add() for each action in plan order, then finish().
struct CanonicalPlanHasher {
  explicit CanonicalPlanHasher(const CanonicalPlanV1& header);  // its actions are not read
  void add(const CanonicalPlanActionV1& action);
  std::string finish();

 private:
  util::Sha256Hasher hasher_;
  bool first_ = true;
};

// The hashed bytes after the version tag and the zero byte (for the golden-byte tests).
std::string canonical_plan_json(const CanonicalPlanV1& plan);
std::string compute_canonical_plan_sha256(const CanonicalPlanV1& plan);

}  // namespace harness::governance
