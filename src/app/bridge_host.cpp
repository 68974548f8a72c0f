// The application side of the bridge's handle.
#include "app/bridge_host.hpp"

#include <exception>

#include "bridge/admission.hpp"
#include "bridge/primitive_journal.hpp"
#include "harness/store.hpp"

namespace bridge_host {
namespace {

// A failed emit is the window's business: the caller goes on as if it had gone out.
template <class Emit>
void quietly(Emit&& emit) {
  try {
    emit();
  } catch (...) {
  }
}

operations::executor::Settings settings_of(const state::AppState& state) {
  auto config = state.config();
  return {std::move(config.device_id), std::move(config.device_name), std::move(config.allowed_roots),
          std::move(config.github_login), std::move(config.permissions)};
}

}  // namespace

bridge::AppHandle make_app_handle(const commands::Context& context) {
  operations::executor::Host host;
  state::AppState state = context.state;
  commands::Context events = context;
  host.settings = [state] { return settings_of(state); };
  host.session_grants = [state] { return state.session_grants(); };
  host.add_session_grant = [state](permissions::SessionGrant grant) mutable { state.add_session_grant(std::move(grant)); };
  host.approvals = [state]() -> Result<permissions::ApprovalManager> { return state.approvals(); };
  host.harness_store = [state] { return state.harness_store(); };
  host.rollback_store = [state] { return state.rollback(); };
  // The emitters only read their copy of the context (the calls take it by reference).
  host.emit_state = [events]() mutable { quietly([&] { commands::emit_state(events); }); };
  host.emit_activity = [events](std::string_view kind, std::string_view message) mutable {
    quietly([&] {
      commands::emit_activity(events, models::ActivityEvent::make(std::string(kind), std::string(message)));
    });
  };
  host.emit_mutation_activity = [events](std::string_view kind, std::string_view message, std::string_view capability,
                                          std::string_view target, const std::optional<std::string>& change_id) mutable {
    quietly([&] {
      auto event = models::ActivityEvent::make(std::string(kind), std::string(message));
      event.capability = std::string(capability);
      event.target = std::string(target);
      event.change_id = change_id;
      commands::emit_activity(events, event);
    });
  };
  // Admission and the journal read the host without these two, so the copy holds no cycle.
  const operations::executor::Host base = host;
  host.admit = [base](const std::optional<std::string>& path) { return bridge::admit_operation(base, path); };
  host.log_primitive = [base](const operations::executor::Admission& admission,
                              operations::executor::PrimitiveEvent event) {
    return bridge::auto_log_primitive_event(base, admission, std::move(event));
  };

  bridge::AppHandle app;
  app.executor = std::move(host);
  app.coordinator = [state] { return state.operation_coordinator(); };
  app.runtime = context.runtime;
  return app;
}

}  // namespace bridge_host
