// The older command path.
#include "bridge/command_path.hpp"

#include "bridge/admission.hpp"
#include "bridge/protocol.hpp"
#include "bridge/trust_resolution.hpp"
#include "operations/executor/entry.hpp"
#include "operations/model.hpp"

namespace bridge {
namespace {

// Parameters are taken by value because the task is only queued: it can run after
// handle_command_message has returned and its message is gone, so references to them would dangle.
boost::asio::awaitable<void> execute_command_message(operations::executor::Host host,
                                                     permissions::OperationContext context, std::string request_id,
                                                     std::string action, std::optional<util::Json> params,
                                                     Outbound outbound) {
  // The durable path passes its operation id in this position; a command has none to give.
  const std::optional<std::string> no_operation;
  auto reply = co_await operations::executor::execute_legacy_action(std::move(host), std::move(context),
                                                                   std::move(request_id), std::move(action),
                                                                   std::move(params), no_operation);
  outbound.send(reply);
}

}  // namespace

// Admission reads `params` before they are moved into the task, so that order must stay. Its
// result serves only the trust lookup; the workspace and task ids go no further.
void handle_command_message(const AppHandle& app, const util::OrderedJson& message, const Outbound& outbound) {
  std::string request_id = read_text(message, "request_id");
  std::string action = read_text(message, "action");
  std::optional<util::Json> params;
  if (message.is_object()) {
    // A message without "params" leaves this nullopt, while an explicit null becomes a JSON null;
    // admission finds no names in either.
    if (auto it = message.find("params"); it != message.end()) params = operations::model::to_sorted_json(*it);
  }

  permissions::OperationContext context;
  const OperationAdmission admission = admit_operation_for_request(app.executor, params);
  // Three outcomes: an error tells the window and keeps the default context, a success holding
  // nothing keeps it silently, and a success holding a trust context adds it.
  if (auto resolved = resolve_operation_trust_context(app.executor, admission); !resolved) {
    if (app.executor.emit_activity) app.executor.emit_activity("error", trust_fail_closed_activity(resolved.error()));
  } else if (*resolved) {
    context = context.with_trust(**resolved);
  }
  // Nobody waits for the task and nothing cancels it; it outlives its session if it must.
  auto task = execute_command_message(app.executor, std::move(context), std::move(request_id), std::move(action),
                                      std::move(params), outbound);
  runtime::spawn_task(*app.runtime, std::move(task));
}

}  // namespace bridge
