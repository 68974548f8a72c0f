// Whether a command line is routine developer work that approve_for_me may approve by itself,
// from a fixed table of programs and subcommands. Decides nothing about whether it may run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trust {

enum class CommandAutoApprovalClass : std::uint8_t { routine, high_risk, unknown };

// "routine", "high_risk", "unknown": the risk word of run_command in the evidence.
std::string_view class_word(CommandAutoApprovalClass value);

// `risk_hint` is the command policy's level ("low", "medium", "high"); only an exact "high"
// counts, and only for programs outside the table.
CommandAutoApprovalClass classify_command_for_auto_approval(const std::optional<std::string>& command_line,
                                                            const std::optional<std::string>& risk_hint);

}  // namespace trust
