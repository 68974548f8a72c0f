// Reading the named arguments of a web UI command, with the handler's refusal texts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace commands {

struct Args {
  std::string command;
  util::Json object = util::Json::object();  // the page's argument object (empty when it sent none)

  // Anything but a JSON object counts as an object without keys.
  static Args parse(std::string command, std::string_view args_json);
};

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// The value under `key` as a JSON string.
Result<std::string> read_string(const Args& args, std::string_view key);
// The value under `key` as one of `words`, matched exactly (case included).
Result<std::string> read_word(const Args& args, std::string_view key, std::initializer_list<std::string_view> words);

}  // namespace commands
