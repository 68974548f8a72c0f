// Application state: start-up order, the settings under the state lock, grants and connection.
#include "app/state.hpp"

#include "app/config.hpp"
#include "app/credentials.hpp"
#include "files/history_store.hpp"
#include "harness/store.hpp"
#include "operations/coordinator.hpp"
#include "operations/snapshot.hpp"

namespace state {

// Holds everything that the copies of AppState share. The settings, grants, connection state and
// stop signal in `inner` are guarded by `mutex`, while the reconciled operations and the start-up
// entries have locks of their own. The stores, the rollback handle and the secrets are set in
// create and not reassigned afterwards, so they are read without a lock. A connection is claimed
// with begin_connection, reports through set_connection_for with the receiver it got, and ends
// through request_stop or connection_finished.
struct Shared {
  Slot<harness::HarnessStore> harness = fail("");
  Slot<operations::OperationCoordinator> coordinator = fail("");
  mutable std::mutex mutex;  // the state lock
  Inner inner;
  permissions::ApprovalManager approvals = permissions::ApprovalManager::make();
  std::shared_ptr<mutation::RollbackStore> rollback;
  std::mutex reconciled_mutex;
  ReconciledOperations reconciled;
  std::mutex start_up_mutex;
  std::vector<models::ActivityEvent> start_up_activities;
  platform::SecretStore secrets;
};

AppState AppState::create(Options options) {
  auto shared = std::make_shared<Shared>();
  shared->secrets = std::move(options.secrets);

  auto db_path = options.harness_db_path();
  if (!db_path) {
    // Without a data directory no store that needs the database can open.
    shared->harness = fail(db_path.error());
    // One missing path fills both slots with the same text, and start-up goes on without them.
    shared->coordinator = fail(db_path.error());
  } else {
    shared->harness = harness::HarnessStore::open(*db_path);
    // The operation journal has its own connection on the same file.
    auto journal = operations::OperationStore::open(*db_path);
    // A journal that cannot open costs only the coordinator; the harness store opened above keeps
    // its own result.
    if (!journal) {
      shared->coordinator = fail(journal.error());
    } else {
      // Operations an earlier run left unfinished end here and are told to the first session;
      // when reconciling fails nothing is replayed.
      const auto now = static_cast<std::int64_t>(operations::coordinator::now_ms());
      // Runs before the coordinator is made, so no operation started through it can be mistaken
      // for a leftover of an earlier run.
      auto reconciled = operations::durable(journal->reconcile_startup(now));
      if (reconciled) {
        for (auto& record : *reconciled) {
          shared->reconciled.push_back(std::make_shared<const operations::model::OperationRecord>(std::move(record)));
        }
      }
      shared->coordinator =
          std::make_shared<operations::OperationCoordinator>(operations::OperationCoordinator::make(*journal));
    }
  }

  auto settings = config::load_reporting();
  shared->inner.config = std::move(settings.config);
  // A settings problem does not stop the start: the loaded config is used and the text waits as an
  // "error" entry until take_start_up_activities.
  if (settings.problem) shared->start_up_activities.push_back(models::ActivityEvent::make("error", *settings.problem));
  shared->inner.connection_state = models::ConnectionState::disconnected;
  // Settles the changes an earlier run left pending before anything can list or undo them.
  shared->rollback = mutation::RollbackStore::create();
  return AppState{std::move(shared)};
}

Slot<harness::HarnessStore> AppState::harness_store() const { return shared->harness; }
Slot<operations::OperationCoordinator> AppState::operation_coordinator() const { return shared->coordinator; }
permissions::ApprovalManager AppState::approvals() const { return shared->approvals; }

Result<trust::WorkspaceTrustStore> AppState::trust_store() const {
  // The slot must be checked before the double dereference below, which goes through the Result
  // and then the shared pointer.
  if (!shared->harness) return fail(shared->harness.error());
  return trust::WorkspaceTrustStore::from_harness(**shared->harness);
}
std::shared_ptr<mutation::RollbackStore> AppState::rollback() const { return shared->rollback; }
const platform::SecretStore& AppState::secrets() const { return shared->secrets; }

models::AppConfig AppState::config() const {
  std::lock_guard lock(shared->mutex);
  return shared->inner.config;
}

std::vector<permissions::SessionGrant> AppState::session_grants() const {
  std::lock_guard lock(shared->mutex);
  return shared->inner.session_grants;
}

models::AppViewState AppState::view() const {
  models::AppViewState view;
  {
    // One hold of the lock covers all these copies, so the settings, connection and grants in a
    // view belong to the same moment.
    std::lock_guard lock(shared->mutex);
    view.config = shared->inner.config;
    view.connection_state = shared->inner.connection_state;
    view.last_error = shared->inner.last_error;
    view.session_grants = shared->inner.session_grants;
    // The approvals' lock is only ever taken after the state lock.
    view.pending_approvals = shared->approvals.list_pending();
  }
  // The token is read outside the state lock: a locked keyring may prompt and block.
  bool has_token = credentials::get_token(shared->secrets, view.config.device_id).has_value();
  // Needs both halves: a stored token without a saved login, or a login whose token is gone, shows
  // as not authenticated.
  view.authenticated = has_token && view.config.github_login.has_value();
  // Read outside the state lock too: the index is replaced by rename, so it is never half-written.
  for (const auto& record : shared->rollback->list_history()) view.change_history.push_back(mutation::to_json(record));
  return view;
}

Result<models::AppConfig> AppState::update_config_with(const std::function<void(models::AppConfig&)>& change) {
  std::lock_guard lock(shared->mutex);
  // The callback runs with the state lock held, so it must not call AppState methods that take
  // this lock; the mutex is not recursive and the call would deadlock.
  change(shared->inner.config);
  // Saving inside the lock keeps the writes in the order of the changes, so an older config cannot
  // overwrite a newer one.
  TRY(config::save(shared->inner.config));
  return shared->inner.config;
}

Result<models::AppViewState> AppState::set_permission_policy(permissions::Capability capability,
                                                             permissions::PolicySetting policy) {
  {
    // The inner block releases the lock before view() takes it again.
    std::lock_guard lock(shared->mutex);
    shared->inner.config.permissions.set_policy(capability, policy);
    TRY(config::save(shared->inner.config));
  }
  return view();
}

void AppState::add_session_grant(permissions::SessionGrant grant) {
  std::lock_guard lock(shared->mutex);
  auto& grants = shared->inner.session_grants;
  // Leaves at most one grant for a capability and scope, so revoking the new grant by its id
  // leaves no older twin in force.
  std::erase_if(grants, [&](const permissions::SessionGrant& g) {
    return g.capability == grant.capability && permissions::same_scope(g.scope, grant.scope);
  });
  grants.push_back(std::move(grant));
}

bool AppState::revoke_session_grant(const std::string& grant_id) {
  std::lock_guard lock(shared->mutex);
  return std::erase_if(shared->inner.session_grants,
                       [&](const permissions::SessionGrant& g) { return g.id == grant_id; }) > 0;
}

void AppState::revoke_all_session_grants() {
  std::lock_guard lock(shared->mutex);
  shared->inner.session_grants.clear();
}

Result<runtime::StopReceiver> AppState::begin_connection() {
  std::lock_guard lock(shared->mutex);
  auto& inner = shared->inner;
  // The check and the claim share one hold of the lock: of two calls at the same time, the second
  // finds "connecting" and is refused. "reconnecting" is refused as well.
  if (inner.connection_state != models::ConnectionState::disconnected &&
      inner.connection_state != models::ConnectionState::error) {
    return fail(kAlreadyConnected);
  }
  auto [sender, receiver] = runtime::make_stop_signal();
  inner.stop_signal.reset();  // closes a signal still stored
  // The sender stays here and the receiver goes to the caller. Their common channel later tells
  // this connection from any other.
  inner.stop_signal.emplace(std::move(sender));
  inner.connection_state = models::ConnectionState::connecting;
  inner.last_error.reset();
  return receiver;
}

void AppState::set_connection(models::ConnectionState state, std::optional<std::string> error) {
  std::lock_guard lock(shared->mutex);
  shared->inner.connection_state = state;
  shared->inner.last_error = std::move(error);
}

bool AppState::set_connection_for(const runtime::StopReceiver& own_signal, models::ConnectionState state,
                                  std::optional<std::string> error) {
  std::lock_guard lock(shared->mutex);
  auto& inner = shared->inner;
  // If connection A was stopped and B has begun, A's channel no longer matches the stored one, so
  // A's late report changes nothing. After a stop with no new connection the slot is empty, and
  // the report is dropped too.
  if (!inner.stop_signal || inner.stop_signal->channel != own_signal.channel) return false;
  inner.connection_state = state;
  inner.last_error = std::move(error);
  return true;
}

void AppState::request_stop() {
  // Approvals first, outside the state lock: their waiters see the request withdrawn.
  shared->approvals.cancel_all();
  std::lock_guard lock(shared->mutex);
  auto& inner = shared->inner;
  inner.session_grants.clear();
  if (inner.stop_signal) {
    // The stop has to be sent before the reset, since dropping the sender alone closes the channel
    // without setting the signal.
    inner.stop_signal->send_stop();
    inner.stop_signal.reset();
  }
  inner.connection_state = models::ConnectionState::disconnected;
  inner.last_error.reset();
}

void AppState::connection_finished(const runtime::StopReceiver& own_signal) {
  {
    std::lock_guard lock(shared->mutex);
    auto& inner = shared->inner;
    // Unlike in set_connection_for, an empty slot passes: after request_stop the ending task still
    // runs this clean-up. Only a different stored channel turns it away, and then the approvals
    // below are left alone too.
    if (inner.stop_signal && inner.stop_signal->channel != own_signal.channel) return;  // a newer connection
    inner.session_grants.clear();
    inner.stop_signal.reset();  // closed, not set
    // An error stays in place with its last_error, so the view can still show why the connection
    // ended; begin_connection accepts that state.
    if (inner.connection_state != models::ConnectionState::error) {
      inner.connection_state = models::ConnectionState::disconnected;
    }
  }
  shared->approvals.cancel_all();
}

ReconciledOperations AppState::take_reconciled_operations() {
  std::lock_guard lock(shared->reconciled_mutex);
  // The exchange empties the list under the lock, so two sessions cannot both receive the same
  // records.
  return std::exchange(shared->reconciled, {});
}

void AppState::keep_reconciled_operations(ReconciledOperations records) {
  std::lock_guard lock(shared->reconciled_mutex);
  // The returned records go before those still stored: with [a, b] handed back and [c] waiting,
  // the next session takes [a, b, c].
  records.insert(records.end(), std::make_move_iterator(shared->reconciled.begin()),
                 std::make_move_iterator(shared->reconciled.end()));
  shared->reconciled = std::move(records);
}

std::vector<models::ActivityEvent> AppState::take_start_up_activities() {
  std::lock_guard lock(shared->start_up_mutex);
  return std::exchange(shared->start_up_activities, {});
}

}  // namespace state
