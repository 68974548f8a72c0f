// The shell's own record and the helpers its files share. Not for use outside src/shell/.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace shell {

struct Shell {
  bool dialog_plugin = false;
  bool opener_plugin = false;
  bool open_links = false;
  std::shared_ptr<void> managed;
  CommandHandler handler;
  ListenHook on_listen;

  Context context{};
  bool built = false;
  bool automation = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int crash_reloads = 0;

  // Listeners of the page now shown (cleared when a page starts loading): id -> event name.
  std::map<std::uint64_t, std::string> listeners;
  std::uint64_t next_listener = 1;
};

// Runs `fn` on the GTK main thread (at once when called there).
void post_to_main(std::function<void()> fn);

// Main thread: whether the application's page is shown and listens to `event`.
bool page_listens_to(Shell& shell, const std::string& event);

// Main thread: hands the event to the page when it listens to it.
void emit_to_page(Shell& shell, const std::string& event, const std::string& payload_json);

// Main thread: one "plugin:..." command that passed the access table.
void handle_plugin_command(Shell& shell, const std::string& command, const std::string& args_json, Reply reply);

// Main thread: hands a URL to the desktop's default handler (xdg-open when GIO has none).
Result<void> open_with_desktop(Shell& shell, const std::string& uri);

// The page's address for the window's url ("index.html" -> "app://localhost/index.html").
std::string page_uri(const WindowConfig& window);

}  // namespace shell
