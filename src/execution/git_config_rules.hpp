// What a repository's own git configuration may hold before git is handed the user's token, and
// the rule for one refspec. Pure: no file, no network.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace execution {

// One key as git reads it from a configuration file: section lower-cased, subsection as written
// (after git's unquoting), key as written, value after git's unquoting and comment removal; no
// value for a key without "=" (git's boolean true). `line` is where the key begins.
struct GitConfigEntry {
  std::string section;
  std::optional<std::string> subsection;
  std::string key;
  std::optional<std::string> value;
  std::size_t line = 0;
};

// Every key of a configuration text, read by git's own grammar: a header may share its line with
// keys, values are unquoted and unescaped, a backslash continues a value on the next line and a
// comment may follow a value. Anything git would refuse to read, and NUL bytes, fail with the line
// number where reading stopped.
std::expected<std::vector<GitConfigEntry>, std::size_t> parse_git_config(std::string_view text);

// None when the entry is allowed, else the refusal message (without its line number).
std::optional<std::string> is_allowed_git_config_entry(std::string_view section, const std::optional<std::string>& subsection,
                                                       std::string_view key, std::string_view value);

// A single branch or ref name: 1 to 256 bytes, letters, digits and * + - . / _ only, no leading
// hyphen, no "..".
bool is_safe_git_refspec(std::string_view text);

}  // namespace execution
