// Field conversions for typed record readers, with the reader's wording and positions.
#include "util/json_read.hpp"

#include <algorithm>
#include <limits>

#include "util/text.hpp"

namespace util::json_read {

namespace {

// Joins texts; also keeps GCC 12 from a false -Wrestrict on `"literal" + std::string&&` at -O3.
template <class... Parts>
std::string cat(const Parts&... parts) {
  // Each part is viewed as a `std::string_view`, so numbers must go through `std::to_string`
  // first. The comma fold appends strictly left to right, and the views are used only during this
  // call, so temporaries may be passed.
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Float form of the messages: like the canonical form, but the exponent carries no "+".
std::string message_float(double d) {
  std::string s = format_double(d);
  // Only a positive exponent is touched: "1e+20" has "e+" at index 1, so the character at index 2
  // goes and "1e20" remains. A text with "e-" or no exponent passes unchanged.
  auto plus = s.find("e+");
  if (plus != std::string::npos) s.erase(plus + 1, 1);
  return s;
}

template <class J>
std::string describe_any(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return cat("integer `", std::to_string(v.template get<std::int64_t>()), "`");
    case nlohmann::json::value_t::number_unsigned: return cat("integer `", std::to_string(v.template get<std::uint64_t>()), "`");
    case nlohmann::json::value_t::number_float: return cat("floating point `", message_float(v.template get<double>()), "`");
    // The reference from `get_ref` avoids copying the string before it is quoted. Reading it with
    // this type is valid only because the switch has already established the kind.
    case nlohmann::json::value_t::string: return cat("string ", debug_quoted(v.template get_ref<const std::string&>()));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Reached by the kinds JSON text cannot produce, such as the library's binary and discarded
    // values.
    default: return "a value";
  }
}

// Lists the accepted names for an "expected ..." message. Callers handle an empty list themselves,
// because it would leave a bare "one of " here.
std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return cat("`", n, "`"); };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return cat(tick(names[0]), " or ", tick(names[1]));
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += tick(names[k]);
  }
  return out;
}

// An integer of either kind, as a wide signed value, or none for other kinds.
template <class J>
std::optional<__int128> integer_of(const J& v) {
  // The unsigned test must come first, since `is_number_integer` is also true for unsigned values.
  // Read as `std::int64_t`, 18446744073709551615 would turn into -1.
  if (v.is_number_unsigned()) return static_cast<__int128>(v.template get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<__int128>(v.template get<std::int64_t>());
  return std::nullopt;
}

// Separates two faults: a value that is no integer (a float included) has the wrong type, while an
// integer outside T has the wrong value. With T as `std::uint16_t`, 70000 exceeds 65535 and gives
// "invalid value: integer `70000`, expected u16".
template <class T, class J>
Result<T> integer_in_range(const J& v, std::string_view expected) {
  auto n = integer_of(v);
  if (!n) return fail(invalid_type(v, expected));
  // Both limits are widened as well, so the comparison stays signed. Otherwise -1 compared with an
  // unsigned limit could be converted to a huge positive number. Once this check passes, the
  // narrowing cast below loses nothing.
  if (*n < static_cast<__int128>(std::numeric_limits<T>::min()) || *n > static_cast<__int128>(std::numeric_limits<T>::max()))
    return fail(invalid_value(v, expected));
  return static_cast<T>(*n);
}

template <class J>
Result<double> f64_of(const J& v) {
  // `is_number` accepts integers too, so 3 reads as 3.0. Integers beyond 2^53 may be rounded to
  // the nearest double.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.template get<double>();
}

template <class J>
Result<bool> bool_of(const J& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.template get<bool>();
}

template <class J>
Result<std::string> string_of(const J& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.template get<std::string>();
}

// The result is a position in `variants`, so a caller that maps it to an enum depends on the order
// of that list. The match is exact and case-sensitive, and the first equal entry wins.
Result<std::size_t> variant_index(const std::string& word, std::span<const std::string_view> variants) {
  auto it = std::find(variants.begin(), variants.end(), word);
  if (it == variants.end()) return fail(unknown_variant(word, variants));
  return static_cast<std::size_t>(it - variants.begin());
}

template <class J>
Result<std::size_t> variant_of(const J& v, std::span<const std::string_view> variants) {
  if (!v.is_string()) return fail(invalid_type(v, "string or map"));
  return variant_index(v.template get_ref<const std::string&>(), variants);
}

}  // namespace

