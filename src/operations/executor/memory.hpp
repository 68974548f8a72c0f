// The six memory actions: remember, promote, recall, search, forget and list workspace memories.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "operations/executor/execution.hpp"
#include "util/json.hpp"

namespace operations::executor {

boost::asio::awaitable<util::Json> remember_memory(Execution execution);
boost::asio::awaitable<util::Json> promote_memory(Execution execution);
boost::asio::awaitable<util::Json> recall_memory(Execution execution);
boost::asio::awaitable<util::Json> search_memories(Execution execution);
boost::asio::awaitable<util::Json> forget_memory(Execution execution);
boost::asio::awaitable<util::Json> list_memories(Execution execution);

}  // namespace operations::executor
