#pragma once
// File helpers: atomic writes and joining outside names onto a directory safely.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

#include "util/result.hpp"

namespace orvanta::util {

namespace fs = std::filesystem;

// Writes data to path atomically: a temporary file in the same folder created with `mode`
// (never wider at any moment), written, fsync'ed, renamed over path, and the folder fsync'ed.
// On failure the old file is untouched and the temporary file removed. The error text names
// the path and the system's reason.
//
// The temporary file is ".<name>.tmp-<12 hex digits>" and stays locked (flock) by its writer
// until it is renamed or removed. Before it writes, atomic_write removes the temporary files
// of that pattern in the folder that no live writer holds (left by a writer that was killed).
Status<> atomic_write(const fs::path& path, std::string_view data, mode_t mode = 0644);
// The same steps without the fsyncs, for files rewritten often: readers and a crash of the
// process still see the old or the new content, never a mix; a crash of the machine may lose
// the latest replacement.
Status<> atomic_replace(const fs::path& path, std::string_view data, mode_t mode = 0644);

// Removes the temporary files atomic_write left in dir when its writer died (the pattern above,
// not locked by anyone). Returns how many were removed; errors are ignored.
std::size_t remove_stale_temporaries(const fs::path& dir);

// Removes p and everything below it without following symbolic links (a link is removed, not
// what it names). Unlike std::filesystem::remove_all it keeps at most two descriptors open
// whatever the depth, so a tree deeper than the descriptor limit goes too. A missing p is no
// error. On failure ec holds the system's reason; what could be removed before it is gone.
void remove_tree(const fs::path& p, std::error_code& ec);

// Makes dir a folder of this user's alone: created (with its parents) when missing, the folder
// itself with mode 0700, and its mode set back to 0700 when it is wider. Returns no error when it
// is; std::errc::not_a_directory when dir is not a directory (a symbolic link included),
// std::errc::operation_not_permitted when it belongs to another user, the system's error
// otherwise.
std::error_code make_private_dir(const fs::path& dir);

// Reads a whole file; the error text names the path and the reason.
Result<std::string> read_file(const fs::path& path);

// Whether path names a regular file (following links); false when it cannot be told.
bool is_regular(const fs::path& path);

// Joins a plain file name from outside (platform, page, task frames, archives) onto dir.
// Refuses: an empty name, an absolute name, a name containing NUL, "." or ".." as the name,
// and any "/" (a plain name is required). The error reads "非法文件名: {name}" with the
// reason.
Result<fs::path> safe_join(const fs::path& dir, std::string_view name);

// Like safe_join, but allows a relative path of several components ("a/b.gguf"): every
// component must be a plain name (no "..", no ".", no empty component, no NUL), and the name
// must not be absolute.
Result<fs::path> safe_join_relative(const fs::path& dir, std::string_view rel);

// Path as text: invalid UTF-8 byte sequences replaced by U+FFFD.
std::string path_text(const fs::path& p);
// The path in quoted form: between double quotes, with \" \\ and control characters escaped.
std::string path_quoted(const fs::path& p);

}  // namespace orvanta::util
