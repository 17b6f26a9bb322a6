#pragma once
// The client's web process module on disk. The module (module.cpp) is built with the program and
// carried inside it, so the program stays one file; at start the client writes it into a folder of
// its own and names that folder to WebKit, which loads every module there into the web process.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace orvanta::shell {

inline constexpr char kWebProcessModuleName[] = "orvanta-web-process.so";

// Puts the module's bytes at dir/kWebProcessModuleName unless that file already holds them. dir
// is made when missing; it must be a folder (not a link) owned by this user, and is kept closed to
// everyone else (0700), since whatever lies in it runs in the web process. The file is replaced
// atomically (0600), so a web process starting meanwhile loads the old module or the new one
// whole. The error text (for the log) names the folder and the reason.
Status<> place_web_process_module(const std::filesystem::path& dir, std::string_view bytes);

// The module carried by this program (empty in programs built without it).
std::string_view own_web_process_module();

}  // namespace orvanta::shell
