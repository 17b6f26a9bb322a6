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
#include "core/shell.hpp"
#include "app/startup.hpp"
#include "core/state.hpp"
#include "shell/automation.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/ui_thread.hpp"
#include "shell/updater.hpp"
#include "shell/updater_key.hpp"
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

// Registers the deep-link scheme with the desktop: a desktop entry in the user's applications
// folder and xdg-mime's default for the scheme. Every failure is ignored.
void register_deep_link_scheme() {
  const auto exe = own_executable();
  auto dir = shell::user_applications_dir();
  if (exe.empty() || !dir.ok()) return;
  auto text = shell::desktop_entry_text(exe);
  if (!text.ok()) return;
  const auto file = dir.value() / std::string(shell::kDesktopFileName);
  auto current = util::read_file(file);
  if (!current.ok() || current.value() != text.value()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.value(), ec);
    if (!util::atomic_write(file, text.value(), 0644).ok()) return;
  }
  std::vector<std::string> cmd = shell::xdg_mime_command();
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Started through its argument vector; not waited for.
  g_spawn_async(nullptr, argv.data(), nullptr,
                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                nullptr, nullptr, nullptr);
}

struct Main {
  shell::GtkShell* shell = nullptr;
};
Main g_main;

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer) {
  // The running instance's own launch needs nothing here; a later launch hands over its
  // arguments (deep links) and ends. The window is neither shown nor raised.
  if (g_application_command_line_get_is_remote(cl) && g_main.shell) {
    gint n = 0;
    gchar** av = g_application_command_line_get_arguments(cl, &n);
    std::vector<std::string> args;
    for (gint i = 1; i < n; ++i) args.emplace_back(av[i]);
    g_strfreev(av);
    g_main.shell->on_second_launch(args);
  }
  return 0;
}

[[noreturn]] void restart_process(GApplication* gapp, char** argv, const std::optional<std::filesystem::path>& installed) {
  // Let the next instance own the application's name on the session bus.
  if (GDBusConnection* bus = g_application_get_dbus_connection(gapp)) g_dbus_connection_close_sync(bus, nullptr, nullptr);
  std::fflush(nullptr);
  // After an update the program file is a new one; /proc/self/exe still names the old.
  execv(installed ? installed->c_str() : "/proc/self/exe", argv);
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);

  // Without a GPU, WebKit composites the page through a software GL: twice the web process's
  // memory and a dozen more threads in each process, for nothing the page needs. Set before
  // GTK and WebKit start; a value the user set stays.
  const bool gpu_compositing = shell::gpu_render_node_available();
  if (!gpu_compositing) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);

  auto context = build_context_on_big_stack();
  if (!context.ok()) {
    std::fprintf(stderr, "error: the generated application context failed during creation: %s\n",
                 context.error().c_str());
    return app::kStartupFailureExit;
  }

  // Single instance: a second launch forwards its command line to the running instance over the
  // session bus and ends with the answer.
  const std::string app_id(core::APP_IDENTIFIER);
  GtkApplication* gapp = gtk_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), nullptr);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gapp), nullptr, &error)) {
    std::fprintf(stderr, "fatal: cannot register the application: %s\n", error ? error->message : "unknown error");
    return app::kStartupFailureExit;
  }
  if (g_application_get_is_remote(G_APPLICATION(gapp))) {
    int status = g_application_run(G_APPLICATION(gapp), argc, argv);
    g_object_unref(gapp);
    return status;
  }

  shell::set_ui_thread();
  const bool automation = [] {
    const char* v = std::getenv("ORVANTA_AUTOMATION");
    return v && std::string_view(v) == "1";
  }();

  util::Runtime runtime;
  core::AppState state;
  shell::GtkShell desktop(context.value(), automation);
  desktop.set_gpu_compositing(gpu_compositing);
  g_main.shell = &desktop;
  const core::AppHandle handle{&desktop, &state, &runtime};
  auto table = app::build_command_table(handle);
  desktop.attach(handle, table.get());
  {
    std::vector<std::string> args(argv + 1, argv + argc);
    desktop.set_start_urls(shell::deep_links_in(args));
  }

  // Each log record also goes to the page.
  log::set_page_target([&desktop](log::Level level, std::string_view module, std::string_view message) {
    desktop.emit(shell::kLogEvent, json::json{{"level", std::string(log::level_name(level))},
                                              {"module", std::string(module)},
                                              {"message", std::string(message)}});
  });

  desktop.create_window(gapp);

  std::unique_ptr<shell::updater::Updater> updater;
  app::SetupHooks hooks;
  hooks.add_updater = [&]() -> Status<std::string> {
    shell::updater::Settings settings;
    settings.endpoint = auth::api_url(shell::updater::kEndpointPath);
    settings.placeholders = shell::updater::build_placeholders();
    settings.public_key = shell::updater::kTrustedPublicKey;
    settings.executable = own_executable();
    updater = std::make_unique<shell::updater::Updater>(
        std::move(settings), [&desktop](const json::json& payload) { desktop.emit(shell::updater::kDownloadEvent, payload); });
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

  if (auto key = util::minisign::parse_public_key_base64(shell::updater::kTrustedPublicKey); !key.ok()) {
    log::warn("updater", "updates will not be installed: {}", key.error());
  }

  // A termination signal ends the process the same way as an exit that proceeds.
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          static_cast<shell::GtkShell*>(p)->quit_now(0);
          return G_SOURCE_CONTINUE;
        },
        &desktop);
  }

  desktop.show_initial();
  g_application_hold(G_APPLICATION(gapp));
  g_application_run(G_APPLICATION(gapp), argc, argv);

  // Exit: engine children whose process lock is free get SIGTERM, not waited for; the rest is
  // left to the next start's orphan sweep.
  app::on_exit(state);
  if (desktop.restart_requested()) {
    // Under automation the request is recorded and the process ends; the test starts the next one.
    if (auto* hooks = shell::automation::active()) hooks->record_restart();
    else restart_process(G_APPLICATION(gapp), argv, updater ? updater->installed() : std::nullopt);
  }
  std::fflush(nullptr);
  _exit(desktop.exit_code());
}
