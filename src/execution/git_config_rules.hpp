// What a repository's own git configuration may hold before git is handed the user's token, and
// the rule for one refspec. Pure: no file, no network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace execution {

// None when the entry is allowed, else the refusal message (without its line number).
std::optional<std::string> is_allowed_git_config_entry(std::string_view section, const std::optional<std::string>& subsection,
                                                       std::string_view key, std::string_view value);

// A single branch or ref name: 1 to 256 bytes, letters, digits and * + - . / _ only, no leading
// hyphen, no "..".
bool is_safe_git_refspec(std::string_view text);

}  // namespace execution
