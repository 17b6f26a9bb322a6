/*
 * Keeps the small record that sits beside each partial model file and turns those records into
 * progress the page can show. A record goes out through to_json and an atomic replace, and comes
 * back through a spec-driven JSON reader followed by bounds checks, so that a damaged or
 * out-of-range record counts as no record. The state query reads the records found in the models
 * folder and folds them into one progress entry per model, since a model may consist of several
 * files. The side-file names derive from the final file's name alone, so they can be worked out
 * again without stored state.
 */
#include "model/download_meta.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>

#include "util/fs.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace orvanta::model {
namespace {
// The one field table behind both the reader and the key list. The keys here must match those
// written by ModelDownloadMeta::to_json, or a record this code wrote would not read back. The spec
// is built around m's fields, so m has to stay alive while the spec is in use.
json::RecordSpec meta_spec(ModelDownloadMeta& m) {
    json::RecordSpec r("struct ModelDownloadMeta");
    r.required("model_name", m.model_name);
    r.required("gguf_filename", m.gguf_filename);
    r.required("download_url", m.download_url);
    r.required("target_file", m.target_file);
    r.required("part_file", m.part_file);
    r.required("expected_total_bytes", m.expected_total_bytes);
    r.required("downloaded_bytes", m.downloaded_bytes);
    r.optional("etag", m.etag);
    r.optional("last_modified", m.last_modified);
    r.required("status", m.status);
    r.required("updated_at", m.updated_at);
    r.optional("message", m.message);
    return r;
}
}  // namespace

// Uses an empty record only to build the spec; no field value matters here.
std::vector<std::string> download_meta_keys() {
  ModelDownloadMeta m;
  return meta_spec(m).keys();
}
}  // namespace orvanta::model

namespace orvanta::json {
Result<model::ModelDownloadMeta> Reader<model::ModelDownloadMeta>::read(const Value& v) {
  model::ModelDownloadMeta m;
  return model::meta_spec(m).read_into(v, m);
}
}  // namespace orvanta::json

namespace orvanta::model {

namespace fs = std::filesystem;

// Unset etag, last_modified and message are written as null rather than left out, so a written
// record has the same twelve keys in the same order whatever is set.
json::ordered_json ModelDownloadMeta::to_json() const {
  auto opt = [](const std::optional<std::string>& s) { return s ? json::ordered_json(*s) : json::ordered_json(nullptr); };
  json::ordered_json j;
  j["model_name"] = model_name;
  j["gguf_filename"] = gguf_filename;
  j["download_url"] = download_url;
  j["target_file"] = target_file;
  j["part_file"] = part_file;
  j["expected_total_bytes"] = expected_total_bytes;
  j["downloaded_bytes"] = downloaded_bytes;
  j["etag"] = opt(etag);
  j["last_modified"] = opt(last_modified);
  j["status"] = status;
  j["updated_at"] = updated_at;
  j["message"] = opt(message);
  return j;
}

namespace {
// 1 to 128 bytes of UTF-8 without a control character: what the log's escaping leaves as it is.
bool plain_name(std::string_view s) {
  return !s.empty() && s.size() <= 128 && util::escape_control_chars(s) == s;
}

// A record comes from disk and may have been edited or damaged, so well-formed JSON is not enough:
// the status must be one of the known ones, the names and the URL must hold no control characters,
// and both byte counts must stay within kMaxMetaBytes. An empty URL passes, an empty model name
// does not.
bool within_bounds(const ModelDownloadMeta& m) {
  const bool known_status =
      std::find(std::begin(kMetaStatuses), std::end(kMetaStatuses), m.status) != std::end(kMetaStatuses);
  const bool plain_url = m.download_url.size() <= kMaxMetaUrlBytes &&
                         util::escape_control_chars(m.download_url) == m.download_url;
  return known_status && plain_name(m.model_name) && !core::model_file_name_error(m.gguf_filename) && plain_url &&
         m.expected_total_bytes <= kMaxMetaBytes && m.downloaded_bytes <= kMaxMetaBytes;
}
}  // namespace

std::optional<ModelDownloadMeta> parse_meta(std::string_view text) {
  auto r = json::from_str<ModelDownloadMeta>(text);
  // The parse result is tested first because value() is only meaningful on success. Malformed and
  // out-of-bounds text give the same nullopt, so callers cannot tell them apart.
  if (!r.ok() || !within_bounds(r.value())) return std::nullopt;
  return std::move(r).value();
}

json::ordered_json ModelDownloadProgress::to_json() const {
  json::ordered_json j;
  j["modelName"] = modelName;
  j["stage"] = stage;
  // Null means the percentage is unknown, which differs from a known 0.
  j["percent"] = percent ? json::ordered_json(*percent) : json::ordered_json(nullptr);
  j["downloadedBytes"] = downloadedBytes;
  j["totalBytes"] = totalBytes;
  j["message"] = message ? json::ordered_json(*message) : json::ordered_json(nullptr);
  j["canResume"] = canResume;
  j["updatedAt"] = updatedAt;
  return j;
}

json::ordered_json ProgressList::to_json() const {
  json::ordered_json a = json::ordered_json::array();
  for (const auto& p : items) a.push_back(p.to_json());
  return a;
}

// Rounds down: 1 of 3 gives 33, and 199 of 200 gives 99, so 100 appears only once done reaches
// total. A zero total gives 0 instead of dividing by zero, and 300 of 200 computes 150 and is cut
// to 100.
std::uint8_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  // Exact in 128 bits (a saturated 64-bit product would give wrong figures for huge counts),
  // and never above 100 (an 8-bit figure would otherwise wrap past 255).
  const unsigned __int128 p = static_cast<unsigned __int128>(done) * 100u / total;
  return static_cast<std::uint8_t>(p > 100 ? 100 : p);
}

