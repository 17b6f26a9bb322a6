#include "shell/gtk/gtk_shell.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <optional>

#include "app/startup.hpp"
#include "auth/chosen_url.hpp"
#include "core/folder_check.hpp"
#include "shell/automation.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/ui_thread.hpp"
#include "shell/page_files.hpp"
#include "shell/permissions.hpp"
#include "shell/web_process/module_file.hpp"
#include "shell/webview_policy.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::shell {

namespace {
constexpr std::string_view kLog = "shell";

// The length of a posted string (UTF-16 code units), read inside the script engine without
// copying the string out of it; -1 for any other value. The function that reads it is made once
// per script context (GTK thread only).
std::int64_t posted_length(JSCValue* value) {
  if (!jsc_value_is_string(value)) return -1;
  static JSCContext* made_in = nullptr;
  static JSCValue* length_of = nullptr;
  JSCContext* context = jsc_value_get_context(value);
  if (context != made_in || !length_of) {
    if (length_of) g_object_unref(length_of);
    if (made_in) g_object_unref(made_in);
    made_in = JSC_CONTEXT(g_object_ref(context));
    length_of = jsc_context_evaluate(context, "(s) => s.length", -1);
  }
  if (!length_of || !jsc_value_is_function(length_of)) return -1;
  JSCValue* n = jsc_value_function_call(length_of, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  std::int64_t length = n && jsc_value_is_number(n) ? static_cast<std::int64_t>(jsc_value_to_double(n)) : -1;
  if (n) g_object_unref(n);
  return length;
}

// The page's background behind everything the page has not painted yet: GTK's light grey of the
// window before the webview draws, and WebKit's white before the page's first frame.
void show_page_background(GtkWidget* window, WebKitWebView* view) {
  const std::string colour(kPageBackground);
  GdkRGBA rgba{};
  if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Why the desktop did not open a URL or folder, for the page; GLib's own text goes to the log.
// Frees the error.
std::string opener_failure(GError* error, const std::string& what) {
  std::string reason = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)
                           ? "系统中没有可打开它的程序"
                           : "系统未能打开它";
  log::warn(kLog, "opening {} failed: {}", what, error ? error->message : "no reason given");
  if (error) g_error_free(error);
  return reason;
}
}  // namespace

// One call of the page waiting for its answer; answered at most once, on the GTK thread.
struct GtkShell::PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  bool answered = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    if (!answered) answer(core::IpcAnswer::error_text("ipc call dropped"));
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void answer(const core::IpcAnswer& a) {
    if (answered) return;
    answered = true;
    std::string text = encode_answer(a);
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

GtkShell::GtkShell(const AppContext& ctx, std::filesystem::path cache_dir, bool automation)
    : ctx_(ctx), cache_dir_(std::move(cache_dir)), automation_(automation), token_(make_bridge_token()) {}

GtkShell::~GtkShell() = default;

void GtkShell::attach(core::AppHandle app, core::CommandTable* table) {
  app_ = app;
  table_ = table;
}

// ---------------------------------------------------------------------------------------------
// Window and webview

WebKitWebContext* GtkShell::make_web_context() {
  std::string data_dir;
  if (auto d = app_data_dir(); d.ok()) data_dir = (d.value() / "webview").string();
  const std::string cache_dir = (cache_dir_ / ctx_.identifier / "webview").string();
  (void)util::make_private_root(cache_dir_ / ctx_.identifier);  // this user's alone, an older one's too
  // Both folders are held to the folder rule, as the client's own are: when either breaks it,
  // the page keeps nothing on disk this run.
  // The data folder's own judgement first, as for every write there.
  std::optional<std::string> refused;
  if (!data_dir.empty())
    if (auto data_refused = core::data_folder_refusal(app_)) refused = std::move(data_refused->text);
  for (const std::string& dir : {data_dir, cache_dir})
    if (!refused && !dir.empty()) refused = util::private_folder_refusal(dir);
  if (refused) log::warn(kLog, "the web view keeps no data on disk this run, its folder is not safe: {}", *refused);
  // Persistent website data (local storage, IndexedDB, cookies) under the application's folders.
  WebKitWebsiteDataManager* dm =
      refused ? webkit_website_data_manager_new_ephemeral()
              : webkit_website_data_manager_new("base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                                                "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* wc = webkit_web_context_new_with_website_data_manager(dm);
  // One local document for the life of the process: no memory cache of other pages, no page
  // cache (back and forward are never used).
  webkit_web_context_set_cache_model(wc, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!data_dir.empty() && !refused) {
    const std::string cookies = data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(dm), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  g_object_unref(dm);

  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(wc, scheme.c_str(), &GtkShell::on_page_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wc);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());

  // The client's module for the web process (web_process/module_file.hpp), from a folder of its
  // own, named through the descriptor that holds it.
  if (auto placed = place_web_process_module(cache_dir_, ctx_.identifier, own_web_process_module()); placed.ok()) {
    web_process_module_ = std::move(placed).value();
    webkit_web_context_set_web_extensions_directory(wc, web_process_module_.loader_path().c_str());
  } else {
    log::warn(kLog, "the web process runs without the client's module: {}", placed.error());
  }

  if (automation_) {
    webkit_web_context_set_automation_allowed(wc, TRUE);
    g_signal_connect(wc, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
  }
  return wc;
}

WebKitUserContentManager* GtkShell::make_content_manager() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The message handler exists only in the bridge's own script world: the page's scripts reach
  // it through the bridge alone (bridge.hpp).
  const std::string handler(kMessageHandler);
  const std::string world(kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(), world.c_str());
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&GtkShell::on_script_message), this);

  // The bridge only in the top frame, and only on the page's own origin: its half in the page's
  // world and its half in its own.
  const std::string allow = std::string(kPageOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  const std::string channel = bridge_channel_script(token_);
  WebKitUserScript* own_world =
      webkit_user_script_new_for_world(channel.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, own_world);
  webkit_user_script_unref(own_world);
  const std::string source = bridge_script();
  WebKitUserScript* page_world =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, page_world);
  webkit_user_script_unref(page_world);
  return ucm;
}

void GtkShell::create_window(GtkApplication* gapp) {
  gapp_ = gapp;
  const WindowDef& w = ctx_.window;

  GtkWidget* win = gtk_application_window_new(gapp);
  window_ = GTK_WINDOW(win);
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_default_size(window_, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_NONE);  // placed by the window system
  gtk_window_set_resizable(window_, w.resizable ? TRUE : FALSE);
  gtk_window_set_role(window_, w.label.c_str());

  GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx_.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                             kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(window_, icon);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  visible_.store(0);
  g_signal_connect(win, "show", G_CALLBACK(&GtkShell::on_visibility), this);
  g_signal_connect(win, "hide", G_CALLBACK(&GtkShell::on_visibility), this);

  WebKitWebContext* wc = make_web_context();
  WebKitUserContentManager* ucm = make_content_manager();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
#ifdef ORVANTA_DEVTOOLS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  // WebKitGTK has no zoom hot keys of its own; the zoom level stays at 1.
  // Composited on the GPU only where one is there to do it.
  if (!gpu_compositing_) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wc, "user-content-manager", ucm,
                                            "settings", settings, "is-controlled-by-automation",
                                            automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(wc);
  view_ = WEBKIT_WEB_VIEW(view);
  show_page_background(win, view_);

  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
  g_signal_connect(view, "create", G_CALLBACK(&GtkShell::on_create), this);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                     log::warn(kLog, "page load failed: {} {}", log::url_for_log(uri ? uri : ""),
                               error ? error->message : "");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                     log::error(kLog, "web process ended (reason {}), reloading the page", static_cast<int>(reason));
                     webkit_web_view_reload(v);
                   }),
                   nullptr);

  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);

  const std::string start(kPageStartUrl);
  webkit_web_view_load_uri(view_, start.c_str());
}

