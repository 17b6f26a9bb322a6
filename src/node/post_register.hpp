#pragma once
// After each accepted registration: catalog seeds into the calibrators, missing voice files
// downloaded, the speech synthesizers given the current voice list.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "node/model_control.hpp"
#include "util/disk_space.hpp"
#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::node {

void spawn_post_register(const core::AppHandle& app);
util::Task<void> post_register_task(core::AppHandle app);

// A catalog file name that can be joined to the models directory: the plain name of a model
// file or of a model's companion file (core::model_file_name_error).
bool plain_file_name(std::string_view name);
// The most a voice file may bring, whatever size the catalog declares.
inline constexpr std::uint64_t kVoiceFileMaxBytes = 64ull << 20;
// The free space a voice download leaves on the models folder's file system, at least.
inline constexpr std::uint64_t kVoiceDiskFloorBytes = util::kDiskFloorBytes;
// Downloads one voice file (http/https only) into models_dir by the checked transfer of
// platform-chosen addresses (auth/chosen_url.hpp), streamed through "{filename}.patch-tmp"
// (created anew, never through a link) and renamed into place. Nobody asked for the file, so
// the read stops once the body passes the smaller of the catalog's fileSizeBytes and
// kVoiceFileMaxBytes, and a head announcing more is not written. The file system must keep
// `disk_floor` bytes free for unprivileged users: a download that would leave less is not
// started, and one that brings the free space below it (checked as it writes) stops. The error
// text on failure; nothing of the file is left then.
util::Task<Status<>> download_voice_file(util::HttpClient& client, std::filesystem::path models_dir, CatalogFile file,
                                         std::uint64_t disk_floor = kVoiceDiskFloorBytes);

}  // namespace orvanta::node
