// The eight retention actions: policy get and set, planning, the run and execution queries, and
// the two-stage execution of a stored plan.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "operations/executor/execution.hpp"
#include "util/json.hpp"

namespace operations::executor {

boost::asio::awaitable<util::Json> get_retention_policy(Execution execution);
boost::asio::awaitable<util::Json> set_retention_policy(Execution execution);
boost::asio::awaitable<util::Json> plan_retention(Execution execution);
boost::asio::awaitable<util::Json> list_retention_runs(Execution execution);
boost::asio::awaitable<util::Json> get_retention_run(Execution execution);
boost::asio::awaitable<util::Json> execute_retention(Execution execution);
boost::asio::awaitable<util::Json> list_retention_executions(Execution execution);
boost::asio::awaitable<util::Json> get_retention_execution(Execution execution);

}  // namespace operations::executor
