// The canonical plan text and its tagged hash.
#include "harness/retention/plan_hash.hpp"

#include "harness/retention/compact_writer.hpp"

namespace harness::governance {
namespace {

// Produces the canonical JSON text of a plan and its SHA-256. header_text opens the object and
// leaves the actions array open, action_text renders one element, and the closing brackets come
// last. CanonicalPlanHasher streams these pieces, while canonical_plan_json joins the same ones in
// a string, so both must place commas and brackets alike.
constexpr std::string_view kTag = "vorlanthe_retention_plan_v1";

// Everything before the first action: the object without its closing "]}".
std::string header_text(const CanonicalPlanV1& p) {
  CompactObject o;
  // The order of the keys is part of the hashed bytes; moving one changes the hash of an unchanged
  // plan.
  o.text("plan_run_id", p.plan_run_id)
      .text("workspace_id", p.workspace_id)
      .text("policy_id", p.policy_id)
      .text("evaluated_at", p.evaluated_at)
      .unsigned_integer("effective_policy_version", p.effective_policy_version)
      .text("effective_policy_sha256", p.effective_policy_sha256)
      .text("effective_policy_json", p.effective_policy_json)
      .boolean("policy_persisted", p.policy_persisted)
      .raw("actions", "[");
  return std::move(o.out);
}

std::string action_text(const CanonicalPlanActionV1& a) {
  CompactObject o;
  o.text("record_type", a.record_type)
      .text("record_id", a.record_id)
      .optional_text("lifecycle_state", a.lifecycle_state)
      .text("decision", a.decision)
      .text("reason_code", a.reason_code)
      .text("protected_by_refs_json", a.protected_by_refs_json)
      .text("expected_state_sha256", a.expected_state_sha256);
  return std::move(o).finish();
}

}  // namespace

CanonicalPlanHasher::CanonicalPlanHasher(const CanonicalPlanV1& header) {
  hasher_.update(kTag);
  // The explicit length is needed: built from the literal alone, the view would end at the zero
  // byte and be empty.
  hasher_.update(std::string_view("\0", 1));
  hasher_.update(header_text(header));
}

void CanonicalPlanHasher::add(const CanonicalPlanActionV1& action) {
  // The comma goes before an action, not after it, so the last one leaves no trailing comma.
  if (!first_) hasher_.update(",");
  first_ = false;
  hasher_.update(action_text(action));
}

std::string CanonicalPlanHasher::finish() {
  hasher_.update("]}");
  return hasher_.finish_hex();
}

std::string canonical_plan_json(const CanonicalPlanV1& plan) {
  std::string out = header_text(plan);
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    if (i > 0) out += ',';
    out += action_text(plan.actions[i]);
  }
  out += "]}";
  return out;
}

std::string compute_canonical_plan_sha256(const CanonicalPlanV1& plan) {
  CanonicalPlanHasher hasher(plan);
  for (const auto& action : plan.actions) hasher.add(action);
  return hasher.finish();
}

}  // namespace harness::governance
