// The page <-> shell message format, free of GTK: calls in, answers and events out.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace shell::ipc {

// Name of the script-message channel the injected bridge posts to.
inline constexpr const char* kChannel = "vorlanthe";

struct Call {
  std::string command;
  std::string args_json;  // always an object; "{}" when the page gave none
};

// Reads one posted message: {"command": text, "args": object (optional)}.
Result<Call> parse_call(std::string_view message);

// What the bridge's Promise receives: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
// A value that is not valid JSON is answered as an error instead of reaching the page broken.
std::string answer(const Result<std::string>& result);

// Script that hands one event to the page's listeners. The payload travels as a JSON string
// literal that the page parses, never as script source.
std::string event_script(std::string_view event, std::string_view payload_json);

// Event names a page may listen to: 1 to 128 of letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

// The script injected before any page script runs: defines window.__VORLANTHE__.
const std::string& bridge_script();

}  // namespace shell::ipc
