#pragma once
// The client's own files in a folder where another user may be able to put a name (a models
// folder on a shared disk, or one others can write): a name there is trusted only when it is a
// regular file of this user's or root's, looked at without following a symbolic link, so that
// nothing another user plants (a link to one of this user's files, a FIFO, a file of their own)
// is written through, read back or renamed into place.
//
//   auto part = util::open_own_for_append(dir / "m.gguf.part", 0666);  // after its end
//   ... write part->fd ...
//   util::rename_opened(part->fd.get(), dir / "m.gguf.part", dir / "m.gguf");
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <utility>

#include "util/result.hpp"

namespace orvanta::util {

// An open file descriptor, closed with its holder; -1 when it holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Whether path names a trusted file.
bool is_own_file(const std::filesystem::path& path);

// Removes what stands at path unless it is a trusted file: a symbolic link (never what it
// names), a FIFO, a socket, a device, an empty folder, another user's file. Returns whether
// something was removed; nothing at path is no error. The error is the system's: a folder that
// is not empty, a name this user may not remove (another user's in a sticky folder).
Result<bool, std::error_code> remove_unless_own(const std::filesystem::path& path);

struct OwnFile {
  UniqueFd fd;             // open for writing, every write going to the end (O_APPEND)
  std::uint64_t size = 0;  // what the file held, measured on the descriptor
  bool replaced = false;   // something untrusted stood at the name and was removed
};

// Opens path for appending without following a symbolic link: a trusted file as it is; anything
// else at the name is removed first (remove_unless_own), and a missing file is created with
// `mode` (O_EXCL: never a name someone put there meanwhile). What was opened is checked again on
// its descriptor, and a file with more than one name (a hard link to another file of this
// user's) loses this name and is not written. The error is the system's.
Result<OwnFile, std::error_code> open_own_for_append(const std::filesystem::path& path, mode_t mode);

// Such a file is read whole by read_own_file (util/fs.hpp).

// A file the client lists as installed or hands to an engine (a model file of any role, a voice
// file) in a folder where another user may put a name: a regular file of this user's or root's
// that neither group nor others can write, or a symbolic link of theirs that leads, through links
// of theirs alone, to such a file; and the folder that holds the name, and that of every link's
// target on the way, pass util/trusted_folder.hpp's rule. Another user's link, a link of the
// user's to another user's file, a file group or others can write, anything but a regular file at
// the end, and a name (even a missing one) in a folder someone else can change are refused. The
// list of the models folder and every start of an engine judge a file by judge_user_file alone,
// so a file listed as loadable is one the load takes.
enum class FileTrust { Trusted, Missing, Refused };
// What is wrong with a refused file, so that a caller can say what mends it: group or others can
// write it (or the file a link of the user's leads to); a link another user made, one that leads
// to another user's file, through another user's link or into a folder someone else can change;
// another user's file; the folder that holds the name (or one above it) someone else can change;
// anything else (not a regular file, unreadable, too many links).
enum class RefusalKind { Writable, Link, Owner, Folder, Other };
struct FileJudgement {
  FileTrust trust = FileTrust::Missing;
  std::string reason;  // Refused: why, in Chinese, naming the path (and the link's target)
  RefusalKind kind = RefusalKind::Other;  // Refused: what is wrong
};
FileJudgement judge_user_file(const std::filesystem::path& path);
// Whether path names such a file now.
bool is_trusted_file(const std::filesystem::path& path);
// The refusal of a file about to be handed to an engine: "模型文件未通过安全检查，已拒绝使用：…"
// and judge_user_file's reason; nullopt when it is trusted or nothing is there in a sound folder
// (the engine then reports the missing file). The folders' rule ("… 所在的目录不安全：…") means
// nobody else can swap the file between this check and the engine's open of the path, nor put
// one at a missing name.
std::optional<std::string> untrusted_file_error(const std::filesystem::path& path);
// The same refusal with what is wrong: its text is untrusted_file_error's.
struct UntrustedFile {
  RefusalKind kind = RefusalKind::Other;
  std::string text;
};
std::optional<UntrustedFile> untrusted_file(const std::filesystem::path& path);

// Renames `from` to `to` when `from` still names the file open at fd (looked at without
// following a link), so that only the file written through fd takes the name. A symbolic link
// at `to` is replaced, never followed. The error is the system's (EBUSY when `from` names
// another file now).
Status<std::error_code> rename_opened(int fd, const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvanta::util
