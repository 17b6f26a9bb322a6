// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine_pkg/upgrade.hpp"

#include <system_error>

#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/exe_trust.hpp"
#include "engine_pkg/archive.hpp"
#include "engine_pkg/install.hpp"
#include "engine_pkg/layout.hpp"
#include "engine_pkg/policy.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace orvanta::engine_pkg {

using util::path_text;

namespace {
constexpr std::string_view kLog = "engine_pkg";

template <class T>
json::ordered_json or_null(const std::optional<T>& v) {
  // Absent values become null instead of dropping the key, so each row carries the same keys.
  return v ? json::ordered_json(*v) : json::ordered_json(nullptr);
}

void remove_tree_ignoring(const fs::path& p) {
  std::error_code ec;
  // For cleanup whose failure must not hide the result of the work before it.
  util::remove_tree(p, ec);
}

}  // namespace

json::ordered_json EngineStatus::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["engineType"] = engineType;
  j["displayName"] = displayName;
  j["installed"] = installed;
  j["version"] = or_null(version);
  j["buildNo"] = or_null(buildNo);
  j["latestVersion"] = or_null(latestVersion);
  j["latestBuildNo"] = or_null(latestBuildNo);
  j["path"] = path;
  j["autoManaged"] = autoManaged;
  j["running"] = running;
  j["refused"] = or_null(refused);
  return j;
}

json::ordered_json EngineStatusList::to_json() const {
  json::ordered_json a = json::ordered_json::array();
  for (const auto& r : rows) a.push_back(r.to_json());
  return a;
}

util::Task<core::AppResult<EngineStatusList>> get_engine_statuses(core::AppHandle app) {
  const bool default_dir = is_default_engine_dir(app);
  const fs::path root = configured_engine_dir(app);
  // One row per engine type, worked through in turn. Trouble with one engine, such as a policy
  // that cannot be fetched, leaves fields of its row empty and does not fail the list.
  EngineStatusList list;
  for (auto v : EngineType::all()) {
    const EngineType t(v);
    EngineStatus row;
    row.engineType = std::string(t.as_str());
    row.displayName = std::string(t.display_name());
    app.state->config.with([&](const core::Config& c) {
      if (c.enginePackages) {
        auto it = c.enginePackages->find(row.engineType);
        if (it != c.enginePackages->end()) {
          row.version = it->second.version;
          row.buildNo = it->second.buildNo;
          // The engine's own record wins; leaving the lambda here keeps the older config fields
          // below from overwriting it.
          return;
        }
      }
      // The older fields count only when both are present, so version and build never come from
      // different sources.
      if (engine::describe(t).package.legacy_config_fields && c.engineVersion && c.engineBuildNo) {
        row.version = c.engineVersion;
        row.buildNo = c.engineBuildNo;
      }
    });
    const fs::path exe = engine_exe_path(t, root, default_exe_name(t));
    // Judged by the file on disk, not by the config record, so a row can be installed without a
    // version, or show a version with nothing installed.
    row.installed = util::is_regular(exe);
    row.path = path_text(exe);
    // The check a start makes, so that a refusal shows before the user loads the engine. It
    // walks the engine's whole folder: on the blocking pool.
    if (row.installed) {
      // exe and root are captured by copy, since the check runs on another thread.
      auto check_op = util::run_blocking([exe, root]() -> std::optional<std::string> {
        auto checked = engine::check_engine_executable(exe, root);
        if (checked.ok()) return std::nullopt;
        return std::move(checked).error();
      });
      // Empty when the check passed; otherwise the reason a start would be refused.
      row.refused = co_await std::move(check_op);
    }

    auto backend_op = backend_text(app, t);
    std::string backend = co_await std::move(backend_op);
    auto policy_op = fetch_policy(app, t, backend);
    auto policy = co_await std::move(policy_op);
    // A failed fetch is not an error here: the latest fields stay null and the rest of the row is
    // still shown.
    if (policy.ok()) {
      row.latestVersion = policy->version;
      row.latestBuildNo = policy->buildNo;
    }
    // The opposite of the condition under which check_and_upgrade_engine skips an engine, so the
    // two have to change together.
    row.autoManaged = !engine::describe(t).package.user_owned_in_custom_root || default_dir;
    row.running = engine_running(app, t);
    list.rows.push_back(std::move(row));
  }
  co_return list;
}

