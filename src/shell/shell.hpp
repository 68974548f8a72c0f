// The desktop shell: one GTK window with a WebKit view showing the embedded page, commands from the
// page to a handler, events from any thread to the page, the folder picker and the URL opener.
// Used by the application's run function only; it knows nothing of the core but these callbacks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/context.hpp"
#include "util/result.hpp"

namespace shell {

// The answer to one command: its JSON value as text, or its error text. Call it exactly once,
// from any thread.
using Reply = std::function<void(Result<std::string>)>;
// Runs one of the program's own commands (anything not "plugin:...") on the GTK main thread.
using CommandHandler = std::function<void(const std::string& command, const std::string& args_json, Reply reply)>;
// Pushes one event with its JSON payload to the page's listeners; callable from any thread.
using EventSink = std::function<void(const std::string& event, const std::string& payload_json)>;
// The same for a payload built on the GTK main thread as the event reaches the page (never when
// no page listens); a build that throws drops the event.
using BuiltEventSink = std::function<void(const std::string& event, std::function<std::string()> build_payload)>;
// Told on the GTK main thread each time the page starts listening to an event, after the page
// has its listener: an event pushed from here reaches it.
using ListenHook = std::function<void(const std::string& event)>;

struct Shell;

struct Builder {
  std::shared_ptr<Shell> shell;
};

// A builder with the shell's defaults. Call on the thread that will run the event loop.
Builder create_builder();
// The native dialogs (folder picker, save, message).
void register_dialog_plugin(Builder& builder);
// The URL opener; with `open_links`, new-window links to web, mail and telephone addresses go to
// the desktop's default handler instead of the web view.
void register_opener_plugin(Builder& builder, bool open_links);
// Keeps `state` alive as long as the shell runs.
void manage(Builder& builder, std::shared_ptr<void> state);
void register_command_handler(Builder& builder, CommandHandler handler);
void on_page_listen(Builder& builder, ListenHook hook);
// Usable before the window exists; events with no listening page are dropped.
EventSink event_sink(const Builder& builder);
BuiltEventSink built_event_sink(const Builder& builder);

// Opens the display and creates the window "main" with the page. Fails with the shell's error.
Result<void> build(Builder& builder, const Context& context);
// Runs the event loop until the window is closed.
void run_event_loop(Builder& builder);

#if defined(VORLANTHE_WEBDRIVER)
// Test builds only: whether the process was started with --automation.
bool automation_requested();
#endif

}  // namespace shell
