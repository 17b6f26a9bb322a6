/*
 * Binds five engine package command names to their operations in the shared command table.
 * Handlers that need an engine type read engineType first, and a failed read ends the handler
 * before the operation starts. The type travels on as plain text, so download_engine itself turns
 * an unknown one into an error.
 */
#include "engine_pkg/commands.hpp"

#include "engine_pkg/install.hpp"
#include "engine_pkg/upgrade.hpp"

namespace orvanta::engine_pkg {

using core::AppHandle;
using core::ArgReader;
using core::CommandStart;

void register_commands(core::CommandTable& t) {
  t.add_result("download_engine", [](AppHandle app, ArgReader a) -> CommandStart<std::string> {
    auto type = ORVANTA_TRY(a.required<std::string>("engineType"));
    // Both arguments are moved into the coroutine's by-value parameters, which outlive this lambda
    // and its locals.
    return download_engine(std::move(app), std::move(type));
  });
  t.add_result("get_engine_statuses", [](AppHandle app, ArgReader) -> CommandStart<EngineStatusList> {
    return get_engine_statuses(std::move(app));
  });
  t.add_result("check_engine_update", [](AppHandle app, ArgReader) -> CommandStart<Unit> {
    return check_engine_update(std::move(app));
  });
  t.add_result("update_engine", [](AppHandle app, ArgReader a) -> CommandStart<Unit> {
    auto type = ORVANTA_TRY(a.required<std::string>("engineType"));
    return update_engine(std::move(app), std::move(type));
  });
  t.add_result("delete_engine", [](AppHandle app, ArgReader a) -> CommandStart<Unit> {
    auto type = ORVANTA_TRY(a.required<std::string>("engineType"));
    return delete_engine(std::move(app), std::move(type));
  });
}

}  // namespace orvanta::engine_pkg