void GtkShell::watch_close_requests() {
  if (window_) g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete_event), this);
}

void GtkShell::show_initial() {
  if (!window_ || !ctx_.window.visible) return;
  gtk_widget_show(GTK_WIDGET(window_));
  if (ctx_.window.focus) gtk_window_present(window_);
}

gboolean GtkShell::on_delete_event(GtkWidget* w, GdkEvent*, gpointer self) {
  // Closing hides the window; the node keeps running.
  auto* s = static_cast<GtkShell*>(self);
  if (s->close_handler_) s->close_handler_();
  else gtk_widget_hide(w);
  return TRUE;
}

void GtkShell::on_visibility(GtkWidget* w, gpointer self) {
  static_cast<GtkShell*>(self)->visible_.store(gtk_widget_get_visible(w) ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Page files

void GtkShell::on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = uri && is_page_url(uri) ? find_page_file(path ? path : "/") : nullptr;

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string csp(content_security_policy());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());

  GInputStream* stream = nullptr;
  gint64 length = 0;
  const char* type = "text/plain";
  guint status = 200;
  std::optional<std::string> contents = file ? page_file_contents(*file) : std::nullopt;
  if (!file) {
    status = 404;
    stream = g_memory_input_stream_new();
  } else if (!contents) {
    status = 500;
    stream = g_memory_input_stream_new();
  } else {
    const std::string_view mime = mime_type_for(file->path);
    type = mime.data();  // the table's texts are NUL-terminated literals
    length = static_cast<gint64>(contents->size());
    // The stream owns the decompressed copy.
    auto* owned = new std::string(std::move(*contents));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status,
                                        status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---------------------------------------------------------------------------------------------
// Navigation

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                    gpointer self) {
  return static_cast<GtkShell*>(self)->decide_policy(d, t);
}

gboolean GtkShell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_url(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Leaving the page's origin, or opening a window: refused. A link the user clicked goes to
  // the desktop's browser when the opener accepts it.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action)) {
    open_address(target, [](const Status<std::string>&) {});
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no other window or webview is ever created
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    s->page_ready_ = false;
    std::lock_guard g(s->listeners_mu_);
    s->page_listens_.clear();  // a new document subscribes afresh
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    s->page_ready_ = uri && is_page_url(uri);
  }
}

