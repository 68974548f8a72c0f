// The four file reading actions: list_directory, search_files, stat_file, read_file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "operations/executor/execution.hpp"
#include "util/json.hpp"

namespace operations::executor {

boost::asio::awaitable<util::Json> list_directory(Execution execution);
boost::asio::awaitable<util::Json> search_files(Execution execution);
boost::asio::awaitable<util::Json> stat_file(Execution execution);
boost::asio::awaitable<util::Json> read_file(Execution execution);

}  // namespace operations::executor
