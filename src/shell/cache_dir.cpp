/*
 * Picks the user's cache folder from the environment through the lookup passed in; it only
 * composes the path and neither creates the folder nor checks that it exists.
 */
#include "shell/cache_dir.hpp"

#include <string>

namespace orvanta::shell {

namespace {

// Null, empty and relative values all count as not set.
bool is_absolute(const char* path) { return path && path[0] == '/'; }

}  // namespace

Result<std::filesystem::path> user_cache_dir(const std::function<const char*(const char*)>& getenv) {
  if (const char* xdg = getenv("XDG_CACHE_HOME"); is_absolute(xdg)) return std::filesystem::path(xdg);
  if (const char* home = getenv("HOME"); is_absolute(home)) return std::filesystem::path(home) / ".cache";
  return err_text(std::string("no folder of the user's own for the cache: neither XDG_CACHE_HOME nor HOME is set "
                              "to an absolute path"));
}

}  // namespace orvanta::shell
