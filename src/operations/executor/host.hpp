// What the executor is handed by the application: settings and grants as copies, the approval
// manager, the harness store, the window's notifications and the primitive journal. The executor
// sits below the application and the bridge, so it reaches them only through these callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/events.hpp"
#include "permissions/approval_wait.hpp"
#include "permissions/approvals.hpp"
#include "permissions/grants.hpp"
#include "permissions/policies.hpp"
#include "util/result.hpp"

namespace harness {
struct HarnessStore;
}
namespace mutation {
struct RollbackStore;
}

namespace operations::executor {

// The settings an execution reads, copied under the state lock.
struct Settings {
  std::string device_id;
  std::string device_name;
  std::vector<std::string> allowed_roots;
  std::optional<std::string> github_login;
  permissions::PermissionConfig permissions;
};

// The registered workspace an action was admitted to (all empty when none).
struct Admission {
  std::optional<std::string> workspace_id;
  std::optional<std::string> task_id;
  std::optional<std::string> workspace_root;  // canonical, present exactly with workspace_id
  bool harness_unavailable = false;
  bool operator==(const Admission&) const = default;
};

// One journal entry of a primitive file or command action.
struct PrimitiveEvent {
  harness::events::EventKind kind = harness::events::EventKind::Read;
  std::string tool_name;
  std::optional<std::string> request_id;
  std::optional<std::string> operation_id;
  harness::events::EventStatus status = harness::events::EventStatus::Succeeded;
  std::vector<std::string> target_refs;
  std::optional<std::string> change_id;
  std::optional<std::string> before_sha256;
  std::optional<std::string> after_sha256;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::string summary;
};

enum class JournalOutcome { recorded, not_applicable, storage_unavailable, write_failed };

// The bare code a failed entry adds to the reply as "journal_warning"; none otherwise.
std::optional<std::string_view> journal_warning_code(JournalOutcome outcome);

struct Host {
  std::function<Settings()> settings;
  std::function<std::vector<permissions::SessionGrant>()> session_grants;
  // Replaces a grant of the same capability and scope, then appends.
  std::function<void(permissions::SessionGrant)> add_session_grant;
  std::function<Result<permissions::ApprovalManager>()> approvals;
  std::function<Result<std::shared_ptr<harness::HarnessStore>>()> harness_store;
  // The change history the file changes snapshot into, or why it is not there.
  std::function<Result<std::shared_ptr<mutation::RollbackStore>>()> rollback_store;

  // Window notifications; a failed emit is the window's business, never the caller's.
  std::function<void()> emit_state;
  std::function<void(std::string_view kind, std::string_view message)> emit_activity;
  std::function<void(std::string_view kind, std::string_view message, std::string_view capability,
                     std::string_view target, const std::optional<std::string>& change_id)>
      emit_mutation_activity;

  // Admission of a primitive action by its path, and its journal entry.
  std::function<Admission(const std::optional<std::string>& path)> admit;
  std::function<JournalOutcome(const Admission&, PrimitiveEvent)> log_primitive;

  // Where run_command's gh and authenticated git find the GitHub token for the given roots; unset,
  // the device's own sources. Asked only for a program no command could have planted.
  std::function<std::optional<std::string>(const std::vector<std::string>& roots)> github_token;
  // Called between the two checks of an authenticated git operation's repository (tests change
  // the repository there).
  std::function<void()> between_git_checks;

  // How long each approval question waits for the user.
  std::chrono::milliseconds approval_wait = permissions::kApprovalWait;
};

}  // namespace operations::executor