std::int64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A system clock set before 1970 gives a negative count, which is reported as 0.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

namespace {
// The suffix is appended to the whole file name, extension included, so "a.gguf" and "a.bin" get
// different side files. A target without a file name (a path ending in a slash) or with one that
// is not UTF-8 falls back to "model.gguf".
std::string side_name(const fs::path& target, std::string_view suffix) {
  std::string name = target.filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) name = "model.gguf";
  name += suffix;
  return name;
}
}  // namespace

fs::path part_path_for_file(const fs::path& target) { return target.parent_path() / side_name(target, kPartSuffix); }

fs::path meta_path_for_file(const fs::path& target) { return target.parent_path() / side_name(target, kMetaSuffix); }

std::optional<ModelDownloadMeta> read_meta(const fs::path& path) {
  // Never through a link another user put at the name, nor a file of theirs.
  auto text = util::read_own_file(path);
  // An unreadable file and a rejected record both end as nullopt, which list_metas takes as a
  // reason to skip the entry.
  if (!text.ok()) return std::nullopt;
  return parse_meta(text.value());
}

core::AppResult<Unit> write_meta(const fs::path& path, const ModelDownloadMeta& meta) {
  // Rewritten at every percent: replaced in one step, without waiting for the disk.
  auto st = util::atomic_replace(path, json::dump_pretty(meta.to_json()), 0644);
  if (!st.ok()) return core::app_err("写入下载元信息失败: " + st.error());
  return Unit{};
}

// Best effort: the error code overload keeps a failed removal from throwing, and the result is
// dropped. A file that is already gone is no error.
void remove_meta(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

ModelDownloadProgress make_progress(std::string model_name, std::string stage, std::optional<std::uint8_t> percent,
                                    std::uint64_t downloaded, std::uint64_t total, std::optional<std::string> message,
                                    bool can_resume) {
  return ModelDownloadProgress{std::move(model_name), std::move(stage), percent, downloaded, total,
                               std::move(message),    can_resume,       now_secs()};
}

void emit_progress(const core::AppHandle& app, const ModelDownloadProgress& p) {
  app.emit_ordered(kProgressEvent, p.to_json());
}

// Failing to open the folder fails the whole listing, while a single bad record is merely left
// out. Entries come in directory order, which is unspecified.
Result<std::vector<MetaEntry>, std::string> list_metas(const fs::path& models_dir) {
  std::error_code ec;
  fs::directory_iterator it(models_dir, ec);
  if (ec) return err_text(util::os_error_zh(ec));
  std::vector<MetaEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err_text(util::os_error_zh(ec));
    const std::string name = it->path().filename().native();
    if (!util::is_valid_utf8(name) || !util::ends_with(name, kMetaSuffix)) continue;
    if (auto m = read_meta(it->path())) out.push_back(MetaEntry{it->path(), std::move(*m)});
  }
  return out;
}

core::AppResult<ProgressList> get_model_download_state(core::AppState& state,
                                                       const std::optional<std::string>& model_name) {
  // Copies the folder's path out of the config, so the directory is read after the callback has
  // returned.
  const std::string dir = state.config.with([](const core::Config& c) { return c.modelsDir; });
  ProgressList out;
  // No configured folder, like one that does not exist, means no downloads rather than an error.
  if (dir.empty()) return out;
  std::error_code ec;
  if (!fs::exists(fs::path(dir), ec)) return out;
  auto metas = list_metas(dir);
  if (!metas.ok()) return core::app_err("读取模型目录失败: " + metas.error());

  std::map<std::string, std::size_t> index;
  for (const auto& e : metas.value()) {
    const auto& m = e.meta;
    if (model_name && m.model_name != *model_name) continue;
    // The index holds positions, not pointers, because push_back may move the items. The size
    // before the push is exactly the position a new model's entry will take.
    auto [pos, fresh] = index.try_emplace(m.model_name, out.items.size());
    if (fresh) {
      ModelDownloadProgress p;
      p.modelName = m.model_name;
      // Stage and message come from the first record met for the model; later records add only to
      // the sums, the time and canResume. A stored "failed" is reported as "error".
      p.stage = m.status == "failed" ? std::string("error") : m.status;
      p.message = m.message;
      p.updatedAt = m.updated_at;
      out.items.push_back(std::move(p));
    }
    // Taken after the push_back above, which could have invalidated an earlier reference.
    auto& p = out.items[pos->second];
    // Sums saturate rather than wrap.
    auto add = [](std::uint64_t a, std::uint64_t b) {
      return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    };
    p.downloadedBytes = add(p.downloadedBytes, m.downloaded_bytes);
    p.totalBytes = add(p.totalBytes, m.expected_total_bytes);
    if (m.updated_at > p.updatedAt) p.updatedAt = m.updated_at;
    // One paused file is enough to make the model resumable, and no later record resets it.
    if (m.status == "paused") p.canResume = true;
  }
  // Worked out only once the sums are complete, so files weigh by size: 300 of 400 bytes plus 100
  // of 600 gives 400 of 1000, that is 40, not the average of 75 and 16. A zero total leaves the
  // percentage unset.
  for (auto& p : out.items)
    p.percent = p.totalBytes > 0 ? std::optional<std::uint8_t>(percent_of(p.downloadedBytes, p.totalBytes)) : std::nullopt;
  return out;
}

}  // namespace orvanta::model

