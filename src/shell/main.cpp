// The desktop client: one window with the page, a tray icon, and the node's runtime behind them.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "auth/api_base.hpp"
#include "core/folder_check.hpp"
#include "core/shell.hpp"
#include "app/startup.hpp"
#include "core/state.hpp"
#include "shell/automation.hpp"
#include "shell/bridge.hpp"
#include "shell/cache_dir.hpp"
#include "shell/child_reaper.hpp"
#include "shell/context.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/ui_thread.hpp"
#include "shell/updater.hpp"
#include "shell/updater_key.hpp"
#include "shell/web_process/allocator_pace.hpp"
#include "shell/webview_policy.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/minisign.hpp"
#include "util/runtime.hpp"

namespace {

using namespace orvanta;

// Builds the application context on a thread of its own with an 8 MiB stack.
Result<shell::AppContext> build_context_on_big_stack() {
  struct Slot {
    std::optional<Result<shell::AppContext>> built;
  } slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, app::kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Slot*>(p)->built.emplace(shell::build_app_context());
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "fatal runtime error: unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::fflush(stderr);
    _exit(app::kStartupFailureExit);
  }
  pthread_join(thread, nullptr);
  return std::move(*slot.built);
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// Registers the deep-link scheme with the desktop: xdg-mime's default for the scheme is the
// installed desktop entry of an installed copy, which is left as it is, else the entry written
// for a program run from its folder. Where another user could put a handler in its place the
// scheme is left unregistered, with a log line; every failure leaves the client running.
void register_deep_link_scheme() {
  const auto exe = own_executable();
  if (exe.empty()) return;
  auto entry = shell::ready_scheme_handler(exe, [](const char* name) -> const char* { return std::getenv(name); });
  if (!entry.ok()) {
    log::warn("shell", "the orvanta:// handler is not registered: {}", entry.error());
    return;
  }
  std::vector<std::string> cmd = shell::xdg_mime_command(entry.value());
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Started through its argument vector; not waited for.
  g_spawn_async(nullptr, argv.data(), nullptr,
                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                nullptr, nullptr, nullptr);
}

// Without a GPU, WebKit composites the page through a software GL: twice the web process's
// memory and a dozen more threads in each process, for nothing the page needs. Set before GTK
// and WebKit start; a value the user set stays and decides (WEBKIT_DISABLE_COMPOSITING_MODE=0
// composites even without a GPU). True when the webview composites.
bool choose_compositing() {
  const bool composites =
      shell::webview_composites(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), shell::gpu_render_node_available());
  if (!composites) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  return composites;
}

// Set before WebKit starts its web process, which inherits them; a value the user set stays.
void choose_webkit_settings() {
  for (const auto& s : shell::kOwnWebKitSettings) g_setenv(s.name, s.value, FALSE);
}

bool automation_requested() {
  const char* v = std::getenv("ORVANTA_AUTOMATION");
  return v && std::string_view(v) == "1";
}

// Single instance: the application registers its name on the session bus; a later launch finds
// it taken and becomes the remote of the running instance. Null when registering fails.
GtkApplication* register_single_instance() {
  const std::string app_id(core::APP_IDENTIFIER);
  GtkApplication* gapp = gtk_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gapp), nullptr, &error)) {
    std::fprintf(stderr, "fatal: cannot register the application: %s\n", error ? error->message : "unknown error");
    return nullptr;
  }
  return gapp;
}

// A second launch forwards its command line to the running instance and ends with the answer.
int hand_over_to_running_instance(GtkApplication* gapp, int argc, char** argv) {
  int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  g_object_unref(gapp);
  return status;
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer desktop) {
  // The running instance's own launch needs nothing here; a later launch hands over its
  // arguments (deep links) and ends. The window is neither shown nor raised.
  if (g_application_command_line_get_is_remote(cl)) {
    gint n = 0;
    gchar** av = g_application_command_line_get_arguments(cl, &n);
    std::vector<std::string> args;
    for (gint i = 1; i < n; ++i) args.emplace_back(av[i]);
    g_strfreev(av);
    static_cast<shell::GtkShell*>(desktop)->on_second_launch(args);
  }
  return 0;
}

