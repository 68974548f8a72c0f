// Who may call what: the application's own origin, the generated access table, the opener scope.
#pragma once

#include <span>
#include <string_view>

#include "shell/context.hpp"

namespace shell {

// The scheme and host the page is served from: its origin is "app://localhost".
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// True when `uri` lies on the application's own origin (exactly that scheme and host, no port,
// no user information).
bool is_app_origin(std::string_view uri);

// True when the window `window`, showing a local (own-origin) page or not, may call `command`.
// Shell and plug-in commands ("plugin:...") need a grant in the table; the program's own commands
// are allowed for the application's first window on its own pages only.
bool is_allowed(const Context& context, std::string_view window, bool local, std::string_view command);

// True when `url` is one the opener may hand to the desktop: well formed (a scheme, no white
// space or control characters) and matching one of the patterns, scheme compared without case.
bool url_in_scope(std::span<const std::string_view> patterns, std::string_view url);

// '*' matches any run of characters (also none); everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
