// Text helpers: lossy UTF-8, Unicode-aware trimming, case mapping and character classes (ICU).
#pragma once

#include <cstddef>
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

// Code points of the text (each invalid sequence as U+FFFD), and one code point as UTF-8.
std::u32string decode_utf8(std::string_view text);
// The code point that starts at byte `i` (i < text.size()) and its length in bytes; an invalid
// sequence is U+FFFD over the bytes decode_utf8 replaces (overlong forms, surrogates included).
char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& length);
std::string encode_utf8(char32_t c);
std::string encode_utf8(std::u32string_view text);

// Unicode full case mapping, independent of locale (final sigma handled).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// ASCII-only lower-casing (other bytes unchanged).
std::string ascii_lower(std::string_view text);

// Unicode classes: Alphabetic; numeric = general category Nd, Nl or No; either.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

// A text in double quotes the way error messages quote it: \" \\ \n \r \t \0 escaped, other
// controls and DEL as \u{hex}, everything else as it is.
std::string debug_quoted(std::string_view text);

}  // namespace util
