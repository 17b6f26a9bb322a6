#pragma once
// The model lifecycle: loading and unloading models, one operation per model at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::model {

util::Task<Status<>> load_model(core::AppHandle app, std::string model_id, std::vector<engine::ModelFileSpec> files,
                                std::string engine_type);
util::Task<Status<>> unload_model(core::AppHandle app, std::string model_id);

// Loads and unloads of the model that are under way or waiting for their turn.
std::size_t model_ops_in_flight(const core::AppHandle& app, const std::string& model_id);
// Takes the load/unload turn of every model that is registered or has a load or unload under way
// or waiting (in model id order) and holds them while the returned value lives: each waits until
// the operation before it has finished, and later loads and unloads wait for the holder.
util::Task<std::shared_ptr<void>> take_every_model_turn(core::AppHandle app);

}  // namespace orvanta::model
