// The entry of the action executor: one action in, one reply object out. As a call it never
// fails; every refusal and failure is a reply whose "ok" is false.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "operations/executor/host.hpp"
#include "permissions/operation_context.hpp"
#include "util/json.hpp"

namespace operations::executor {

// `context` carries what the caller installed for the operation (trust context, approval
// lifecycle, evidence slot, cancellation, commit boundary); the command road passes at most a
// trust context. `operation_id` is set on the operation road only.
boost::asio::awaitable<util::Json> execute_legacy_action(Host host, permissions::OperationContext context,
                                                         std::string request_id, std::string action,
                                                         std::optional<util::Json> params,
                                                         std::optional<std::string> operation_id);

// The same execution as the coordinator holds it: an awaitable is already a heap-held,
// type-erased coroutine, so this only moves its inputs in.
inline boost::asio::awaitable<util::Json> execute_legacy_action_boxed(Host host, permissions::OperationContext context,
                                                                      std::string request_id, std::string action,
                                                                      std::string operation_id, util::Json params) {
  return execute_legacy_action(std::move(host), std::move(context), std::move(request_id), std::move(action),
                               std::move(params), std::move(operation_id));
}

}  // namespace operations::executor
