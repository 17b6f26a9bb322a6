/*
 * Works out where engine files live below the engine root, prepares and clears those directories,
 * and keeps the installed version records in the configuration. Paths are joined from the root and
 * the type's names without touching the disk. A record change and its save happen in one
 * config.with call. The start-up sort moves old llama files from the root into llama/, and steps
 * back while the shared busy count is above zero.
 */
#include "engine_pkg/layout.hpp"

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine_pkg/app_local.hpp"
#include "engine_pkg/policy.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace orvanta::engine_pkg {

using util::path_quoted;
using util::path_text;

namespace {
constexpr std::string_view kLog = "engine_pkg";

// Files of the llama runtime that older versions kept directly in the engine root. Only
// these are ever moved or deleted there: the root may be a folder the user also uses.
bool is_llama_runtime_file(std::string_view name) {
  if (util::starts_with(name, "llama-")) return true;
  // Searches for ".so" anywhere after the prefix instead of at the end, so that versioned names
  // such as "libfoo.so.1" match as well.
  if (util::starts_with(name, "lib") && name.find(".so") != std::string_view::npos) return true;
  return false;
}
// Matches are deleted by sort_engine_root, not moved, so both the prefix and an archive ending are
// required: "llama-x.zip" matches, "photos.zip" does not.
bool is_llama_package_archive(std::string_view name) {
  if (!util::starts_with(name, "llama")) return false;
  return util::ends_with(name, ".tar.gz") || util::ends_with(name, ".tgz") || util::ends_with(name, ".zip");
}

}  // namespace

std::string_view default_exe_name(EngineType t) { return engine::describe(t).package.exe_name; }

fs::path engine_exe_path(EngineType t, const fs::path& root, std::string_view exe) {
  return root / std::string(t.runtime_subdir()) / std::string(exe);
}

// The type is part of the name, so two engines being installed at the same time do not share a
// folder.
fs::path engine_extract_tmp_dir(const fs::path& root, EngineType t) {
  return root / ("_extract_tmp_" + std::string(t.as_str()));
}

Status<> ensure_llama_subdir(const fs::path& llama_dir) {
  std::error_code ec;
  auto st = fs::symlink_status(llama_dir, ec);
  if (!ec && fs::is_directory(st)) return {};
  if (!ec && fs::exists(st)) {
    // A legacy file named "llama": move it aside, make the directory, move it inside.
    const fs::path stash = llama_dir.parent_path() / std::string(kLlamaStashName);
    std::error_code mec;
    // A file and a directory cannot share one name, hence the detour: "llama" becomes the stash,
    // then llama/llama. The stash is a sibling, which keeps the renames within the parent folder.
    fs::rename(llama_dir, stash, mec);
    if (mec) return err_text(util::os_error_zh(mec));
    std::error_code cec;
    fs::create_directories(llama_dir, cec);
    if (cec) return err_text(util::os_error_zh(cec));
    std::error_code rec;
    fs::rename(stash, llama_dir / "llama", rec);
    // The file then stays under its stash name, where a later sort_engine_root can still pick it
    // up.
    if (rec) log::warn(kLog, "llama colliding file restore failed: {}", rec.message());
    return {};
  }
  std::error_code cec;
  fs::create_directories(llama_dir, cec);
  if (cec) return err_text(util::os_error_zh(cec));
  return {};
}

Status<> set_executable_permission(const fs::path& p) {
  struct stat st {};
  // lstat describes the link itself; stat would describe its target and the refusal below could
  // never apply. chmod does follow links, so the test has to come first.
  if (::lstat(p.c_str(), &st) != 0) return err_text(util::os_error_zh(errno));
  if (S_ISLNK(st.st_mode)) return err_text("拒绝修改符号链接的权限: " + path_text(p));
  if (::chmod(p.c_str(), 0755) != 0) return err_text(util::os_error_zh(errno));
  return {};
}

void real_pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Blocks the calling thread: a path that never goes costs three pauses, 1500 ms in all, because
// the last failed try pauses too. The error carries the reason of the last try.
Status<> remove_dir_all_retry(const fs::path& p, const BlockingPause& pause) {
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    // remove_tree on a missing path removes nothing and succeeds; a missing tree fails like
    // any other removal.
    if (!fs::exists(fs::symlink_status(p, ec))) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
      util::remove_tree(p, ec);
    }
    if (!ec) return {};
    last = util::os_error_zh(ec);
    pause(std::chrono::milliseconds(500));
  }
  return err_text("引擎目录被占用，无法清理旧版本（可能有任务运行或杀毒软件扫描中），请稍后重试: " + last);
}

std::optional<std::int64_t> installed_build_no(const core::AppHandle& app, EngineType t) {
  return app.state->config.with([&](const core::Config& c) -> std::optional<std::int64_t> {
    if (c.enginePackages) {
      auto it = c.enginePackages->find(std::string(t.as_str()));
      // An entry in the map wins over the legacy field, which is read only when the engine has no
      // entry.
      if (it != c.enginePackages->end()) return it->second.buildNo;
    }
    if (engine::describe(t).package.legacy_config_fields) return c.engineBuildNo;
    return std::nullopt;
  });
}

