// Removes the GitHub token from a command's output: the authorization header form, the token's
// Base64 form and the token itself, each leaving its own marker; a token cut in two by the output
// cap is removed as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/hash.hpp"

namespace execution {

inline constexpr std::string_view kRedactedAuthHeader = "[REDACTED_GITHUB_AUTH_HEADER]";
inline constexpr std::string_view kRedactedTokenBase64 = "[REDACTED_GITHUB_TOKEN_BASE64]";
inline constexpr std::string_view kRedactedToken = "[REDACTED_GITHUB_TOKEN]";
// A trailing piece shorter than this, left at the cut, is not taken for a piece of the token.
inline constexpr std::size_t kMinCutPieceBytes = 4;

inline std::string encode_base64(std::string_view bytes) { return util::base64_encode(bytes); }

// Every occurrence of each secret's forms (secrets trimmed; those under 8 bytes skipped).
std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets);

// scrub_secrets, and when the text ends with the runner's truncation notice, a beginning of any
// form left just before the notice by the cut is replaced by that form's marker too.
std::string scrub_command_output(std::string text, const std::vector<std::string>& secrets);

}  // namespace execution
