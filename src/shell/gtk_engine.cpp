// The GTK 3 / WebKitGTK side of the shell: window, web view, custom scheme,
// bridge, navigation rules and the desktop operations of the plug-ins.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>

#include "core/app_exit.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "shell/assets.hpp"
#include "shell/page_api.hpp"
#include "shell/plugins.hpp"
#include "shell/shell.hpp"
#include "shell/test_commands.hpp"

namespace marlune::shell {
namespace {

// Tag passed to every log call in this file, so the shell's lines can be filtered together.
constexpr std::string_view kTarget = "marlune";
constexpr const char* kScheme = "marlune";
// Prefix that is_app_uri checks; the page itself is loaded from this origin followed by "/" and
// the configured page name.
constexpr std::string_view kOrigin = "marlune://localhost";
// Name under which the reply-capable message handler is registered; the "::marlune" detail on the
// signal connected in create must be the same text, or on_message is never called.
constexpr const char* kHandlerName = "marlune";

// Builds 32 hex characters, each from the low four bits of one random_device draw, so the token
// carries 128 random bits. A fresh token is made for each Engine and is only ever written into the
// injected page script.
std::string random_token() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += kHex[rd() & 15];
  return t;
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.substr(0, kOrigin.size()) == kOrigin && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

// Falls back both when the variable is unset and when it is set to an empty string.
std::string env_path(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

class Engine;

// One answer for one page call. Owns a reference on the WebKit reply until
// the answer has gone out on the GTK thread; a call whose handler drops it
// unanswered still gets an error, so no page promise is left hanging.
struct PendingReply {
  // Engine that queues the answer; it outlives every reply because the Engine is never deleted.
  Engine* engine;
  // Reference taken in on_message so the reply outlives the signal; drain releases it after
  // returning the value.
  WebKitScriptMessageReply* reply;
  // Context the answer string is created in; also referenced in on_message and released by drain.
  JSCContext* js;
  // Set by whichever path answers first (handler, error path or destructor); exchange makes sure
  // push_reply runs once per call.
  std::atomic<bool> answered{false};
  ~PendingReply();
};

// Desktop implementation over one GTK window holding one WebKit view. Page calls arrive on the GTK
// thread through on_message, and answers and events from any thread meet in one locked queue that
// drain sends out on the GTK thread. create must run before run.
class Engine final : public Desktop {
 public:
  // Members start in declaration order, so folders_ is filled from the environment before plugins_
  // builds its scopes from it. The WebKit version reaches the plug-ins as "major.minor.micro".
  Engine(const AppContext& ctx, RunOptions opt, std::vector<std::string_view> plugins, CommandHandler handler)
      : ctx_(ctx),
        opt_(std::move(opt)),
        plugin_names_(std::move(plugins)),
        handler_(std::move(handler)),
        assets_(ctx.assets),
        token_(random_token()),
        folders_(Folders::from_environment()),
        plugins_(*this, Scopes::for_folders(folders_),
                 AppInfo{ctx.product_name, ctx.version, ctx.identifier,
                         std::to_string(webkit_get_major_version()) + "." +
                             std::to_string(webkit_get_minor_version()) + "." +
                             std::to_string(webkit_get_micro_version())}) {}

  // Builds the data context, bridge, view and window and starts loading the page; run may only
  // follow a successful create.
  Status create();
  // Blocks in the GTK main loop until the window is destroyed, then returns the code set by exit.
  int run();

  // Called from any thread.
  void push_reply(WebKitScriptMessageReply* r, JSCContext* js, bool ok, std::string payload);
  // Drops any payload that is not one JSON value; otherwise queues the event behind everything
  // already waiting.
  void push_event(std::string name, std::string payload);

  // Desktop
  void pick(const PickRequest& req, std::function<void(std::vector<std::string>)> done) override;
  void message(MessageKind kind, const std::string& title, const std::string& text,
               std::function<void(bool)> done) override;
  // Tests with hooks on write the target to the open log instead of launching anything.
  Status open(const std::string& target) override;
  // Shows the item in the file manager, or falls back to opening its folder.
  Status reveal(const std::string& path) override;
  Status notify(const std::string& title, const std::string& body) override;
  // Records the code and destroys the window; run returns that code.
  void exit(int code) override;
  // Starts a new copy of the executable, then ends this one with code 0.
  void relaunch() override;
  void emit(const std::string& name, std::string payload_json) override { push_event(name, std::move(payload_json)); }

 private:
  // Queue entry: an event when is_event is set (name and payload), otherwise an answer (reply, js,
  // ok and payload).
  struct Out {
    bool is_event;
    std::string name;
    std::string payload;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    bool ok = false;
  };

  // All static handlers get the Engine through the GLib user-data pointer registered with them.
  static void on_scheme(WebKitURISchemeRequest* req, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean on_drain(gpointer self);
  static void on_eval_done(GObject* view, GAsyncResult* res, gpointer self);

  // Runs on the GTK thread for every page call; it must answer through the reply function or let
  // the last copy of pending drop.
  void handle_call(const std::string& text, std::shared_ptr<PendingReply> pending);
  void schedule_drain();
  void drain();
  // Test hooks (picker answers, open log) apply only when automation mode is on.
  bool hooks() const { return opt_.automation; }
  // Stores arrival times in nanoseconds (GLib's microseconds times 1000) and stops recording at
  // 200000 entries, so an unread list cannot grow without end.
  void record_arrival() {
    if (arrivals_.size() < 200000) arrivals_.push_back(g_get_monotonic_time() * 1000);
  }

  const AppContext& ctx_;
  RunOptions opt_;
  std::vector<std::string_view> plugin_names_;
  CommandHandler handler_;
  AssetStore assets_;
  std::string token_;
  Folders folders_;
  Plugins plugins_;

  // Set to null by the window's destroy handler, so exit and on_view_close do nothing once the
  // window is gone.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_ctx_ = nullptr;
  int exit_code_ = 0;

  // Guards queue_, drain_scheduled_ and eval_in_flight_, which workers and the GTK thread both
  // touch.
  std::mutex mu_;
  std::deque<Out> queue_;
  // True while an on_drain is queued or a drain is running, so pushes from many threads queue at
  // most one.
  bool drain_scheduled_ = false;
  // True while an event script is running in the page; no answer or later event is sent until
  // on_eval_done clears it.
  bool eval_in_flight_ = false;
  std::vector<long long> arrivals_;  // test mode only, GTK thread only
};

// Runs when the last copy of the shared pointer goes away; if nothing answered, the page still
// gets an error rather than a promise that never settles.
PendingReply::~PendingReply() {
  if (!answered.exchange(true)) engine->push_reply(reply, js, false, "the command ended without an answer");
}

void Engine::on_scheme(WebKitURISchemeRequest* req, gpointer p) {
  auto* self = static_cast<Engine*>(p);
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto asset = self->assets_.get(path ? path : "/");
  // Unknown paths get a plain-text 404 whose body is a static array, so the stream borrows it with
  // no destroy function.
  if (!asset) {
    static const char kBody[] = "not found";
    GInputStream* s = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, sizeof kBody - 1);
    webkit_uri_scheme_response_set_status(resp, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    // The local references are dropped only after the request has been finished with the response.
    g_object_unref(s);
    log::debug(kTarget, "[Shell] 404 {}", path ? path : "");
    return;
  }
  // The cache keeps the bytes for the whole run, so the stream can borrow them.
  const std::string& bytes = *asset->bytes;
  // Borrows the cached bytes with a null destroy function; the size is passed so bytes after an
  // embedded zero are sent as well.
  GInputStream* s = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, static_cast<gint64>(bytes.size()));
  // Copied into a std::string so the type can be handed to C calls that need a terminated string.
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  // The page's own fetches see the type too, not only the loader.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(s);
}

// Entry point for page calls: takes references on the reply and its JavaScript context, reads the
// message as a string and hands both to handle_call.
gboolean Engine::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer p) {
  auto* self = static_cast<Engine*>(p);
  // Arrival is stamped before any parsing, so the measured gaps include only what happens between
  // messages.
  if (self->opt_.test_commands) self->record_arrival();
  auto pending = std::make_shared<PendingReply>();
  pending->engine = self;
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::string text;
  // A message that is not a string leaves text empty, which fails parsing and is refused as coming
  // from outside the app's page.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  try {
    self->handle_call(text, pending);
  } catch (const std::exception& e) {
    // Nothing may unwind through the event loop; the call still gets its answer.
    if (!pending->answered.exchange(true))
      self->push_reply(pending->reply, pending->js, false, std::string("the call failed: ") + e.what());
  }
  // TRUE tells WebKit the reply will be given, possibly later through the queue, so it must not
  // answer the call itself.
  return TRUE;
}

// Checks the envelope {"t": token, "n": name, "a": args text}, then routes in a fixed order:
// plug-in calls, the arrivals query, test commands, the application's handler, and finally a
// not-found error.
void Engine::handle_call(const std::string& text, std::shared_ptr<PendingReply> pending) {
  // Each copy of this function keeps pending alive; a handler that keeps it for an async answer
  // delays the destructor's fallback until it lets go.
  command::ReplyFn reply = [pending](bool ok, std::string payload) {
    if (pending->answered.exchange(true)) return;
    pending->engine->push_reply(pending->reply, pending->js, ok, std::move(payload));
  };
  // The envelope is read with the strict reader (bounded depth); the
  // arguments travel inside it as the page's own JSON text, which goes to the
  // command handler exactly as the page wrote it.
  auto parsed = json::parse(text);
  // Both "t" and "n" must be strings, so the get_ref and get calls below cannot throw on the type.
  const bool well_formed = parsed && parsed->is_object() && parsed->contains("t") && (*parsed)["t"].is_string() &&
                           parsed->contains("n") && (*parsed)["n"].is_string();
  // Only the script injected into the app's own top frame knows the token,
  // and only while the view shows the app's own page.
  if (!well_formed || (*parsed)["t"].get_ref<const std::string&>() != token_ ||
      !is_app_uri(webkit_web_view_get_uri(view_))) {
    // The same refusal covers a malformed envelope, a wrong token and a view that has left the
    // app's origin.
    log::warn(kTarget, "[Shell] ✗ refused a call from outside the app's own page");
    return reply(false, "access refused: calls are only accepted from the application's own page");
  }
  auto& msg = *parsed;
  std::string name = msg["n"].get<std::string>();
  // Any "b" key refuses the call, whatever its value.
  if (msg.contains("b")) {
    return reply(false, "invalid args for command `" + name +
                            "`: expected a JSON object of arguments but received a bytes payload");
  }
  // A missing or non-string "a" becomes "{}", so handlers always get JSON text.
  std::string args_json = msg.contains("a") && msg["a"].is_string() ? msg["a"].get<std::string>() : "{}";
  // Plug-in arguments are parsed here; a parse error goes back in the answer and the plug-in is
  // not called.
  if (Plugins::is_plugin_call(name)) {
    auto args = json::parse(args_json);
    if (!args) return reply(false, "invalid args for " + name + ": " + args.error());
    return plugins_.call(name, *args, reply);
  }
  // Test-only query that also resets the record, so each read covers the calls since the previous
  // read.
  if (opt_.test_commands && name == "__test_arrivals") {
    // Gaps between successive calls, measured here at full clock resolution
    // (the page's own clock is coarse): the benchmarks' round-trip times.
    std::vector<long long> gaps;
    // Arrivals at 1000, 1500 and 2600 ns give gaps [500, 1100]; fewer than two arrivals give an
    // empty list.
    for (size_t i = 1; i < arrivals_.size(); ++i) gaps.push_back(arrivals_[i] - arrivals_[i - 1]);
    arrivals_.clear();
    return reply(true, nlohmann::json(gaps).dump());
  }
  // Test commands are tried before the application's handler, so in test mode they take precedence
  // over same-named commands.
  if (opt_.test_commands && dispatch_test_command(name, args_json, reply)) return;
  // The handler returns false for a name it does not know; the move happens only once this branch
  // is reached.
  if (handler_ && handler_(name, std::move(args_json), reply)) return;
  reply(false, command_not_found_error(name));
}

// Callable from any thread; only the queue is touched here, the WebKit objects are used later in
// drain on the GTK thread.
void Engine::push_reply(WebKitScriptMessageReply* r, JSCContext* js, bool ok, std::string payload) {
  Out o;
  o.is_event = false;
  o.reply = r;
  o.js = js;
  o.ok = ok;
  o.payload = std::move(payload);
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(o));
  }
  // Called after the lock is released because schedule_drain takes the same non-recursive mutex.
  schedule_drain();
}

