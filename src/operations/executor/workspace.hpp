// The workspace actions: list, inspect, read the authority of and register workspaces.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "operations/executor/execution.hpp"
#include "util/json.hpp"

namespace operations::executor {

boost::asio::awaitable<util::Json> list_workspaces(Execution execution);
boost::asio::awaitable<util::Json> inspect_workspace(Execution execution);
boost::asio::awaitable<util::Json> get_workspace_authority(Execution execution);
boost::asio::awaitable<util::Json> register_workspace(Execution execution);

}  // namespace operations::executor
