#include "shell/automation.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "util/json.hpp"

namespace orvanta::shell::automation {

namespace {
std::mutex g_mu;  // the hooks' files are written from the GTK thread and runtime threads
}

void Hooks::append(const char* file, const std::string& line) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::ofstream out(dir_ / file, std::ios::app | std::ios::binary);
  out << line << '\n';
}

namespace {
// Takes the first non-empty line of a queue file (nullopt when there is none).
std::optional<std::string> take_first(const std::filesystem::path& queue) {
  std::vector<std::string> lines;
  {
    std::ifstream in(queue, std::ios::binary);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (!l.empty()) lines.push_back(l);
    }
  }
  if (lines.empty()) return std::nullopt;
  std::string first = lines.front();
  lines.erase(lines.begin());
  std::ofstream out(queue, std::ios::trunc | std::ios::binary);
  for (const auto& l : lines) out << l << '\n';
  return first;
}
}  // namespace

std::vector<std::string> Hooks::answer_open_dialog(std::string_view title, bool directory) {
  std::lock_guard g(g_mu);
  auto answer = take_first(dir_ / "open-answers");
  if (answer == "cancel") answer.reset();
  append("open-dialogs.jsonl", json::json{{"title", std::string(title)},
                                          {"directory", directory},
                                          {"answer", answer ? json::json(*answer) : json::json(nullptr)}}
                                   .dump());
  if (!answer) return {};
  return {*answer};
}

bool Hooks::answer_dialog(std::string_view title, std::string_view text, std::string_view kind,
                          std::string_view buttons) {
  std::lock_guard g(g_mu);
  const bool ok = take_first(dir_ / "dialog-answers") == "ok";
  append("dialogs.jsonl", json::json{{"title", std::string(title)},
                                     {"text", std::string(text)},
                                     {"kind", std::string(kind)},
                                     {"buttons", std::string(buttons)},
                                     {"answer", ok ? "ok" : "cancel"}}
                              .dump());
  return ok;
}

void Hooks::record_open_url(std::string_view url) {
  std::lock_guard g(g_mu);
  append("opened.jsonl", json::json{{"url", std::string(url)}}.dump());
}

void Hooks::record_open_path(const std::filesystem::path& p) {
  std::lock_guard g(g_mu);
  append("opened.jsonl", json::json{{"path", p.string()}}.dump());
}

void Hooks::record_restart() {
  std::lock_guard g(g_mu);
  append("restart.jsonl", json::json{{"restart", true}}.dump());
}

bool Hooks::restart_held() const {
  std::error_code ec;
  return std::filesystem::exists(dir_ / "restart-hold", ec);
}

bool Hooks::restart_in_place() const {
  std::error_code ec;
  return std::filesystem::exists(dir_ / "restart-exec", ec);
}

Result<std::optional<Hooks>> from_environment(const std::function<const char*(const char*)>& getenv) {
  const char* on = getenv("ORVANTA_AUTOMATION");
  if (!on || std::string_view(on) != "1") return std::optional<Hooks>();
  const char* dir = getenv("ORVANTA_AUTOMATION_DIR");
  if (dir && *dir) return std::optional<Hooks>(Hooks(dir));
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return std::optional<Hooks>(Hooks(std::filesystem::path(home) / ".orvanta-automation"));
  return err_text(std::string("no folder for the automation hooks: neither ORVANTA_AUTOMATION_DIR nor HOME is set"));
}

Hooks* active() {
  static std::optional<Hooks> hooks = [] {
    auto decided = from_environment([](const char* n) { return std::getenv(n); });
    return decided.ok() ? std::move(decided).value() : std::nullopt;
  }();
  return hooks ? &*hooks : nullptr;
}

}  // namespace orvanta::shell::automation
