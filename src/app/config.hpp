// The settings file config.json and where harness.db lies.
#pragma once

#include <string>

#include "app/models.hpp"
#include "util/result.hpp"

namespace config {

inline constexpr const char* kNoConfigDirectory = "No config directory";

// {config}/vorlanthe/config.json when it exists, else {config}/brevantis/config.json when that
// exists, else the former (created by the next save). "No config directory" without one.
Result<std::string> config_path();

// The settings, or the defaults on any failure (nothing is written).
models::AppConfig load();

// Writes the whole record, pretty-printed, atomically (temporary file, flush, rename), mode 0600.
// Errors are the operating system's text.
Result<void> save(const models::AppConfig& config);

// The settings file text for a record (no trailing line feed).
std::string serialize(const models::AppConfig& config);
// Reads a settings file text by the reader's rules.
Result<models::AppConfig> parse(std::string_view text);

// {data}/vorlanthe/harness.db or "PLATFORM_DATA_DIR_UNAVAILABLE: ...".
Result<std::string> harness_db_path();

}  // namespace config
