// Stand-ins until the restarts land.
#include "model/restart.hpp"

namespace orvanta::model {

util::Task<void> switch_concurrency_mode(core::AppHandle, bool) { co_return; }
util::Task<void> restart_llama_instance(core::AppHandle, engine::InstancePtr, SwitchStartup) { co_return; }
util::Task<Status<>> restart_llama_instance_hard(core::AppHandle, engine::InstancePtr) {
  co_return make_err(std::string("引擎重启不可用"));
}

}  // namespace orvanta::model
