#pragma once
// The flat models directory: what files it holds, the loadable models, and removing one
// model's files with their download leftovers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/state.hpp"
#include "util/json.hpp"

namespace orvanta::model {

// File name -> size in whole MiB, for the regular files (links followed) with a UTF-8 name
// directly inside the directory. Empty for an empty text, a missing or unreadable directory.
std::map<std::string, std::uint64_t> scan_local_models(std::string_view models_dir);

struct ModelInfo {
  std::string name;
  std::uint64_t sizeMb = 0;
  bool loaded = false;
  json::ordered_json to_json() const;
};

struct ModelInfoList {
  std::vector<ModelInfo> items;
  json::ordered_json to_json() const;
};

// The GGUF models of the models directory (projector files left out).
ModelInfoList list_models(core::AppState& state);

// Deletes the listed files of a model, their partial files and their meta files.
core::AppResult<Unit> delete_local_model(core::AppState& state, const std::string& model_name,
                                         const std::vector<std::string>& files);

}  // namespace orvanta::model