void Engine::push_event(std::string name, std::string payload) {
  // Payloads are spliced into a script, so anything that is not one JSON
  // value is dropped rather than run.
  if (!nlohmann::json::accept(payload)) {
    log::warn(kTarget, "[Shell] ✗ dropped event {}: its payload is not JSON", name);
    return;
  }
  {
    // Events share the queue with answers, so order between an event and a later answer is kept.
    std::lock_guard lk(mu_);
    Out o;
    o.is_event = true;
    o.name = std::move(name);
    o.payload = std::move(payload);
    queue_.push_back(std::move(o));
  }
  schedule_drain();
}

// The flag is tested and set under the lock, so concurrent pushes schedule one drain between them.
void Engine::schedule_drain() {
  {
    std::lock_guard lk(mu_);
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  // On the GTK thread this runs at once; from a worker it wakes the loop.
  g_main_context_invoke(nullptr, &Engine::on_drain, this);
}

// Returns G_SOURCE_REMOVE so a queued drain runs once and is not repeated.
gboolean Engine::on_drain(gpointer p) {
  static_cast<Engine*>(p)->drain();
  return G_SOURCE_REMOVE;
}

// One ordered queue for events and answers. A run of events goes out as one
// script, and nothing behind it is sent before that script has run in the
// page: so every event emitted before an answer reaches the page first.
void Engine::drain() {
  // Each pass sends either one answer or one batch of events; it ends when the queue is empty or a
  // script is in flight.
  while (true) {
    std::vector<std::pair<std::string, std::string>> batch;
    Out reply;
    bool have_reply = false;
    {
      std::lock_guard lk(mu_);
      // drain_scheduled_ is cleared under the same lock as the emptiness check, so a push that
      // lands right after sees false and schedules a new drain.
      if (eval_in_flight_ || queue_.empty()) {
        drain_scheduled_ = false;
        return;
      }
      // Takes only the leading run of events; an answer behind them waits until their script has
      // finished.
      while (!queue_.empty() && queue_.front().is_event) {
        batch.emplace_back(std::move(queue_.front().name), std::move(queue_.front().payload));
        queue_.pop_front();
      }
      // An answer goes out only when it is at the head, which is what keeps events emitted earlier
      // ahead of it.
      if (batch.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
        have_reply = true;
      } else {
        // Set before the lock is released so no other drain sends anything while this script runs.
        eval_in_flight_ = true;
      }
    }
    if (have_reply) {
      // The first character carries success: ok with "{\"a\":1}" becomes "1{\"a\":1}", an error
      // "boom" becomes "0boom".
      std::string text = (reply.ok ? "1" : "0") + reply.payload;
      // An empty success becomes "1null", so the page can always parse what follows the flag.
      if (reply.ok && reply.payload.empty()) text = "1null";
      JSCValue* v = jsc_value_new_string(reply.js, text.c_str());
      webkit_script_message_reply_return_value(reply.reply, v);
      g_object_unref(v);
      // Releases the references taken in on_message; each reply is answered and released exactly
      // once.
      webkit_script_message_reply_unref(reply.reply);
      g_object_unref(reply.js);
      continue;
    }
    std::string script = events_script(batch);
    // Without a view the batch is dropped and the flag reset so later answers are not held back.
    if (!view_) {
      std::lock_guard lk(mu_);
      eval_in_flight_ = false;
      continue;
    }
    // Asynchronous: the next pass sees eval_in_flight_ and returns, and on_eval_done starts the
    // following drain.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, &Engine::on_eval_done, this);
  }
}

// Runs on the GTK thread when the event script has finished or failed; either way the queue moves
// on.
void Engine::on_eval_done(GObject* view, GAsyncResult* res, gpointer p) {
  auto* self = static_cast<Engine*>(p);
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (v) g_object_unref(v);
  if (error) {
    log::debug(kTarget, "[Shell] event delivery failed: {}", error->message);
    g_error_free(error);
  }
  {
    // Both flags are cleared so the schedule_drain below always queues a drain for whatever piled
    // up while the script ran.
    std::lock_guard lk(self->mu_);
    self->eval_in_flight_ = false;
    self->drain_scheduled_ = false;
  }
  self->schedule_drain();
}

// Keeps the view on the app's own page: responses pass, new-window requests never open a window,
// and other navigations are limited to the app origin and blank or srcdoc frames.
gboolean Engine::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                  gpointer p) {
  auto* self = static_cast<Engine*>(p);
  // Returning FALSE leaves WebKit's default handling for responses.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string target = uri ? uri : "";
  // New-window requests are always ignored in the view; only an allowed address reaches the
  // desktop.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links opening a new window leave the app for the desktop's handler
    // when they are web, mail or telephone addresses; the rest is ignored.
    if (external_link_allowed(target)) {
      auto st = self->open(target);
      if (!st) log::warn(kTarget, "[Shell] ✗ could not open a link: {}", st.error());
    } else {
      log::warn(kTarget, "[Shell] ✗ ignored a new-window link that is not a web, mail or telephone address");
    }
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // These targets keep the default handling, so the page can load its own files and blank or
  // srcdoc frames.
  if (is_app_uri(target.c_str()) || target == "about:blank" || target == "about:srcdoc") return FALSE;
  // The view never leaves the app's page. A link the user clicked that
  // points to a web, mail or telephone address opens on the desktop instead;
  // anything a script starts is only refused.
  webkit_policy_decision_ignore(d);
  // Only a link click made with a user gesture is handed on; the same address requested by a
  // script is refused.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) && external_link_allowed(target)) {
    auto st = self->open(target);
    if (!st) log::warn(kTarget, "[Shell] ✗ could not open a link: {}", st.error());
    return TRUE;
  }
  log::warn(kTarget, "[Shell] ✗ refused a navigation away from the app's page");
  return TRUE;
}

