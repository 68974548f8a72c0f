// get_device_info, and the Allowed Root entries it shares with the hello message.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "operations/executor/execution.hpp"
#include "util/json.hpp"

namespace operations::executor {

inline constexpr const char* kAppVersion = "0.1.60";

// One {"name", "path"} object per root, in order: the path as stored, the name its last
// component (a trailing separator does not count), or the whole path when it has none.
util::Json allowed_root_entries(const std::vector<std::string>& roots);

boost::asio::awaitable<util::Json> get_device_info(Execution execution);

}  // namespace operations::executor