std::string describe(const OrderedJson& value) { return describe_any(value); }
std::string describe(const Json& value) { return describe_any(value); }

std::string invalid_type(const OrderedJson& value, std::string_view expected) {
  return cat("invalid type: ", describe(value), ", expected ", expected);
}
std::string invalid_type(const Json& value, std::string_view expected) {
  return cat("invalid type: ", describe(value), ", expected ", expected);
}
std::string invalid_value(const OrderedJson& value, std::string_view expected) {
  return cat("invalid value: ", describe(value), ", expected ", expected);
}
std::string invalid_value(const Json& value, std::string_view expected) {
  return cat("invalid value: ", describe(value), ", expected ", expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return cat("invalid length ", std::to_string(length), ", expected ", expected);
}
std::string missing_field(std::string_view name) { return cat("missing field `", name, "`"); }
std::string duplicate_field(std::string_view name) { return cat("duplicate field `", name, "`"); }

std::string unknown_variant(std::string_view word, std::span<const std::string_view> variants) {
  std::string out = cat("unknown variant `", word, "`, ");
  // An empty list is answered here, before `one_of` is reached, which has no wording for it.
  if (variants.empty()) return out + "there are no variants";
  return cat(out, "expected ", one_of(variants));
}
std::string unknown_variant(std::string_view word, std::initializer_list<std::string_view> variants) {
  // The span only views the list's array, which lives until the call is over. The returned message
  // owns its text, so nothing refers to the list afterwards.
  return unknown_variant(word, std::span<const std::string_view>(variants.begin(), variants.size()));
}
std::string unknown_field(std::string_view name, std::span<const std::string_view> fields) {
  std::string out = cat("unknown field `", name, "`, ");
  if (fields.empty()) return out + "there are no fields";
  return cat(out, "expected ", one_of(fields));
}

Result<std::uint64_t> as_u64(const OrderedJson& v) { return integer_in_range<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> as_u32(const OrderedJson& v) { return integer_in_range<std::uint32_t>(v, "u32"); }
Result<std::uint16_t> as_u16(const OrderedJson& v) { return integer_in_range<std::uint16_t>(v, "u16"); }
Result<std::int64_t> as_i64(const OrderedJson& v) { return integer_in_range<std::int64_t>(v, "i64"); }
Result<std::int32_t> as_i32(const OrderedJson& v) { return integer_in_range<std::int32_t>(v, "i32"); }
Result<double> as_f64(const OrderedJson& v) { return f64_of(v); }
Result<bool> as_bool(const OrderedJson& v) { return bool_of(v); }
Result<std::string> as_string(const OrderedJson& v) { return string_of(v); }
Result<std::size_t> as_variant(const OrderedJson& v, std::span<const std::string_view> variants) {
  return variant_of(v, variants);
}

Result<std::uint64_t> as_u64(const Json& v) { return integer_in_range<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> as_u32(const Json& v) { return integer_in_range<std::uint32_t>(v, "u32"); }
Result<std::int64_t> as_i64(const Json& v) { return integer_in_range<std::int64_t>(v, "i64"); }
Result<double> as_f64(const Json& v) { return f64_of(v); }
Result<bool> as_bool(const Json& v) { return bool_of(v); }
Result<std::string> as_string(const Json& v) { return string_of(v); }
Result<std::size_t> as_variant(const Json& v, std::span<const std::string_view> variants) {
  return variant_of(v, variants);
}

// ---- Node ------------------------------------------------------------------------------------

namespace {

// The document keeps positions by value number, so a node looks up its span only when an error
// needs one.
ValueSpan span_of(const Node& n) { return n.doc ? n.doc->span(n.number) : ValueSpan{}; }

// Positions a conversion's error where the reader places a fault of that kind.
template <class T>
Result<T> positioned(const Node& n, Result<T> r) {
  // Success passes straight through, so no position is worked out for it. Only a failure takes the
  // text from the unpositioned conversion and adds the place chosen by `error_for_type`.
  if (r) return r;
  return fail(n.error_for_type(r.error()));
}

}  // namespace

std::string Node::error_at_end(std::string message) const { return doc->at(std::move(message), span_of(*this).end); }
std::string Node::error_at_begin(std::string message) const { return doc->at(std::move(message), span_of(*this).begin); }
std::string Node::error_for_type(std::string message) const {
  // A list or object of the wrong kind can be refused at its opening bracket, whereas a scalar is
  // known only once it has been read to its end. The choice depends on the value found, not on the
  // type expected.
  return json->is_structured() ? error_at_begin(std::move(message)) : error_at_end(std::move(message));
}
std::string Node::missing(std::string_view name) const { return error_at_end(missing_field(name)); }
std::string Node::wrong_type(std::string_view expected) const { return error_for_type(invalid_type(*json, expected)); }

Result<std::uint64_t> Node::u64() const { return positioned(*this, as_u64(*json)); }
Result<std::uint32_t> Node::u32() const { return positioned(*this, as_u32(*json)); }
Result<std::uint16_t> Node::u16() const { return positioned(*this, as_u16(*json)); }
Result<std::int64_t> Node::i64() const { return positioned(*this, as_i64(*json)); }
Result<std::int32_t> Node::i32() const { return positioned(*this, as_i32(*json)); }
Result<double> Node::f64() const { return positioned(*this, as_f64(*json)); }
Result<bool> Node::boolean() const { return positioned(*this, as_bool(*json)); }
Result<std::string> Node::string() const { return positioned(*this, as_string(*json)); }

Result<std::size_t> Node::variant(std::span<const std::string_view> variants) const {
  // This test comes before the shared lookup because the wording and place differ from
  // `as_variant`. `begin` lies just before the value, so adding 1 points at its first byte. An
  // unknown word is still a string and is reported at its end.
  if (!json->is_string()) return fail(doc->at("expected value", span_of(*this).begin + 1));
  return positioned(*this, variant_index(json->get_ref<const std::string&>(), variants));
}

namespace {

// The member of `object` that the k-th kept (not duplicate) entry stands for: the tree holds the
// kept members in text order.
Node kept_member(const Node& object, const MemberEntry& m, std::size_t k) {
  // `object` must hold a JSON object and `k` must be below its member count, as neither is checked
  // here. The ordered object type stores its members in a sequence, which lets `k` be used as an
  // offset.
  const auto& members = object.json->get_ref<const OrderedJson::object_t&>();
  return Node{object.doc, m.value, &(members.begin() + static_cast<std::ptrdiff_t>(k))->second};
}

}  // namespace

std::optional<Node> Node::get(std::string_view key) const {
  if (!json->is_object()) return std::nullopt;
  // Counts kept entries only, to stay in step with the tree. For keys a, a, b the tree holds a and
  // b, so the repeated a is skipped without counting and b is found with `k` at 1.
  std::size_t k = 0;
  for (const MemberEntry& m : doc->members_of(number)) {
    if (m.duplicate) continue;
    if (m.key == key) return kept_member(*this, m, k);
    ++k;
  }
  return std::nullopt;
}

std::optional<Node> Node::element(std::size_t index) const {
  // The bounds test has to precede both lookups below, because indexing a constant array past its
  // end is undefined.
  if (!json->is_array() || index >= json->size()) return std::nullopt;
  return Node{doc, doc->element_of(number, index), &(*json)[index]};
}

// The root value has number 0. The node points into `doc`, which must therefore outlive it and
// every node derived from it.
Node root(const JsonDocument& doc) { return Node{&doc, 0, &doc.value}; }

Result<void> read_members(const Node& object, std::span<const std::string_view> fields, std::string_view expected,
                          const std::function<Result<void>(std::size_t field, const Node& value)>& on_field) {
  if (!object.json->is_object()) return fail(object.wrong_type(expected));
  std::size_t k = 0;
  for (const MemberEntry& m : object.doc->members_of(object.number)) {
    auto f = std::find(fields.begin(), fields.end(), m.key);
    if (f != fields.end()) {
      // Checked before the callback runs, so `on_field` never receives a second value for a key. A
      // repeated unknown key does not get here and is ignored like other unknown ones.
      if (m.duplicate) return fail(object.doc->at(duplicate_field(m.key), m.key_end));
      // `TRY` returns the callback's failure from `read_members` at once, so later members are
      // neither read nor checked.
      TRY(on_field(static_cast<std::size_t>(f - fields.begin()), kept_member(object, m, k)));
    }
    // Unknown keys count too, since they occupy a place in the tree. In {"x":1,"ttl":2} with only
    // "ttl" known, x moves `k` to 1; without that, ttl would be given the value 1.
    if (!m.duplicate) ++k;
  }
  return ok();
}

}  // namespace util::json_read