// Registered only in automation mode; gives the session the product name and version and routes
// its new-view requests to the existing view.
void Engine::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
  auto* self = static_cast<Engine*>(p);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->ctx_.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // sscanf leaves missing parts at zero: "1.4" gives 1, 4, 0, and text that is not a number gives
  // 0, 0, 0.
  std::sscanf(self->ctx_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Engine::on_automation_create_view), self);
}

// Hands back the app's one view instead of creating one, so an automation session drives the same
// window the user sees.
WebKitWebView* Engine::on_automation_create_view(WebKitAutomationSession*, gpointer p) {
  return static_cast<Engine*>(p)->view_;
}

// A page-side window.close destroys the window, which ends the main loop through the destroy
// handler.
void Engine::on_view_close(WebKitWebView*, gpointer p) {
  auto* self = static_cast<Engine*>(p);
  if (self->window_) gtk_widget_destroy(self->window_);
}

// Connected only outside automation. Prompt and before-unload dialogs return FALSE and keep
// WebKit's default behaviour.
gboolean Engine::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer p) {
  auto* self = static_cast<Engine*>(p);
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // The page's alert and confirm become native message dialogs.
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(self->window_), GTK_DIALOG_MODAL,
                                        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL,
                                        "%s", webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(d), self->ctx_.product_name.c_str());
  // gtk_dialog_run waits in a nested loop, so the page's alert or confirm blocks until the user
  // answers.
  int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, r == GTK_RESPONSE_OK);
  return TRUE;
}

