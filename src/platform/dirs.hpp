// Platform directories (XDG), host name, home and temporary folder.
#pragma once

#include <optional>
#include <string>

#include "util/result.hpp"

namespace platform {

// $XDG_CONFIG_HOME when absolute, else $HOME/.config; none without either.
std::optional<std::string> config_dir();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share; none without either.
std::optional<std::string> data_dir();
// $HOME when set and not empty, else the account's home from the password database.
std::optional<std::string> home_dir();
std::string temp_dir();  // $TMPDIR when set and not empty, or /tmp
// The machine's host name as the system gives it (its bytes, which need not be UTF-8: callers
// decide what text to make of them); "" when it cannot be read.
std::string host_name();

// The application's own folders: "{config_dir}/vorlanthe" and "{data_dir}/vorlanthe".
std::optional<std::string> app_config_dir();
std::optional<std::string> app_data_dir();

// "{data_dir}/vorlanthe/harness.db" or
// "PLATFORM_DATA_DIR_UNAVAILABLE: Cannot locate platform application data directory".
Result<std::string> harness_db_path();

}  // namespace platform
