// The two checks every command passes before it is shown to the user and again before it runs:
// whether its arguments may be used at all (inline code, paths outside the roots, credential
// locations), and how risky the command is (or that it must never run).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/canonical_roots.hpp"
#include "util/result.hpp"

namespace execution {

enum class CommandRisk : std::uint8_t { low = 0, medium = 1, high = 2 };
std::string_view risk_word(CommandRisk risk);  // "low", "medium", "high"

enum class ArgumentKind : std::uint8_t { Flag, RemoteUrl, ScpRemote, ExplicitPath, PathLike, Word };

// The roots either as configured (resolved at the call) or already resolved.
Result<void> validate_command_arguments(std::string_view program, const std::vector<std::string>& args,
                                        std::string_view cwd, const std::vector<std::string>& roots);
Result<void> validate_command_arguments(std::string_view program, const std::vector<std::string>& args,
                                        std::string_view cwd, const util::paths::CanonicalRoots& roots);
Result<CommandRisk> classify_command(std::string_view program, const std::vector<std::string>& args);

ArgumentKind classify_command_argument(std::string_view arg);
bool references_sensitive_argument(std::string_view text);
Result<std::string> resolve_local_argument_path(std::string_view value, std::string_view cwd);
Result<void> validate_local_argument_scope(std::string_view label, std::string_view value, std::string_view cwd,
                                           const util::paths::CanonicalRoots& canonical_roots);

}  // namespace execution
