// The floor the shell benchmarks compare against: a bare WebKitGTK program
// with the same window and the same embedded page, and a bridge that only
// echoes what it gets.
//
//   bare_shell [--accel=never|always|ondemand]   (default: WebKit's own)
//
// BARE_PROBE names a script injected at document start, as MARLUNE_TEST_PROBE
// does for marlune. The probe sees window.__BARE__ instead of __MARLUNE__.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/assets.hpp"

using marlune::shell::AssetStore;
using marlune::shell::embedded_assets;

namespace {

// Points at the AssetStore on main's stack. It is set before any page loads, so on_scheme can read
// it, and it stays valid for as long as gtk_main runs.
AssetStore* g_assets;
// Monotonic arrival stamps in nanoseconds, one for each bridge message since the last __arrivals
// request, that request's own stamp included.
std::vector<long long> g_arrivals;

// Injected at document start into the top frame. Each call posts a JSON string {n, a} to the
// "bare" handler. Because on_message echoes plain requests back unchanged, invoke resolves to the
// args it sent. arrivals resolves to the parsed array of gaps, and report and exit resolve to the
// raw echoed text.
constexpr const char* kBridge = R"JS((function () {
  var mh = window.webkit.messageHandlers.bare;
  var post = mh.postMessage.bind(mh);
  window.__BARE__ = {
    invoke: function (cmd, args) {
      return post(JSON.stringify({ n: cmd, a: args === undefined ? {} : args })).then(function (r) {
        return JSON.parse(r).a;
      });
    },
    report: function (line) { return post(JSON.stringify({ n: '__report', a: { line: line } })); },
    arrivals: function () { return post(JSON.stringify({ n: '__arrivals', a: {} })).then(JSON.parse); },
    exit: function () { return post(JSON.stringify({ n: '__exit', a: {} })); }
  };
})();)JS";

void on_scheme(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto asset = g_assets->get(path ? path : "/");
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  const std::string& b = *asset->bytes;
  // The stream wraps the asset's bytes with no destroy function, so the bytes must outlive the
  // request. They belong to the store, which lives until the program ends.
  GInputStream* s = g_memory_input_stream_new_from_data(b.data(), static_cast<gssize>(b.size()), nullptr);
  std::string mime(asset->mime);
  webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(b.size()), mime.c_str());
  g_object_unref(s);
}

// CLOCK_MONOTONIC in nanoseconds: 2 s and 5 ns give 2000000005.
long long now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Every message is stamped, turned into its JSON text and matched by substring on its name. The
// reply is always the string s: the request echoed back, or the list of gaps for __arrivals.
// Returning TRUE tells WebKit this handler answers the message.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer win) {
  // The monotonic microseconds are multiplied by 1000 to get nanoseconds. Control messages are
  // stamped too.
  g_arrivals.push_back(g_get_monotonic_time() * 1000);
  char* text = jsc_value_to_string(value);
  std::string s = text ? text : "";
  g_free(text);
  JSCContext* ctx = jsc_value_get_context(value);
  // Control messages of the probe; everything else is echoed.
  if (s.find("\"n\":\"__report\"") != std::string::npos) {
    auto at = s.find("\"line\":\"");
    // Takes the text after "line":" up to the last double quote in the whole message. For
    // {"n":"__report","a":{"line":"ready"}}, it yields ready. Escapes inside the line stay as they
    // were written.
    std::string line = at == std::string::npos ? "" : s.substr(at + 8, s.rfind('"') - at - 8);
    // Flushed at once so that a process reading this output sees each probe line as it happens.
    std::printf("marlune-probe: %s @%lld\n", line.c_str(), now_ns());
    std::fflush(stdout);
  } else if (s.find("\"n\":\"__arrivals\"") != std::string::npos) {
    std::string out = "[";
    // Gaps between consecutive stamps: stamps 100, 250 and 400 give [150,150], and one stamp gives
    // []. The last gap ends at this __arrivals request.
    for (size_t i = 1; i < g_arrivals.size(); ++i)
      out += (i > 1 ? "," : "") + std::to_string(g_arrivals[i] - g_arrivals[i - 1]);
    out += "]";
    // The next message's stamp starts the next window.
    g_arrivals.clear();
    s = out;
  } else if (s.find("\"n\":\"__exit\"") != std::string::npos) {
    // Destroying the window emits "destroy", which quits the main loop. The reply below is still
    // sent.
    gtk_widget_destroy(GTK_WIDGET(win));
  }
  JSCValue* v = jsc_value_new_string(ctx, s.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // The store must outlive gtk_main, since g_assets points at it.
  AssetStore assets(embedded_assets());
  g_assets = &assets;

  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "bare", on_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(ctx), "bare");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge);
  // The probe is added after the bridge, both at document start in the top frame. If the file
  // cannot be read, no probe is injected.
  if (const char* probe_path = std::getenv("BARE_PROBE")) {
    gchar* probe = nullptr;
    if (g_file_get_contents(probe_path, &probe, nullptr, nullptr)) {
      WebKitUserScript* ps = webkit_user_script_new(probe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, ps);
      g_free(probe);
    }
  }
  // Registers "bare" in the default script world. This matches the "::bare" detail of the signal
  // connected below.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // Only the exact strings --accel=never and --accel=always change the policy. Anything else,
  // --accel=ondemand included, leaves WebKit's default.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--accel=never") == 0)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    else if (std::strcmp(argv[i], "--accel=always") == 0)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                                     "user-content-manager", ucm, "settings", settings, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The window is passed as user data so that __exit can destroy it.
  g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_message), win);
  gtk_window_set_title(GTK_WINDOW(win), "Marlune");
  gtk_window_set_default_size(GTK_WINDOW(win), 1400, 1000);
  GdkGeometry geom{};
  geom.min_width = 900;
  geom.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geom, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_widget_show_all(win);
  gtk_main();
  std::fflush(nullptr);
  // _Exit skips exit handlers and static destructors, so stdout is flushed first to keep buffered
  // output.
  std::_Exit(0);
}
