// The window, the web view, the app:// scheme serving the embedded page, navigation policy, the
// command channel from the page and (test builds only) WebDriver automation.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <libsoup/soup.h>

#include "shell/access.hpp"
#include "shell/env_guard.hpp"
#include "shell/ipc.hpp"
#include "shell/shell_internal.hpp"

namespace shell {
namespace {

// ---- main-thread posting ------------------------------------------------------------------

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Asks not to be called again, so a posted function runs once whether it was queued or run
  // directly.
  return G_SOURCE_REMOVE;
}

// GLib calls this after run_posted, freeing the function and what it captured.
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// ---- answering the page --------------------------------------------------------------------

// One pending answer. Whoever finishes first answers; if every copy of the reply is dropped
// unanswered, the page still gets an error instead of a Promise that never settles.
struct ReplyState {
  // Both pointers are references this state owns until finish passes them to the posted function,
  // which releases them.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  // Atomic because copies of a reply may be called or dropped on different threads.
  std::atomic<bool> done{false};

  // WebKit lends both objects for the signal call only, while the answer may come much later, so
  // each gets a reference of its own.
  ReplyState(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  // A copy would hold the same two references and release them a second time.
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  // Runs when the last copy of the reply goes. After a normal answer, finish returns at once and
  // this error is not sent.
  ~ReplyState() { finish(fail("IPC_DROPPED: The command ended without an answer")); }

  void finish(const Result<std::string>& result) {
    // exchange returns the earlier value: the first caller sees false and goes on, later ones see
    // true and leave. This also keeps the references from being released twice.
    if (done.exchange(true)) return;
    // The posted function takes the bare pointers and not this object, which may be gone by the
    // time it runs, as when the destructor called finish.
    auto* r = reply;
    auto* c = js;
    // The text is built on the calling thread; the script value and the WebKit reply are touched
    // on the main thread only.
    post_to_main([r, c, text = ipc::answer(result)] {
      JSCValue* value = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

// std::function must be copyable while the state is not, so all copies share one state and its
// destructor runs after the last of them.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
  auto state = std::make_shared<ReplyState>(reply, js);
  return [state](Result<std::string> result) { state->finish(result); };
}

// Goes by the address the view has now, so the result can change with a navigation. No view, or a
// view without an address, counts as not showing the page.
bool showing_app_page(Shell& s) {
  const char* uri = s.view ? webkit_web_view_get_uri(s.view) : nullptr;
  return uri && is_app_origin(uri);
}

// Each path returns TRUE, which tells WebKit the reply is taken care of, even if it comes later.
// The checks run from origin to format to permission before a command reaches its handler.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  Reply answer = make_reply(reply, jsc_value_get_context(value));
  // Commands are answered only for the application's own pages (navigation elsewhere is refused
  // too; this holds even if a foreign page were shown).
  if (!showing_app_page(s)) {
    answer(fail("IPC_REFUSED: Commands are answered only for the application's own pages"));
    return TRUE;
  }
  // The bridge posts the result of JSON.stringify; an object posted directly to the channel is
  // refused.
  if (!jsc_value_is_string(value)) {
    answer(fail("IPC_INVALID: The message is not a JSON text"));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto call = ipc::parse_call(text ? text : "");
  // The parsed call has its own strings, so the text can go.
  g_free(text);
  if (!call) {
    answer(fail(call.error()));
    return TRUE;
  }
  // front() is valid because build refuses a context with no window.
  const auto& window = s.context.windows.front().label;
  // This check covers the program's own commands as well as the plugin ones, so a new command
  // needs permission whichever handler takes it.
  if (!is_allowed(s.context, window, true, call->command)) {
    answer(fail("Command " + call->command + " not allowed on window " + std::string(window)));
    return TRUE;
  }
  if (call->command.starts_with("plugin:")) {
    handle_plugin_command(s, call->command, call->args_json, std::move(answer));
  } else if (s.handler) {
    s.handler(call->command, call->args_json, std::move(answer));
  } else {
    answer(fail("Command " + call->command + " not found"));
  }
  return TRUE;
}

// ---- the app:// scheme ----------------------------------------------------------------------

void respond(WebKitURISchemeRequest* request, Shell& s, guint status, const char* reason, std::string body,
             std::string_view type) {
  // The body is copied into memory the GBytes owns, since WebKit may read the stream after this
  // function has returned. An empty body gives a null copy of size 0, which GBytes accepts.
  const gsize size = body.size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, reason);
  // A string_view need not end in a null byte, which the C functions rely on.
  const std::string mime(type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // With headers of its own the response takes its type from them, so name it there too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // Error answers pass through here too, so they carry the same policy as the page.
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(s.context.csp).c_str());
  // The browser will not guess a type, so a wrong one from content_type_for can stop a script or
  // style sheet from loading.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the response hold what they still need; these calls drop only the references
  // made here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The handler is called for the whole scheme, whatever the host, so addresses outside the
  // application's origin are refused here.
  if (!uri || !is_app_origin(uri)) {
    respond(request, s, 403, "Forbidden", "Forbidden", "text/plain");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // Escapes are decoded once, before the lookup: "/a%20b.js" looks up "/a b.js". A malformed
  // escape such as "%zz" gives null and is answered with 400.
  char* decoded = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
  if (!decoded) {
    respond(request, s, 400, "Bad Request", "Bad Request", "text/plain");
    return;
  }
  std::string key = decoded;
  g_free(decoded);
  if (key.empty() || key == "/") key = "/index.html";
  auto bytes = load_asset(s.context.assets, key);
  if (!bytes) {
    // The error's prefix alone separates a missing asset (404) from one that failed to load (500),
    // so load_asset has to keep that wording.
    const bool missing = bytes.error().starts_with("ASSET_NOT_FOUND");
    respond(request, s, missing ? 404 : 500, missing ? "Not Found" : "Internal Server Error", bytes.error(),
            "text/plain");
    return;
  }
  respond(request, s, 200, "OK", std::move(*bytes), content_type_for(key));
}

// ---- navigation -----------------------------------------------------------------------------

std::string action_uri(WebKitPolicyDecision* decision) {
  // The cast holds only for navigation and new-window decisions, the two types for which
  // on_decide_policy calls this.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const std::string uri = action_uri(decision);
    // The page never leaves the application's own origin.
    if (is_app_origin(uri) || uri == "about:blank") {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The address is copied before the decision is settled, as it is still needed for the
    // desktop's handler.
    const std::string uri = action_uri(decision);
    webkit_policy_decision_ignore(decision);  // one window only
    if (s.opener_plugin && s.open_links && url_in_scope(s.context.opener_scope, uri)) {
      (void)open_with_desktop(s, uri);  // fire and forget, like a click
    }
    return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  // The handlers of the earlier page are gone with it, and the new page registers its own under
  // new ids.
  if (event == WEBKIT_LOAD_STARTED) s.listeners.clear();
  // The limit thus counts crashes with no finished load between them. After three reloads in a row
  // the counter is 3, and a fourth crash is left alone.
  if (event == WEBKIT_LOAD_FINISHED) s.crash_reloads = 0;
}

// A crashed web process would leave a blank window: load the page again, a few times at most.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  // Cleared at once, so that events arriving before the reload are dropped instead of being sent
  // to a dead page.
  s.listeners.clear();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || s.crash_reloads >= 3) return;
  ++s.crash_reloads;
  webkit_web_view_load_uri(view, page_uri(s.context.windows.front()).c_str());
}

// A page that closes itself takes the same way out as the user: destroying the window runs
// on_window_destroy, which ends the loop.
void on_view_close(WebKitWebView*, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  if (s.window) gtk_widget_destroy(s.window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  // The view is the window's child and goes with it. With both pointers null, events still waiting
  // in the queue find no page and are dropped.
  s.window = nullptr;
  s.view = nullptr;
  gtk_main_quit();
}

// ---- automation (test builds only) ------------------------------------------------------------

#if defined(VORLANTHE_WEBDRIVER)

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // A WebDriver session gets the existing view and not a new one, so tests drive the real window.
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(s.context.product_name).c_str());
  webkit_application_info_set_version(info, s.context.version.major, s.context.version.minor, s.context.version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

// A private folder the web view can write to (made when missing).
bool usable_folder(const std::string& path) {
  // An existing folder counts as success and keeps its permissions; the mode applies only to
  // folders made here.
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return false;
  // Making or finding the folder does not prove it can be used: creating files in it needs both
  // write and search permission.
  return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) && access(path.c_str(), W_OK | X_OK) == 0;
}

// WebKit's own storage; the page keeps only its theme choice there (local storage). WebKit ends
// the process on a folder it cannot create, so when the application's folders cannot hold it (the
// data folder is a file, no permission) the view keeps it in memory for this run and the window
// still starts: the stores then report their own failure in the page.
WebKitWebsiteDataManager* website_data_manager() {
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/vorlanthe/webview";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/vorlanthe/webview";
  // Both folders must be usable; if either fails, neither is used.
  if (usable_folder(data_dir) && usable_folder(cache_dir)) {
    return webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  }
  return webkit_website_data_manager_new_ephemeral();
}

// Serves only the error text of build. Wayland's variable is preferred, and one set to an empty
// string counts as unset.
std::string display_name() {
  if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) return w;
  if (const char* x = std::getenv("DISPLAY"); x && *x) return x;
  return "";
}

}  // namespace

#if defined(VORLANTHE_WEBDRIVER)
bool automation_requested() {
  // The program takes no options; this one test-build switch is read from the command line.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all(std::istreambuf_iterator<char>(in), {});
  // Arguments are separated by null bytes. For "app\0--automation\0" start is 3 and end is 16, so
  // 12 characters from position 4 are compared.
  std::size_t start = all.find('\0');  // skip argv[0]
  while (start != std::string::npos && start + 1 < all.size()) {
    std::size_t end = all.find('\0', start + 1);
    // If the last argument has no closing null byte, end is npos: substr stops at the end of the
    // text and the loop then ends.
    if (all.substr(start + 1, end - start - 1) == "--automation") return true;
    start = end;
  }
  return false;
}
#endif

void post_to_main(std::function<void()> fn) {
  // A thread that owns the main context runs the function before this call returns; from another
  // thread it is queued. Callers on the main thread must therefore expect its effects at once.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                             delete_posted);
}

std::string page_uri(const WindowConfig& window) {
  std::string_view url = window.url;
  while (url.starts_with("/")) url.remove_prefix(1);
  // "index.html" and "//index.html" give the same address, as leading slashes are removed and one
  // is put back.
  return std::string(kAppOrigin) + "/" + std::string(url);
}

bool page_listens_to(Shell& s, const std::string& event) {
  if (!s.view || !showing_app_page(s)) return false;
  bool listened = false;
  // Several ids may share one event name; one match is enough, because the bridge itself passes
  // the event to each matching handler.
  for (const auto& [id, name] : s.listeners) listened = listened || name == event;
  return listened;
}

void emit_to_page(Shell& s, const std::string& event, const std::string& payload_json) {
  // Tested at delivery time, so an event for a page that has since navigated or stopped listening
  // is dropped, not kept.
  if (!page_listens_to(s, event)) return;
  const std::string script = ipc::event_script(event, payload_json);
  // Nothing waits for the script: with no callback given, its result and errors are not reported
  // here.
  webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

Builder create_builder() {
  Builder b{std::make_shared<Shell>()};
  // Owning the main context from the start keeps anything posted before the loop runs on this
  // thread: otherwise a worker could acquire the idle context and run GTK calls itself.
  g_main_context_acquire(g_main_context_default());
  // A first name only: build replaces it with the bundle identifier when there is one.
  g_set_prgname("vorlanthe");
  return b;
}

void register_dialog_plugin(Builder& b) { b.shell->dialog_plugin = true; }

void register_opener_plugin(Builder& b, bool open_links) {
  b.shell->opener_plugin = true;
  b.shell->open_links = open_links;
}

// There is one slot: a second call replaces the first state and drops this reference to it.
void manage(Builder& b, std::shared_ptr<void> state) { b.shell->managed = std::move(state); }

void register_command_handler(Builder& b, CommandHandler handler) { b.shell->handler = std::move(handler); }

void on_page_listen(Builder& b, ListenHook hook) { b.shell->on_listen = std::move(hook); }

// The sink holds the shell weakly, so a worker that keeps it does not keep the shell alive.
EventSink event_sink(const Builder& b) {
  std::weak_ptr<Shell> weak = b.shell;
  return [weak](const std::string& event, const std::string& payload_json) {
    // The strings are captured by value, since the caller's may be gone when the function runs.
    post_to_main([weak, event, payload_json] {
      // The locked pointer keeps the shell alive during the call. Before build has finished its
      // setup, events are dropped.
      if (auto s = weak.lock(); s && s->built) emit_to_page(*s, event, payload_json);
    });
  };
}

BuiltEventSink built_event_sink(const Builder& b) {
  std::weak_ptr<Shell> weak = b.shell;
  return [weak](const std::string& event, std::function<std::string()> build_payload) {
    post_to_main([weak, event, build = std::move(build_payload)] {
      auto s = weak.lock();
      // Tested before the payload is built, so an event nobody listens to costs no building work.
      if (!s || !s->built || !page_listens_to(*s, event)) return;
      std::string payload;
      try {
        payload = build();
      } catch (...) {
        return;  // a failure to emit is ignored
      }
      emit_to_page(*s, event, payload);
    });
  };
}

// The order is fixed: environment, then GTK, then the web context and its handlers, then the view,
// and loading last. The signal handlers get a plain pointer to the shell, so the builder's shell
// must outlive the window.
Result<void> build(Builder& b, const Context& context) {
  Shell& s = *b.shell;
  // Later code here and in the callbacks takes the first window without checking again.
  if (context.windows.empty()) return fail("the application context has no window");
  // Kept in the shell because the callbacks read it long after this function has returned.
  s.context = context;
  apply_dmabuf_guard();
  apply_cpu_painting();
  gtk_disable_setlocale();  // the run function set the locale before any thread started
  // The window's class (X11 WM_CLASS, Wayland app id) is the bundle identifier, which names the
  // installed desktop entry: that is how a desktop matches the window to the entry and its icon.
  // GDK takes the class from its own --class option (else it capitalises the program name).
  std::string app_id(context.identifier);
  std::string class_option = "--class=" + app_id;
  std::vector<char*> args{app_id.data()};
  if (!app_id.empty()) {
    g_set_prgname(app_id.c_str());
    args.push_back(class_option.data());
  }
  // The argument list ends in a null pointer that is not counted: with an identifier it has three
  // entries and argc is 2.
  args.push_back(nullptr);
  int argc = static_cast<int>(args.size()) - 1;
  char** argv = args.data();
  // Unlike gtk_init, this reports failure instead of ending the process, so the caller gets an
  // error it can show.
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open display: " + display_name());
  g_set_application_name(std::string(context.product_name).c_str());
#if defined(VORLANTHE_WEBDRIVER)
  s.automation = automation_requested();
#endif
  const WindowConfig& wc = context.windows.front();

  WebKitWebsiteDataManager* data = website_data_manager();
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Has to be set before the context starts a web process.
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  // Registered before the view loads its first address, which uses this scheme.
  webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), on_app_request, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Lets the page count as a secure context, as one served over https would.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
#if defined(VORLANTHE_WEBDRIVER)
  if (s.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), &s);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge goes into the top frame of this origin only; embedded frames do not get it.
  const char* allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(ipc::bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, ipc::kChannel, nullptr)) {
    return fail("cannot register the page's command channel");
  }
  // The signal's detail limits the handler to this one channel. Nothing is loaded yet, so no
  // message can arrive before it is connected.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + ipc::kChannel).c_str(),
                   G_CALLBACK(on_script_message), &s);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
  // The context, content manager and automation flag can be set only at construction, so they are
  // passed here and have no setter calls later.
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                        "settings", settings, "is-controlled-by-automation", s.automation ? TRUE : FALSE,
                                        nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);  // the view holds it
  // Connected before the load below, so that the policy and the listener reset apply from the
  // first page on.
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);
  g_signal_connect(s.view, "close", G_CALLBACK(on_view_close), &s);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), std::string(wc.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(s.window), wc.width, wc.height);
  GdkGeometry min{};
  min.min_width = wc.min_width;
  min.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &min, GDK_HINT_MIN_SIZE);
  if (wc.center) gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);
  const Icon& icon = context.default_icon;
  // Four bytes per pixel: a 32 by 32 icon needs 4096. On any other size the icon is skipped, as
  // the pixbuf would read beyond the data.
  if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    // The pixbuf does not copy the pixels and has no function to free them, so the icon's data
    // must stay in place while the window uses it. A row of 32 pixels takes 128 bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(s.window), pixbuf);
    g_object_unref(pixbuf);
  }
  g_signal_connect(s.window, "destroy", G_CALLBACK(on_window_destroy), &s);
  // The window takes over the view here, so destroying the window releases both.
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  // Set before loading starts: the event sinks drop everything until then, and run_event_loop
  // returns at once without it.
  s.built = true;
  webkit_web_view_load_uri(s.view, page_uri(wc).c_str());
  gtk_widget_show_all(s.window);
  // Keys go to the page from the start, without a click on it first.
  gtk_widget_grab_focus(GTK_WIDGET(s.view));
  return ok();
}

// gtk_main returns after on_window_destroy calls gtk_main_quit.
void run_event_loop(Builder& b) {
  if (b.shell->built) gtk_main();
}

}  // namespace shell
