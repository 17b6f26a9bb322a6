#pragma once
// The client's web process module on disk. The module (module.cpp) is built with the program and
// carried inside it, so the program stays one file; at start the client writes it into a folder of
// its own and names that folder to WebKit, which loads every module there into the web process.
#include <filesystem>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace orvanta::shell {

inline constexpr char kWebProcessModuleName[] = "orvanta-web-process.so";
inline constexpr char kWebProcessModuleFolder[] = "web-process";

// The module's folder, checked and held open. WebKit is named loader_path(), a path through this
// process's descriptor of the folder, so that the web process loads from the very folder that was
// checked, whatever becomes of the names of the folders above it. Closes the folder when it goes.
class WebProcessModuleDir {
 public:
  WebProcessModuleDir() = default;
  explicit WebProcessModuleDir(int fd) : fd_(fd) {}
  WebProcessModuleDir(WebProcessModuleDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WebProcessModuleDir& operator=(WebProcessModuleDir&& other) noexcept;
  WebProcessModuleDir(const WebProcessModuleDir&) = delete;
  WebProcessModuleDir& operator=(const WebProcessModuleDir&) = delete;
  ~WebProcessModuleDir();

  bool held() const { return fd_ >= 0; }
  // "/proc/<this process>/fd/<descriptor>"; empty when no folder is held.
  std::filesystem::path loader_path() const;

 private:
  int fd_ = -1;
};

// Puts the module's bytes at cache/folder/kWebProcessModuleFolder/kWebProcessModuleName, where
// cache is the user's cache folder and folder the application's own below it (a relative path),
// and checks the way there by descriptor, one folder at a time, following no link below cache:
//  - cache (made 0700 when missing) belongs to the user or to root, and no one else may write to
//    it: a folder that others share (such as /tmp) is refused, and nothing is made in it;
//  - every folder below it is the user's own with mode 0700: made so when missing or wider,
//    refused when it belongs to another user or is not a folder (a link included);
//  - the module is a regular file of the user's that no one else may write to, holds exactly
//    `bytes`, and is the only entry of its folder (WebKit would load any other module there too):
//    another entry is removed.
// The file is replaced atomically (0600) unless it already is such a file, so a web process
// starting meanwhile loads the old module or the new one whole. The error text (for the log) names
// the folder and the reason.
Result<WebProcessModuleDir> place_web_process_module(const std::filesystem::path& cache,
                                                     const std::filesystem::path& folder, std::string_view bytes);

// The module carried by this program (empty in programs built without it).
std::string_view own_web_process_module();

}  // namespace orvanta::shell
