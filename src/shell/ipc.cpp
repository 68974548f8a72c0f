// Message format of the page bridge.
#include "shell/ipc.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace shell::ipc {

// Failures come back as text starting "IPC_INVALID", which on_script_message hands to the page as
// the answer. For example {"command":"x","args":null} gives command "x" with "{}", while
// {"command":"x","args":[1]} is refused by name.
Result<Call> parse_call(std::string_view message) {
  // The strict reader bounds the nesting depth: a page cannot exhaust the main thread's stack.
  auto doc = util::parse_strict(message);
  if (!doc || !doc->is_object()) return fail("IPC_INVALID: The message is not a JSON object");
  auto cmd = doc->find("command");
  // The order matters: get_ref throws on a value that is not a string, so the type is tested
  // before the text is read.
  if (cmd == doc->end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return fail("IPC_INVALID: The message names no command");
  }
  // Starting from "{}" means that absent or null arguments still leave handlers an object to read.
  Call call{cmd->get<std::string>(), "{}"};
  auto args = doc->find("args");
  if (args != doc->end() && !args->is_null()) {
    if (!args->is_object()) return fail("IPC_INVALID: The arguments of " + call.command + " are not an object");
    // The text is written anew from the parsed tree, so a handler gets only what the strict reader
    // accepted.
    call.args_json = util::compact(*args);
  }
  return call;
}

std::string answer(const Result<std::string>& result) {
  // Quoting turns the error into a JSON string, so quotes or line breaks in it cannot break the
  // surrounding object.
  if (!result) return R"({"ok":false,"error":)" + util::quote(result.error()) + "}";
  // The core's text goes on as it is, so records keep their field order. It is only checked
  // (without building a tree or recursing) so that broken JSON never reaches the page.
  if (!nlohmann::json::accept(*result)) {
    return R"({"ok":false,"error":"IPC_INVALID_ANSWER: The command answered no valid JSON"})";
  }
  // The value is spliced in unquoted: the text null becomes {"ok":true,"value":null}, and 7 stays
  // a number.
  return R"({"ok":true,"value":)" + *result + "}";
}

// The leading test makes the script do nothing in a document where the bridge did not define its
// dispatcher. The payload is encoded twice: {"a":1} becomes the literal "{\"a\":1}", which
// dispatch parses back into an object.
std::string event_script(std::string_view event, std::string_view payload_json) {
  return "window.__VORLANTHE_DISPATCH__ && window.__VORLANTHE_DISPATCH__(" + util::quote(event) + ", " +
         util::quote(payload_json) + ");";
}

bool valid_event_name(std::string_view name) {
  // The length is counted in bytes: 128 pass, 129 do not.
  if (name.empty() || name.size() > 128) return false;
  // std::isalnum is undefined for negative values, so bytes from 128 up must be read as unsigned.
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

const std::string& bridge_script() {
  // Frozen, non-configurable globals: page code can use the bridge but not replace it.
  static const std::string script = R"JS((() => {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorlanthe;
  if (!channel || window.__VORLANTHE__) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();  // id -> { event, handler }
  // Listeners whose listen call is still on its way. The shell sends an event as soon as it has
  // registered the listener, and that event can run before the page has read the listen answer
  // (whose continuation waits for a later microtask checkpoint): it goes to these too, so what
  // the shell sends right after a listen (what start-up had to tell) is not lost.
  const arriving = new Set();

  async function invoke(command, args) {
    const reply = await post(JSON.stringify({ command: String(command), args: args === undefined ? {} : args }));
    const answer = JSON.parse(reply);
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  async function listen(event, handler) {
    if (typeof handler !== "function") throw "listen needs a handler function";
    const entry = { event: String(event), handler };
    arriving.add(entry);
    let id;
    try {
      id = await invoke("plugin:event|listen", { event: entry.event });
    } finally {
      arriving.delete(entry);
    }
    listeners.set(id, entry);
    return async () => {
      if (!listeners.delete(id)) return;
      await invoke("plugin:event|unlisten", { event: String(event), eventId: id });
    };
  }

  function dispatch(event, payloadText) {
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const { event: name, handler } of [...listeners.values(), ...arriving]) {
      if (name !== event) continue;
      try { handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }

  const define = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  define("__VORLANTHE__", Object.freeze({ invoke, listen }));
  define("__VORLANTHE_DISPATCH__", dispatch);
})();
)JS";
  // The string is static, so the reference stays valid for later calls.
  return script;
}

}  // namespace shell::ipc
