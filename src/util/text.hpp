// Text helpers: lossy UTF-8 and Unicode-aware trimming (ICU).
#pragma once

#include <string>
#include <string_view>

namespace util {

// Each invalid UTF-8 sequence becomes U+FFFD (maximal-subpart rule).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Trims Unicode White_Space from both ends (or one end).
std::string trim(std::string_view text);
std::string trim_start(std::string_view text);
std::string trim_end(std::string_view text);
bool is_unicode_whitespace(char32_t c);

// The longest prefix of at most max_bytes that ends on a code-point boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);
// Number of code points.
std::size_t char_count(std::string_view text);
// The first n code points.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace util
