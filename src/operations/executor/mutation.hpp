// The file-change actions: create_directory, and create_file, write_file and patch_file, which
// share one sequence (screen, check, preview, ask, check again, snapshot, write, commit, report).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "operations/executor/execution.hpp"
#include "permissions/trust/scope.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace operations::executor {

boost::asio::awaitable<util::Json> create_directory(Execution execution);
boost::asio::awaitable<util::Json> create_file(Execution execution);
boost::asio::awaitable<util::Json> write_file(Execution execution);
boost::asio::awaitable<util::Json> patch_file(Execution execution);

struct CreatedDirectory {
  bool created = false;
  bool already_existed = false;
  std::string path;  // canonical, lossy UTF-8
};

// Creates `path` (with its missing parents when `recursive`) inside `authority`: each missing
// level is made relative to a descriptor of the verified level above it, and when a later check
// refuses, every directory made here is removed again (deepest first, only while empty).
Result<CreatedDirectory> create_directory_native(const trust::ScopeAuthority& authority, const std::string& path,
                                                 bool recursive);

}  // namespace operations::executor
