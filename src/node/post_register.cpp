#include "node/post_register.hpp"

#include <boost/beast/http/status.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "auth/chosen_url.hpp"
#include "core/model_file_name.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/registry.hpp"
#include "node/hooks.hpp"
#include "util/disk_space.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/own_file.hpp"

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

using util::free_bytes;

std::string disk_floor_text(std::uint64_t floor) { return util::disk_floor_text(floor) + "，已停止下载"; }

// What the callbacks of one voice download and the awaiting coroutine share: the body goes to
// the temporary file as it arrives, and the read stops once it passes the cap. The callbacks
// run one at a time and never after the transfer has completed.
struct VoiceWrite {
  VoiceWrite(std::filesystem::path p, std::uint64_t cap, std::uint64_t floor)
      : path(std::move(p)), max_bytes(cap), disk_floor(floor) {}
  ~VoiceWrite() { close_file(); }
  VoiceWrite(const VoiceWrite&) = delete;
  VoiceWrite& operator=(const VoiceWrite&) = delete;

  const std::filesystem::path path;
  const std::uint64_t max_bytes;
  const std::uint64_t disk_floor;
  long status = 0;
  std::uint64_t written = 0;
  std::uint64_t checked_at = 0;  // `written` when the free space was last read
  bool too_large = false;
  bool write_failed = false;
  bool disk_low = false;
  int fd = -1;

  // The temporary file, made anew: a leftover of that name (a file, or a link planted there,
  // which is removed and not followed) goes first, and the file is created exclusively.
  bool create() {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return fd >= 0;
  }

  void on_head(const util::HttpHead& h) {
    status = h.status;
    if (auto len = h.content_length(); len && *len > max_bytes) too_large = true;
  }

  // Neither an error answer's body nor one announced too large is written.
  bool on_body(std::string_view piece) {
    if (!util::is_success(status) || too_large) return false;
    if (piece.size() > max_bytes - written) {
      too_large = true;
      return false;
    }
    if (!keeps_floor()) return false;
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_failed = true;
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  // The free space, read again after every kFloorStep bytes written: it stays above the floor.
  static constexpr std::uint64_t kFloorStep = 1 << 20;
  bool keeps_floor() {
    if (written != 0 && written - checked_at < kFloorStep) return true;
    checked_at = written;
    const auto avail = free_bytes(fd, path);
    if (avail && *avail >= disk_floor) return true;
    disk_low = true;
    return false;
  }

  // The download's outcome; on success the file is complete and closed.
  Status<> outcome(util::HttpResult r) {
    long code = r.ok() ? r->status() : (r.error().head ? r.error().head->status : status);
    if (code != 0 && !util::is_success(code)) {
      namespace http = boost::beast::http;
      std::string reason(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code))));
      return err_text("HTTP " + std::to_string(code) + " " + reason);
    }
    if (too_large) return err_text("文件超过 " + std::to_string(max_bytes) + " 字节上限");
    if (disk_low) return err_text(disk_floor_text(disk_floor));
    if (write_failed) return err_text("写入临时文件失败");
    if (!r.ok()) return err_text(auth::chosen_url_failure(std::move(r).error()));
    if (written == 0) return err_text("响应体为空");
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return err_text("写入临时文件失败");
    return {};
  }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Removes what was written of a download that failed.
  void discard() {
    close_file();
    ::unlink(path.c_str());
  }
};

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
      if (f.role == "main" && plain_file_name(f.filename) && util::is_trusted_file(dir / f.filename)) installed = true;
    if (!installed) continue;
    for (const auto& f : e.files)
      if (is_voice_role(f.role) && plain_file_name(f.filename) && !std::filesystem::exists(dir / f.filename))
        missing.push_back(f);
  }
  if (missing.empty()) co_return;
  log::info(kLog, "音色补差下载开始: {} 件", missing.size());

  util::HttpClient& client = util::HttpClient::shared();
  const std::uint64_t floor = hooks(app)->voice_disk_floor.value_or(kVoiceDiskFloorBytes);
  for (const auto& f : missing) {
    auto op = download_voice_file(client, dir, f, floor);
    auto st = co_await std::move(op);
    if (!st.ok()) log::warn(kLog, "音色文件补差失败（跳过，下轮重试）: {} → {}", f.filename, st.error());
  }
}

}  // namespace

bool plain_file_name(std::string_view name) { return !core::model_file_name_error(name); }

util::Task<Status<>> download_voice_file(util::HttpClient& client, std::filesystem::path models_dir, CatalogFile file,
                                         std::uint64_t disk_floor) {
  if (!plain_file_name(file.filename)) co_return err_text("文件名不合法");
  if (!http_url(file.downloadUrl)) co_return err_text("下载地址协议不受支持");
  const std::uint64_t cap = std::min(file.fileSizeBytes.value_or(kVoiceFileMaxBytes), kVoiceFileMaxBytes);
  // Room for the whole file above the floor, before anything is asked.
  if (const auto avail = free_bytes(-1, models_dir); !avail || *avail < disk_floor || *avail - disk_floor < cap)
    co_return err_text(disk_floor_text(disk_floor));
  std::filesystem::path target = models_dir / file.filename;
  auto st = std::make_shared<VoiceWrite>(models_dir / (file.filename + ".patch-tmp"), cap, disk_floor);
  if (!st->create()) co_return err_text("无法写入临时文件 " + st->path.filename().string());

  // The catalog's address is the platform's choice: the checked transfer of such addresses.
  util::HttpRequest rq = auth::chosen_url_request("GET", file.downloadUrl, std::chrono::seconds(120));
  rq.headers.emplace_back("User-Agent", std::string(kUserAgent));
  rq.on_head = [st](const util::HttpHead& h) { st->on_head(h); };
  rq.on_body = [st](std::string_view piece) { return st->on_body(piece); };
  auto op = client.send(std::move(rq));
  auto r = co_await std::move(op);

  Status<> outcome = st->outcome(std::move(r));
  if (outcome.ok()) {
    std::error_code ec;
    std::filesystem::rename(st->path, target, ec);
    if (!ec) co_return Status<>{};
    outcome = err_text(ec.message());
  }
  st->discard();
  co_return outcome;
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