// Reports picked paths through done. With hooks on and test answers present, the first line is
// taken instead of showing a dialog; only a non-empty line becomes a path, so anything else reads
// as a cancelled dialog.
void Engine::pick(const PickRequest& req, std::function<void(std::vector<std::string>)> done) {
  if (hooks() && !opt_.picker_answers.empty()) {
    auto line = take_first_line(opt_.picker_answers);
    std::vector<std::string> paths;
    if (line && *line && !(*line)->empty()) paths.push_back(**line);
    log::info(kTarget, "[Shell] picker answered by the test hook");
    return done(std::move(paths));
  }
  // Save wins over directory when both are set.
  auto action = req.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                : req.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                : GTK_FILE_CHOOSER_ACTION_OPEN;
  // An empty title falls back to a fixed default that depends only on whether the dialog saves.
  std::string title = req.title.empty() ? (req.save ? "保存" : "打开") : req.title;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_), action, nullptr,
                                                              nullptr);
  auto* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, req.multiple);
  if (req.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  // Extensions become glob patterns: "png" gives "*.png", while "*" stays "*".
  for (const auto& f : req.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string label = f.name;
    for (const auto& e : f.extensions) {
      std::string pattern = e == "*" ? "*" : "*." + e;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_filter_set_name(filter, label.c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  // "report.txt" in a save dialog only fills the name; an existing folder such as "/home/u/docs"
  // opens there; "/home/u/docs/a.txt" opens "/home/u/docs" and, when saving, fills "a.txt".
  if (!req.default_path.empty()) {
    std::string p = req.default_path;
    if (req.save && p.find('/') == std::string::npos) {
      gtk_file_chooser_set_current_name(fc, p.c_str());
    } else if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      gchar* dir = g_path_get_dirname(p.c_str());
      gchar* base = g_path_get_basename(p.c_str());
      gtk_file_chooser_set_current_folder(fc, dir);
      if (req.save) gtk_file_chooser_set_current_name(fc, base);
      g_free(dir);
      g_free(base);
    }
  }
  // Heap-allocated because it must outlive this call; the response handler calls it once and
  // deletes it.
  auto* cb = new std::function<void(std::vector<std::string>)>(std::move(done));
  // The unary plus turns the capture-less lambda into a plain function pointer that G_CALLBACK can
  // take.
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* fn = static_cast<std::function<void(std::vector<std::string>)>*>(data);
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The list and each file name are owned by the caller, so both are freed
                       // after copying.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* it = files; it; it = it->next) {
                         paths.emplace_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                     }
                     (*fn)(std::move(paths));
                     delete fn;
                     // Drops the reference from gtk_file_chooser_native_new, so the chooser lives
                     // exactly until it responds.
                     g_object_unref(d);
                   }),
                   cb);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Message shows OK only, Ask shows Yes/No, any other kind OK/Cancel; done gets true only for OK or
