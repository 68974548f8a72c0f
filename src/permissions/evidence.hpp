// How one operation was authorized: the evidence record and the per-operation slot that the
// permission layer fills and the coordinator reads back for the result snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace permissions {

// Words: base_policy "allow"/"ask"/"deny"; trust_mode "guarded"/"approve_for_me"/"full_access";
// risk "routine"/"high_risk"/"unknown"; decision "allowed"/"denied"/"approval_required"/
// "approval_expired"/"approval_unavailable"; source "base_policy"/"scope_boundary"/
// "operation_grant"/"session_grant"/"full_access"/"auto_safe"/"interactive_approval"/
// "user_approval"/"user_denial"/"operation_lifecycle".
struct AuthorizationEvidence {
  std::string base_policy;
  std::string trust_mode;
  std::string risk;
  std::string decision;
  std::string source;

  bool operator==(const AuthorizationEvidence&) const = default;
};

// Empty when made; the last record written wins.
struct EvidenceSlot {
  mutable std::mutex mutex;
  std::optional<AuthorizationEvidence> evidence;

  static std::shared_ptr<EvidenceSlot> make() { return std::make_shared<EvidenceSlot>(); }

  void store(AuthorizationEvidence record) {
    std::lock_guard lock(mutex);
    evidence = std::move(record);
  }
  // Changes decision and source of a record already held; nothing without one.
  void resolve(std::string decision, std::string source) {
    std::lock_guard lock(mutex);
    if (!evidence) return;
    evidence->decision = std::move(decision);
    evidence->source = std::move(source);
  }
  std::optional<AuthorizationEvidence> read() const {
    std::lock_guard lock(mutex);
    return evidence;
  }
};

}  // namespace permissions
