// The 41 actions of the control plane and the body that runs each.
#pragma once

#include <array>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actions/descriptors.hpp"
#include "operations/executor/execution.hpp"
#include "util/json.hpp"

namespace operations::executor {

using ActionBody = boost::asio::awaitable<util::Json> (*)(Execution);

struct CatalogueEntry {
  std::string_view name;
  ActionBody body;  // null until the action is built: it answers "Unsupported action"
};

inline constexpr std::size_t kActionCount = actions::kActionCount;
const std::array<CatalogueEntry, kActionCount>& catalogue();

// Exact, case-sensitive; null for a name outside the catalogue (the empty name too).
const CatalogueEntry* find_action(std::string_view name);

}  // namespace operations::executor
