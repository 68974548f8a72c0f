// The checkpoint and resume actions: mark a task's place, read it back, page through a task's
// checkpoints, and assemble a workspace's resume bundle.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "operations/executor/execution.hpp"
#include "util/json.hpp"

namespace operations::executor {

boost::asio::awaitable<util::Json> create_checkpoint(Execution execution);
boost::asio::awaitable<util::Json> get_checkpoint(Execution execution);
boost::asio::awaitable<util::Json> list_checkpoints(Execution execution);
boost::asio::awaitable<util::Json> resume_workspace(Execution execution);

}  // namespace operations::executor
