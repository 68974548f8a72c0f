// The run_command action: every check of what will run before the user is asked, the same checks
// again after the answer, then one bounded run inside the sandbox, reported and journalled.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "operations/executor/execution.hpp"
#include "util/json.hpp"

namespace operations::executor {

boost::asio::awaitable<util::Json> run_command(Execution execution);

}  // namespace operations::executor
