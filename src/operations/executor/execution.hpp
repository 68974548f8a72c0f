// One execution of one action: its inputs and the values fixed in its prologue.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "operations/executor/host.hpp"
#include "permissions/operation_context.hpp"
#include "util/json.hpp"

namespace operations::executor {

inline constexpr const char* kDefaultActingAccount = "authorized-user";

struct Execution {
  Host host;
  permissions::OperationContext context;
  std::string request_id;
  util::Json params;  // null when the request had none; lookups in a non-object find nothing
  bool params_present = false;  // the request carried params at all (a JSON null included)
  std::optional<std::string> operation_id;
  std::vector<std::string> effective_roots;  // fixed in the prologue
  std::string acting_account;                // the configured GitHub login, else "authorized-user"
};

// The effective roots by the prologue's rule, from the settings as they are now.
std::vector<std::string> fresh_effective_roots(const Execution& execution);

}  // namespace operations::executor
