// Enums stored and sent as words: an enum's value is the index of its word in a fixed table.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace util {

// The enum whose word is `word` (compared byte for byte); none for a word not in the table.
// Each module answers an unknown word with its own error text.
template <class Enum, class Words>
std::optional<Enum> enum_from_word(const Words& words, std::string_view word) {
  for (std::size_t i = 0; i < std::size(words); ++i) {
    if (std::string_view(words[i]) == word) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace util
