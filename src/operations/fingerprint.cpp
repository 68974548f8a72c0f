// Request fingerprints: both ends of the protocol must hash the very same bytes, so the params go
// through the shared canonical writer.
#include "operations/fingerprint.hpp"

#include "util/hash.hpp"

namespace operations::fingerprint {
namespace {

template <class J>
std::string fingerprint_of(std::uint32_t protocol_version, std::string_view action, const J& params) {
  std::string text = std::to_string(protocol_version);
  text += '\n';
  text.append(action);
  text += '\n';
  text += util::canonical(params);
  return util::sha256_hex(text);
}

}  // namespace

std::string canonical_float(double value) { return util::format_double(value); }

std::string canonical_json(const util::Json& value) { return util::canonical(value); }

std::string canonical_json(const util::OrderedJson& value) { return util::canonical(value); }

std::string request_fingerprint(std::uint32_t protocol_version, std::string_view action, const util::Json& params) {
  return fingerprint_of(protocol_version, action, params);
}

std::string request_fingerprint(std::uint32_t protocol_version, std::string_view action,
                                const util::OrderedJson& params) {
  return fingerprint_of(protocol_version, action, params);
}

}  // namespace operations::fingerprint
