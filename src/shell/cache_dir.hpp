#pragma once
// The user's cache folder: the webview's cache and the web process module's folder live below it.
#include <filesystem>
#include <functional>

#include "util/result.hpp"

namespace orvanta::shell {

// $XDG_CACHE_HOME when it is an absolute path, otherwise $HOME/.cache when HOME is one. Without
// either the error text (for stderr, in English) says so: there is no folder to fall back to, since
// any other would be one that other users share.
Result<std::filesystem::path> user_cache_dir(const std::function<const char*(const char*)>& getenv);

}  // namespace orvanta::shell
