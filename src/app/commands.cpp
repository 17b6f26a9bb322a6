#include "app/commands.hpp"

#include "app/startup.hpp"
#include "core/folder_check.hpp"
#include "auth/commands.hpp"
#include "earnings/commands.hpp"
#include "engine/commands.hpp"
#include "engine_pkg/commands.hpp"
#include "feedback/commands.hpp"
#include "gpu/commands.hpp"
#include "model/commands.hpp"
#include "node/commands.hpp"
#include "core/config.hpp"
#include "core/folder_check.hpp"
#include "core/state.hpp"
#include "core/version.hpp"

namespace orvanta::app {

using core::AppHandle;
using core::ArgReader;
using core::CommandTable;
using core::IpcAnswer;

void register_app_commands(CommandTable& t) {
  t.add_sync("get_concurrency_mode", [](const AppHandle& app, const ArgReader&) {
    return IpcAnswer::value(json::json(std::string(inference::to_string(app.state->concurrency_mode.get()))));
  });
  t.add_sync("get_app_version",
             [](const AppHandle&, const ArgReader&) { return IpcAnswer::value(json::json(std::string(core::CLIENT_VERSION))); });
  t.add_sync("get_config", [](const AppHandle& app, const ArgReader&) {
    return IpcAnswer::raw(core::get_config(*app.state).to_page_text());
  });
  t.add_sync("get_default_paths", [](const AppHandle& app, const ArgReader&) {
    return IpcAnswer::raw(core::get_default_paths(app, *app.state).to_page_text());
  });
  t.add_sync("save_config_cmd", [](const AppHandle& app, const ArgReader& args) {
    auto models = args.required<std::string>("modelsDir");
    if (!models.ok()) return IpcAnswer::error_text(models.error());
    auto engine = args.required<std::string>("engineDir");
    if (!engine.ok()) return IpcAnswer::error_text(engine.error());
    // A folder the client must not write into is refused, and nothing is saved.
    if (auto refused = core::folder_settings_error(*app.state, models.value(), engine.value()))
      return IpcAnswer::error(core::AppError{std::move(*refused)});
    core::save_config_cmd(app, *app.state, models.value(), engine.value());
    return IpcAnswer::null();
  });
  // Why the data folder cannot be used (the page says it before anything else), or null. Judged
  // on the blocking pool: the walk reads every folder on the way from "/".
  t.add_async("get_data_folder_refusal", [](AppHandle app, ArgReader) -> util::Task<IpcAnswer> {
    auto judge = util::run_blocking([app] { return core::data_folder_refusal(app); });
    const std::optional<core::DataFolderRefusal> refused = co_await std::move(judge);
    co_return refused ? IpcAnswer::value(refused->to_json()) : IpcAnswer::null();
  });
}

std::unique_ptr<CommandTable> build_command_table(AppHandle app) {
  auto t = std::make_unique<CommandTable>(app);
  register_app_commands(*t);
  auth::register_commands(*t);
  engine::register_commands(*t);
  gpu::register_commands(*t);
  model::register_commands(*t);
  engine_pkg::register_commands(*t);
  node::register_commands(*t);
  earnings::register_commands(*t);
  feedback::register_commands(*t);
  return t;
}


}  // namespace orvanta::app
