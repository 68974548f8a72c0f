// Prologue and dispatch.
#include "operations/executor/entry.hpp"

#include "operations/executor/catalogue.hpp"
#include "operations/executor/execution.hpp"
#include "operations/executor/reply.hpp"

namespace operations::executor {

// Reads the settings on each call, unlike ex.effective_roots, which is fixed when the action
// starts. Bodies call it after an approval wait.
std::vector<std::string> fresh_effective_roots(const Execution& execution) {
  return permissions::effective_execution_roots(execution.context, execution.host.settings().allowed_roots);
}

boost::asio::awaitable<util::Json> execute_legacy_action(Host host, permissions::OperationContext context,
                                                         std::string request_id, std::string action,
                                                         std::optional<util::Json> params,
                                                         std::optional<std::string> operation_id) {
  const CatalogueEntry* entry = find_action(action);
  // An unknown name and a catalogue entry without a body get the same reply. This comes before
  // request_id is moved away.
  if (entry == nullptr || entry->body == nullptr) co_return unsupported_action_reply(request_id, action);

  // Absent parameters become a null JSON value below, so this flag is what tells them from an
  // explicit null.
  const bool params_present = params.has_value();
  Execution ex{std::move(host), std::move(context), std::move(request_id),
               params ? std::move(*params) : util::Json(), params_present, std::move(operation_id), {}, {}};
  // Filled in afterwards because host and context have been moved into ex by now.
  ex.effective_roots = permissions::effective_execution_roots(ex.context, ex.host.settings().allowed_roots);
  ex.acting_account = ex.host.settings().github_login.value_or(kDefaultActingAccount);
  co_return co_await entry->body(std::move(ex));
}

}  // namespace operations::executor
