// The port between the desktop shell and the application core: commands in, events out.
// The shell knows nothing else of the core; the core knows nothing of GTK.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace commands {
struct Context;
}

namespace ui_port {

// Pushes one event ("bridge-state", "bridge-activity") with its JSON payload to the page.
// May be called from any thread; the shell posts it to its main thread.
struct Emitter {
  std::function<void(const std::string& event, const std::string& payload_json)> emit;
  // Pushes an event whose payload is built on the shell's main thread as it reaches the page. The
  // view state goes this way: a view built on a worker thread just before a command on the main
  // thread changed the state, and delivered after that command's own view, would put the page back
  // to the older state. Without it, the payload is built at once and goes through `emit`.
  std::function<void(const std::string& event, std::function<std::string()> build_payload)> emit_built = {};
};

// The answer of one command: its JSON answer as text, or its error text (the page's Promise
// rejects with that string). Called exactly once, from any thread.
using Reply = std::function<void(Result<std::string>)>;

struct Core;  // the application state and its command handler

// Builds the application state (opening its stores; a store that cannot open is kept as its
// error text) with the emitter the shell provides.
std::shared_ptr<Core> create_core(Emitter emitter);

// Runs one of the program's commands. `args_json` is the page's argument object as JSON text
// ("{}" when it gave none). Synchronous commands reply before returning; the sign-in and
// connection commands reply later from the async runtime.
void invoke(Core& core, const std::string& command, const std::string& args_json, Reply reply);

// The page now listens to `event`: what start-up had to tell it (an unreadable settings file)
// goes out as "bridge-activity" entries, once.
void page_listens(Core& core, const std::string& event);

// The core's state and event port, for the test builds' probe of the run function.
commands::Context& context_of(Core& core);

}  // namespace ui_port
