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

// Adds group and others' write to the process's file mode mask, so that nothing the client makes
// (engine folders and programs above all, which are refused to run when others could write them)
// is writable by anyone but the user, whatever mask the session started it with (002 is common).
// Returns the mask it had.
mode_t tighten_umask();

// Reads a whole file; the error text names the path and the reason.
Result<std::string> read_file(const fs::path& path);

// Whether path names a regular file (following links); false when it cannot be told.
bool is_regular(const fs::path& path);

// The most read_stored_file takes: far above any of the client's own small files.
inline constexpr std::size_t kStoredFileMaxBytes = 16 * 1024 * 1024;

// Reads one of the client's own small files (settings, saved login, machine id, download
// records), where something other than what the client wrote may stand. The file is opened
// without blocking (a FIFO does not wait for a writer), and only a regular file of at most
// max_bytes is read (a symbolic link is followed to what it names). Anything else (a FIFO, a
// device, a folder, a socket, a larger file) is an error naming the path and the reason, like a
// missing file.
Result<std::string> read_stored_file(const fs::path& path, std::size_t max_bytes = kStoredFileMaxBytes);
// The same for a file of the client's own in a folder another user may be able to write (a
// download's side file in the models folder): a symbolic link is never followed, and a file
// that belongs to neither this user nor root is not read; either is an error, like a missing
// file.
Result<std::string> read_own_file(const fs::path& path, std::size_t max_bytes = kStoredFileMaxBytes);
// The same for a file that decides who the user is or what the client runs (the saved login, the
// settings): never through a symbolic link, and only a regular file of this user's (not root's,
// not another user's) that neither group nor others can write, judged on what was opened. The
// error names the path and why in Chinese ("… 是符号链接", "… 不属于当前用户（uid 1001）",
// "… 可被同组或其他用户写入（权限 0666）"), or the system's reason as for a missing file.
// util/trusted_folder.hpp's read_private_file judges the folder too.
Result<std::string> read_user_file(const fs::path& path, std::size_t max_bytes = kStoredFileMaxBytes);

// Makes dir a folder of this user's alone, following a symbolic link to the folder it names:
// created with mode 0700 when missing (missing parents with the usual mode), and its mode set
// to 0700 when it is any other and the folder belongs to this user. Returns no error when dir is
// such a folder; std::errc::not_a_directory when it is no folder,
// std::errc::operation_not_permitted when it belongs to another user (left as it is), the
// system's error otherwise.
std::error_code make_private_root(const fs::path& dir);

// Sets every regular file directly in dir that belongs to this user and is readable or
// writable by others to mode 0600. Symbolic links and anything else are left alone; errors are
// ignored.
void make_files_private(const fs::path& dir);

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
