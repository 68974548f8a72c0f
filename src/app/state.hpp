// The one shared application state: the opened stores (or why they could not open), the
// settings, session grants, connection state with its stop signal, approvals and change history.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/models.hpp"
#include "runtime/stop_signal.hpp"
#include "permissions/approvals.hpp"
#include "permissions/capabilities.hpp"
#include "permissions/grants.hpp"
#include "permissions/trust/store.hpp"
#include "platform/secret_store.hpp"
#include "util/result.hpp"

namespace harness {
struct HarnessStore;
}
namespace operations {
struct OperationCoordinator;
}
namespace operations::model {
struct OperationRecord;
}
namespace mutation {
struct RollbackStore;
}

namespace state {

inline constexpr const char* kAppStateUnavailable = "App state is unavailable";  // poisoned lock: unreachable
inline constexpr const char* kAppStatePoisoned = "app state poisoned";           // poisoned lock: unreachable
inline constexpr const char* kAlreadyConnected = "Bridge is already connected or connecting";

// A shared handle, or the text of why it could not be made.
template <class T>
using Slot = Result<std::shared_ptr<T>>;

using ReconciledOperations = std::vector<std::shared_ptr<const operations::model::OperationRecord>>;

struct Inner {
  models::AppConfig config;
  std::vector<permissions::SessionGrant> session_grants;
  std::optional<std::string> last_error;
  std::optional<runtime::StopSender> stop_signal;
  models::ConnectionState connection_state = models::ConnectionState::disconnected;
};

// What creating the state may be handed instead of the system's own parts (tests).
struct Options {
  platform::SecretStore secrets = platform::system_secret_store();
  // Where harness.db lies, or why it cannot be located (tests stand in for a missing data folder).
  std::function<Result<std::string>()> harness_db_path = config::harness_db_path;
};

struct Shared;

// Cheap to copy: every copy shares the same state.
struct AppState {
  std::shared_ptr<Shared> shared;

  // Builds everything in order; never fails (a store that cannot open is kept as its text).
  static AppState create(Options options = {});

  Slot<harness::HarnessStore> harness_store() const;
  Slot<operations::OperationCoordinator> operation_coordinator() const;
  // The one approval manager (a shared handle); it cannot fail to exist.
  permissions::ApprovalManager approvals() const;
  // The workspace trust policies on the harness store's connection, or the harness store's text.
  Result<trust::WorkspaceTrustStore> trust_store() const;
  // The change history; it always exists (its folder's failures show in each of its operations).
  std::shared_ptr<mutation::RollbackStore> rollback() const;
  const platform::SecretStore& secrets() const;

  models::AppConfig config() const;
  std::vector<permissions::SessionGrant> session_grants() const;
  models::AppViewState view() const;

  // Applies the change and writes config.json under the state lock; a failed write keeps the
  // change in memory and answers the write's text.
  template <class Change>
  Result<models::AppConfig> update_config(Change&& change) {
    return update_config_with(std::function<void(models::AppConfig&)>(std::forward<Change>(change)));
  }
  Result<models::AppConfig> update_config_with(const std::function<void(models::AppConfig&)>& change);

  Result<models::AppViewState> set_permission_policy(permissions::Capability capability,
                                                     permissions::PolicySetting policy);

  // Replaces grants of the same capability and scope, then appends.
  void add_session_grant(permissions::SessionGrant grant);
  bool revoke_session_grant(const std::string& grant_id);
  void revoke_all_session_grants();

  // From "disconnected" or "error": a new stop signal, "connecting", no last error.
  Result<runtime::StopReceiver> begin_connection();
  void set_connection(models::ConnectionState state, std::optional<std::string> error);
  // The same, only while `own_signal` is the stored stop signal (a connection stopped or replaced
  // meanwhile is left alone); answers whether it was set.
  bool set_connection_for(const runtime::StopReceiver& own_signal, models::ConnectionState state,
                          std::optional<std::string> error);
  // Withdraws every pending approval (and the operation grants), clears the session grants,
  // sends and drops the stop signal, "disconnected".
  void request_stop();
  // Resets the connection after its task ended (approvals withdrawn, grants cleared), unless a
  // newer connection was claimed.
  void connection_finished(const runtime::StopReceiver& own_signal);

  ReconciledOperations take_reconciled_operations();
  // Puts records that a session could not send back in front, for the next session.
  void keep_reconciled_operations(ReconciledOperations records);

  // Activity entries from start-up that wait for the page to listen (an unreadable settings
  // file); given out once.
  std::vector<models::ActivityEvent> take_start_up_activities();
};

}  // namespace state
