/*
 * Turns the platform's model list into rows for the page and into tables looked up by model name.
 * list_model_catalog drives the main path: it scans the models folder, has refresh_catalog_seeds
 * fetch the list, drop out-of-bound entries and store the tables, joins the rest with the local
 * files in catalog_rows, then marks refused models. The seed and VRAM tables sit in the shared
 * state and the file sizes in AppLocal under catalog_mu; a successful refresh replaces them whole.
 * The spec functions near the end serve both the JSON readers and catalog_keys, so the two cannot
 * drift apart.
 */
#include "model/catalog.hpp"

// GCC 12 reports a mismatched delete for Asio's coroutine frames once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <system_error>

#include "auth/authed.hpp"
#include "core/config.hpp"
#include "core/folder_check.hpp"
#include "core/model_file_name.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "model/app_local.hpp"
#include "model/local_files.hpp"
#include "model/services.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/own_file.hpp"
#include "util/text.hpp"

namespace orvanta::model {

namespace fs = std::filesystem;

// --- Writing ----------------------------------------------------------------------------------

json::ordered_json PriceInfo::to_json() const {
  // ordered_json keeps insertion order, so these assignments also fix the order of the keys in the
  // output; the same holds for the other to_json methods here.
  json::ordered_json j;
  j["productCode"] = productCode;
  j["billingUnit"] = billingUnit;
  j["billingUnitDisplayName"] = billingUnitDisplayName;
  j["inputPrice"] = inputPrice;
  j["outputPrice"] = outputPrice;
  return j;
}

json::ordered_json CatalogFileInfo::to_json() const {
  json::ordered_json j;
  j["role"] = role;
  j["filename"] = filename;
  j["downloadUrl"] = downloadUrl;
  j["sizeMb"] = sizeMb;
  return j;
}

json::ordered_json ModelFitInfo::to_json() const {
  json::ordered_json j;
  j["verdict"] = verdict;
  j["singleStreamTokS"] = singleStreamTokS;
  j["reasonUser"] = reasonUser;
  j["reasonTech"] = reasonTech;
  return j;
}

json::ordered_json CatalogModelInfo::to_json() const {
  json::ordered_json j;
  j["name"] = name;
  j["description"] = description;
  j["productCode"] = productCode;
  j["engineType"] = engineType;
  json::ordered_json fl = json::ordered_json::array();
  for (const auto& f : files) fl.push_back(f.to_json());
  j["files"] = std::move(fl);
  j["needsDownload"] = needsDownload;
  j["sizeMb"] = sizeMb;
  // An absent optional is written as null instead of being left out, so the page finds the same
  // keys in every row; fit, refused and refusedKind follow the same rule.
  j["minVramMb"] = minVramMb ? json::ordered_json(*minVramMb) : json::ordered_json(nullptr);
  j["localExists"] = localExists;
  j["loaded"] = loaded;
  json::ordered_json pl = json::ordered_json::array();
  for (const auto& p : prices) pl.push_back(p.to_json());
  j["prices"] = std::move(pl);
  j["fit"] = fit ? fit->to_json() : json::ordered_json(nullptr);
  j["refused"] = refused ? json::ordered_json(*refused) : json::ordered_json(nullptr);
  j["refusedKind"] = refusedKind ? json::ordered_json(refusal_kind_key(*refusedKind)) : json::ordered_json(nullptr);
  return j;
}

std::string_view refusal_kind_key(util::RefusalKind kind) {
  switch (kind) {
    case util::RefusalKind::Writable: return "writable";
    case util::RefusalKind::Link: return "link";
    case util::RefusalKind::Owner: return "owner";
    case util::RefusalKind::Folder: return "folder";
    case util::RefusalKind::Other: return "other";
  }
  // Reached only by a value that matches no case above. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point here when a kind is added.
  return "other";
}

json::ordered_json CatalogRows::to_json() const {
  json::ordered_json a = json::ordered_json::array();
  for (const auto& r : rows) a.push_back(r.to_json());
  json::ordered_json j;
  j["rows"] = std::move(a);
  j["leftOut"] = left_out.count;
  // The count decides, not the text: with nothing left out, first_reason is an empty string and
  // the page gets null.
  j["leftOutReason"] = left_out.count > 0 ? json::ordered_json(left_out.first_reason) : json::ordered_json(nullptr);
  return j;
}

// Checks the shape of the records through the Reader specializations below, not their bounds; the
// result still has to pass sound_catalog_items.
Result<std::vector<RemoteModelCatalogItem>> parse_catalog(std::string_view json_text) {
  return json::from_str<std::vector<RemoteModelCatalogItem>>(json_text);
}

// --- Bounds -----------------------------------------------------------------------------------

namespace {

// 1 to `max` bytes of UTF-8 without a control character: what the log's escaping leaves as it is.
bool plain_text(std::string_view s, std::size_t max) {
  // A text passes when escaping changes nothing in it, so a newline fails. The limit counts bytes,
  // not characters: 50 characters of three bytes each make 150 and exceed a limit of 128. The
  // length is tested first, so an overlong text is never escaped.
  return !s.empty() && s.size() <= max && util::escape_control_chars(s) == s;
}

// Tests role, name and size in that order and stops at the first failure. The message identifies
// the file by its position counted from 1, so an unfit role never gets into the text. The model
// name does, which is why the caller must have checked it.
std::optional<std::string> file_error(const std::string& model, std::size_t i, const RemoteModelFile& f) {
  if (!plain_text(f.role, kMaxRoleBytes))
    return fmt::format("模型目录条目 {} 的第 {} 个文件角色不合法（1 至 {} 字节的 UTF-8 文本，无控制字符）", model, i + 1,
                       kMaxRoleBytes);
  if (auto e = core::model_file_name_error(f.filename))
    return fmt::format("模型目录条目 {} 的第 {} 个文件: {}", model, i + 1, *e);
  // The limit itself is allowed and an absent size passes.
  if (f.fileSizeBytes && *f.fileSizeBytes > kMaxCatalogFileBytes)
    return fmt::format("模型目录条目 {} 的第 {} 个文件 fileSizeBytes 超出范围（至多 {}）: {}", model, i + 1,
                       kMaxCatalogFileBytes, *f.fileSizeBytes);
  return std::nullopt;
}

}  // namespace

// The name has to be checked first: every later message contains it, while the message for a bad
// name leaves it out. The file count comes before the loop, so at most kMaxFilesPerModel files are
// examined.
std::optional<std::string> catalog_item_error(const RemoteModelCatalogItem& item) {
  if (!plain_text(item.modelName, kMaxModelNameBytes))
    return fmt::format("模型目录条目名称不合法（1 至 {} 字节的 UTF-8 文本，无控制字符）", kMaxModelNameBytes);
  const std::string& name = item.modelName;
  if (item.files.size() > kMaxFilesPerModel)
    return fmt::format("模型目录条目 {} 的文件数超出范围（至多 {}）: {}", name, kMaxFilesPerModel, item.files.size());
  for (std::size_t i = 0; i < item.files.size(); ++i)
    if (auto e = file_error(name, i, item.files[i])) return e;
  if (item.fileSizeBytes && *item.fileSizeBytes > kMaxCatalogFileBytes)
    return fmt::format("模型目录条目 {} 的 fileSizeBytes 超出范围（至多 {}）: {}", name, kMaxCatalogFileBytes,
                       *item.fileSizeBytes);
  if (item.minVramMb && *item.minVramMb > kMaxMinVramMb)
    return fmt::format("模型目录条目 {} 的 minVramMb 超出范围（至多 {}）: {}", name, kMaxMinVramMb, *item.minVramMb);
  // Written as a negated range so that NaN is refused too: both comparisons are false for NaN,
  // whereas testing for "< 0 or > max" would let it through.
  if (item.fit && !(item.fit->singleStreamTokS >= 0 && item.fit->singleStreamTokS <= kMaxSeedTokS))
    return fmt::format("模型目录条目 {} 的 fit.singleStreamTokS 超出范围（0 至 {}）: {}", name, kMaxSeedTokS,
                       item.fit->singleStreamTokS);
  return std::nullopt;
}

std::vector<RemoteModelCatalogItem> sound_catalog_items(std::vector<RemoteModelCatalogItem> items,
                                                        LeftOutRows* left_out) {
  std::vector<RemoteModelCatalogItem> out;
  out.reserve(items.size());
  for (auto& it : items) {
    if (auto e = catalog_item_error(it)) {
      log::warn("model", "模型目录条目已忽略: {}", *e);
      // The old count is tested, so only the first bad row stores its reason: three bad rows give
      // count 3 and the text of the first. This must follow the log line, because it moves the
      // text away.
      if (left_out && left_out->count++ == 0) left_out->first_reason = std::move(*e);
      continue;
    }
    out.push_back(std::move(it));
  }
  return out;
}

// --- Tables -----------------------------------------------------------------------------------

std::map<std::string, double> build_catalog_seed_map(const std::vector<RemoteModelCatalogItem>& items) {
  std::map<std::string, double> m;
  // Every model gets an entry, so a later duplicate without a fit resets an earlier seed to 0.0.
  for (const auto& it : items) m[it.modelName] = it.fit ? it.fit->singleStreamTokS : 0.0;
  return m;
}

// Entries without a minimum are skipped, so a duplicate without one does not clear an earlier
// value: 8000 followed by none stays 8000. build_catalog_seed_map behaves differently there.
std::map<std::string, std::uint32_t> build_min_vram_map(const std::vector<RemoteModelCatalogItem>& items) {
  std::map<std::string, std::uint32_t> m;
  for (const auto& it : items)
    if (it.minVramMb) m[it.modelName] = *it.minVramMb;
  return m;
}

// The result can be empty: with no id held and no source among the services, the request goes out
// with an empty machineId.
std::string catalog_machine_id(const core::AppHandle& app) {
  if (auto held = app.state->machine_id.get()) return *held;
  Services s = default_services();
  return s.machine_id ? s.machine_id(app) : std::string();
}

util::Task<Result<std::vector<RemoteModelCatalogItem>, std::string>> refresh_catalog_seeds(core::AppHandle app,
                                                                                        LeftOutRows* left_out) {
  // The id goes into the query encoded: outside text never changes what the query says.
  const std::string url =
      auth::api_url("/supplier-client/models/catalog?machineId=" + util::percent_encode(catalog_machine_id(app)));
  auto op = auth::authed_get<std::vector<RemoteModelCatalogItem>>(app, url);
  auto r = co_await std::move(op);
  if (!r.ok()) co_return err_text(std::move(r).error().message);
  auto& env = r.value();
  // The request can succeed and still carry a refusal: any code other than 0 is one. A fixed text
  // stands in when the envelope has no message.
  if (env.code != 0) co_return err_text(env.message ? *env.message : std::string("获取模型目录失败"));
  // An envelope without data counts as an empty list, not as a failure, so the tables are then
  // replaced by empty ones.
  std::vector<RemoteModelCatalogItem> items =
      sound_catalog_items(env.data ? std::move(*env.data) : std::vector<RemoteModelCatalogItem>{}, left_out);
  // All the tables are built from the checked items, so no value outside its bound reaches them.
  // Both failure returns lie above this point.
  app.state->catalog_seed_tok_s.set(build_catalog_seed_map(items));
  app.state->catalog_min_vram_mb.set(build_min_vram_map(items));
  remember_catalog_file_sizes(app, items);
  co_return items;
}

void remember_catalog_file_sizes(const core::AppHandle& app, const std::vector<RemoteModelCatalogItem>& items) {
  std::map<std::string, std::map<std::string, std::uint64_t>> sizes;
  for (const auto& it : items) {
    // Makes an entry even when no size follows; catalog_file_bytes then finds the model but no
    // file and still answers with nothing. Two items of the same name share this map, the later
    // size winning for a file both list.
    auto& files = sizes[it.modelName];
    for (const auto& f : it.files) {
      if (f.fileSizeBytes) files[f.filename] = *f.fileSizeBytes;
      else if (it.files.size() == 1 && it.fileSizeBytes) files[f.filename] = *it.fileSizeBytes;
    }
  }
  // The new map is complete before the lock is taken, so catalog_mu is held only for the
  // replacement and a lookup never sees a half-filled table.
  auto local = app_local(app);
  std::lock_guard g(local->catalog_mu);
  local->catalog_file_bytes = std::move(sizes);
}

std::optional<std::uint64_t> catalog_file_bytes(const core::AppHandle& app, const std::string& model,
                                                const std::string& filename) {
  auto local = app_local(app);
  std::lock_guard g(local->catalog_mu);
  auto m = local->catalog_file_bytes.find(model);
  if (m == local->catalog_file_bytes.end()) return std::nullopt;
  auto f = m->second.find(filename);
  if (f == m->second.end()) return std::nullopt;
  // Returned by value, so nothing refers into the map once the lock is released and a refresh may
  // replace it.
  return f->second;
}

// --- Rows -------------------------------------------------------------------------------------

std::optional<fs::path> catalog_engine_executable(const fs::path& engine_root, std::string_view engine_type) {
  const auto type = engine::EngineType::from_value(engine_type);
  if (!type) return std::nullopt;
  // Only builds the path; exe_exists in list_model_catalog tests whether a file is there.
  return engine::executable_path(engine_root, *type);
}

// Joins the catalog with what is on this machine, one row per item in the same order. It touches
// neither disk nor shared state itself: the arguments supply those facts, and the caller decides
// whether refused files are among local_files.
std::vector<CatalogModelInfo> catalog_rows(const std::vector<RemoteModelCatalogItem>& items,
                                           const std::map<std::string, std::uint64_t>& local_files,
                                           const std::function<bool(std::string_view)>& engine_exe_exists,
                                           const std::function<bool(const std::string&)>& is_loaded) {
  std::vector<CatalogModelInfo> rows;
  rows.reserve(items.size());
  for (const auto& it : items) {
    CatalogModelInfo row;
    row.name = it.modelName;
    row.description = it.description.value_or("");
    row.productCode = it.productCode;
    row.engineType = it.engineType;
    row.needsDownload = it.needsDownload;
    row.minVramMb = it.minVramMb;
    row.prices = it.prices.value_or(std::vector<PriceInfo>{});
    if (it.fit) row.fit = ModelFitInfo{it.fit->verdict, it.fit->singleStreamTokS, it.fit->reasonUser, it.fit->reasonTech};

    const std::string main_name = it.modelName + ".gguf";
    // An empty file list starts as not present; otherwise a model that needs a download but names
    // no files would count as local.
    bool all_present = !it.files.empty();
    std::uint64_t local_sum = 0;
    for (const auto& f : it.files) {
      std::optional<std::uint64_t> local;
      if (auto p = local_files.find(f.filename); p != local_files.end()) {
        local = p->second;
      } else if (f.role == "main") {
        // The main file may lie on disk under the model's name: for model "a", a missing "x.gguf"
        // is looked up as "a.gguf". The row keeps the catalog's filename, so refused_file has to
        // repeat this rule to find the same file.
        if (auto m = local_files.find(main_name); m != local_files.end()) local = m->second;
      }
      CatalogFileInfo fi{f.role, f.filename, f.downloadUrl, 0};
      if (local) {
        fi.sizeMb = *local;
        local_sum += *local;
      } else {
        all_present = false;
        // Declared sizes are bytes and round down, while local ones are MiB already: 1,572,864
        // bytes become 1, and anything under one MiB becomes 0.
        fi.sizeMb = f.fileSizeBytes ? to_mib(*f.fileSizeBytes) : 0;
      }
      row.files.push_back(std::move(fi));
    }
    // A model without downloads is local when its engine's executable is installed, whatever files
    // it lists.
    row.localExists = it.needsDownload ? all_present : engine_exe_exists(it.engineType);
    // Local files of 3000 and 200 MiB give 3200. If the second is missing, the partial sum is
    // dropped and the model's declared size is shown, or 0 without one.
    row.sizeMb = row.localExists ? local_sum : (it.fileSizeBytes ? to_mib(*it.fileSizeBytes) : 0);
    row.loaded = is_loaded(it.modelName);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The model's files on disk that the client refuses (on_disk.refused), by the name catalog_rows
// matched them by: the file's own name, or for the main file without it, "<model>.gguf".
std::optional<std::string> refused_file(const CatalogModelInfo& row, const ModelsFolderFiles& on_disk) {
  for (const auto& f : row.files) {
    std::string name = f.filename;
    // The fallback applies only when the file's own name is in neither set, because catalog_rows
    // matched against both sets merged.
    if (f.role == "main" && !on_disk.files.count(name) && !on_disk.refused.count(name)) name = row.name + ".gguf";
    if (on_disk.refused.count(name)) return name;
  }
  return std::nullopt;
}

// A model whose files are there but refused is listed as refused, with the text its load would
// fail with, so the page says why it is not used instead of showing it as missing.
void mark_refused_files(std::vector<CatalogModelInfo>& rows, const std::string& models_dir,
                        const ModelsFolderFiles& on_disk) {
  if (on_disk.refused.empty()) return;
  for (auto& row : rows) {
    // Only rows that catalog_rows found complete on disk can be refused; an incomplete model stays
    // listed as missing, even if one of its files is refused.
    if (!row.needsDownload || !row.localExists) continue;
    const auto name = refused_file(row, on_disk);
    if (!name) continue;
    const fs::path path = fs::path(models_dir) / *name;
    // The file is examined again here, after the fetch. If nothing is wrong with it any more, the
    // row stays unmarked although the scan had refused it.
    if (auto why = util::untrusted_file(path)) {
      row.refused = std::move(why->text);
      row.refusedKind = why->kind;
    }
  }
}

}  // namespace

util::Task<core::AppResult<CatalogRows>> list_model_catalog(core::AppHandle app) {
  // Copied out of the config, so the scan, the marking and the folder check use the same folder
  // even if the setting changes while the fetch is suspended.
  const std::string models_dir = app.state->config.with([](const core::Config& c) { return c.modelsDir; });
  const ModelsFolderFiles on_disk = scan_models_folder(models_dir);
  // A refused file counts as there for the row, which then says why its model is not used.
  auto local = on_disk.files;
  // insert does not overwrite, so a name in both sets would keep the size from on_disk.files.
  local.insert(on_disk.refused.begin(), on_disk.refused.end());
  // Lives in the coroutine frame, which outlasts the co_await below, so the pointer passed to the
  // fetch stays valid.
  LeftOutRows left_out;
  auto op = refresh_catalog_seeds(app, &left_out);
  auto items = co_await std::move(op);
  // Without a catalog there are no rows at all, even for models already on disk.
  if (!items.ok()) co_return core::app_err(std::move(items).error());
  auto exe_exists = [&app](std::string_view engine_type) {
    auto exe = catalog_engine_executable(core::configured_engine_dir(app), engine_type);
    return exe && util::is_regular(*exe);
  };
  // An instance registered under the model's name, whatever its state.
  auto loaded = [&app](const std::string& model) {
    return app.state->engines.with(
        [&](const std::map<std::string, std::shared_ptr<engine::EngineInstance>>& m) { return m.count(model) > 0; });
  };
  CatalogRows rows{catalog_rows(items.value(), local, exe_exists, loaded), std::move(left_out)};
  // Must run before the folder check: that one overwrites both fields, so a refused file inside a
  // refused folder is reported with the kind "folder".
  mark_refused_files(rows.rows, models_dir, on_disk);
  // A model on disk in a folder someone else could change is listed as refused, with the reason
  // its load would fail with.
  if (auto refused = models_dir.empty() ? std::nullopt : core::folder_trust_error("模型目录", models_dir))
    for (auto& row : rows.rows)
      if (row.needsDownload && row.localExists) {
        row.refused = *refused;
        row.refusedKind = util::RefusalKind::Folder;
      }
  co_return rows;
}

}  // namespace orvanta::model

// --- Reading ---------------------------------------------------------------------------------

namespace orvanta::model {

namespace {

// Ties each JSON key to a field of the record passed in. The Reader passes the record it is
// filling, catalog_keys a blank one just to get the keys.
json::RecordSpec price_spec(PriceInfo& p) {
  json::RecordSpec r("struct PriceInfo");
  r.required("productCode", p.productCode);
  r.required("billingUnit", p.billingUnit);
  r.required("billingUnitDisplayName", p.billingUnitDisplayName);
  r.required("inputPrice", p.inputPrice);
  r.required("outputPrice", p.outputPrice);
  return r;
}

json::RecordSpec file_spec(RemoteModelFile& f) {
  json::RecordSpec r("struct RemoteModelFile");
  r.required("role", f.role);
  r.required("filename", f.filename);
  r.required("downloadUrl", f.downloadUrl);
  // The one field a file may lack; remember_catalog_file_sizes and catalog_rows both handle its
  // absence.
  r.optional("fileSizeBytes", f.fileSizeBytes);
  return r;
}

json::RecordSpec fit_spec(RemoteModelFit& f) {
  json::RecordSpec r("struct RemoteModelFit");
  r.required("verdict", f.verdict);
  r.required("singleStreamTokS", f.singleStreamTokS);
  r.required("reasonUser", f.reasonUser);
  r.required("reasonTech", f.reasonTech);
  return r;
}

// files, prices and fit hold records with specs of their own. A plain key added here appears in
// catalog_keys by itself, but a new nested record also needs a branch there.
json::RecordSpec catalog_item_spec(RemoteModelCatalogItem& it) {
  json::RecordSpec r("struct RemoteModelCatalogItem");
  r.required("modelName", it.modelName);
  r.optional("description", it.description);
  r.defaulted("productCode", it.productCode);  // absent: empty; null fails
  r.required("engineType", it.engineType);
  r.required("files", it.files);
  r.required("needsDownload", it.needsDownload);
  r.optional("fileSizeBytes", it.fileSizeBytes);
  r.optional("minVramMb", it.minVramMb);
  r.optional("prices", it.prices);
  r.optional("fit", it.fit);
  return r;
}

}  // namespace

std::vector<std::string> catalog_keys() {
  RemoteModelCatalogItem it;
  RemoteModelFile file;
  PriceInfo price;
  RemoteModelFit fit;
  std::vector<std::string> out;
  for (const auto& k : catalog_item_spec(it).keys()) {
    if (k == "fit") {
      json::append_keys(out, k + ".", fit_spec(fit).keys());
      // Skips the push below, so "fit" appears only through its members, while "files" and
      // "prices" are listed themselves as well.
      continue;
    }
    out.push_back(k);
    if (k == "files") json::append_keys(out, k + "[].", file_spec(file).keys());
    if (k == "prices") json::append_keys(out, k + "[].", price_spec(price).keys());
  }
  return out;
}

}  // namespace orvanta::model

namespace orvanta::json {

Result<model::PriceInfo> Reader<model::PriceInfo>::read(const Value& v) {
  model::PriceInfo p;
  // The spec is built over the same local record that read_into receives; the readers below follow
  // this pattern too.
  return model::price_spec(p).read_into(v, p, /*allow_array=*/true);
}

Result<model::RemoteModelFile> Reader<model::RemoteModelFile>::read(const Value& v) {
  model::RemoteModelFile f;
  return model::file_spec(f).read_into(v, f, /*allow_array=*/true);
}

Result<model::RemoteModelFit> Reader<model::RemoteModelFit>::read(const Value& v) {
  model::RemoteModelFit f;
  return model::fit_spec(f).read_into(v, f, /*allow_array=*/true);
}

// A number beyond its catalog bound can still be read here; the whole item is dropped later, in
// sound_catalog_items.
Result<model::RemoteModelCatalogItem> Reader<model::RemoteModelCatalogItem>::read(const Value& v) {
  model::RemoteModelCatalogItem it;
  return model::catalog_item_spec(it).read_into(v, it, /*allow_array=*/true);
}

}  // namespace orvanta::json
