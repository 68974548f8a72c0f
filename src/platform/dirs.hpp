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
std::optional<std::string> home_dir();
std::string temp_dir();  // $TMPDIR or /tmp
std::string host_name();

// "{data_dir}/vorlanthe/harness.db" or
// "PLATFORM_DATA_DIR_UNAVAILABLE: Cannot locate platform application data directory".
Result<std::string> harness_db_path();

}  // namespace platform
