// The one reply object of every action. Built as a sorted map, so every object in it, at every
// level, is written with its keys in ascending order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace operations::executor {

util::Json success_reply(const std::string& request_id, util::Json result,
                         std::optional<std::string_view> journal_warning = std::nullopt);
util::Json failure_reply(const std::string& request_id, std::string error,
                         std::optional<std::string_view> journal_warning = std::nullopt,
                         std::optional<util::Json> error_details = std::nullopt);
// "Unsupported action '{}'": the only error without a code.
util::Json unsupported_action_reply(const std::string& request_id, std::string_view action);

// `form` with its first "{}" replaced by `value`.
std::string fill(std::string_view form, std::string_view value);

}  // namespace operations::executor
