// Fallible results: failures are values carrying the system's own "CODE: message" text.
#pragma once

#include <expected>
#include <string>

template <class T>
using Result = std::expected<T, std::string>;

// The error side of a Result, for `return fail("CODE: ...");`.
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// Result<void> success value.
inline Result<void> ok() { return {}; }
