// SHA-256 and Base64.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace util {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);  // 64 lower-case hex digits
std::string hex_lower(std::string_view bytes);

// Incremental SHA-256, for hashing large or piecewise input.
struct Sha256Hasher {
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> finish();  // the hasher is spent afterwards
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string base64_encode(std::string_view bytes);                 // standard alphabet, padded
std::optional<std::string> base64_decode(std::string_view text);  // standard alphabet, padded, strict

}  // namespace util
