// The task actions: a task's lifecycle on a registered workspace and the reads of its state,
// history and list.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "operations/executor/execution.hpp"
#include "util/json.hpp"

namespace operations::executor {

boost::asio::awaitable<util::Json> start_task(Execution execution);
boost::asio::awaitable<util::Json> get_task_state(Execution execution);
boost::asio::awaitable<util::Json> pause_task(Execution execution);
boost::asio::awaitable<util::Json> resume_task(Execution execution);
boost::asio::awaitable<util::Json> finish_task(Execution execution);
boost::asio::awaitable<util::Json> abandon_task(Execution execution);
boost::asio::awaitable<util::Json> get_task_history(Execution execution);
boost::asio::awaitable<util::Json> list_tasks(Execution execution);

}  // namespace operations::executor
