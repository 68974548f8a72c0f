// File work of the settings file: where a save really writes (through symbolic links), the
// atomic private write, stale temporaries of killed saves, and keeping an unreadable file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace config::files {

// The path a write of `path` must replace: `path` itself, or, for a symbolic link (or a chain of
// them), the file it points to, which need not exist yet. Errors are the system's text.
Result<std::string> write_target(const std::string& path);

// Writes `bytes` to a temporary file beside `path` (".{name}.{uuid}.tmp", 0600, locked while it
// is written), flushes it and renames it over `path`, then flushes the folder.
Result<void> write_atomically(const std::string& path, std::string_view bytes);

// Removes temporaries of the form write_atomically makes for `name` in `dir` that a killed save
// left behind: regular files of this user, not locked by a running save, older than a minute.
void remove_stale_temporaries(const std::string& dir, std::string_view name);

// Keeps a copy of an unreadable settings file at `kept_path` (replacing an older copy): the
// bytes when they could be read, else a second link to the file. Errors are the system's text.
Result<void> keep_copy(const std::string& path, const std::optional<std::string>& bytes, const std::string& kept_path);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace config::files
