#pragma once
// The application's self-update: the check against the update endpoint, the download of the
// offered package with progress events to the page, the minisign check, and the installation
// that replaces the program file. Nothing here touches GTK; the shell calls it for the page's
// "plugin:updater|check", "plugin:updater|download_and_install" and "plugin:updater|cancel".
//
// How the update is put in place follows the package kind of the running copy (see
// updater_install.hpp): a program file is replaced where it lies, the Debian package's program is
// installed through the package manager.
//
// The page sees:
//   check                      -> null, or {"rid", "currentVersion", "version", "date", "body",
//                                 "bundleType"}: the package kind this copy installs, "bin" or
//                                 "deb" (a "deb" copy asks for the administrator's password)
//   download_and_install {rid} -> null once the new program is in place
//   cancel {rid}               -> null; a running download_and_install of rid fails with
//                                 kCancelledText and leaves nothing behind
//   state                      -> {"keptPackage": {"version", "path", "command"} or null,
//                                  "restartNeeded": bool, "otherKind": bool, "noPrompt": bool}:
//                                 the checked package a failed installation of a "deb" copy
//                                 kept, with the command that installs it by hand; whether the
//                                 program file was replaced under the running process, so that
//                                 only a restart runs it; whether the last download_and_install
//                                 was refused because the package offered is signed as the other
//                                 kind than this copy installs (trying again is refused the same
//                                 way); whether a "deb" copy can have no password prompt at all
//                                 (its elevation program is not there: only the command installs
//                                 the package)
//   install_kept               -> null once the kept package was installed; asks for the
//                                 password again with the kept package, checked again first
//                                 (the file, and its folder by the folder rule), and
//                                 downloads nothing
//   event "updater-download"      {"event": "Started",  "data": {"contentLength": n or null}}
//                                 {"event": "Progress", "data": {"chunkLength": n}}
//                                 {"event": "Finished", "data": {}}
// Progress events come at most every 100 ms; each carries the bytes received since the one
// before, so their lengths add up to the package's size.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "shell/updater_install.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::shell::updater {

// The endpoint, under the API base address; the package kind tells the platform which package
// this copy installs.
inline constexpr std::string_view kEndpointPath =
    "/supplier-client/updater?target={{target}}&arch={{arch}}&current_version={{current_version}}"
    "&bundle_type={{bundle_type}}";
inline constexpr std::string_view kDownloadEvent = "updater-download";
// This build: Linux on x86-64.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

// The texts of the endpoint exchange the platform's publishers know; every other text the page
// gets from here is Chinese.
inline constexpr std::string_view kBadStatusText = "update endpoint did not respond with a successful status code";
inline constexpr std::string_view kNoUrlText = "the `url` field was not set on the updater response";
inline constexpr std::string_view kNoSignatureText = "the `signature` field was not set on the updater response";
inline constexpr std::string_view kCancelledText = "更新已取消";

// The package download. It fails when, for kRateWindow on end, fewer than kMinDownloadRate bytes
// a second arrive: 4 KiB/s (32 kbit/s) is far below any link the client can share a GPU over,
// and a package of tens of MiB would take hours under it; 30 s rides out a dropped Wi-Fi or a
// few TCP retransmission back-offs, and ends a stalled download in half a minute.
inline constexpr std::uint32_t kMinDownloadRate = 4 * 1024;
inline constexpr std::chrono::seconds kRateWindow{30};
// No package is larger: the program file is tens of MiB.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t(2) << 30;

// What the trusted comment of a self-update names: the version and the package kind it signs.
struct SignedRelease {
  std::string version;
  std::string kind;  // kBinBundle or kDebBundle
  bool operator==(const SignedRelease&) const = default;
};
// The release a trusted comment of exactly the form "orvanta <version> <kind>" names (the form
// publishers sign with, `minisign -t "orvanta 0.5.0 deb"`), the kind "bin" or "deb", or none when
// the comment is anything else: a package is installed only under such a comment, so an engine
// package's ("file:…\tbuild:…"), and the older form without a kind, never stands for one.
std::optional<SignedRelease> signed_release(std::string_view trusted_comment);
// The comment a package of `kind` at `version` is signed with.
std::string release_comment(std::string_view version, std::string_view kind);

struct Placeholders {
  std::string target;
  std::string arch;
  std::string current_version;
  std::string bundle_type;
};
// This build's values, with the running version and the program's package kind.
Placeholders build_placeholders(std::string_view bundle_type = kBinBundle);

