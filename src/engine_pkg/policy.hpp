#pragma once
// The engine package policy (which archives an engine type gets on this machine), the
// resumable download of one package archive into the engine root, and the
// "download-progress" event.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/disk_space.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine_pkg {

namespace fs = std::filesystem;
using engine::EngineType;

struct EnginePackageFile {
  std::string fileName;
  std::string downloadUrl;
  // Optional: the archive's SHA-256 as hexadecimal text; when given, the archive must match
  // it before it is unpacked.
  std::optional<std::string> sha256;
  // Optional: the base64 of the archive's .minisig; a build with an engine key installs only
  // archives whose signature verifies (engine_pkg/signature.hpp).
  std::optional<std::string> signature;
};

struct EnginePackagePolicy {
  std::string version;
  std::int64_t buildNo = 0;
  std::string exeName;
  std::vector<EnginePackageFile> packages;
};

// The keys the policy reader reads ("packages[].fileName" for a member of a package).
std::vector<std::string> policy_keys();

// Reads a policy from JSON text with the record rules (every listed key required, unknown keys
// ignored, a repeated key refused).
Result<EnginePackagePolicy> parse_policy(std::string_view text);

// "any" for rapidocr_onnx; the detected GPU's platform backend name for the others.
util::Task<std::string> backend_text(core::AppHandle app, EngineType t);

// GET {api}/supplier-client/engine-package/policy?engineType=..&platform=linux&arch=x64&backend=..
// Errors: "获取引擎包策略失败: {}", the envelope's message (or "获取引擎包策略失败"), and
// "当前设备无预置的推理引擎包，请在设置中手动安装" for an answer without data.
util::Task<Result<EnginePackagePolicy>> fetch_policy(core::AppHandle app, EngineType t, std::string backend);

// "download-progress" with engineType, percent, stage and, when given, path.
void emit_progress(const core::AppHandle& app, EngineType t, std::int32_t percent, std::string_view stage,
                   std::optional<std::string> path = std::nullopt);
// "download-progress" with percent -1, stage "error" and message.
void emit_error(const core::AppHandle& app, EngineType t, std::string_view message);

// "{type}.{name}.part" and "{type}.{name}.part.url" in the engine root.
fs::path partial_path(const fs::path& root, EngineType t, const fs::path& dest);
fs::path partial_url_path(const fs::path& root, EngineType t, const fs::path& dest);

// Downloads one archive to `dest` through the partial file in `root`: a partial file is kept
// only when its ".part.url" holds exactly this address; up to five attempts with waits of 2,
// 4, 8 and 16 s (on the process clock) between them; a ranged request answered 416 starts
// over; any other status of 400 or more ends at once. Progress maps onto band_start..band_end
// (no events when the band is empty). Only https addresses are fetched, also after redirects.
// The archive is held to `cap` bytes (package_size_cap() when none). Before the first byte the
// rest of the archive, twice (the download and at least as much unpacked), must fit on the
// root's disk above the floor, and while it is written the floor must hold.
util::Task<Result<Unit>> download_file(std::string url, fs::path dest, fs::path root, core::AppHandle app,
                                       EngineType t, std::int32_t band_start, std::int32_t band_end,
                                       std::optional<std::uint64_t> cap = std::nullopt);

// What one package policy may hold: at most kMaxPackages archives, all of them together at most
// package_size_cap() bytes to download.
inline constexpr std::size_t kMaxPackages = 16;
// The policy's version (written to config.json, sent at registration), exeName and each
// fileName: at most this many bytes of UTF-8 without a control character.
inline constexpr std::size_t kMaxPolicyTextBytes = 128;

// Downloads and unpacking of packages keep the floor of every file written on the platform's word
// free on the engine root's disk (util::kDiskFloorBytes, 1 GiB), its free
// space read by util::free_bytes unless a test set a reader.
util::DiskFloor package_disk_floor();
void set_package_free_bytes(util::DiskFloor::Reader read);
// Whether `need` more bytes fit on the disk of `folder` above the floor; the refusal names the
// need, the free space and the floor.
Status<> check_room(const fs::path& folder, std::uint64_t need, std::string_view what);

// Time limits of a package download: connect 15 s, the longest silence while data is
// awaited 30 s. Tests shorten them.
struct DownloadTimeouts {
  std::chrono::milliseconds connect{15'000};
  std::chrono::seconds read{30};
};
DownloadTimeouts download_timeouts();
void set_download_timeouts(DownloadTimeouts t);

// The policy declares no package size: a package download stops once the archive passes the
// cap (kPackageSizeCap unless set), or at a head announcing more. The cap is that of all the
// archives of one policy together. Tests lower it.
inline constexpr std::uint64_t kPackageSizeCap = std::uint64_t(8) << 30;
std::uint64_t package_size_cap();
void set_package_size_cap(std::uint64_t bytes);

// Lower-case hexadecimal SHA-256 of a file's contents.
Result<std::string> file_sha256(const fs::path& p);
// Checks a downloaded archive against the policy's sha256 (nothing to check without one).
Status<> check_archive_digest(const fs::path& archive, const EnginePackageFile& file);

}  // namespace orvanta::engine_pkg

template <>
struct orvanta::json::Reader<orvanta::engine_pkg::EnginePackageFile> {
  static Result<orvanta::engine_pkg::EnginePackageFile> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::engine_pkg::EnginePackagePolicy> {
  static Result<orvanta::engine_pkg::EnginePackagePolicy> read(const Value& v);
};
