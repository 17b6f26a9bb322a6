#pragma once
// After each accepted registration: catalog seeds into the calibrators, missing voice files
// downloaded, the speech synthesizers given the current voice list.
#include <cstdint>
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
// The most a voice file may bring when the catalog declares no size of its own.
inline constexpr std::uint64_t kVoiceFileMaxBytes = 64ull << 20;
// Downloads one voice file (http/https only) into models_dir by the checked transfer of
// platform-chosen addresses (auth/chosen_url.hpp), streamed through "{filename}.patch-tmp"
// (created anew, never through a link) and renamed into place. The read stops once the body
// passes the catalog's fileSizeBytes (kVoiceFileMaxBytes when it declares none), and a head
// announcing more is not written. The error text on failure; nothing of the file is left then.
util::Task<Status<>> download_voice_file(util::HttpClient& client, std::filesystem::path models_dir, CatalogFile file);

}  // namespace orvanta::node
