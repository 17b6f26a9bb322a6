#pragma once
// The desktop shell: window "main" with the page's webview, the bridge between the page and
// the command table, events to the page, dialogs, the opener and the exit handling.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ipc.hpp"
#include "core/shell.hpp"
#include "shell/context.hpp"
#include "shell/operations.hpp"
#include "shell/updater.hpp"
#include "shell/web_process/module_file.hpp"

namespace orvanta::shell {

class GtkShell final : public core::Shell, public OperationHost {
 public:
  // cache_dir: the user's cache folder (cache_dir.hpp).
  GtkShell(const AppContext& ctx, std::filesystem::path cache_dir, bool automation);
  ~GtkShell() override;

  // Wiring done once by main, before the window exists.
  void attach(core::AppHandle app, core::CommandTable* table);
  void set_start_urls(std::vector<std::string> urls) { start_urls_ = std::move(urls); }
  // Whether the webview composites on the GPU (only where a GPU render node is available).
  void set_gpu_compositing(bool on) { gpu_compositing_ = on; }
  // The self-update service behind "plugin:updater|..." (owned by main; outlives the loop).
  void set_updater(updater::Updater* u) { updater_ = u; }

  // GTK thread: builds window "main" with its webview and starts loading the page.
  void create_window(GtkApplication* gapp);
  // GTK thread: the close request hides the window (the last step of set-up), or goes to the handler
  // when one is set (the tray's, which also quits when no tray host can show the window again).
  void watch_close_requests();
  void set_close_handler(std::function<void()> f) { close_handler_ = std::move(f); }
  // GTK thread: shows the window as the context defines (visible, focused).
  void show_initial();

  // A launch of the program while this one runs: its arguments go to the deep-link handling.
  void on_second_launch(const std::vector<std::string>& args);

  // A native listener of an emitted event (called on the emitting thread).
  void add_listener(std::string event, std::function<void(const json::json&)> fn);

  // Exit handling. The loop's owner reads these after the loop has ended.
  void request_restart() override;
  void quit_now(int code);  // ends the loop without the visibility check (signals)
  int exit_code() const { return exit_code_; }
  bool restart_requested() const { return restart_; }

  // core::Shell
  void emit(std::string_view event, const json::json& payload) override;
  void emit_ordered(std::string_view event, const json::ordered_json& payload) override;
  bool window_exists() override { return window_ != nullptr; }
  std::optional<bool> window_visible() override;
  void show_window() override;
  void hide_window() override;
  void focus_window() override;
  void request_exit(int code) override;
  Status<std::string> open_path(const std::filesystem::path& p) override;
  Status<std::string> open_url(std::string_view url) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> app_local_data_dir() override;

  // OperationHost (the page's shell operations; GTK thread)
  const std::vector<std::string>& start_urls() const override { return start_urls_; }
  void show_message_dialog(const MessageDialogSpec& options, std::function<void(bool)> done) override;
  void show_open_dialog(const OpenDialogSpec& options, std::function<void(std::vector<std::string>)> done) override;
  void open_address(std::string url, std::function<void(Status<std::string>)> done) override;
  void check_update(Reply reply) override;
  void install_update(std::uint64_t rid, Reply reply) override;
  void cancel_update(std::uint64_t rid) override;
  void update_state(Reply reply) override;
  void install_kept_update(Reply reply) override;
  void copy_text(const std::string& text) override;
  void deliver_to_page(const std::string& event, const std::string& payload_text) override;
  void page_listens(const std::string& event, bool listening) override;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const AppContext& context() const { return ctx_; }

 private:
  struct PendingReply;
  using ReplyPtr = std::shared_ptr<PendingReply>;

  WebKitWebContext* make_web_context();
  WebKitUserContentManager* make_content_manager();
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  static util::Task<void> run_update_check(updater::Updater* u, Reply reply);
  static util::Task<void> judge_then_open(GtkShell* self, std::string url,
                                          std::function<void(Status<std::string>)> done);
  static util::Task<void> run_update_install(updater::Updater* u, std::uint64_t rid, Reply reply);
  static util::Task<void> run_update_state(updater::Updater* u, Reply reply);
  static util::Task<void> run_kept_install(updater::Updater* u, Reply reply);
  // Native listeners get the value, the page gets the text.
  void emit_payload(std::string_view event, const json::json& payload, std::string payload_text);
  void handle_exit_request(int code, bool restart);
  void on_ui(std::function<void()> f);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static void on_visibility(GtkWidget* w, gpointer self);

  AppContext ctx_;
  std::filesystem::path cache_dir_;
  bool automation_ = false;
  WebProcessModuleDir web_process_module_;  // held for every web process WebKit starts
  core::AppHandle app_;
  core::CommandTable* table_ = nullptr;
  updater::Updater* updater_ = nullptr;
  bool gpu_compositing_ = true;
  std::vector<std::string> start_urls_;
  std::string token_;

  GtkApplication* gapp_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<int> visible_{-1};  // -1 unknown, 0 hidden, 1 visible
  bool page_ready_ = false;       // GTK thread only

  std::mutex listeners_mu_;
  // Events the page listens to: changed on the GTK thread, read by every emitting thread; under
  // listeners_mu_.
  std::set<std::string, std::less<>> page_listens_;
  std::multimap<std::string, std::function<void(const json::json&)>, std::less<>> listeners_;

  std::function<void()> close_handler_;  // GTK thread only

  int exit_code_ = 0;
  bool restart_ = false;
};

}  // namespace orvanta::shell
