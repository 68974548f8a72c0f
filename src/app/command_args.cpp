// Argument lookup and the reader's messages for missing keys, wrong types and unknown words.
#include "app/command_args.hpp"

namespace commands {
namespace {

// The reader's name for a JSON value it did not expect.
std::string unexpected(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::null: return "null";
    case util::Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Signed and unsigned integers are read through their own types, so a value above the signed
    // 64-bit maximum still prints as it was sent.
    case util::Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case util::Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case util::Json::value_t::number_float: {
      std::string text = util::compact(value);
      // Keeps a float recognisable as one: a text of "3" becomes "3.0", while "2.5" and "1e+20"
      // already carry a point or an exponent and stay as they are.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case util::Json::value_t::string: return "string " + util::compact(value);
    case util::Json::value_t::array: return "sequence";
    case util::Json::value_t::object: return "map";
    default: return "value";
  }
}

// Joins the allowed words for the refusal text, in the order given: two words give "`a` or `b`",
// three give "one of `a`, `b`, `c`".
std::string expected_words(std::initializer_list<std::string_view> words) {
  std::string out;
  if (words.size() == 0) return "there are no variants";
  if (words.size() == 1) return "`" + std::string(*words.begin()) + "`";
  if (words.size() == 2) {
    return "`" + std::string(*words.begin()) + "` or `" + std::string(*(words.begin() + 1)) + "`";
  }
  out = "one of ";
  bool first = true;
  for (auto word : words) {
    if (!first) out += ", ";
    first = false;
    out += "`" + std::string(word) + "`";
  }
  return out;
}

// The pointer leads into args.object, so it holds only while that Args lives and its object is
// unchanged. A key that is present with a null value counts as found; the typed readers then
// refuse it by type instead of reporting it missing.
Result<const util::Json*> lookup(const Args& args, std::string_view key) {
  auto it = args.object.find(std::string(key));
  if (it == args.object.end()) {
    return fail(invalid_args_text(key, args.command,
                                  "command " + args.command + " missing required key " + std::string(key)));
  }
  return &*it;
}

}  // namespace

Args Args::parse(std::string command, std::string_view args_json) {
  Args args;
  args.command = std::move(command);
  // With exceptions turned off, malformed text gives a discarded value instead of throwing. The
  // object then stays empty, so the fault shows up as a missing key at the first read, and a
  // command that takes no arguments still runs.
  auto value = util::Json::parse(args_json, nullptr, false);
  if (!value.is_discarded() && value.is_object()) args.object = std::move(value);
  return args;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Result<std::string> read_string(const Args& args, std::string_view key) {
  auto value = TRY(lookup(args, key));
  // Nothing is converted: the number 5 is refused with "invalid type: integer `5`, expected a
  // string". An empty string passes, so a command that needs text must check for that itself.
  if (!value->is_string()) {
    return fail(invalid_args_text(key, args.command, "invalid type: " + unexpected(*value) + ", expected a string"));
  }
  return value->get<std::string>();
}

// Accepts a word in two forms, "guarded" or {"guarded": null}, and brings both to the same string
// before the list is consulted. On success the result is certain to be one of `words`, which
// callers may rely on when they convert it further.
Result<std::string> read_word(const Args& args, std::string_view key, std::initializer_list<std::string_view> words) {
  const util::Json& v = *TRY(lookup(args, key));
  std::string word;
  if (v.is_object()) {
    // The object form names the word as its one key, with null as the value.
    if (v.size() != 1) {
      // Covers the empty object as well as one with two or more keys, so the single entry read
      // next exists.
      return fail(invalid_args_text(key, args.command, "invalid value: map, expected map with a single key"));
    }
    const auto only = v.begin();
    if (!only.value().is_null()) {
      return fail(invalid_args_text(key, args.command, "invalid type: " + unexpected(only.value()) + ", expected unit"));
    }
    word = only.key();
  } else if (v.is_string()) {
    word = v.get<std::string>();
  } else {
    return fail(invalid_args_text(key, args.command, "invalid type: " + unexpected(v) + ", expected string or map"));
  }
  // The comparison is exact: "Guarded" does not match "guarded" and ends in the unknown variant
  // text, which quotes the word as received and lists the allowed ones.
  for (auto allowed : words) {
    if (word == allowed) return word;
  }
  return fail(invalid_args_text(key, args.command,
                                "unknown variant `" + word + "`, expected " + expected_words(words)));
}

}  // namespace commands
