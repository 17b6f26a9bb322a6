// Stand-ins until the model lifecycle lands: every operation fails or does nothing.
#include "model/lifecycle.hpp"

namespace orvanta::model {

Result<LlamaStartup> llama_startup_params(const core::AppHandle&, const std::string&,
                                          const std::vector<engine::ModelFileSpec>&, const gpu::GpuInfo&,
                                          const inference::ModelLaunchParams&) {
  return make_err(std::string("模型加载不可用"));
}
Result<engine::LaunchSpec> build_launch_spec_for(const core::AppHandle&, engine::EngineType, const std::string&,
                                                 const std::vector<engine::ModelFileSpec>&, std::uint16_t,
                                                 std::uint32_t) {
  return make_err(std::string("模型加载不可用"));
}
std::optional<SwitchStartup> calc_switch_startup_for(const core::AppHandle&, inference::ConcurrencyMode,
                                                     const engine::InstancePtr&) {
  return std::nullopt;
}
std::optional<SwitchStartup> calc_switch_startup(const core::AppHandle&, inference::ConcurrencyMode) {
  return std::nullopt;
}
util::Task<void> drain_instance(core::AppHandle, engine::InstancePtr) { co_return; }
void try_node_offline_if_empty(const core::AppHandle&) {}
void node_offline_tail(const core::AppHandle&) {}
util::Task<Status<>> load_model(core::AppHandle, std::string, std::vector<engine::ModelFileSpec>, std::string) {
  co_return make_err(std::string("模型加载不可用"));
}
util::Task<Status<>> unload_model(core::AppHandle, std::string) { co_return make_err(std::string("模型卸载不可用")); }

}  // namespace orvanta::model
