#pragma once
// The folders a user may choose for models and engines: the client writes and deletes files
// there and engines open them by path, so a system folder, a folder it cannot write, a folder
// someone else can change and a path that is not plainly one folder are refused before they are
// saved.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::util {
struct FolderFault;
}

namespace orvanta::core {

struct AppState;
struct AppHandle;

// The refusal (a Chinese text naming the setting `what`, such as "模型目录") when `dir` cannot
// be that folder; nullopt when it can. Refused:
//   - a path with a control character, a relative path, a path with a "." or ".." part;
//   - a system folder, judged after resolving symbolic links: "/" and "/var" themselves, and
//     anything in /proc, /sys, /dev, /etc, /boot, /usr, /bin, /sbin or /lib*;
//   - a path whose nearest existing part is no folder, cannot be resolved or cannot be written
//     (a folder still to be made is accepted when the folder it will be made in is writable).
//   - a folder that breaks util/trusted_folder.hpp's rule (folder_trust_error): one another user
//     owns, one group or others may write, or one below such a folder (another user could swap
//     the files there after the client judged them, or move the folder away); a folder still to
//     be made is judged by the folder it will be made in, as if it were that folder, so one to be
//     made in /tmp is refused (anybody could make it first).
std::optional<std::string> folder_setting_error(std::string_view what, std::string_view dir);

// The rule alone, for a folder already in use (the configured ones at start-up): the refusal
// naming the setting, the folder and why; nullopt when nobody but the user or root can change
// the folder.
std::optional<std::string> folder_trust_error(std::string_view what, std::string_view dir);
// The text of such a refusal: "模型目录 /srv/models 不安全：/srv 可被同组或其他用户写入（权限
// 0775），其他用户可以替换其中的文件。请换一个目录，或去掉同组和其他用户的写权限".
std::string folder_refusal(std::string_view what, std::string_view dir, const util::FolderFault& fault);

// A command the client offers a person to run in a terminal (copied from the window), by what it
// does to the path it names.
struct TerminalMend {
  enum class Does {
    MakeOwnFolder,   // mkdir -m 700: makes the folder, the user's alone
    MoveAway,        // mv to the same name with ".old" added
    TakeAwayWrite,   // chmod go-w of a folder
    InstallPackage,  // sudo apt install of a package file
  };
  Does does;
  std::filesystem::path path;
  // TakeAwayWrite: the folder is the client's own data folder, made for it (root's then takes sudo).
  bool for_this_client = false;
};
// The one judge of every command the window offers: the command, its path quoted for the shell
// (shell_quoted; a package's path left bare when no shell would split or expand it), or nullopt
// when none may be offered, and the words alone say what to do:
//   - a path that does not read on screen as what it is (util::shown_as_is: a control character
//     or a bidirectional control such as U+202E): the command on screen could read otherwise than
//     what it does;
//   - a command that would change a folder the system shares: TakeAwayWrite only of a folder
//     that is not sticky and is the user's own (or, for_this_client, root's, through sudo); never
//     of a sticky folder such as /tmp, nor of anyone else's;
//   - MakeOwnFolder only where nothing is at the path yet.
std::optional<std::string> offered_command(const TerminalMend& mend);

// A refused data folder as the window says it: why (`text`: "数据目录 … 不安全：…，其他用户可以替换
// 其中的文件"), and what the user does about it by the cause, in order (`mends`), each step with
// the command that does it in a terminal where offered_command offers one (else the step's words
// say how), then 重启客户端:
//   - the data folder itself another user's, in a folder the user can move it out of: move it
//     away (deleting it would take its owner or an administrator); the client makes a new one of
//     the user's own at the restart;
//   - the data folder (or a folder on the way) still to be made in a sticky folder of the user's or
//     root's, such as /tmp: make its first folder there the user's own (never a change to the
//     sticky folder); `text` then says that others could make it first;
//   - a folder group or others can write (the data folder or one above it) that the user may
//     change (offered_command): that folder, and the write permission to take away from it;
//   - otherwise (another user's folder above it, a shared folder, one that cannot be read):
//     another data folder, through XDG_DATA_HOME, which is set before the client starts, so the
//     window's main action is then to quit (`restarts` false), not 重启客户端.
struct FolderMend {
  std::string text;
  std::optional<std::string> command;
};
struct DataFolderRefusal {
  std::string text;
  std::vector<FolderMend> mends;
  // Whether a restart picks up what the steps mend; else the steps are done before a new start.
  bool restarts = true;
  // {"text": …, "mends": [{"text": …, "command": … or null}], "then": "restart" | "quit"}
  json::ordered_json to_json() const;
};
DataFolderRefusal data_folder_refusal_of(std::string_view dir, const util::FolderFault& fault);
// `text` as one argument of a POSIX shell: in single quotes, each ' written as '\''.
std::string shell_quoted(std::string_view text);
// The data folder, and the local data folder when it is another (those that resolve).
std::vector<std::string> data_folders(const AppHandle& app);
// The refusal of the first data folder (the data folder, then the local data folder when it is
// another) that breaks the rule of folder_trust_error, as the window says it, with what mends it
// (data_folder_refusal_of); nullopt when both may be used. Judged anew at each call: once the
// folder is made sound, nothing. While one is refused, the saved login and settings found there
// are not read (util::read_private_file), no log file is written (app::setup_logs), engines take
// nothing from the folders below it, and the client writes nothing into it, removes nothing
// from it and changes no mode there: the login, the settings and the machine id last for the
// run, in memory, and no folder is made in it.
std::optional<DataFolderRefusal> data_folder_refusal(const AppHandle& app);
// The data folder for a write: whatever the client makes, renames or removes there (a file, a
// folder of its own such as logs/, run/ or engine/ and what they hold, an engine's start and its
// log included) takes its path from here, right before the write, so that the one judgement
// above (data_folder_refusal, which follows links as the kernel will) stands before each of
// them. The data folder; else the refusal's text (DataFolderRefusal::text), or why the folder
// cannot be resolved ("无法获取应用数据目录: …"), and nothing may be made, renamed or removed there.
Result<std::filesystem::path> data_folder_to_write(const AppHandle& app);

// The models and engine folders as save_config_cmd receives them: an empty text keeps the
// configured folder and a value equal to the configured one is no change, so only a new folder
// is judged. The first refusal, models folder first; nullopt when both may be saved. Once both
// pass, what of a new folder is still to be made is made (make_setting_folder), so nobody else
// can make it first.
std::optional<std::string> folder_settings_error(AppState& state, std::string_view models_dir,
                                                 std::string_view engine_dir);
// Makes what of the folder `dir` (a judged absolute path) does not exist yet, each part mode 0755
// whatever the mask; the refusal naming the setting `what` when a part cannot be made.
std::optional<std::string> make_setting_folder(std::string_view what, std::string_view dir);

}  // namespace orvanta::core
