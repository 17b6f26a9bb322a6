// The desktop's tray for the end-to-end test, on the session bus of its environment. It reads
// commands, one a line, and answers each with one line; registrations are reported as they come.
//   watch            take the watcher's name (with a host)        -> "ok"
//   unwatch          give it up                                   -> "ok"
//   activate         left click on the last registered item       -> "ok" | "error TEXT"
//   menu             the item's menu entries                      -> "menu JSON"
//   click LABEL      click the menu entry with that label         -> "ok" | "error TEXT"
//   (reported)       "registered SERVICE"
// It ends when its input ends.
#include <gio/gio.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tray_host.hpp"

namespace {

using orvanta::testing::TrayHost;

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

struct Helper {
  TrayHost host;
  GMainLoop* loop = nullptr;

  void command(const std::string& line) {
    if (line == "watch") {
      say(host.start_watcher(true) ? "ok" : "error cannot take the watcher's name");
    } else if (line == "unwatch") {
      host.stop_watcher();
      say("ok");
    } else if (line == "activate") {
      auto r = host.call_item("Activate", g_variant_new("(ii)", 0, 0));
      say(r.ok() ? "ok" : "error " + r.error);
    } else if (line == "menu") {
      auto rows = host.menu();
      if (!rows) return say("error no menu");
      nlohmann::json out = nlohmann::json::array();
      for (const auto& r : *rows) {
        out.push_back({{"id", r.id},
                       {"type", r.type},
                       {"label", r.label},
                       {"toggle-type", r.toggle_type},
                       {"toggle-state", r.toggle_state}});
      }
      say("menu " + out.dump());
    } else if (line.starts_with("click ")) {
      const std::string label = line.substr(6);
      auto rows = host.menu();
      if (!rows) return say("error no menu");
      for (const auto& r : *rows) {
        if (r.label == label) {
          auto reply = host.click(r.id);
          return say(reply.ok() ? "ok" : "error " + reply.error);
        }
      }
      say("error no entry " + label);
    } else {
      say("error unknown command " + line);
    }
  }

  static gboolean on_input(GIOChannel* ch, GIOCondition, gpointer p) {
    auto* self = static_cast<Helper*>(p);
    gchar* text = nullptr;
    gsize len = 0;
    GIOStatus st = g_io_channel_read_line(ch, &text, &len, nullptr, nullptr);
    if (st == G_IO_STATUS_NORMAL && text) {
      std::string line(text, len);
      g_free(text);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      self->command(line);
      return G_SOURCE_CONTINUE;
    }
    g_free(text);
    if (st == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    g_main_loop_quit(self->loop);  // input ended
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

int main() {
  Helper helper;
  if (!helper.host.connected()) {
    say("error no session bus");
    return 1;
  }
  helper.host.on_registration = [](const TrayHost::Registration& r) { say("registered " + r.service); };
  helper.loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &Helper::on_input, &helper);
  say("ready");
  g_main_loop_run(helper.loop);
  g_io_channel_unref(in);
  g_main_loop_unref(helper.loop);
  return 0;
}
