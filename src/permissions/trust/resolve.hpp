// How a scope authority resolves a path before it judges it, shared with admission so that a
// request is admitted to the workspace its path is judged in.
#pragma once

#include <string>

#include "util/result.hpp"

namespace trust {

// Canonical when the path exists, else its nearest existing ancestor canonicalised with the
// missing names appended as plain names ("." and ".." before them are settled by the
// canonicalisation; a ".." among them has no resolvable ancestor). The error is the refusal's
// message.
Result<std::string> resolve_like_authority(const std::string& path);

}  // namespace trust
