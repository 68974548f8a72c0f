// The connection task and the application side of its sessions.
#include "app/connection.hpp"

#include "app/bridge_host.hpp"
#include "app/commands.hpp"
#include "bridge/command_path.hpp"
#include "bridge/dispatch.hpp"
#include "runtime/stop_signal.hpp"
#include "util/json.hpp"

namespace connection {
namespace {

// Without an emit function the event is dropped before it is built.
void emit_activity(const ui_port::Emitter& emitter, std::string_view kind, std::string_view message) {
  if (!emitter.emit) return;
  auto entry = models::ActivityEvent::make(std::string(kind), std::string(message));
  emitter.emit("bridge-activity", util::compact(models::to_json(entry)));
}

}  // namespace

// Doubles once for each failure after the first and then caps: 5 failures go 2, 4, 8, 16 and
// return 15. The loop stops as soon as the cap is reached, so a large count cannot overflow; 0 or
// 1 gives 1.
int backoff_units(int failures) {
  int units = 1;
  for (int i = 1; i < failures && units < kMaxBackoffUnits; ++i) units *= 2;
  return units < kMaxBackoffUnits ? units : kMaxBackoffUnits;
}

// The callbacks capture the state and the emitter by value, so they hold no reference to `context`
// for these. This relies on copies of AppState acting on the same underlying state.
bridge::SessionHost session_host(const commands::Context& context, runtime::StopReceiver stop) {
  state::AppState state = context.state;
  const ui_port::Emitter emitter = context.emitter;
  bridge::SessionHost host;
  // Read when called, not when the host is built, so a later call sees settings changed in
  // between.
  host.settings = [state] {
    auto config = state.config();
    return bridge::SessionSettings{config.worker_url, {config.device_id, config.device_name, config.allowed_roots}};
  };
  // The stop signal identifies the connection; the result tells the session whether the state
  // accepted the change.
  host.set_connected = [state, stop]() mutable {
    return state.set_connection_for(stop, models::ConnectionState::connected, std::nullopt);
  };
  host.emit_state = [state, emitter] { commands::emit_state(state, emitter); };
  host.emit_activity = [emitter](std::string_view kind, std::string_view message) {
    emit_activity(emitter, kind, message);
  };
  host.take_reconciled = [state]() mutable { return state.take_reconciled_operations(); };
  host.keep_reconciled = [state](bridge::ReconciledOperations rest) mutable {
    state.keep_reconciled_operations(std::move(rest));
  };
  host.coordinator = [state] { return state.operation_coordinator(); };
  const bridge::AppHandle app = bridge_host::make_app_handle(context);
  host.dispatch = [app](const util::OrderedJson& message, const bridge::Outbound& outbound) {
    bridge::dispatch_operation(app, message, outbound);
  };
  host.command = [app](const util::OrderedJson& message, const bridge::Outbound& outbound) {
    bridge::handle_command_message(app, message, outbound);
  };
  return host;
}

// The parameters are taken by value because `connect` starts the task detached and returns at
// once; references to its locals would dangle after the first suspension.
boost::asio::awaitable<void> run_connection_task(commands::Context context, std::string token,
                                                 runtime::StopReceiver stop) {
  // The sessions' sockets live on the network thread; this task waits on the pool.
  const auto executor = runtime::network_executor(*context.runtime);
  state::AppState state = context.state;
  const ui_port::Emitter emitter = context.emitter;
  const Options options = context.connection;
  int failures = 0;
  while (!stop.stop_requested() && !stop.is_closed()) {
    // Built anew for each attempt, since the host is moved into connect_once.
    auto host = session_host(context, stop);
    auto ended = co_await bridge::connect_once(executor, std::move(host), token, stop, options.session);
    if (ended) break;  // stopped
    // Counts over the whole task and is not reset by a session that had connected, so from the
    // fifth failure on each wait is 15 units.
    ++failures;
    // A connection stopped or replaced meanwhile keeps its own state and hears nothing of this one.
    if (state.set_connection_for(stop, models::ConnectionState::reconnecting, ended.error())) {
      commands::emit_state(state, emitter);
      emit_activity(emitter, "error", ended.error());
    }
    // With the default unit of 1000 ms, the third failure waits 4 seconds.
    const auto wait = options.backoff_unit * backoff_units(failures);
    // Breaks instead of returning, so a stop during the wait still goes through the clean-up
    // below.
    if (co_await runtime::stop_or_closed(stop, wait)) break;
  }
  // The task holds no share of the runtime it runs on once it is done.
  context.runtime.reset();
  // The state is settled before it is emitted, so the window receives the state after the end of
  // this task.
  state.connection_finished(stop);
  commands::emit_state(state, emitter);
  emit_activity(emitter, "info", kDisconnectedActivity);
}

}  // namespace connection