// Yes, so closing the dialog counts as false.
void Engine::message(MessageKind kind, const std::string& title, const std::string& text,
                     std::function<void(bool)> done) {
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL,
                                        kind == MessageKind::Message ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                        kind == MessageKind::Message ? GTK_BUTTONS_OK
                                        : kind == MessageKind::Ask   ? GTK_BUTTONS_YES_NO
                                                                     : GTK_BUTTONS_OK_CANCEL,
                                        "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                     auto* fn = static_cast<std::function<void(bool)>*>(data);
                     (*fn)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     delete fn;
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                   }),
                   cb);
  // Shown without a nested loop; the answer comes later through the response handler.
  gtk_widget_show(d);
}

Status Engine::open(const std::string& target) {
  if (hooks() && !opt_.open_log.empty()) return append_line(opt_.open_log, target);
  std::string uri = target;
  if (!target.empty() && target[0] == '/') {
    GFile* f = g_file_new_for_path(target.c_str());
    char* u = g_file_get_uri(f);
    uri = u;
    g_free(u);
    g_object_unref(f);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string e = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return err("failed to open " + target + ": " + e);
  }
  log::info(kTarget, "[Shell] ✓ handed an address to the desktop");
  return {};
}

// Hands the item's file URI to the file manager's ShowItems over the session bus, waiting at most
// 2000 ms. Without a bus or an answer it opens the folder around the item, "/home/u/a.txt" opening
// "/home/u".
Status Engine::reveal(const std::string& path) {
  if (hooks() && !opt_.open_log.empty()) return append_line(opt_.open_log, path);
  // Ask the file manager to show the item; without one, open its folder.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    GFile* f = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(f);
    const char* uris[] = {uri, nullptr};
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems",
                                              g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              2000, nullptr, nullptr);
    g_free(uri);
    g_object_unref(f);
    g_object_unref(bus);
    // A failed call leaves r null and reaches the folder fallback below.
    if (r) {
      g_variant_unref(r);
      return {};
    }
  } else if (error) {
    g_error_free(error);
  }
  gchar* dir = g_path_get_dirname(path.c_str());
  std::string d = dir;
  g_free(dir);
  return open(d);
}

