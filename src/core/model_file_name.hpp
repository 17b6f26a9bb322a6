#pragma once
// The names that may become files of the models folder. A file name from the catalog, the page
// or a download's meta file is joined onto the folder only when it is a plain name of a model
// file or of one of a model's companion files (projector, VAE, tokenizer, voice, ...): never a
// hidden file, never one of the client's own files, whatever folder the user chose for models.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvanta::core {

// The side files a download keeps beside a model file, and the voice download's temporary file.
inline constexpr std::string_view kModelPartSuffix = ".part";
inline constexpr std::string_view kModelMetaSuffix = ".download.json";
inline constexpr std::string_view kModelPatchTmpSuffix = ".patch-tmp";

// The error text when `name` cannot be a file of the models folder, nullopt when it can.
// Accepted: a valid UTF-8 name without "/", "\\" or control characters, not starting with ".",
// ending (in any letter case) in the extension of a model or companion file (.gguf,
// .safetensors, .onnx, .bin, .json, .wav, ...), not a download's side file and not one of the
// files the client keeps in its data folder ("auth.json", "config.json", ...).
// The texts: "非法文件名: {name} (名称以 {suffix} 结尾)" for a side file's name, those of
// util::safe_join, else "非法文件名: {name}: {reason}".
std::optional<std::string> model_file_name_error(std::string_view name);

// The models folder joined with such a name, or the error above.
Result<std::filesystem::path> model_file_path(const std::filesystem::path& models_dir, std::string_view name);

}  // namespace orvanta::core
