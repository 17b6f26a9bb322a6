#pragma once
// How an update is put in place for each package kind of the running copy: a program file
// ("bin") is replaced by a rename beside it, which needs a folder the user may write; the
// Debian package's program ("deb") is installed by the system's package manager behind the
// desktop's elevation prompt (pkexec), or, where no prompt can be had, left verified in the
// folder it was kept in (Updater::package_dir) with the command that installs it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace orvanta::shell::updater {

inline constexpr std::string_view kBinBundle = "bin";
inline constexpr std::string_view kDebBundle = "deb";
// The desktop's elevation program and the package manager it runs as root.
inline constexpr std::string_view kElevateProgram = "pkexec";
inline constexpr std::string_view kPackageManager = "/usr/bin/apt-get";
// The longest the password prompt and the installation may take together.
inline constexpr std::chrono::hours kPackageInstallLimit{1};

// Why the user cannot replace the program file `exe` by a rename in its folder (in Chinese, with
// what to do), or none when they can. The folder's permission bits decide for the user's class
// (owner, group, others), then the system (a read-only file system); in a sticky folder the
// file or the folder must be the user's.
std::optional<std::string> replace_refusal(const std::filesystem::path& exe);

// "orvanta_<version>_amd64.deb", the name a release's package has.
std::string deb_file_name(std::string_view version);

// The one command that installs the package by hand: "sudo apt install <path>", the path
// quoted for the shell where it needs it (core::offered_command); nullopt where a path that does
// not show as it is allows no command to be offered.
std::optional<std::string> install_command(const std::filesystem::path& package);

// Whether `elevate` can be started at all: a path to an executable file, or a name found so on
// the search path (PATH, or the system's default path when unset), as the installation looks
// it up. Where it cannot, no password prompt can appear, and only the command installs the
// package; the page is told so from here, and the installation refuses by it.
bool elevation_available(const std::string& elevate);

// Installs the verified package through `elevate` (blocking: the user answers a prompt). The
// package stays in its folder when it was not installed: the prompt dismissed, no prompt to be
// had (elevation_available refuses before anything runs), or the package manager failed (the
// page shows it with install_command, and may have it installed again); it goes once it was
// installed.
Status<> install_package(const std::string& elevate, const std::filesystem::path& package,
                         std::chrono::milliseconds limit = kPackageInstallLimit);

}  // namespace orvanta::shell::updater
