// The shell's own commands: events, application and window queries, native dialogs, the opener.
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/access.hpp"
#include "shell/ipc.hpp"
#include "shell/shell_internal.hpp"

namespace shell {
namespace {

// Ordered: a payload the page emits reaches its listeners with its members in the page's order.
using json = nlohmann::ordered_json;

// Writes compact JSON. Bytes that are not valid UTF-8 become the replacement character; the
// default handler would throw instead, out of a GTK callback in the case of the dialogs.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string args_error(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// Typed reading of the page's arguments, with the command surface's wording.
struct Args {
  // Only a reference: an Args must not outlive the command's string. The dialogs answer after
  // handle_plugin_command has returned, so their callbacks keep copied values and never an Args.
  const std::string& command;
  json doc;

  // Null counts as missing, but an empty string is accepted and returned.
  Result<std::string> text(const std::string& key) const {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) {
      return fail(args_error(key, command, "command " + command + " missing required key " + key));
    }
    if (!it->is_string()) return fail(args_error(key, command, std::string("invalid type: ") + it->type_name() + ", expected a string"));
    return it->get<std::string>();
  }

  // Three outcomes: an error for a wrong type, an empty optional for an absent or null key,
  // otherwise the text. Callers test the Result first and the optional inside it second.
  Result<std::optional<std::string>> optional_text(const std::string& key) const {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(args_error(key, command, std::string("invalid type: ") + it->type_name() + ", expected a string"));
    return std::optional<std::string>(it->get<std::string>());
  }

