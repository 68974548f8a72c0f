// The three typed messages of an operation's life on the wire: accepted, state and terminal.
// Written in field order (not sorted); JSON values nested in them have sorted keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "operations/model.hpp"
#include "util/json.hpp"

namespace operations::messages {

struct OperationStateMsg {
  std::uint32_t protocol_version = 1;
  std::string operation_id;
  model::OperationState state = model::OperationState::Queued;
  std::int64_t updated_at = 0;
  std::optional<model::SideEffectState> side_effect_state;
  std::optional<std::string> queue_reason;
  std::optional<std::string> blocked_by_operation_id;
  std::optional<std::string> resource_key;
};

// Optional members left out, never null.
util::OrderedJson to_json(const OperationStateMsg& message);

util::OrderedJson make_accepted_msg(const model::OperationRecord& record);
// The stored snapshot read back (left out when absent or unreadable, twice: result_snapshot and
// result), the stored error (null when absent or unreadable), completed_at else updated_at.
util::OrderedJson make_terminal_msg(const model::OperationRecord& record);

// {"type": "error", "error": {"code", "message"}}; names neither the operation nor the request.
util::Json make_error_msg(std::string code, std::string message);

}  // namespace operations::messages