// Replaces "{{target}}", "{{arch}}", "{{current_version}}" and "{{bundle_type}}", and their
// percent-encoded forms ("%7B%7Btarget%7D%7D", hex digits in either case), by the values.
std::string fill_endpoint(std::string_view url, const Placeholders& p);

// The platform keys tried, in order: "target-arch-bundle", then "target-arch".
std::vector<std::string> platform_keys(const Placeholders& p);

struct PlatformPackage {
  std::string url;
  std::string signature;
};

// The endpoint's release record.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformPackage>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};
Result<Release> parse_release(std::string_view body);
// The keys the release record's reader reads, in its order; a package's as "platforms[].url".
std::vector<std::string> release_keys();

// True when `offered` is a greater semantic version than `running` (major.minor.patch with an
// optional pre-release and build; the build is not compared). A malformed version is an error.
Result<bool> is_newer_version(std::string_view running, std::string_view offered);

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
};
// The update a release offers this build: none when its version is not newer; the package of
// the first platform key present (or the record's own url and signature without `platforms`);
// otherwise the error texts of the exchange.
Result<std::optional<Update>> resolve_update(const Release& r, const Placeholders& p);

// Spaces progress reports: bytes are added as they arrive, and a report (the bytes since the
// previous one) is due when `interval` has passed since the previous report or the start.
class ProgressThrottle {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  ProgressThrottle(time_point start, std::chrono::steady_clock::duration interval);
  std::optional<std::uint64_t> add(std::uint64_t bytes, time_point now);
  // The bytes not reported yet (at the end of the download), or nothing.
  std::optional<std::uint64_t> flush();

 private:
  time_point last_;
  std::chrono::steady_clock::duration interval_;
  std::uint64_t pending_ = 0;
};
inline constexpr std::chrono::milliseconds kProgressInterval{100};

json::json started_event(std::optional<std::uint64_t> content_length);
json::json progress_event(std::uint64_t chunk_length);
json::json finished_event();

// Which file a path is: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
// The file `p` leads to (links followed), or none when it cannot be read.
std::optional<FileId> file_id(const std::filesystem::path& p);

// Whether the program file the process runs was replaced under it (a package manager, or a
// person, installed another one at its path): `self_link`, the kernel's link to the running
// program (/proc/self/exe), names a deleted file, or the file now at `executable` is not
// `running`, the one the process started from. False while no file is at `executable`: a
// restart could not start one.
bool program_replaced(const std::filesystem::path& self_link, const std::filesystem::path& executable,
                      std::optional<FileId> running);

// The verified package a failed installation of a "deb" copy left where the package manager
// can read it.
struct KeptPackage {
  std::string version;
  std::filesystem::path path;
  FileId id;  // the file that was checked and handed over
};

struct UpdateState {
  std::optional<KeptPackage> kept;
  bool restart_needed = false;
  bool other_kind = false;  // the last installation refused a package of the other kind
  bool no_prompt = false;   // a "deb" copy without its elevation program (elevation_available)
};
// The page's record of the state: {"keptPackage": {"version", "path", "command"} or null,
// "restartNeeded", "otherKind", "noPrompt"}.
json::ordered_json state_json(const UpdateState& s);

struct Settings {
  std::string endpoint;              // with placeholders
  Placeholders placeholders;
  std::string public_key;            // base64 of the minisign public-key text
  std::filesystem::path executable;  // the program file an update replaces (or the package does)
  // A "deb" copy: the folders its verified package is downloaded to and kept in, and the
  // elevation program that runs the package manager. Root's package manager reads the package by
  // its path, so it waits in the user's downloads folder only when that folder keeps the folder
  // rule (util/trusted_folder.hpp: nobody but the user or root can change it, all the way up),
  // else in `private_dir`, a folder of the client's own that is made the user's alone. The folder
  // is judged again each time the package's path is handed to the package manager, and what is
  // handed is always a file in `private_dir` (a copy of one kept in the downloads folder), checked
  // again there, so that nothing the downloads folder lets others do during the password prompt
  // reaches root.
  std::filesystem::path downloads_dir;
  std::filesystem::path private_dir;
  // Why the data folder `private_dir` lies in may not be written now (core::data_folder_refusal's
  // text), asked right before anything is made, written or removed in `private_dir`; empty or
  // nullopt: nothing refuses.
  std::function<std::optional<std::string>()> data_folder_refusal;
  std::string elevate = std::string(kElevateProgram);
  // The package download's floor rate and size ceiling (tests make them small).
  std::uint32_t min_download_rate = kMinDownloadRate;
  std::chrono::seconds rate_window = kRateWindow;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // The kernel's link to the running program.
  std::filesystem::path self_link = "/proc/self/exe";
};

