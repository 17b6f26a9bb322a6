#pragma once
// The one rule for every folder the client keeps files in or hands files from (models folder,
// engine folder, its own data folders): nobody but the user, or root, can change what the folder
// holds, so that a file judged once is still the file an engine opens by its path later.
//
// Every entry on the way to the folder, the folder itself included, belongs to the user or to
// root and is writable by neither group nor others. On the way only (never the folder itself), a
// sticky folder of root's or of the user's may be open to all, as /tmp is: there nobody but the
// owner of an entry (and the folder's, the user or root) can move or remove it. A symbolic link on the way is judged by its owner and followed, its
// target walked the same way.
#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace orvanta::util {

// Where an entry lies: on the way to the folder judged, or the folder itself (or what it holds).
enum class EntryZone { Above, Inside };

// What lets someone else change an entry.
enum class EntryFault { OtherOwner, OpenToOthers };

// The rule for one entry, from its lstat.
std::optional<EntryFault> entry_fault(const struct stat& st, EntryZone zone);

// The first entry that breaks the rule on the way to a folder, or that could not be judged.
struct FolderFault {
  enum class Kind { OtherOwner, OpenToOthers, Unreadable };
  Kind kind = Kind::Unreadable;
  std::filesystem::path at;  // the entry, resolved as far as the walk came
  uid_t owner = 0;
  mode_t mode = 0;
  int error = 0;      // Unreadable: the system's error
  bool above = true;  // on the way to the folder, not the folder itself
  // When the rest of the path is still to be made in `at`: its first entry, which whoever can put
  // a name in `at` could make first. Empty otherwise.
  std::filesystem::path to_make;

  // Why, in Chinese, naming the entry: "/srv/m 不属于当前用户或 root（uid 1001）",
  // "/srv/m 可被同组或其他用户写入（权限 0775）", "/srv/m 无法检查（…）".
  std::string why_zh() const;
};

// Judges the folder `dir` (an absolute path) by the rule, walking it from "/" one entry at a
// time and following links. The folder the walk ends in is judged as the folder itself, however it
// was reached (its last entry, a "..", a link to "." or "/"). A part still to be made is judged by
// the nearest existing folder, where the rest will be made, as if it were the folder itself: a
// sticky folder open to all (as /tmp) fails there, since anybody could make the rest first.
// Nothing wrong: nullopt.
std::optional<FolderFault> folder_fault(const std::filesystem::path& dir);

// A folder the client keeps files of its own in (logs/, the web view's data and cache): made this
// user's alone (make_private_dir: created 0700, a wider mode narrowed to 0700), then judged by the
// rule. Why it cannot be used, in Chinese naming the entry at fault; nullopt when it can. When an
// entry above it breaks the rule (or the folder is still to be made in one that does), it is
// refused before anything is made or changed.
std::optional<std::string> private_folder_refusal(const std::filesystem::path& dir);

// Reads a file that decides who the user is or what the client runs (auth.json, config.json) only
// when nobody else can have put it there or changed it: its folder passes the rule above, and the
// file is what util::read_user_file reads (a regular file of this user's, not a link, that
// neither group nor others can write). Nothing at the name in such a folder: nullopt. Otherwise
// the refusal in Chinese naming why: "…/auth.json 所在的目录不安全：/d 不属于当前用户或 root（uid
// 1001）", "…/auth.json 可被同组或其他用户写入（权限 0666）", or the system's reason.
Result<std::optional<std::string>> read_private_file(const std::filesystem::path& path);

// The entries of a path after its root, without empty ones and ".".
std::deque<std::string> path_entries(const std::filesystem::path& p);

}  // namespace orvanta::util