  // An absent or null key reads as false; text such as "true" is an error, not a conversion.
  Result<bool> flag(const std::string& key) const {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return false;
    if (!it->is_boolean()) return fail(args_error(key, command, std::string("invalid type: ") + it->type_name() + ", expected a boolean"));
    return it->get<bool>();
  }
};

// File names are bytes in the file system's encoding, while the page needs UTF-8. When conversion
// fails, the invalid bytes are replaced, so the page can show the name but the result may no
// longer open the file.
std::string utf8_path(const char* filename) {
  if (char* utf8 = g_filename_to_utf8(filename, -1, nullptr, nullptr, nullptr)) {
    std::string out = utf8;
    g_free(utf8);
    return out;
  }
  char* valid = g_utf8_make_valid(filename, -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

// Carries one file dialog's answer from file_dialog to its response callback, which deletes it.
struct DialogCall {
  Reply reply;
  // Decides the shape of the answer: an array of paths, or one path as a string.
  bool multiple;
};

// Runs once the user has chosen or cancelled. Two files picked with multiple set answer
// ["/a","/b"], one without it answers "/a", and a cancelled dialog answers null.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The caller owns both the list and its strings, so both are freed once the paths are copied.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json paths = json::array();
    for (GSList* f = files; f; f = f->next) paths.push_back(utf8_path(static_cast<const char*>(f->data)));
    g_slist_free_full(files, g_free);
    if (call->multiple) {
      answer = paths;
    } else if (!paths.empty()) {
      answer = paths.front();
    }
  }
  // The reply lives inside the call record, so it has to run before the record is deleted.
  call->reply(dump(answer));
  delete call;
  // A native dialog is not a widget and has no parent to free it: this drops the reference that
  // file_dialog got on creating it.
  g_object_unref(dialog);
}

// Returns as soon as the dialog is shown; the event loop keeps running and the answer comes from
// the response callback.
void file_dialog(Shell& s, GtkFileChooserAction action, const Args& args, Reply reply) {
  auto title = args.optional_text("title");
  auto default_path = args.optional_text("defaultPath");
  auto multiple = args.flag("multiple");
  // Arguments are checked before anything is created, so these early returns leave no dialog to
  // release.
  if (!title) return reply(fail(title.error()));
  if (!default_path) return reply(fail(default_path.error()));
  if (!multiple) return reply(fail(multiple.error()));
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* fallback = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Choose a folder"
                         : save                                         ? "Save file"
                                                                        : "Open file";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title->value_or(fallback).c_str(), GTK_WINDOW(s.window),
                                                             action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, !save && *multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (const auto& path = *default_path) {
    // An existing folder becomes the starting place in each mode. Another path is used only for
    // saving, where it proposes the file name; for opening it is ignored.
    if (g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path->c_str());
    } else if (save) {
      gtk_file_chooser_set_filename(chooser, path->c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Stores what the dialog really allows: a save dialog asked for multiple still answers a single
  // string.
  auto* call = new DialogCall{std::move(reply), !save && *multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The response code is ignored: pressing OK and closing the dialog both answer null, so the page
// learns only that the message was dismissed.
void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  auto* reply = static_cast<Reply*>(data);
  (*reply)(std::string("null"));
  // GTK does not own the heap copy made in message_dialog, so it is freed here, after its one use.
  delete reply;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog(Shell& s, const Args& args, Reply reply) {
  auto message = args.text("message");
  if (!message) return reply(fail(message.error()));
  auto title = args.optional_text("title");
  auto kind = args.optional_text("kind");
  if (!title) return reply(fail(title.error()));
  if (!kind) return reply(fail(kind.error()));
  // A missing or unknown kind stays an information message, since an empty optional equals neither
  // text.
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (*kind == "warning") type = GTK_MESSAGE_WARNING;
  if (*kind == "error") type = GTK_MESSAGE_ERROR;
  // The message is passed as an argument to "%s", so a percent sign in the page's text is shown
  // and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(s.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                             message->c_str());
  if (*title) gtk_window_set_title(GTK_WINDOW(dialog), (*title)->c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new Reply(std::move(reply)));
  gtk_widget_show(dialog);
}

// The scope is checked here and not in open_with_desktop, which opens whatever it is given; a new
// caller has to make its own check.
void open_url(Shell& s, const Args& args, Reply reply) {
  auto url = args.text("url");
  if (!url) return reply(fail(url.error()));
  if (!url_in_scope(s.context.opener_scope, *url)) {
    return reply(fail("Not allowed to open URL " + *url + ": it is outside the opener's scope"));
  }
  auto opened = open_with_desktop(s, *url);
  // A command without a value answers the JSON text null, because the reply must carry valid JSON.
  reply(opened ? Result<std::string>("null") : Result<std::string>(fail(opened.error())));
}

void reveal_item(Shell& s, const Args& args, Reply reply) {
  auto path = args.text("path");
  if (!path) return reply(fail(path.error()));
  // A relative path would depend on the process's working directory, so only absolute ones are
  // taken.
  if (!g_path_is_absolute(path->c_str()) || !g_file_test(path->c_str(), G_FILE_TEST_EXISTS)) {
    return reply(fail("Cannot reveal " + *path + ": no such item"));
  }
  GFile* file = g_file_new_for_path(path->c_str());
  GFile* parent = g_file_get_parent(file);
  char* uri = g_file_get_uri(parent ? parent : file);
  // The address is copied into a std::string for the call, so it can be freed right after.
  auto opened = open_with_desktop(s, uri);
  g_free(uri);
  if (parent) g_object_unref(parent);
  g_object_unref(file);
  reply(opened ? Result<std::string>("null") : Result<std::string>(fail(opened.error())));
}

}  // namespace

// Tries GIO first, then xdg-open. Success means that the address was handed over or the program
// started; nothing waits for it or reads its exit status.
Result<void> open_with_desktop(Shell& s, const std::string& uri) {
  GError* error = nullptr;
  GdkAppLaunchContext* launch =
      s.window ? gdk_display_get_app_launch_context(gtk_widget_get_display(s.window)) : nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), launch ? G_APP_LAUNCH_CONTEXT(launch) : nullptr, &error);
  if (launch) g_object_unref(launch);
  if (launched) return ok();
  // GIO's reason is saved before the error is cleared: the next call needs an empty GError, and
  // the final message reports this first failure.
  std::string why = error ? error->message : "no handler";
  g_clear_error(&error);
  // Where GIO knows no handler (no desktop environment), the desktop's own opener may.
  const char* argv[] = {"xdg-open", uri.c_str(), nullptr};
  // The address is one element of the argument list and no shell splits it; the program is looked
  // up in PATH.
  if (g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                    nullptr, nullptr, &error)) {
    return ok();
  }
  g_clear_error(&error);
  return fail("Failed to open " + uri + ": " + why);
}

void handle_plugin_command(Shell& s, const std::string& command, const std::string& args_json, Reply reply) {
  // Parsing without exceptions gives a discarded value on bad text, which the next line turns into
  // an empty object, so required keys are then reported as missing.
  Args args{command, json::parse(args_json, nullptr, false)};
  if (!args.doc.is_object()) args.doc = json::object();
  // Holds the reply by reference, so it must not run after the reply has been moved into a dialog
  // or opener function; those branches return at once.
  const auto not_found = [&] { reply(fail("Command " + command + " not found")); };

  if (command == "plugin:event|listen") {
    auto event = args.text("event");
    if (!event) return reply(fail(event.error()));
    if (!ipc::valid_event_name(*event)) return reply(fail("Invalid event name " + *event));
    // Ids start at 1 and are not reused, even after a reload clears the listeners. A late unlisten
    // from an earlier page therefore cannot remove a newer listener.
    const auto id = s.next_listener++;
    s.listeners[id] = *event;
    reply(std::to_string(id));
    // The answer goes out first, so the page has registered its handler when an event follows.
    if (s.on_listen) s.on_listen(*event);
    return;
  }
  if (command == "plugin:event|unlisten") {
    auto it = args.doc.find("eventId");
    // Negative numbers, fractions and text are all reported as a missing key.
    if (it == args.doc.end() || !it->is_number_unsigned()) {
      return reply(fail(args_error("eventId", command, "command " + command + " missing required key eventId")));
    }
    // Erasing an unknown id does nothing, so unlistening twice still answers null.
    s.listeners.erase(it->get<std::uint64_t>());
    return reply(std::string("null"));
  }
  if (command == "plugin:event|emit") {
    auto event = args.text("event");
    if (!event) return reply(fail(event.error()));
    if (!ipc::valid_event_name(*event)) return reply(fail("Invalid event name " + *event));
    // A missing payload is sent as null. The command answers null even when no listener takes the
    // event.
    emit_to_page(s, *event, dump(args.doc.value("payload", json(nullptr))));
    return reply(std::string("null"));
  }
  // Dumping adds the quotes and escapes that make plain text a JSON value.
  if (command == "plugin:app|name") return reply(dump(std::string(s.context.product_name)));
  if (command == "plugin:app|version") return reply(dump(std::string(s.context.version_text)));
  if (command == "plugin:app|identifier") return reply(dump(std::string(s.context.identifier)));
  if (command == "plugin:window|title") {
    // The window pointer is null once the window is destroyed, and a window may have no title;
    // both answer an empty string.
    const char* title = s.window ? gtk_window_get_title(GTK_WINDOW(s.window)) : nullptr;
    return reply(dump(std::string(title ? title : "")));
  }
  if (command == "plugin:window|is_maximized") {
    return reply(dump(s.window && gtk_window_is_maximized(GTK_WINDOW(s.window))));
  }
  if (command == "plugin:window|toggle_maximize") {
    if (s.window) {
      if (gtk_window_is_maximized(GTK_WINDOW(s.window))) {
        gtk_window_unmaximize(GTK_WINDOW(s.window));
      } else {
        gtk_window_maximize(GTK_WINDOW(s.window));
      }
    }
    return reply(std::string("null"));
  }
  if (command.starts_with("plugin:dialog|")) {
    // An unregistered plugin answers exactly like an unknown command.
    if (!s.dialog_plugin) return not_found();
    if (command == "plugin:dialog|open") {
      auto directory = args.flag("directory");
      if (!directory) return reply(fail(directory.error()));
      return file_dialog(s, *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, args,
                         std::move(reply));
    }
    if (command == "plugin:dialog|save") return file_dialog(s, GTK_FILE_CHOOSER_ACTION_SAVE, args, std::move(reply));
    if (command == "plugin:dialog|message") return message_dialog(s, args, std::move(reply));
    return not_found();
  }
  if (command.starts_with("plugin:opener|")) {
    if (!s.opener_plugin) return not_found();
    if (command == "plugin:opener|open_url") return open_url(s, args, std::move(reply));
    if (command == "plugin:opener|reveal_item_in_dir") return reveal_item(s, args, std::move(reply));
  }
  // Unknown opener commands arrive here too, as their block has no fallback of its own.
  not_found();
}

}  // namespace shell
