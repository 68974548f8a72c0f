// The page start bench's baseline: a plain WebKitGTK window of the application's size and web view
// settings, showing a trivial page (or, with --page DIR, the files of DIR) from a custom scheme,
// driven by WebKitWebDriver like the application (--automation).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Opens one GTK window with one web view and runs the main loop until the window is destroyed.
// main registers on_request for the bare scheme before it loads the first page, and that handler
// answers from the constant page or from a folder. Under automation, on_automation_started
// connects on_create_view to the new session, which is then given the view already in the window.
// The callbacks for requests and automation share one Bare on main's stack, which outlives the
// loop.
constexpr const char* kTrivialPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Bare</title></head>"
    "<body><p>A bare web view.</p></body></html>";

struct Bare {
  WebKitWebView* view = nullptr;
  std::string dir;  // empty: the trivial page
};

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* ext) {
    std::size_t n = std::strlen(ext);
    // The size test comes first since path.size() - n would wrap on a shorter path. For "/app.js"
    // and ".js", 7 - 3 = 4 and the comparison starts at the dot.
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const Bare& b = *static_cast<Bare*>(data);
  std::string body;
  std::string path = webkit_uri_scheme_request_get_path(request);
  const char* mime = "text/html";
  if (b.dir.empty()) {
    body = kTrivialPage;
  } else {
    // The two dots count anywhere in the path, so "/a..b.js" is replaced too; the new path then
    // goes through the ordinary file lookup below.
    if (path.find("..") != std::string::npos) path = "/missing";
    std::ifstream in(b.dir + path, std::ios::binary);
    if (!in) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    body.assign(std::istreambuf_iterator<char>(in), {});
    mime = mime_of(path);
  }
  // g_bytes_new copies the body, because WebKit may still read the stream after this callback has
  // returned and body is gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), mime);
  // The request keeps its own reference to the stream, and the stream to the bytes, so these two
  // calls only give up the local ones.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer data) { return static_cast<Bare*>(data)->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), data);
}

// Destroying the window fires its destroy signal, which main ties to gtk_main_quit, so a page
// closing itself ends the program.
void on_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

}  // namespace

int main(int argc, char** argv) {
  Bare b;
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
    if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) b.dir = argv[++i];
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(webkit_website_data_manager_new_ephemeral());
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Has to be set before WebKit starts the first web process.
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  webkit_web_context_register_uri_scheme(web, "bare", on_request, &b, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  if (automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    // b.view is still null here; the handler gets the address of b and runs from the main loop,
    // after the view is set.
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), &b);
  }
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
  // web-context and is-controlled-by-automation can be set only at construction, hence
  // g_object_new with the properties given at once.
  b.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings,
                                        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(web);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 460, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(b.view, "close", G_CALLBACK(on_close), window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(b.view));
  webkit_web_view_load_uri(b.view, "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
