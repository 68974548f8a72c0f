// build_context: a budgeted Markdown pack of one workspace for a language-model agent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "operations/executor/execution.hpp"
#include "util/json.hpp"

namespace operations::executor {

boost::asio::awaitable<util::Json> build_context(Execution execution);

}  // namespace operations::executor
