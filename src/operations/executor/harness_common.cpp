// The common beginning of the harness actions.
#include "operations/executor/harness_common.hpp"

#include "operations/executor/params.hpp"

namespace operations::executor {

Result<std::shared_ptr<harness::HarnessStore>> harness_store_for_action(const Execution& execution,
                                                                        bool retention_action) {
  if (!execution.host.harness_store) return fail(std::string(kHarnessUnavailablePrefix));
  auto store = execution.host.harness_store();
  if (store) return store;
  if (retention_action) return fail(store.error());
  return fail(kHarnessUnavailablePrefix + store.error());
}

std::optional<std::string> required_identifier(const Execution& execution, std::string_view key) {
  return params::identifier(execution.params, key);
}

}  // namespace operations::executor
