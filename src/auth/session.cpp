/*
 * Keeps the login's three tokens in their AppState slots and mirrors them to a file that start-up
 * reads back. The slots lead and the file follows: changes clear or fill the slots first, then
 * write under auth_file_mu. A write that fails is not reported, so the login goes on from memory.
 */
#include "auth/session.hpp"

#include <mutex>
#include <system_error>

#include "core/folder_check.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::auth {

namespace {

// An absent token is written as null, so the key stays; parse_auth_file reads it back as absent.
json::ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? json::ordered_json(*v) : json::ordered_json(nullptr);
}

// The caller must hold auth_file_mu, as save_auth and persist_state do.
void write_locked(const core::AppHandle& app, const AuthData& data) {
  auto path = auth_file_path(app);
  if (!path.ok()) return;
  // Never into a folder someone else can change: the login lasts for the run, in memory.
  if (auto refused = core::data_folder_refusal(app)) {
    log::warn("auth", "登录信息只在本次运行中有效，不写入文件：{}", refused->text);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(path.value().parent_path(), ec);
  // A failed write leaves the tokens in memory as they are; the next write catches up.
  (void)util::atomic_write(path.value(), auth_file_text(data), 0600);
}

// The access token goes first, so is_logged_in turns false at once.
void clear_slots(core::AppState& s) {
  s.access_token.set(std::nullopt);
  s.node_token.set(std::nullopt);
  s.refresh_token.set(std::nullopt);
}

}  // namespace

std::string auth_file_text(const AuthData& d) {
  json::ordered_json j = json::ordered_json::object();
  j["jwt"] = opt_text(d.jwt);
  j["node_token"] = opt_text(d.node_token);
  j["refresh_token"] = opt_text(d.refresh_token);
  return json::dump_pretty(j);
}

Result<AuthData> parse_auth_file(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return make_err(std::move(v).error());
  AuthData d;
  json::RecordSpec r("struct AuthData");
  r.optional("jwt", d.jwt);
  r.optional("node_token", d.node_token);
  r.optional("refresh_token", d.refresh_token);
  return r.read_into(v.value(), d);
}

Result<std::filesystem::path> auth_file_path(const core::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir.ok()) return make_err(std::move(dir).error());
  return dir.value() / "auth.json";
}

void save_auth(const core::AppHandle& app, const AuthData& data) {
  std::lock_guard g(app.state->auth_file_mu);
  write_locked(app, data);
}

void restore_auth(const core::AppHandle& app) {
  AuthData d;
  if (auto path = auth_file_path(app); path.ok()) {
    // Only a file of this user's that nobody else can have put there or changed: never the login
    // of whoever else could write the folder.
    auto text = util::read_private_file(path.value());
    // A text that does not parse is dropped without a warning and leaves `d` empty, just like no
    // login.
    if (!text.ok()) log::warn("auth", "登录信息未读取：{}", text.error());
    else if (text.value())
      if (auto parsed = parse_auth_file(*text.value()); parsed.ok()) d = std::move(parsed).value();
  }
  log::info("auth", "登录态恢复: {}", d.jwt ? "有凭据" : "无凭据");
  core::AppState& s = *app.state;
  if (d.jwt) s.access_token.set(std::move(d.jwt));
  if (d.node_token) s.node_token.set(std::move(d.node_token));
  if (d.refresh_token) s.refresh_token.set(std::move(d.refresh_token));
}

void persist_state(const core::AppHandle& app) {
  core::AppState& s = *app.state;
  // Taken before the tokens are copied; otherwise a slower thread could write its older copy over
  // a newer one. The slot locks end before the disk write.
  std::lock_guard file(s.auth_file_mu);
  AuthData d;
  {
    // Always in this order: access, node, refresh.
    std::lock_guard a(s.access_token.mutex());
    std::lock_guard n(s.node_token.mutex());
    std::lock_guard r(s.refresh_token.mutex());
    d.jwt = s.access_token.unsafe_ref();
    d.node_token = s.node_token.unsafe_ref();
    d.refresh_token = s.refresh_token.unsafe_ref();
  }
  write_locked(app, d);
}

void logout(const core::AppHandle& app) {
  log::info("auth", "用户登出");
  // Slots before file: a persist_state that already copied the old tokens holds the file lock, so
  // the nulls land after it, and a later one copies empty slots.
  clear_slots(*app.state);
  save_auth(app, AuthData{});
}

bool is_logged_in(core::AppState& state) { return state.access_token.get().has_value(); }

void clear_auth_and_emit_expired(const core::AppHandle& app) {
  log::warn("auth", "登录态终态失效（refresh 缺失或被拒），清除凭据并通知前端下线");
  clear_slots(*app.state);
  save_auth(app, AuthData{});
  // Sent last, so that a listener finds the slots already empty.
  app.emit("auth-expired", nullptr);
}

}  // namespace orvanta::auth