util::Task<Result<Unit>> apply_engine_upgrade(core::AppHandle app, EngineType t) {
  auto lock_op = engine_lock(app, t).lock();
  // The guard and the busy marker below live until the coroutine ends, across each wait, so the
  // whole sequence from policy to self-check runs under the engine's lock. No running check is
  // made here; the callers make it first.
  auto guard = co_await std::move(lock_op);
  EngineRootBusy busy(app);

  const fs::path root = configured_engine_dir(app);
  {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) co_return err_text(util::os_error_zh(ec));
  }
  auto backend_op = backend_text(app, t);
  std::string backend = co_await std::move(backend_op);
  auto policy_op = fetch_policy(app, t, backend);
  auto fetched = co_await std::move(policy_op);
  if (!fetched.ok()) co_return make_err(std::move(fetched).error());
  const EnginePackagePolicy policy = std::move(fetched).value();
  // A policy without packages is a success that changes nothing: no record is written and no event
  // sent.
  if (policy.packages.empty()) co_return Unit{};
  // Comes before the first download, so a policy that is refused costs no transfer.
  if (auto st = check_policy(policy); !st.ok()) co_return make_err(std::move(st).error());

  const fs::path x = engine_extract_tmp_dir(root, t);
  // Archives are unpacked into the temporary folder x first. If one of them fails, the function
  // returns before place_package has run.
  auto unpack_op = unpack_policy(app, t, policy, root, x, /*progress=*/false);
  auto unpacked = co_await std::move(unpack_op);
  if (!unpacked.ok()) co_return make_err(std::move(unpacked).error());

  const fs::path g = root / std::string(t.runtime_subdir());
  auto place_op = util::run_blocking([t, x, root, policy, g]() -> Result<fs::path> {
    auto placed = place_package(t, x, root, policy);
    // Removed whether or not placing succeeded, and before the result is looked at, so a failure
    // leaves no unpacked tree behind.
    remove_tree_ignoring(x);
    if (!placed.ok()) return placed;
    std::error_code ec;
    if (!fs::exists(placed.value(), ec)) return err_text("包内未找到 " + policy.exeName + "，请检查包内容");
    // Must precede the permission change below, which works on the resolved path: a link leading
    // out of the engine's folder would otherwise have a file elsewhere made executable.
    if (!resolves_inside(placed.value(), g)) return err_text("引擎可执行文件指向引擎目录之外: " + policy.exeName);
    const fs::path real = fs::canonical(placed.value(), ec);
    if (ec) return err_text(util::os_error_zh(ec));
    if (auto st = set_executable_permission(real); !st.ok()) return make_err(std::move(st).error());
    return placed;
  });
  auto placed = co_await std::move(place_op);
  // Recorded before the self-check, which is why a failed self-check has to clear the record
  // again.
  if (placed.ok()) record_engine_version(app, t, policy);
  if (!placed.ok()) co_return make_err(std::move(placed).error());

  auto verify_op = verify_installation(engine_exe_path(t, root, policy.exeName), t, root);
  auto verified = co_await std::move(verify_op);
  if (!verified.ok()) {
    log::error(kLog, "引擎升级自检失败: {}", verified.error());
    // The new files are already in place, but the config must not go on naming a build that failed
    // its self-check.
    clear_engine_version_record(app, t);
    co_return err_text("引擎升级自检失败");
  }
  log::info(kLog, "引擎 {} 已升级到 {} (build_no={})", t.as_str(), policy.version, policy.buildNo);
  json::json ev = json::json::object();
  ev["engineType"] = std::string(t.as_str());
  ev["version"] = policy.version;
  ev["buildNo"] = policy.buildNo;
  // Sent only after the self-check, so listeners hear of an upgrade once the engine has proved
  // usable.
  app.emit("engine-upgraded", ev);
  co_return Unit{};
}

