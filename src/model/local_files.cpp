#include "model/local_files.hpp"

#include <system_error>

#include "model/catalog.hpp"
#include "model/download_meta.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/own_file.hpp"
#include "util/text.hpp"

namespace orvanta::model {

namespace fs = std::filesystem;

ModelsFolderFiles scan_models_folder(std::string_view models_dir) {
  ModelsFolderFiles out;
  if (models_dir.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(std::string(models_dir)), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (!util::is_valid_utf8(name)) continue;
    // Judged as an engine's start judges it: nothing the load would refuse is listed as
    // installed, only as refused.
    const util::FileTrust trust = util::judge_user_file(it->path()).trust;
    if (trust == util::FileTrust::Missing) continue;
    std::error_code e2;
    std::uint64_t size = fs::file_size(it->path(), e2);
    (trust == util::FileTrust::Trusted ? out.files : out.refused)[name] = e2 ? 0 : to_mib(size);
  }
  return out;
}

std::map<std::string, std::uint64_t> scan_local_models(std::string_view models_dir) {
  return scan_models_folder(models_dir).files;
}

json::ordered_json ModelInfo::to_json() const {
  json::ordered_json j;
  j["name"] = name;
  j["sizeMb"] = sizeMb;
  j["loaded"] = loaded;
  return j;
}

json::ordered_json ModelInfoList::to_json() const {
  json::ordered_json a = json::ordered_json::array();
  for (const auto& m : items) a.push_back(m.to_json());
  return a;
}

ModelInfoList list_models(core::AppState& state) {
  const std::string dir = state.config.with([](const core::Config& c) { return c.modelsDir; });
  const std::optional<std::string> primary = state.primary_model.get();
  ModelInfoList out;
  for (const auto& [file, mib] : scan_local_models(dir)) {
    const std::string lower = util::ascii_lower(file);
    if (!util::ends_with(lower, ".gguf") || util::starts_with(lower, "mmproj-")) continue;
    std::string name = file;
    while (util::ends_with(name, ".gguf")) name.resize(name.size() - 5);
    out.items.push_back(ModelInfo{name, mib, primary && *primary == name});
  }
  return out;
}

core::AppResult<Unit> delete_local_model(core::AppState& state, const std::string& model_name,
                                         const std::vector<std::string>& files) {
  log::info("model", "删除本地模型: {}", model_name);
  std::string dir;
  std::optional<std::string> primary;
  state.config.with([&](const core::Config& c) {
    dir = c.modelsDir;
    primary = state.primary_model.get();
  });
  if (dir.empty()) return core::app_err("请先在设置中配置模型目录");
  if (primary && *primary == model_name) return core::app_err("模型正在加载，请先卸载后再删除");
  if (state.downloads.with([&](std::map<std::string, core::DownloadTaskControl>& m) { return m.count(model_name) > 0; }))
    return core::app_err("模型正在下载，请先暂停或取消下载");
  if (files.empty()) return Unit{};

  // Every name must be a plain name of a model file before anything is deleted.
  std::vector<fs::path> targets;
  for (const auto& f : files) {
    auto t = model_file_path(dir, f);
    if (!t.ok()) return core::app_err(std::move(t).error());
    targets.push_back(std::move(t).value());
  }

  bool found = false;
  for (const auto& target : targets) {
    std::error_code ec;
    if (fs::exists(target, ec)) {
      found = true;
      if (!fs::remove(target, ec) && ec) return core::app_err("删除模型文件失败: " + util::os_error_zh(ec));
    }
    for (const fs::path& side : {part_path_for_file(target), meta_path_for_file(target)}) {
      std::error_code e2;
      if (fs::exists(side, e2)) {
        found = true;
        fs::remove(side, e2);
      }
    }
  }
  if (!found) return core::app_err("未找到可删除的本地模型文件");
  state.arch_cache.with([&](std::map<std::string, inference::ModelArch>& m) { m.erase(model_name); });
  return Unit{};
}

}  // namespace orvanta::model
