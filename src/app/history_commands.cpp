// The change-history commands: undo one recorded change from the window, and list the history.
#include "app/commands.hpp"
#include "files/history_store.hpp"

namespace commands {

Result<models::AppViewState> rollback_change(Context& context, const std::string& change_id) {
  // The roots as configured now; no state lock is held while the file is restored.
  const auto roots = context.state.config().allowed_roots;
  auto restored = TRY(context.state.rollback()->rollback(change_id, roots));
  auto entry = models::ActivityEvent::make("rollback", "Undid change for " + restored);
  entry.capability = "rollback";
  entry.target = restored;
  emit_activity(context, entry);
  emit_state(context);
  return context.state.view();
}

std::vector<mutation::ChangeRecord> get_change_history(state::AppState& state) {
  return state.rollback()->list_history();
}

}  // namespace commands
