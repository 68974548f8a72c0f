// The settings file config.json and where harness.db lies.
#pragma once

#include <optional>
#include <string>

#include "app/models.hpp"
#include "util/result.hpp"

namespace config {

inline constexpr const char* kNoConfigDirectory = "No config directory";

// {config}/vorlanthe/config.json when it exists, else {config}/brevantis/config.json when that
// exists, else the former (created by the next save). "No config directory" without one.
Result<std::string> config_path();

// The settings, or the defaults on any failure; `problem` says why a file that exists could not
// be used, and where it was kept.
struct Loaded {
  models::AppConfig config;
  std::optional<std::string> problem;
};
// Reads the settings file. A file that exists but cannot be used gives the defaults and is first
// kept beside it as "config.json.unreadable" (the newest such file), so no save can lose it.
// Temporaries that killed saves left beside the file are removed.
Loaded load_reporting();
// The settings of load_reporting() alone.
models::AppConfig load();

// Writes the whole record, pretty-printed, atomically (temporary file, flush, rename), mode 0600;
// a config.json that is a symbolic link is written where it points. Errors are the system's text.
Result<void> save(const models::AppConfig& config);

// The settings file text for a record (no trailing line feed).
std::string serialize(const models::AppConfig& config);
// Reads a settings file text by the reader's rules (a known key given twice fails; unknown keys
// are skipped whatever they hold).
Result<models::AppConfig> parse(std::string_view text);

// {data}/vorlanthe/harness.db or "PLATFORM_DATA_DIR_UNAVAILABLE: ...".
Result<std::string> harness_db_path();

}  // namespace config