util::Task<core::AppResult<Unit>> update_engine(core::AppHandle app, std::string engine_type) {
  auto t = EngineType::from_value(engine_type);
  if (!t) co_return core::app_err("未知引擎类型: " + engine_type);
  // Asked before the upgrade starts, because apply_engine_upgrade does not ask by itself.
  if (engine_running(app, *t)) co_return core::app_err(std::string(kEngineRunning));
  auto op = apply_engine_upgrade(app, *t);
  auto r = co_await std::move(op);
  if (!r.ok()) co_return core::app_err(std::move(r).error());
  co_return Unit{};
}

util::Task<core::AppResult<Unit>> delete_engine(core::AppHandle app, std::string engine_type) {
  auto t = EngineType::from_value(engine_type);
  if (!t) co_return core::app_err("未知引擎类型: " + engine_type);
  if (engine_running(app, *t)) co_return core::app_err(std::string(kEngineRunning));
  auto lock_op = engine_lock(app, *t).lock();
  auto guard = co_await std::move(lock_op);
  const fs::path g = configured_engine_dir(app) / std::string(t->runtime_subdir());
  auto remove_op = util::run_blocking([g]() -> Status<> {
    std::error_code ec;
    // The entry itself is examined, so a dangling link is removed too. A folder that is already
    // gone counts as deleted, and the stale record is still cleared below.
    if (!fs::exists(fs::symlink_status(g, ec))) return {};
    util::remove_tree(g, ec);
    if (ec) return err_text(util::os_error_zh(ec));
    return {};
  });
  auto removed = co_await std::move(remove_op);
  if (!removed.ok()) co_return core::app_err("删除引擎失败: " + removed.error());
  // Only after the removal succeeded: on failure the record stays, as files may still be there.
  clear_engine_version_record(app, *t);
  log::info(kLog, "引擎已删除: {} ({})", t->as_str(), path_text(g));
  co_return Unit{};
}

util::Task<void> check_and_upgrade_engine(core::AppHandle app) {
  const bool default_dir = is_default_engine_dir(app);
  for (auto v : EngineType::all()) {
    const EngineType t(v);
    // In a folder the user chose, such an engine belongs to the user and is left as it is.
    if (engine::describe(t).package.user_owned_in_custom_root && !default_dir) {
      log::info(kLog, "引擎目录为用户自选，跳过 {} 自动升级", t.runtime_subdir());
      continue;
    }
    const std::optional<std::int64_t> b0 = installed_build_no(app, t);
    // No recorded build means there is nothing to upgrade; this pass does not install engines for
    // the first time.
    if (!b0) continue;
    auto backend_op = backend_text(app, t);
    std::string backend = co_await std::move(backend_op);
    auto policy_op = fetch_policy(app, t, backend);
    auto policy = co_await std::move(policy_op);
    if (!policy.ok()) {
      log::info(kLog, "引擎 {} 升级检查跳过: {}", t.as_str(), policy.error());
      continue;
    }
    // Any difference counts, not only a higher number: with build 12 installed and a policy naming
    // 10, the engine moves to 10.
    if (policy->packages.empty() || policy->buildNo == *b0) continue;
    if (engine_running(app, t)) {
      log::info(kLog, "引擎 {} 运行中，升级延后到节点停止后 ({} → {})", t.as_str(), *b0, policy->version);
      // Asked after the builds were compared, so the flag is raised only when an upgrade is really
      // waiting for the engine to stop.
      app.state->engine_upgrade_deferred.store(true);
      continue;
    }
    log::info(kLog, "引擎 {} 自动升级: {} → build_no={} ({})", t.as_str(), *b0, policy->buildNo, policy->version);
    auto up_op = apply_engine_upgrade(app, t);
    auto up = co_await std::move(up_op);
    // A failure is logged and the loop goes on, so one engine cannot keep the others from being
    // upgraded.
    if (!up.ok()) log::warn(kLog, "引擎 {} 自动升级失败（下次启动重试）: {}", t.as_str(), up.error());
  }
}

util::Task<core::AppResult<Unit>> check_engine_update(core::AppHandle app) {
  auto op = check_and_upgrade_engine(app);
  co_await std::move(op);
  // Success says only that the pass has run; failures of single engines appear in the log alone.
  co_return Unit{};
}

}  // namespace orvanta::engine_pkg