// Sends one Notify call: product name as the sender, 0 as the id to replace, no icon, no actions
// or hints, and -1 so the server picks the timeout. A missing bus or a failed call comes back as
// an error.
Status Engine::notify(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string e = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return err("desktop notifications are not available: " + e);
  }
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", ctx_.product_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions,
                    &hints, -1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!r) {
    std::string e = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return err("desktop notifications are not available: " + e);
  }
  g_variant_unref(r);
  return {};
}

// Every way out goes through the window: destroying it runs the destroy handler, which quits
// gtk_main and lets run return this code.
void Engine::exit(int code) {
  exit_code_ = code;
  if (window_) gtk_widget_destroy(window_);
}

// Starts the executable found at /proc/self/exe, carrying only the automation flag; this process
// then exits with 0 whether or not the spawn worked.
void Engine::relaunch() {
  char buf[4096];
  // readlink does not terminate the string, so one byte is kept free for the zero written below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = 0;
    std::vector<char*> argv{buf};
    if (opt_.automation) argv.push_back(const_cast<char*>("--automation"));
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      log::error(kTarget, "[Shell] ✗ restart failed: {}", error->message);
      g_error_free(error);
    }
  }
  exit(0);
}

// Order matters: the data context and scheme exist before the view, the bridge script and handler
// before the page loads, and the sinks are set before the first events can come.
Status Engine::create() {
  std::string data_home = env_path("XDG_DATA_HOME", folders_.home + "/.local/share");
  std::string cache_home = env_path("XDG_CACHE_HOME", folders_.home + "/.cache");
  std::string data_dir = app_data_dir(folders_);
  // The cache folder is the normalised cache home with the application identifier appended.
  std::string cache_dir = normalize_path(cache_home, folders_.cwd) + "/" + ctx_.identifier;

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_ctx_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_ctx_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_ctx_, kScheme, &Engine::on_scheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_ctx_);
  // Marked secure and CORS-enabled so the page gets a secure context and its fetches to its own
  // scheme are allowed.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  webkit_web_context_set_automation_allowed(web_ctx_, opt_.automation);
  // Notifications are pre-granted for the app origin only, so the page's Notification object needs
  // no prompt.
  g_signal_connect(web_ctx_, "initialize-notification-permissions", G_CALLBACK(+[](WebKitWebContext* c, gpointer) {
                     WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri("marlune://localhost/");
                     GList* allowed = g_list_append(nullptr, origin);
                     webkit_web_context_initialize_notification_permissions(c, allowed, nullptr);
                     g_list_free(allowed);
                     webkit_security_origin_unref(origin);
                   }),
                   nullptr);
  if (opt_.automation)
    g_signal_connect(web_ctx_, "automation-started", G_CALLBACK(&Engine::on_automation_started), this);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string api = page_api_script(plugin_names_, token_);
  const char* allow[] = {"marlune://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // Test mode may add a probe script with the same injection rules; a file that cannot be read is
  // skipped quietly.
  if (opt_.test_commands && !opt_.probe_script.empty()) {
    gchar* probe = nullptr;
    if (g_file_get_contents(opt_.probe_script.c_str(), &probe, nullptr, nullptr)) {
      WebKitUserScript* ps = webkit_user_script_new(probe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, ps);
      webkit_user_script_unref(ps);
      g_free(probe);
    }
  }
  // Connected before registration; the signal detail must match kHandlerName.
  g_signal_connect(ucm, "script-message-with-reply-received::marlune", G_CALLBACK(&Engine::on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr)) {
    g_object_unref(ucm);
    return err("the page bridge could not be registered");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, ctx_.window.devtools);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // Page scripts cannot open windows on their own.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Measured: compositing off keeps the web process smaller and the page
  // mounts no slower; the page has no heavy animation that would need it.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx_, "user-content-manager", ucm,
                                       "settings", settings, "is-controlled-by-automation",
                                       opt_.automation ? TRUE : FALSE, nullptr));
  // The view holds its own references, so the local ones are dropped.
  g_object_unref(ucm);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Engine::on_decide_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(&Engine::on_view_close), this);
  if (!opt_.automation) g_signal_connect(view_, "script-dialog", G_CALLBACK(&Engine::on_script_dialog), this);
  // The page's own Notification object goes to desktop notifications; every
  // other permission (camera, location, ...) is refused.
  g_signal_connect(view_, "permission-request", G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* req, gpointer) {
                     // Only notification requests from the app's own page are allowed; every other
                     // request, or one made elsewhere, is denied.
                     if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req) && is_app_uri(webkit_web_view_get_uri(v)))
                       webkit_permission_request_allow(req);
                     else
                       webkit_permission_request_deny(req);
                     return TRUE;
                   }),
                   nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const auto& w = ctx_.window;
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  // Only the minimum size is set; the rest of the geometry stays zero and is ignored by the hint
  // mask.
  GdkGeometry geom{};
  geom.min_width = w.min_width;
  geom.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geom, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
  if (w.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // The icon is decoded from the bundled SVG; if decoding fails the window simply has no icon.
  if (auto icon = assets_.get("/vrel.svg")) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes->data()), icon->bytes->size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), pb);
    } else {
      // The loader is closed on the failure path too, before it is released.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Clearing window_ first stops exit and on_view_close from destroying a window that is already
  // gone.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* self = static_cast<Engine*>(p);
                     self->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  // Events emitted anywhere in the program from now on enter the same ordered queue as answers.
  events::set_sink([this](std::string_view name, std::string payload) { push_event(std::string(name), std::move(payload)); });
  // A command that ends the program (an update that started its new
  // version) leaves the same way as the page's process.exit: through the
  // window, on this thread.
  app_exit::set_handler([this](int code) {
    // The code travels to the GTK thread in a heap pair that the idle callback deletes after
    // calling exit.
    auto* job = new std::pair<Engine*, int>(this, code);
    g_idle_add(+[](gpointer p) -> gboolean {
      auto* j = static_cast<std::pair<Engine*, int>*>(p);
      j->first->exit(j->second);
      delete j;
      return G_SOURCE_REMOVE;
    }, job);
  });

  std::string url = std::string(kOrigin) + "/" + w.page;
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

// After the loop ends, the sinks are cleared so later events or exit requests no longer reach this
// engine.
int Engine::run() {
  gtk_main();
  events::set_sink(nullptr);
  app_exit::set_handler(nullptr);
  return exit_code_;
}

}  // namespace

// Names are kept as views, so the text they point to must outlive the shell.
ShellBuilder& ShellBuilder::plugin(std::string_view name) {
  plugins_.push_back(name);
  return *this;
}
ShellBuilder& ShellBuilder::command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::options(RunOptions options) {
  options_ = std::move(options);
  return *this;
}

// Fails early when no display can be opened; otherwise creates the engine and runs the loop until
// the window closes.
Result<int> ShellBuilder::run(const AppContext& context) {
  if (!gtk_init_check(nullptr, nullptr)) return err("the display could not be opened");
  // Lives until the process ends: worker threads may still hand in answers
  // while the process is going down.
  auto* engine = new Engine(context, options_, plugins_, handler_);
  auto st = engine->create();
  // A failed create returns its error without entering the loop.
  if (!st) return std::move(st).take_err();
  return engine->run();
}

}  // namespace marlune::shell