// ---------------------------------------------------------------------------------------------
// Automation (end-to-end tests only)

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Orvanta");
  auto* s = static_cast<GtkShell*>(self);
  webkit_application_info_set_version(info, s->ctx_.version.major, s->ctx_.version.minor, s->ctx_.version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_create_web_view), self);
}

WebKitWebView* GtkShell::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view_;
}

// ---------------------------------------------------------------------------------------------
// Bridge

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self) {
  static_cast<GtkShell*>(self)->handle_message(value, reply);
  return TRUE;
}

void GtkShell::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The last reference may be dropped on a runtime thread; the reply object is only touched on
  // the GTK thread.
  ReplyPtr pending(new PendingReply(reply, jsc_value_get_context(value)), [](PendingReply* p) {
    if (on_ui_thread()) delete p;
    else ui_post([p] { delete p; });
  });
  // Only the page of the application's own origin, loaded in this window, may call.
  const char* current = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!current || !is_page_url(current)) {
    pending->answer(core::IpcAnswer::error_text("ipc call refused: the page is not the application's own"));
    return;
  }
  // A call is one string of bounded length: anything else is refused before it is converted,
  // and the token is checked before the message is parsed.
  const std::int64_t length = posted_length(value);
  if (length < 0) {
    pending->answer(core::IpcAnswer::error_text(kMalformedMessage));
    return;
  }
  if (static_cast<std::uint64_t>(length) > kMaxMessageChars) {
    pending->answer(core::IpcAnswer::error_text(kMessageTooLarge));
    return;
  }
  char* text = jsc_value_to_string(value);
  auto call = parse_bridge_message(text ? std::string_view(text) : std::string_view(), token_);
  g_free(text);
  if (!call.ok()) {
    pending->answer(core::IpcAnswer::error_text(call.error()));
    return;
  }
  const std::string& cmd = call.value().cmd;
  if (auto allowed = check_permission(ctx_.window.label, cmd); !allowed.ok()) {
    pending->answer(core::IpcAnswer::error_text(allowed.error()));
    return;
  }
  // An answer goes to the page behind the events already on their way there: events wait in the
  // GTK thread's queue, and an answer sent at once could overtake an older event and hand the
  // page a state that the older event then takes back (a status read "connected" followed by a
  // late "connecting").
  auto answer_in_turn = [pending](core::IpcAnswer answer) {
    ui_post([pending, answer = std::move(answer)] { pending->answer(answer); });
  };
  if (is_shell_operation(cmd)) {
    shell_operations().dispatch(*this, cmd, core::IpcPayload{call.value().args, false}, answer_in_turn);
    return;
  }
  if (!table_) {
    pending->answer(core::IpcAnswer::error_text(fmt::format("Command {} not found", cmd)));
    return;
  }
  // Synchronous commands answer inside dispatch; asynchronous ones from a runtime thread.
  table_->dispatch(cmd, core::IpcPayload{call.value().args, false}, answer_in_turn);
}

util::Task<void> GtkShell::run_update_check(updater::Updater* u, Reply reply) {
  auto op = u->check();
  auto r = co_await std::move(op);
  core::IpcAnswer a = r.ok() ? core::IpcAnswer::value(r.value()) : core::IpcAnswer::error_text(r.error());
  ui_post([reply, a = std::move(a)] { reply(a); });
}

