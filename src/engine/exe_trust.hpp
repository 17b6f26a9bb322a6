#pragma once
// Whether an engine program may be run: nobody but the user (or root) can have put it where it
// is or changed it since.
//
// The path from the engine root down to the executable is walked one entry at a time, the way
// the system resolves it when the program starts. The root, every folder on the way and the
// executable itself must belong to the user or to root and be writable by neither group nor
// others; a symbolic link on the way must lead to a place inside the root. The folders above
// the root are not looked at. Since nothing on the walked path can then be changed by another
// user, the program that starts is the one that was checked.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace orvanta::engine {

// The reason (for the page) that `exe`, inside `root`, may not run; success when it may. An
// empty root stands for the file system's root. A path whose entries do not exist passes: the
// start then fails with its own error. Logs the refusal in English.
Status<> check_engine_executable(const std::filesystem::path& exe, const std::filesystem::path& root);

}  // namespace orvanta::engine
