#include "node/post_register.hpp"

#include <boost/beast/http/status.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "core/model_file_name.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/registry.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/log.hpp"

namespace orvanta::node {

namespace {

constexpr std::string_view kLog = "node";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";

bool is_voice_role(std::string_view role) {
  return role.starts_with("voice_prompt") || role.starts_with("voice_transcript");
}

bool http_url(std::string_view url) {
  auto lower_prefix = [&](std::string_view pre) {
    if (url.size() < pre.size()) return false;
    for (std::size_t i = 0; i < pre.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != pre[i]) return false;
    return true;
  };
  return lower_prefix("http://") || lower_prefix("https://");
}

util::Task<void> voice_patch(core::AppHandle app, const std::vector<CatalogEntry>& catalog) {
  core::AppState& s = *app.state;
  if (s.post_register_running.exchange(true)) {
    log::info(kLog, "音色补差已在进行，跳过本次重入");
    co_return;
  }
  struct Clear {
    core::AppState& s;
    ~Clear() { s.post_register_running = false; }
  } clear{s};

  std::filesystem::path dir = s.config.get().modelsDir;
  if (dir.empty()) co_return;

  std::vector<CatalogFile> missing;
  for (const auto& e : catalog) {
    bool installed = false;
    for (const auto& f : e.files)
      if (f.role == "main" && plain_file_name(f.filename) && util::is_regular(dir / f.filename)) installed = true;
    if (!installed) continue;
    for (const auto& f : e.files)
      if (is_voice_role(f.role) && plain_file_name(f.filename) && !std::filesystem::exists(dir / f.filename))
        missing.push_back(f);
  }
  if (missing.empty()) co_return;
  log::info(kLog, "音色补差下载开始: {} 件", missing.size());

  util::HttpClient& client = util::HttpClient::shared();
  for (const auto& f : missing) {
    auto op = download_voice_file(client, dir, f);
    auto st = co_await std::move(op);
    if (!st.ok()) log::warn(kLog, "音色文件补差失败（跳过，下轮重试）: {} → {}", f.filename, st.error());
  }
}

}  // namespace

bool plain_file_name(std::string_view name) { return !core::model_file_name_error(name); }

util::Task<Status<>> download_voice_file(util::HttpClient& client, std::filesystem::path models_dir, CatalogFile file) {
  if (!plain_file_name(file.filename)) co_return err_text("文件名不合法");
  if (!http_url(file.downloadUrl)) co_return err_text("下载地址协议不受支持");
  std::filesystem::path target = models_dir / file.filename;
  std::filesystem::path tmp = models_dir / (file.filename + ".patch-tmp");

  auto out = std::make_shared<std::ofstream>(tmp, std::ios::binary | std::ios::trunc);
  if (!*out) co_return err_text("无法写入临时文件 " + tmp.filename().string());
  auto written = std::make_shared<std::uint64_t>(0);
  auto write_failed = std::make_shared<bool>(false);

  util::HttpRequest rq;
  rq.method = "GET";
  rq.url = file.downloadUrl;
  rq.total_timeout = std::chrono::seconds(120);
  rq.headers.emplace_back("User-Agent", std::string(kUserAgent));
  rq.on_body = [out, written, write_failed](std::string_view piece) {
    out->write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!*out) {
      *write_failed = true;
      return false;
    }
    *written += piece.size();
    return true;
  };
  auto status_code = std::make_shared<long>(0);
  rq.on_head = [status_code](const util::HttpHead& h) { *status_code = h.status; };
  auto op = client.send(std::move(rq));
  auto r = co_await std::move(op);

  auto fail = [&](std::string text) -> Status<> {
    out->close();
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return err_text(std::move(text));
  };
  long status = r.ok() ? r->status() : (r.error().head ? r.error().head->status : *status_code);
  if (status != 0 && !util::is_success(status)) {
    std::string reason(boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status))));
    co_return fail("HTTP " + std::to_string(status) + " " + reason);
  }
  if (*write_failed) co_return fail("写入临时文件失败");
  if (!r.ok()) co_return fail(r.error().message);
  if (*written == 0) co_return fail("响应体为空");
  out->flush();
  out->close();
  if (!*out) co_return fail("写入临时文件失败");
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) co_return fail(ec.message());
  co_return Status<>{};
}

util::Task<void> post_register_task(core::AppHandle app) {
  auto models = model_control(app);
  auto op = models->refresh_catalog_seeds(app);
  Result<std::vector<CatalogEntry>> catalog = co_await std::move(op);
  if (!catalog.ok()) {
    log::warn(kLog, "REGISTER 后 catalog 种子刷新失败（下次重连重试）: {}", catalog.error());
    co_return;
  }
  for (const auto& inst : engine::registry_all(app)) {
    if (!engine::describe(inst->engine_type).slot_sized) continue;
    auto seed = app.state->catalog_seed_tok_s.with([&](auto& m) -> std::optional<double> {
      auto it = m.find(inst->model_id);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
    if (seed && inst->calibrator) {
      log::info(kLog, "catalog seed refreshed after REGISTER: model={} seed={}", inst->model_id, *seed);
      inst->calibrator->set_static_tok_s(*seed);
    }
  }

  auto patch = voice_patch(app, catalog.value());
  co_await std::move(patch);

  std::vector<engine::ModelFileSpec> voices;
  for (const auto& e : catalog.value()) {
    const auto type = engine::EngineType::from_value(e.engineType);
    if (!type || !engine::describe(*type).voice_table) continue;
    for (const auto& f : e.files)
      if (is_voice_role(f.role) && plain_file_name(f.filename)) voices.push_back({f.role, f.filename});
  }
  for (const auto& inst : engine::registry_all(app)) {
    if (!engine::describe(inst->engine_type).voice_table || !inst->synthesizer) continue;
    inst->synthesizer->update_voice_files(voices);
  }
}

void spawn_post_register(const core::AppHandle& app) {
  util::Executor ex = app.runtime ? app.runtime->executor() : util::Runtime::current().executor();
  util::spawn_detached(ex, post_register_task(app), "post-register");
}

}  // namespace orvanta::node