util::Task<void> GtkShell::run_update_install(updater::Updater* u, std::uint64_t rid, Reply reply) {
  auto op = u->download_and_install(rid);
  auto r = co_await std::move(op);
  core::IpcAnswer a = r.ok() ? core::IpcAnswer::null() : core::IpcAnswer::error_text(r.error());
  ui_post([reply, a = std::move(a)] { reply(a); });
}

util::Task<void> GtkShell::run_update_state(updater::Updater* u, Reply reply) {
  // It reads the program file and the kept package: off the runtime's threads.
  auto job = util::run_blocking([u] { return updater::state_json(u->state()); });
  auto state = co_await std::move(job);
  ui_post([reply, a = core::IpcAnswer::value(state)] { reply(a); });
}

util::Task<void> GtkShell::run_kept_install(updater::Updater* u, Reply reply) {
  auto op = u->install_kept();
  auto r = co_await std::move(op);
  core::IpcAnswer a = r.ok() ? core::IpcAnswer::null() : core::IpcAnswer::error_text(r.error());
  ui_post([reply, a = std::move(a)] { reply(a); });
}

// ---------------------------------------------------------------------------------------------
// Shell operations (what the page's operations table asks of the desktop)

void GtkShell::show_message_dialog(const MessageDialogSpec& options, std::function<void(bool)> done) {
  shell::show_message_dialog(window_, options, std::move(done));
}

void GtkShell::show_open_dialog(const OpenDialogSpec& options, std::function<void(std::vector<std::string>)> done) {
  shell::show_open_dialog(window_, options, std::move(done));
}

void GtkShell::check_update(Reply reply) {
  if (!updater_ || !app_.runtime) return reply(core::IpcAnswer::error_text("自动更新服务不可用"));
  util::spawn_detached(app_.runtime->executor(), run_update_check(updater_, std::move(reply)), "update check");
}

void GtkShell::install_update(std::uint64_t rid, Reply reply) {
  if (!updater_ || !app_.runtime) return reply(core::IpcAnswer::error_text("自动更新服务不可用"));
  util::spawn_detached(app_.runtime->executor(), run_update_install(updater_, rid, std::move(reply)), "update install");
}

void GtkShell::cancel_update(std::uint64_t rid) {
  if (updater_) updater_->cancel(rid);
}

void GtkShell::copy_text(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
}

void GtkShell::update_state(Reply reply) {
  if (!updater_ || !app_.runtime) return reply(core::IpcAnswer::error_text("自动更新服务不可用"));
  util::spawn_detached(app_.runtime->executor(), run_update_state(updater_, std::move(reply)), "update state");
}

void GtkShell::install_kept_update(Reply reply) {
  if (!updater_ || !app_.runtime) return reply(core::IpcAnswer::error_text("自动更新服务不可用"));
  util::spawn_detached(app_.runtime->executor(), run_kept_install(updater_, std::move(reply)), "kept update install");
}

// ---------------------------------------------------------------------------------------------
// Events

void GtkShell::add_listener(std::string event, std::function<void(const json::json&)> fn) {
  std::lock_guard g(listeners_mu_);
  listeners_.emplace(std::move(event), std::move(fn));
}

void GtkShell::emit(std::string_view event, const json::json& payload) { emit_payload(event, payload, json::dump(payload)); }

void GtkShell::emit_ordered(std::string_view event, const json::ordered_json& payload) {
  auto p = event_payload(payload);
  emit_payload(event, p.value, std::move(p.text));
}

void GtkShell::emit_payload(std::string_view event, const json::json& payload, std::string payload_text) {
  std::vector<std::function<void(const json::json&)>> native;
  bool page_listens = false;
  {
    std::lock_guard g(listeners_mu_);
    auto [lo, hi] = listeners_.equal_range(event);
    for (auto it = lo; it != hi; ++it) native.push_back(it->second);
    page_listens = page_listens_.contains(event);
  }
  for (auto& fn : native) fn(payload);
  // An event the page does not listen to does not wake the GTK thread (a log record under tasks
  // comes several times a second).
  if (!page_listens) return;
  std::string name(event);
  ui_post([this, name = std::move(name), text = std::move(payload_text)] { deliver_to_page(name, text); });
}

void GtkShell::page_listens(const std::string& event, bool listening) {
  std::lock_guard g(listeners_mu_);
  if (listening) {
    page_listens_.insert(event);
  } else {
    page_listens_.erase(event);
  }
}

