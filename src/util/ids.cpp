// Version-4 UUIDs from OpenSSL's secure random source.
#include "util/ids.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cstdint>

namespace util::ids {

namespace {

// Six of the 128 bits are overwritten with fixed version and variant marks, so 122 random bits
// remain.
std::array<std::uint8_t, 16> random_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator could not seed: ask the kernel directly.
    std::size_t got = 0;
    while (got < bytes.size()) {
      // A call may deliver fewer bytes than asked or fail; the loop asks again for just the part
      // still unfilled.
      ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
  }
  // Keeps the low four bits: 0xAB becomes 0x4B, so the third group starts with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string hex_of(const std::array<std::uint8_t, 16>& bytes, bool hyphens) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    // k counts bytes, two digits each, so the hyphens land at text positions 8, 13, 18 and 23, the
    // slots is_uuid checks.
    if (hyphens && (k == 4 || k == 6 || k == 8 || k == 10)) out.push_back('-');
    out.push_back(kHex[bytes[k] >> 4]);
    out.push_back(kHex[bytes[k] & 0xF]);
  }
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string uuid_v4() { return hex_of(random_bytes(), true); }

std::string uuid_v4_simple() { return hex_of(random_bytes(), false); }

std::string prefixed(std::string_view prefix) { return std::string(prefix) + uuid_v4_simple(); }

// Checks the shape alone; the version and variant digits may be any hex digit.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    bool hyphen_slot = k == 8 || k == 13 || k == 18 || k == 23;
    if (hyphen_slot ? text[k] != '-' : !is_hex(text[k])) return false;
  }
  return true;
}

}  // namespace util::ids
