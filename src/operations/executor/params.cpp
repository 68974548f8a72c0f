// Parameter readers over the params object.
#include "operations/executor/params.hpp"

#include <limits>

namespace operations::executor::params {
namespace {

// Points into params, so the result is good only while that object lives unchanged. A key whose
// value is JSON null still yields a non-null pointer; workspace_reference relies on that to tell a
// present key from a missing one, while the typed readers go on to test the type.
const util::Json* member(const util::Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> text(const util::Json& params, std::string_view key) {
  const auto* v = member(params, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> identifier(const util::Json& params, std::string_view key) {
  auto value = text(params, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<bool> boolean(const util::Json& params, std::string_view key) {
  const auto* v = member(params, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> real(const util::Json& params, std::string_view key) {
  const auto* v = member(params, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::int64_t> integer(const util::Json& params, std::string_view key) {
  const auto* v = member(params, key);
  if (v == nullptr) return std::nullopt;
  // Unsigned is tested first because is_number_integer is true for unsigned values as well.
  // 9223372036854775808 would otherwise be converted to a negative number; here it exceeds the
  // signed maximum and reads as absent, while 9223372036854775807 passes.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_integer(const util::Json& params, std::string_view key) {
  const auto* v = member(params, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A non-negative number can also be stored as signed, for example when the JSON was built from
  // an int in code. 7 held that way is accepted, -1 is not.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::vector<std::string>> text_list(const util::Json& params, std::string_view key) {
  const auto* v = member(params, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  // An array without strings gives an empty list, not an absent one: [1, "a", null] gives one
  // element and [1] gives none.
  std::vector<std::string> out;
  for (const auto& element : *v) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<std::string> workspace_reference(const util::Json& params) {
  for (std::string_view key : {"path_or_workspace_id", "workspace_id", "path"}) {
    // The first present key settles the answer even when its value is unusable:
    // {"path_or_workspace_id": 5, "path": "/a"} reads as absent, not as "/a".
    if (member(params, key) != nullptr) return text(params, key);
  }
  return std::nullopt;
}

}  // namespace operations::executor::params
