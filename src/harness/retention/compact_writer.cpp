// Member-by-member compact JSON and the tagged hash.
#include "harness/retention/compact_writer.hpp"

#include "util/hash.hpp"
#include "util/json.hpp"

namespace harness::governance {

// Builds JSON text by appending: the typed writers have key_of put down the separator and quoted
// key, append their value and return the object for chaining. The text starts as "{", so a length
// above 1 means a member is already there and a comma is due. Keys are not checked for duplicates.
// The object is valid JSON only after finish has added the closing brace, and that text can then
// go to tagged_sha256.
void CompactObject::key_of(std::string_view key) {
  if (out.size() > 1) out += ',';
  out += util::quote(key);
  out += ':';
}

CompactObject& CompactObject::text(std::string_view key, std::string_view value) {
  key_of(key);
  out += util::quote(value);
  return *this;
}

CompactObject& CompactObject::optional_text(std::string_view key, const std::optional<std::string>& value) {
  key_of(key);
  out += value ? util::quote(*value) : std::string("null");
  return *this;
}

CompactObject& CompactObject::integer(std::string_view key, std::int64_t value) {
  key_of(key);
  out += std::to_string(value);
  return *this;
}

CompactObject& CompactObject::unsigned_integer(std::string_view key, std::uint64_t value) {
  key_of(key);
  out += std::to_string(value);
  return *this;
}

CompactObject& CompactObject::optional_integer(std::string_view key, const std::optional<std::int64_t>& value) {
  key_of(key);
  out += value ? std::to_string(*value) : std::string("null");
  return *this;
}

CompactObject& CompactObject::boolean(std::string_view key, bool value) {
  key_of(key);
  out += value ? "true" : "false";
  return *this;
}

CompactObject& CompactObject::real(std::string_view key, double value) {
  key_of(key);
  out += util::format_double(value);
  return *this;
}

// The value goes in unescaped and unchecked, so it must be one complete JSON value.
CompactObject& CompactObject::raw(std::string_view key, std::string_view json) {
  key_of(key);
  out += json;
  return *this;
}

// Moves the text out, so the object is spent afterwards.
std::string CompactObject::finish() && {
  out += '}';
  return std::move(out);
}

std::string tagged_sha256(std::string_view tag, std::string_view json) {
  util::Sha256Hasher hasher;
  hasher.update(tag);
  // The explicit length keeps the zero byte, which a plain "\0" literal would lose. It keeps tag
  // "a" with text "bc" apart from tag "ab" with text "c".
  hasher.update(std::string_view("\0", 1));
  hasher.update(json);
  return hasher.finish_hex();
}

}  // namespace harness::governance
