#pragma once
// After each accepted registration: catalog seeds into the calibrators, missing voice files
// downloaded, the speech synthesizers given the current voice list.
#include <filesystem>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "node/model_control.hpp"
#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::node {

void spawn_post_register(const core::AppHandle& app);
util::Task<void> post_register_task(core::AppHandle app);

// A catalog file name that can be joined to the models directory: the plain name of a model
// file or of a model's companion file (core::model_file_name_error).
bool plain_file_name(std::string_view name);
// Downloads one voice file (http/https only) into models_dir, streamed through
// "{filename}.patch-tmp" and renamed into place; the error text on failure.
util::Task<Status<>> download_voice_file(util::HttpClient& client, std::filesystem::path models_dir, CatalogFile file);

}  // namespace orvanta::node
