/*
 * Answers the page's status poll. register_commands puts one synchronous command in the table, and
 * node_status builds its JSON reply from the shared AppState and the engine registry. The values
 * are read into locals first, and the reply is assembled from those at the end.
 */
#include "core/ipc.hpp"
#include "engine/commands.hpp"
#include "core/state.hpp"
#include "engine/registry.hpp"

namespace orvanta::engine {

// The status snapshot the page polls. Each field is read under its own lock, one at a time.
json::json node_status(const core::AppHandle& app) {
  core::AppState& s = *app.state;
  const core::WsStatus ws = s.ws_status.get();
  const std::string llama{s.llama_status.get().text()};
  json::json engines = json::json::array();
  // The counters are loaded one by one, so a row can pair a task count and a limit from slightly
  // different moments.
  for (const auto& inst : registry_all(app)) {
    engines.push_back(json::json{{"activeTasks", inst->running_tasks.load()},
                                 {"effectiveConcurrency", inst->effective_concurrency.load()},
                                 {"engineType", inst->engine_type.as_str()},
                                 {"launchConcurrency", inst->launch_concurrency.load()},
                                 {"model", inst->model_id},
                                 {"port", inst->port}});
  }
  const auto node_id = s.node_id.get();
  const std::uint32_t active = s.active_tasks.get();
  const auto primary = s.primary_model.get();
  // Computed apart from the rows above, so it need not equal their sum when the registry changes
  // in between.
  const std::uint32_t effective = total_effective_concurrency(app);
  const bool paused = s.external_load_paused.load();

  json::json out;
  out["active_tasks"] = active;
  out["effective_concurrency"] = effective;
  out["external_load_paused"] = paused;
  out["llama_status"] = llama;
  out["loaded_engines"] = std::move(engines);
  // An unset value becomes an explicit null, so the key is present either way.
  out["loaded_model"] = primary ? json::json(*primary) : json::json(nullptr);
  out["node_id"] = node_id ? json::json(*node_id) : json::json(nullptr);
  out["ws_status"] = std::string(core::to_string(ws));
  return out;
}

void register_commands(core::CommandTable& t) {
  t.add_sync("get_node_status",
             [](const core::AppHandle& app, const core::ArgReader&) { return core::IpcAnswer::value(node_status(app)); });
}

}  // namespace orvanta::engine