void GtkShell::deliver_to_page(const std::string& event, const std::string& payload_text) {
  // Events before the page is ready, and those it does not listen to, are dropped.
  if (!view_ || !page_ready_) return;
  {
    std::lock_guard g(listeners_mu_);
    if (!page_listens_.contains(event)) return;
  }
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload_text.c_str());
  GVariant* args = g_variant_dict_end(&dict);
  const std::string body(kDispatchBody);
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()), args, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::on_second_launch(const std::vector<std::string>& args) {
  std::vector<std::string> urls = deep_links_in(args);
  if (urls.empty()) return;
  emit(kDeepLinkEvent, json::json(urls));
}

// ---------------------------------------------------------------------------------------------
// Window requests (any thread)

std::optional<bool> GtkShell::window_visible() {
  int v = visible_.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

void GtkShell::on_ui(std::function<void()> f) {
  if (on_ui_thread()) f();
  else ui_post(std::move(f));
}

void GtkShell::show_window() {
  on_ui([this] {
    if (window_) gtk_widget_show(GTK_WIDGET(window_));
  });
}

void GtkShell::hide_window() {
  on_ui([this] {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  });
}

void GtkShell::focus_window() {
  on_ui([this] {
    if (window_) gtk_window_present(window_);
  });
}

void GtkShell::request_exit(int code) {
  ui_post([this, code] { handle_exit_request(code, false); });
}

void GtkShell::request_restart() {
  ui_post([this] { handle_exit_request(0, true); });
}

void GtkShell::handle_exit_request(int code, bool restart) {
  if (auto* hooks = automation::active(); restart && hooks && hooks->restart_held()) {
    // A test holds the restart to look at the window first; asked again until it lets go.
    g_timeout_add(
        50,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->handle_exit_request(0, true);
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  if (app::on_exit_requested(*this, restart) == app::ExitDecision::Cancel) return;  // hidden instead
  quit_now(code);
  restart_ = restart;
}

void GtkShell::quit_now(int code) {
  exit_code_ = code;
  if (gapp_) g_application_quit(G_APPLICATION(gapp_));
}

namespace {
// Opens `uri` with the user's default program, which starts without the client's own WebKit
// settings.
bool launch_default_for(const char* uri, GError** error) {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& s : kOwnWebKitSettings) g_app_launch_context_unsetenv(context, s.name);
  const gboolean ok = g_app_info_launch_default_for_uri(uri, context, error);
  g_object_unref(context);
  return ok;
}
}  // namespace

Status<std::string> GtkShell::open_url(std::string_view url) {
  if (auto st = check_opener_url(url); !st.ok()) return st;
  if (auto* hooks = automation::active()) {
    hooks->record_open_url(url);
    return {};
  }
  GError* error = nullptr;
  const std::string u(url);
  if (!launch_default_for(u.c_str(), &error)) return err_text(opener_failure(error, log::url_for_log(u)));
  return {};
}

void GtkShell::open_address(std::string url, std::function<void(Status<std::string>)> done) {
  if (auto st = check_opener_url(url); !st.ok()) return done(std::move(st));
  if (!app_.runtime) return done(err_text(std::string(auth::kOpenUnknownRefused)));
  util::spawn_detached(app_.runtime->executor(), judge_then_open(this, std::move(url), std::move(done)),
                       "opener judgement");
}

util::Task<void> GtkShell::judge_then_open(GtkShell* self, std::string url,
                                           std::function<void(Status<std::string>)> done) {
  auto op = auth::judge_address_to_open(url);
  Status<std::string> judged = co_await std::move(op);
  ui_post([self, url = std::move(url), judged = std::move(judged), done = std::move(done)]() mutable {
    if (!judged.ok()) {
      log::warn(kLog, "not opening {}: {}", log::url_for_log(url), judged.error());
      return done(std::move(judged));
    }
    done(self->open_url(url));
  });
}

Status<std::string> GtkShell::open_path(const std::filesystem::path& p) {
  if (auto* hooks = automation::active()) {
    hooks->record_open_path(p);
    return {};
  }
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, &error);
  if (!uri) return err_text(opener_failure(error, p.string()));
  const bool ok = launch_default_for(uri, &error);
  g_free(uri);
  if (!ok) return err_text(opener_failure(error, p.string()));
  return {};
}

Result<std::filesystem::path> GtkShell::app_data_dir() { return core::default_app_data_dir(); }
Result<std::filesystem::path> GtkShell::app_local_data_dir() { return core::default_app_data_dir(); }

}  // namespace orvanta::shell