// The self-update service of one process. Thread-safe.
class Updater {
 public:
  using Emit = std::function<void(const json::json&)>;  // one "updater-download" payload
  // Made once at start-up: removes the staging file a run that was killed mid-download left, and
  // the packages in the private folder no kept package refers to (remove_orphan_packages).
  Updater(Settings settings, Emit emit);

  // The check; on an update, remembers it under a fresh rid for download_and_install.
  util::Task<Result<json::ordered_json>> check();
  // Downloads the update, verifies its signature, and puts it in place of the program file.
  // One at a time; on failure the program file is untouched and the update can be tried again.
  util::Task<Status<>> download_and_install(std::uint64_t rid);
  // Ends the running download_and_install of rid (it fails with kCancelledText once its
  // staging file is gone); false when none runs.
  bool cancel(std::uint64_t rid);
  // The kept package (forgotten once it is gone, or its folder no longer keeps the folder rule),
  // whether a restart is needed and whether a password prompt can be had (blocking: it reads
  // the program file, the package and its folder). A program file replaced under the process
  // becomes what installed() names, so that the restart starts it.
  UpdateState state();
  // Installs the kept package through the elevation program again, once it is still the file
  // that was checked, its signature still verifies and its folder still keeps the folder rule;
  // nothing is downloaded. A kept package that does not is forgotten and refused.
  util::Task<Status<>> install_kept();

  // The program file that holds the installed update, once one was installed.
  std::optional<std::filesystem::path> installed() const;
  // The file the package is written to before it is verified: beside the program file, into
  // which it is renamed; for a "deb" copy in `package_folder`, the folder it is kept in.
  std::filesystem::path staging_path(const std::filesystem::path& package_folder = {}) const;
  // The folder a "deb" copy keeps its verified package in: the downloads folder when it keeps the
  // folder rule (made when missing), else the private folder; the refusal when neither can be
  // used.
  Result<std::filesystem::path> package_dir() const;
  bool installs_package() const { return settings_.placeholders.bundle_type == kDebBundle; }
  const Settings& settings() const { return settings_; }

 private:
  struct Running;
  util::Task<Status<>> install(const Update& u, std::shared_ptr<Running> running);
  // After the download was verified: the package manager installs what `file` holds, once the
  // folder it lies in still keeps the folder rule (else it is refused and forgotten), through its
  // copy in the private folder, verified again there (handed as it is when it lies there already).
  // Keeps what the package manager left of `file` as the kept package, or forgets it; the copy
  // goes once handed, and `file` too once installed.
  util::Task<Status<>> install_verified_package(const Update& u, const std::filesystem::path& file);
  // The package into the open staging file `fd`, raced against cancel(), with the page's events.
  util::Task<Status<>> download(const Update& u, int fd, std::shared_ptr<Running> running);
  // Why nothing may be made, written or removed in the private folder now: the data folder's
  // refusal (Settings::data_folder_refusal), else the folder rule's (util::folder_fault).
  std::optional<std::string> private_dir_refusal() const;
  // Removes from the private folder each package no kept package refers to: what a run killed
  // during the password prompt left there (the copy handed to root, or the package kept there),
  // or one kept before another. Only regular files of the user's named as a release's package
  // ("orvanta_<version>_amd64.deb"), never through a link, and nothing while the folder is refused.
  void remove_orphan_packages();

  Settings settings_;
  Emit emit_;
  mutable std::mutex mu_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Update> updates_;
  std::optional<std::filesystem::path> installed_;
  std::optional<FileId> running_id_;  // the program file the process started from
  struct Kept {
    Update update;
    KeptPackage package;
  };
  std::optional<Kept> kept_;
  bool other_kind_ = false;  // what the last download_and_install was refused for
  std::atomic<bool> busy_{false};
  std::shared_ptr<Running> running_;  // the install under way, for cancel()
};

}  // namespace orvanta::shell::updater