void record_engine_version(const core::AppHandle& app, EngineType t, const std::string& version,
                           std::int64_t build_no) {
  app.state->config.with([&](core::Config& c) {
    if (!c.enginePackages) c.enginePackages.emplace();
    (*c.enginePackages)[std::string(t.as_str())] = core::EnginePackageRecord{version, build_no};
    if (engine::describe(t).package.legacy_config_fields) {
      c.engineBuildNo = build_no;
      c.engineVersion = version;
    }
    core::save_config(app, c);
  });
}

void record_engine_version(const core::AppHandle& app, EngineType t, const EnginePackagePolicy& policy) {
  record_engine_version(app, t, policy.version, policy.buildNo);
}

void clear_engine_version_record(const core::AppHandle& app, EngineType t) {
  app.state->config.with([&](core::Config& c) {
    if (c.enginePackages) c.enginePackages->erase(std::string(t.as_str()));
    // The legacy fields have to go as well, or installed_build_no would fall back to them and
    // still report a build.
    if (engine::describe(t).package.legacy_config_fields) {
      c.engineBuildNo.reset();
      c.engineVersion.reset();
    }
    core::save_config(app, c);
  });
}

bool is_default_engine_dir(const core::AppHandle& app) {
  const std::string dir = app.state->config.with([](const core::Config& c) { return c.engineDir; });
  // The comparison is by text, so another spelling of the default folder, such as one with a
  // trailing slash, counts as a custom one.
  return dir.empty() || dir == path_text(core::default_bin_dir(app));
}

bool sort_engine_root(const core::AppHandle& app, const fs::path& root) {
  if (EngineRootBusy::active(app)) return false;

  // Does the root need sorting?
  const fs::path llama_dir = root / "llama";
  std::error_code ec;
  const bool has_server = fs::is_regular_file(root / "llama-server", ec);
  // Looks at the entry itself, so a dangling link named "llama" counts too and is handled by
  // ensure_llama_subdir.
  const bool has_llama_dir = fs::exists(fs::symlink_status(llama_dir, ec));
  if (!has_server && !has_llama_dir) return false;

  if (auto st = ensure_llama_subdir(llama_dir); !st.ok()) {
    log::warn(kLog, "engine layout migration: prepare llama/ failed: {}", st.error());
    return false;
  }

  fs::directory_iterator it(root, ec);
  if (ec) return false;
  bool moved = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code tec;
    // Follows links, so a link to a directory is left alone just like a directory, and llama/
    // itself is skipped here.
    const bool is_dir = entry.is_directory(tec);
    if (!tec && is_dir) continue;
    const std::string name = path_text(entry.path().filename());
    // Archives are handled before the runtime names, because "llama-x.zip" also begins with
    // "llama-" and would otherwise be moved instead of deleted.
    if (util::ends_with(name, ".tar.gz") || util::ends_with(name, ".tgz") || util::ends_with(name, ".zip")) {
      if (!is_llama_package_archive(name)) continue;
      std::error_code rec;
      fs::remove(entry.path(), rec);
      moved = true;
      continue;
    }
    if (name == kLlamaStashName) {
      std::error_code lec;
      // Completes a move that ensure_llama_subdir left halfway. An existing llama/llama is kept,
      // since a rename could replace it silently.
      if (!fs::exists(fs::symlink_status(llama_dir / "llama", lec))) {
        std::error_code mec;
        fs::rename(entry.path(), llama_dir / "llama", mec);
        moved = true;
      }
      continue;
    }
    if (!is_llama_runtime_file(name)) continue;
    std::error_code xec;
    // The copy already inside llama/ wins and the one at the root stays where it is, because a
    // rename would overwrite the former.
    if (fs::exists(fs::symlink_status(llama_dir / entry.path().filename(), xec))) continue;
    std::error_code mec;
    fs::rename(entry.path(), llama_dir / entry.path().filename(), mec);
    if (mec) {
      log::warn(kLog, "engine layout migration: move {} failed: {}", path_quoted(entry.path()), mec.message());
    } else {
      moved = true;
    }
  }
  if (moved) log::info(kLog, "engine layout migration done: root llama files moved into {}", path_text(llama_dir));
  return moved;
}

// A count and not a flag: operations on different engines may overlap, and the root is free only
// when the last marker goes. The shared pointer keeps the counter alive until the destructor has
// lowered it.
EngineRootBusy::EngineRootBusy(const core::AppHandle& app) : local_(app_local(app)) { local_->root_busy.fetch_add(1); }
EngineRootBusy::~EngineRootBusy() { local_->root_busy.fetch_sub(1); }
bool EngineRootBusy::active(const core::AppHandle& app) { return app_local(app)->root_busy.load() > 0; }

}  // namespace orvanta::engine_pkg