// Each log record also goes to the page.
void send_log_records_to_page(shell::GtkShell& desktop) {
  log::set_page_target([&desktop](log::Level level, std::string_view module, std::string_view message) {
    desktop.emit(shell::kLogEvent, json::json{{"level", std::string(log::level_name(level))},
                                              {"module", std::string(module)},
                                              {"message", std::string(message)}});
  });
}

// The self-update service behind the page's updater operations; lives until the process ends.
std::unique_ptr<shell::updater::Updater> make_updater(shell::GtkShell& desktop, const core::AppHandle& handle) {
  shell::updater::Settings settings;
  settings.endpoint = auth::api_url(shell::updater::kEndpointPath);
  settings.placeholders = shell::updater::build_placeholders(shell::updater::kProgramBundleType);
  settings.public_key = shell::updater::kTrustedPublicKey;
  settings.executable = own_executable();
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  settings.downloads_dir = downloads ? std::filesystem::path(downloads) : std::filesystem::path(g_get_home_dir()) / "Downloads";
  if (auto data = core::default_app_data_dir(); data.ok()) settings.private_dir = data.value() / "updates";
  // updates/ lies in the data folder: judged as every write there is.
  settings.data_folder_refusal = [handle]() -> std::optional<std::string> {
    if (auto refused = core::data_folder_refusal(handle)) return std::move(refused->text);
    return std::nullopt;
  };
  return std::make_unique<shell::updater::Updater>(
      std::move(settings), [&desktop](const json::json& payload) { desktop.emit(shell::updater::kDownloadEvent, payload); });
}

// The application's set-up with the desktop's parts: the updater, the deep-link scheme, the tray
// and the close handling of the window. A failure ends the process.
void set_up_or_exit(const core::AppHandle& handle, shell::GtkShell& desktop,
                    std::unique_ptr<shell::updater::Updater>& updater) {
  app::SetupHooks hooks;
  hooks.add_updater = [&]() -> Status<std::string> {
    updater = make_updater(desktop, handle);
    desktop.set_updater(updater.get());
    return {};
  };
  hooks.register_deep_link = register_deep_link_scheme;
  hooks.setup_tray = [&] { return shell::tray::setup(handle, desktop); };
  hooks.watch_main_window = [&] { desktop.watch_close_requests(); };
  if (auto st = app::run_setup(handle, hooks); !st.ok()) {
    std::fprintf(stderr, "fatal: failed to set up the application: %s\n", st.error().c_str());
    std::fflush(stderr);
    _exit(app::kStartupFailureExit);
  }
}

void warn_when_updates_cannot_be_verified() {
  if (auto key = util::minisign::parse_public_key_base64(shell::updater::kTrustedPublicKey); !key.ok()) {
    log::warn("updater", "updates will not be installed: {}", key.error());
  }
}

// A termination signal ends the process the same way as an exit that proceeds.
void end_on_termination_signals(shell::GtkShell& desktop) {
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          static_cast<shell::GtkShell*>(p)->quit_now(0);
          return G_SOURCE_CONTINUE;
        },
        &desktop);
  }
}

[[noreturn]] void restart_process(GApplication* gapp, char** argv, const std::optional<std::filesystem::path>& installed) {
  // Let the next instance own the application's name on the session bus.
  if (GDBusConnection* bus = g_application_get_dbus_connection(gapp)) g_dbus_connection_close_sync(bus, nullptr, nullptr);
  // WebKit's processes stay this process's children across the exec, where nothing would reap
  // them: they are ended and reaped first.
  shell::end_and_reap_children(shell::kWebKitProcessPrefix);
  std::fflush(nullptr);
  // After an update the program file is a new one; /proc/self/exe still names the old.
  execv(installed ? installed->c_str() : "/proc/self/exe", argv);
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  _exit(1);
}

