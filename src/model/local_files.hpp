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

// What the models folder holds directly inside it, by UTF-8 file name: the files the client lists
// as installed and hands to engines (util::judge_user_file trusts them), with their size in whole
// MiB, and beside them the names it refuses (another user's file, one group or others can write,
// another user's link or a link to another user's file, anything but a regular file at the end, a
// name in a folder someone else can change or a link into one): what the load refuses, judged by
// the same function.
// Both empty for an empty text, a missing or unreadable directory.
struct ModelsFolderFiles {
  std::map<std::string, std::uint64_t> files;
  std::map<std::string, std::uint64_t> refused;  // size as the name's target gives it (0 when none)
};
ModelsFolderFiles scan_models_folder(std::string_view models_dir);
// The trusted files alone.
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