// After the loop: engine children whose process lock is free get SIGTERM, not waited for; the
// rest is left to the next start's orphan sweep. Then the process ends, or starts again when a
// restart was asked for.
[[noreturn]] void end_process(core::AppState& state, shell::GtkShell& desktop, GtkApplication* gapp, char** argv,
                              const shell::updater::Updater* updater) {
  app::on_exit(state);
  if (desktop.restart_requested()) {
    // Under automation the request is recorded and the process ends (the test starts the next
    // one), unless the test asks for the restart itself.
    auto* hooks = shell::automation::active();
    if (hooks) hooks->record_restart();
    if (!hooks || hooks->restart_in_place()) {
      restart_process(G_APPLICATION(gapp), argv, updater ? updater->installed() : std::nullopt);
    }
  }
  std::fflush(nullptr);
  _exit(desktop.exit_code());
}

// The folders of the user's own that the client needs before it starts: the cache and, under
// automation, the hooks' folder. Without them the client does not start: it falls back to no
// folder that other users share. The reason goes to stderr.
std::optional<std::filesystem::path> own_folders_or_reason() {
  const auto getenv = [](const char* name) -> const char* { return std::getenv(name); };
  auto hooks = shell::automation::from_environment(getenv);
  if (!hooks.ok()) {
    std::fprintf(stderr, "fatal: %s\n", hooks.error().c_str());
    return std::nullopt;
  }
  auto cache = shell::user_cache_dir(getenv);
  if (!cache.ok()) {
    std::fprintf(stderr, "fatal: %s\n", cache.error().c_str());
    return std::nullopt;
  }
  return cache.value();
}

// The primary instance: the runtime, the window, the set-up, then the GTK loop until the exit.
[[noreturn]] void run_primary_instance(GtkApplication* gapp, const shell::AppContext& context,
                                       const std::filesystem::path& cache_dir, bool gpu_compositing, int argc,
                                       char** argv) {
  shell::set_ui_thread();
  const bool automation = automation_requested();

  util::Runtime runtime;
  core::AppState state;
  shell::GtkShell desktop(context, cache_dir, automation);
  desktop.set_gpu_compositing(gpu_compositing);
  g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), &desktop);
  const core::AppHandle handle{&desktop, &state, &runtime};
  auto table = app::build_command_table(handle);
  desktop.attach(handle, table.get());
  desktop.set_start_urls(shell::deep_links_in(std::vector<std::string>(argv + 1, argv + argc)));
  send_log_records_to_page(desktop);

  desktop.create_window(gapp);
  std::unique_ptr<shell::updater::Updater> updater;
  set_up_or_exit(handle, desktop, updater);
  warn_when_updates_cannot_be_verified();
  end_on_termination_signals(desktop);

  desktop.show_initial();
  g_application_hold(G_APPLICATION(gapp));
  g_application_run(G_APPLICATION(gapp), argc, argv);
  end_process(state, desktop, gapp, argv, updater.get());
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the client depends on the folder it was started from: a library loaded through an
  // empty entry of a search path, or a tool found through one of PATH, would otherwise come from
  // there.
  if (::chdir("/") != 0) std::perror("chdir /");
  std::signal(SIGPIPE, SIG_IGN);
  util::tighten_umask();
  const bool gpu_compositing = choose_compositing();
  choose_webkit_settings();
  // The client's own copy of WebKit's allocator, paced as the web process's is (by its module).
  shell::pace_own_allocator();

  auto context = build_context_on_big_stack();
  if (!context.ok()) {
    std::fprintf(stderr, "error: the generated application context failed during creation: %s\n",
                 context.error().c_str());
    return app::kStartupFailureExit;
  }

  const auto cache_dir = own_folders_or_reason();
  if (!cache_dir) return app::kStartupFailureExit;

  GtkApplication* gapp = register_single_instance();
  if (!gapp) return app::kStartupFailureExit;
  if (g_application_get_is_remote(G_APPLICATION(gapp))) return hand_over_to_running_instance(gapp, argc, argv);
  run_primary_instance(gapp, context.value(), *cache_dir, gpu_compositing, argc, argv);
}
