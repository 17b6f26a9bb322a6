// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine_pkg/policy.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "auth/authed.hpp"
#include "auth/chosen_url.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "gpu/detect.hpp"
#include "util/download.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace orvanta::engine_pkg {

using namespace std::chrono_literals;
using util::path_text;

namespace {
constexpr std::string_view kLog = "engine_pkg";
constexpr int kAttempts = 5;

// Guards g_timeouts, which is copied out and replaced whole, so a download never sees the connect
// limit of one setting beside the read limit of another.
std::mutex g_timeouts_mu;
DownloadTimeouts g_timeouts;
std::atomic<std::uint64_t> g_size_cap{kPackageSizeCap};
// Held only to copy or replace g_free_bytes; check_room calls its copy of the reader after letting
// go of the lock.
std::mutex g_free_mu;
util::DiskFloor::Reader g_free_bytes;  // empty: util::free_bytes

// Rounds bytes up to whole MiB by testing the low 20 bits. Adding 2^20 - 1 first could wrap near
// the top of the range. 1048576 gives 1, 1048577 gives 2, and 0 stays 0.
std::uint64_t mib_up(std::uint64_t bytes) { return (bytes >> 20) + ((bytes & ((1u << 20) - 1)) ? 1 : 0); }

// The size of a file, 0 when it cannot be read.
std::uint64_t size_or_zero(const fs::path& p) {
  // The error_code overload keeps a missing file from throwing. download_file relies on the 0: it
  // means there is nothing to resume.
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

bool is_https(std::string_view url) {
  const std::string lower = util::ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  return lower == "https://";
}

// One attempt's progress arithmetic over what the partial file receives.
struct AttemptProgress {
  core::AppHandle app;
  EngineType type;
  std::int32_t band_start = 0;
  std::int32_t band_end = 0;
  std::uint64_t cap = 0;  // the largest archive taken
  util::DiskFloor floor;
  fs::path part;
  // Counts the whole archive so far, resumed bytes included, so that the cap and the percentage
  // hold across attempts.
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  // Starts below zero so that percent 0 is reported too.
  std::int64_t last_percent = -1;
  bool too_large = false;  // the archive passed the cap
  std::optional<std::string> no_room;  // why the disk cannot hold it

  // A success status writes: 206 continues after the partial file's bytes, any other starts
  // it over. An error status or an unfollowed redirect writes nothing, nor does an answer
  // announcing more than the cap, nor one whose rest and unpacking the disk cannot hold.
  util::WriteMode take(const util::HttpHead& h, std::uint64_t offset) {
    if (!util::is_success(h.status)) return util::WriteMode::Skip;
    // An answer without a length counts as 0 here and passes the check below; add() then holds it
    // to the cap as the bytes come in.
    const std::uint64_t length = h.content_length().value_or(0);
    // A 206 announces only the rest, so it is held to what the partial file leaves of the cap:
    // with cap 100 and offset 30, a length of 80 exceeds 70 and stops. The min keeps the unsigned
    // subtraction from wrapping when the partial file is already larger than the cap.
    if (length > cap - (h.status == 206 ? std::min(offset, cap) : 0)) {
      too_large = true;
      return util::WriteMode::Stop;
    }
    // The rest of the download, and its unpacking: at least the archive's own size.
    const std::uint64_t whole = h.status == 206 ? offset + length : length;
    // Need is the bytes still to come plus the whole archive once more for unpacking. A fresh
    // archive of 100 needs 200; one resumed at 30 needs 70 + 100 = 170.
    if (auto st = check_room(part.parent_path(), length + whole, "引擎包下载与解压"); !st.ok()) {
      no_room = st.error();
      return util::WriteMode::Stop;
    }
    if (h.status == 206) {
      // Counting goes on from the resumed offset, or the percentage would fall back to 0 and the
      // cap would cover only the new bytes.
      downloaded = offset;
      total = offset + length;
      return util::WriteMode::Append;
    }
    downloaded = 0;
    total = length;
    return util::WriteMode::Restart;
  }

  // One event per whole archive percent, mapped onto the band.
  // False once the archive passed the cap.
  bool add(std::size_t bytes) {
    // Asked before this chunk is counted. The reason is left in no_room, where download_file finds
    // it once the transfer has ended.
    if (!floor.keeps(-1, part, downloaded)) {
      no_room = floor.text();
      return false;
    }
    downloaded += bytes;
    // Catches an archive that announced no length, or sends more than it announced.
    if (downloaded > cap) {
      too_large = true;
      return false;
    }
    // Without a known total there is no percentage, but the cap and the disk floor above have
    // still been checked.
    if (total == 0) return true;
    const std::int64_t pct = static_cast<std::int64_t>(downloaded * 100 / total);
    // Chunks arrive far more often than percents change, so those within the same percent send no
    // event.
    if (pct <= last_percent) return true;
    last_percent = pct;
    if (band_end <= band_start) return true;
    // With a band of 10 to 60, 425 of 1000 bytes gives 10 + 50 * 0.425 = 31.25, sent as 31.
    const double overall = band_start + static_cast<double>(band_end - band_start) * static_cast<double>(downloaded) /
                                            static_cast<double>(total);
    emit_progress(app, type, static_cast<std::int32_t>(overall), "downloading");
    return true;
  }
};

// What one attempt came to.
struct AttemptOutcome {
  // Retry lets download_file's loop go round again, while Fail ends the download at once. Fail is
  // the default, so an outcome nobody filled in cannot pass for a finished one.
  enum class Kind { Done, Retry, Fail } kind = Kind::Fail;
  std::string text;
};

// Judges one attempt's answer.
AttemptOutcome judge_attempt(const util::PartialGetResult& got, std::uint64_t offset, const fs::path& part) {
  using Kind = AttemptOutcome::Kind;
  // Judged before anything the server said: a partial file that cannot be opened or written is a
  // local failure and ends the download without another attempt.
  if (const auto& fe = got.file_error)
    return {Kind::Fail, (fe->opening ? "打开引擎包临时文件失败: " : "写入引擎包临时文件失败: ") + fe->text};
  const long status = got.head ? got.head->status : 0;
  // Must come before the general status check, which would make 416 final. With the partial file
  // gone, the next attempt finds offset 0 and asks for the whole archive. A 416 to a request that
  // had no offset falls through and fails.
  if (got.head && offset > 0 && status == 416) {
    std::error_code ec;
    fs::remove(part, ec);
    return {Kind::Retry, "416 断点越界，弃断点重下"};
  }
  if (got.head && (status >= 300 || status < 200)) return {Kind::Fail, "下载失败: " + util::download_status_reason(status)};
  // The head was fine or never came, so the transfer itself broke. A Retry leaves the partial file
  // where it is, and the next attempt resumes from its size.
  if (!got.http.ok()) {
    const util::HttpError& e = got.http.error();
    if (e.address_refused) return {Kind::Fail, "下载失败: " + auth::chosen_url_failure(e)};
    // Refusals of the address itself come back the same on every attempt.
    if (e.redirect_refused) return {Kind::Fail, "下载失败: 引擎包下载地址重定向至非 https 地址，已拒绝"};
    if (e.certificate_refused) return {Kind::Fail, "下载失败: 服务器证书未通过验证，已拒绝"};
    return {e.kind == util::HttpError::Kind::BadRequest ? Kind::Fail : Kind::Retry, "下载失败: " + util::download_transfer_reason(e)};
  }
  return {Kind::Done, {}};
}

// The finished partial file becomes the destination.
Status<> move_into_place(const fs::path& part, const fs::path& dest) {
  std::error_code ec;
  if (dest.has_parent_path()) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return err_text(util::os_error_zh(ec));
  }
  // The result of this removal is ignored on purpose: an absent destination is normal, and one
  // that could not be removed and stands in the way shows up as the rename's error.
  std::error_code rec;
  fs::remove(dest, rec);
  std::error_code mec;
  fs::rename(part, dest, mec);
  if (mec) return err_text(util::os_error_zh(mec));
  return {};
}

// A partial file belongs to the address written beside it; anything else starts over.
void drop_partial_of_another_address(const fs::path& part, const fs::path& part_url, const std::string& url) {
  std::error_code ec;
  // Looks at the entry itself without following it, so a dangling symlink counts as a partial file
  // and is dropped too.
  if (!fs::exists(fs::symlink_status(part, ec))) return;
  auto owner = util::read_stored_file(part_url);
  // The comparison is of exact text, so a change in the query alone discards the partial file. An
  // address file that cannot be read counts as a mismatch, because the bytes then have no known
  // origin.
  if (owner.ok() && owner.value() == url) return;
  std::error_code rec;
  fs::remove(part, rec);
  log::info(kLog, "断点归属 URL 已变，弃断点全量重下: {}", path_text(part));
}

}  // namespace

// Ends up in the Reader specialisations at the bottom, which take their keys from policy_spec and
// package_spec.
Result<EnginePackagePolicy> parse_policy(std::string_view text) { return json::from_str<EnginePackagePolicy>(text); }

util::Task<std::string> backend_text(core::AppHandle app, EngineType t) {
  // An engine with a fixed backend returns here and never waits for GPU detection.
  if (const std::string_view fixed = engine::describe(t).package.fixed_backend; !fixed.empty())
    co_return std::string(fixed);
  auto op = gpu::ensure_gpu_info(app);
  gpu::GpuInfo g = co_await std::move(op);
  co_return std::string(gpu::platform_name(g.backend));
}

util::Task<Result<EnginePackagePolicy>> fetch_policy(core::AppHandle app, EngineType t, std::string backend) {
  // The arguments go in as they are: engine type strings and backend names are plain words.
  const std::string url =
      auth::api_url(fmt::format("/supplier-client/engine-package/policy?engineType={}&platform={}&arch={}&backend={}",
                                t.as_str(), "linux", "x64", backend));
  auto env_op = auth::authed_get<EnginePackagePolicy>(app, url);
  auto env = co_await std::move(env_op);
  // Three layers can fail in turn: the request, the envelope's code, and the data. Each has its
  // own text, and a non-zero code refuses even when data came along.
  if (!env.ok()) co_return err_text("获取引擎包策略失败: " + env.error().message);
  if (env->code != 0) {
    if (env->message) co_return err_text(*env->message);
    co_return err_text("获取引擎包策略失败");
  }
  if (!env->data) co_return err_text("当前设备无预置的推理引擎包，请在设置中手动安装");
  co_return std::move(*env->data);
}

void emit_progress(const core::AppHandle& app, EngineType t, std::int32_t percent, std::string_view stage,
                   std::optional<std::string> path) {
  json::json j = json::json::object();
  j["engineType"] = std::string(t.as_str());
  j["percent"] = percent;
  j["stage"] = std::string(stage);
  // The key is left out when there is no path, rather than sent as null.
  if (path) j["path"] = *path;
  app.emit("download-progress", j);
}

void emit_error(const core::AppHandle& app, EngineType t, std::string_view message) {
  json::json j = json::json::object();
  j["engineType"] = std::string(t.as_str());
  // Errors share the event name with progress, so the -1 and the stage are what tell a listener
  // them apart.
  j["percent"] = -1;
  j["stage"] = "error";
  j["message"] = std::string(message);
  app.emit("download-progress", j);
}

fs::path partial_path(const fs::path& root, EngineType t, const fs::path& dest) {
  // Only the file name of dest goes in, not its folder, so two destinations with the same name and
  // engine type share one partial file. The address file beside it decides whose bytes they are.
  // The type prefix keeps equally named archives of different engines apart.
  return root / fmt::format("{}.{}.part", t.as_str(), path_text(dest.filename()));
}
fs::path partial_url_path(const fs::path& root, EngineType t, const fs::path& dest) {
  return root / fmt::format("{}.{}.part.url", t.as_str(), path_text(dest.filename()));
}

DownloadTimeouts download_timeouts() {
  std::lock_guard g(g_timeouts_mu);
  return g_timeouts;
}
void set_download_timeouts(DownloadTimeouts t) {
  std::lock_guard g(g_timeouts_mu);
  g_timeouts = t;
}

util::DiskFloor package_disk_floor() {
  std::lock_guard g(g_free_mu);
  // The floor is built anew on each call, so a reader set in the meantime takes effect from the
  // next call on.
  if (g_free_bytes) return util::DiskFloor(util::kDiskFloorBytes, g_free_bytes);
  return util::DiskFloor(util::kDiskFloorBytes);
}
void set_package_free_bytes(util::DiskFloor::Reader read) {
  std::lock_guard g(g_free_mu);
  g_free_bytes = std::move(read);
}

Status<> check_room(const fs::path& folder, std::uint64_t need, std::string_view what) {
  const util::DiskFloor floor = package_disk_floor();
  // The floor alone decides. The reading further down only supplies numbers for the refusal, so
  // the free space it names is a second reading and may differ slightly from the one that refused.
  if (floor.room_for(folder, need)) return {};
  util::DiskFloor::Reader read;
  {
    std::lock_guard g(g_free_mu);
    // Copied under the lock and called outside it, so a slow disk query does not hold up
    // package_disk_floor or the setter.
    read = g_free_bytes ? g_free_bytes : util::DiskFloor::Reader(util::free_bytes);
  }
  const auto avail = read(-1, folder);
  if (!avail) return err_text(fmt::format("{}需要 {} MiB 磁盘空间，无法读取磁盘剩余空间", what, mib_up(need)));
  // The need is rounded up and the free space down, so the message does not show enough room where
  // bytes are short: a need of 1048577 bytes reads 2 MiB, and 2097151 free bytes read 1 MiB.
  return err_text(fmt::format("{}需要 {} MiB 磁盘空间，磁盘剩余 {} MiB（需保留 {} MiB）", what, mib_up(need),
                              *avail >> 20, floor.floor() >> 20));
}

std::uint64_t package_size_cap() { return g_size_cap.load(); }
void set_package_size_cap(std::uint64_t bytes) { g_size_cap.store(bytes); }

util::Task<Result<Unit>> download_file(std::string url, fs::path dest, fs::path root, core::AppHandle app,
                                       EngineType t, std::int32_t band_start, std::int32_t band_end,
                                       std::optional<std::uint64_t> cap) {
  log::info(kLog, "downloading {} → {}", log::url_for_log(url), path_text(dest));
  // Packages are code that will be run: never over plain http (redirects included).
  if (!is_https(url)) co_return err_text("引擎包下载地址必须使用 https: " + log::url_for_log(url));
  // Read once, so all attempts of this download share the same limits. The default cap and the
  // disk floor are read again for each attempt.
  const DownloadTimeouts limits = download_timeouts();

  const fs::path part = partial_path(root, t, dest);
  const fs::path part_url = partial_url_path(root, t, dest);
  // Has to run before the loop measures the partial file, or bytes of another archive would be
  // taken as the start of this one.
  drop_partial_of_another_address(part, part_url, url);

  util::HttpClient& client = util::HttpClient::shared();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Taken from the disk each time round, so whatever an interrupted attempt wrote is where the
    // next one continues.
    const std::uint64_t offset = size_or_zero(part);
    if (offset == 0) {
      // The address is recorded before the first byte arrives. Were it written afterwards, a crash
      // in between would leave a partial file without an owner, which the next run would discard.
      auto st = util::atomic_write(part_url, url, 0644);
      if (!st.ok()) co_return err_text("写入引擎包临时文件失败: " + st.error());
    }

    // Shared, because both callbacks write to it and the checks after the transfer read it, when
    // the request that carries the callbacks has been moved away. Each attempt gets a new one, so
    // flags and percentages start clean.
    auto progress = std::make_shared<AttemptProgress>(AttemptProgress{
        app, t, band_start, band_end, cap.value_or(package_size_cap()), package_disk_floor(), part});
    util::PartialGet get{.url = url, .part = part, .offset = offset};
    get.connect_timeout = limits.connect;
    get.stall_limit = limits.read;
    // is_https has looked only at the first address; this holds the transfer to https as well.
    get.https_only = true;
    // The policy's address is the platform's choice: the checked transfer of such addresses.
    get.take_address_rule(auth::chosen_url_request("GET", url, std::chrono::milliseconds(0)));
    get.decide_on_head = true;
    get.decide = [progress, offset](const util::HttpHead& h) { return progress->take(h, offset); };
    get.written = [progress](std::size_t bytes) { return progress->add(bytes); };
    auto op = util::fetch_to_partial(client, std::move(get));
    const util::PartialGetResult got = co_await std::move(op);
    // The two refusals of AttemptProgress are read before judge_attempt, which knows nothing of
    // them and could take the stopped transfer for an interruption worth retrying.
    if (progress->too_large) {
      // What it holds is no archive of a size the client takes: nothing of it is continued.
      std::error_code ec;
      fs::remove(part, ec);
      co_return err_text(fmt::format("下载失败: 引擎包超过 {} 字节上限", progress->cap));
    }
    if (progress->no_room) {
      // Kept for no resume: the disk needs the space back.
      std::error_code ec;
      fs::remove(part, ec);
      co_return err_text("下载失败: " + *progress->no_room);
    }

    const AttemptOutcome out = judge_attempt(got, offset, part);
    // The partial file and its address stay on disk, so a later call with the same address can
    // resume.
    if (out.kind == AttemptOutcome::Kind::Fail) co_return err_text(out.text);
    if (out.kind == AttemptOutcome::Kind::Done) {
      if (auto st = move_into_place(part, dest); !st.ok()) co_return err_text("保存引擎包失败: " + st.error());
      // A leftover address file is ignored: without a partial file beside it nothing is resumed,
      // and the next download under this name overwrites it.
      std::error_code uec;
      fs::remove(part_url, uec);
      log::info(kLog, "download complete: {} ({} bytes)", path_text(dest), size_or_zero(dest));
      co_return Unit{};
    }

    log::info(kLog, "下载中断（第 {}/{} 次，已下载 {} 字节）: {}", attempt + 1, kAttempts, offset, out.text);
    // The last attempt returns its own reason here instead of waiting for a try that will not
    // come.
    if (attempt == kAttempts - 1) co_return err_text(out.text);
    // 2 << 0 is 2 s after the first attempt and 2 << 3 is 16 s after the fourth. The return above
    // keeps the shift from going further.
    co_await util::sleep_for(std::chrono::seconds(2LL << attempt));
  }
  // The last pass of the loop always returns, so control does not get here.
  co_return err_text("unreachable");
}

Result<std::string> file_sha256(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err_text(util::os_error_zh(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    if (ctx) EVP_MD_CTX_free(ctx);
    ::close(fd);
    return err_text("sha256 unavailable");
  }
  // The file goes through a 64 KiB buffer, so an archive of several GiB needs no more memory than
  // a small one.
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read broken off by a signal has consumed nothing and is simply repeated.
      if (errno == EINTR) continue;
      // Saved first, because the two calls that follow may overwrite errno.
      const int e = errno;
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      return err_text(util::os_error_zh(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af", and the 32 bytes of the digest become 64
    // characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

Status<> check_archive_digest(const fs::path& archive, const EnginePackageFile& file) {
  if (!file.sha256) return {};
  auto got = file_sha256(archive);
  if (!got.ok()) return make_err(std::move(got).error());
  // Only the policy's text is normalised, as file_sha256 already gives lower case. A digest that
  // is present but blank is not the same as none: it matches no file and is refused.
  if (got.value() != util::ascii_lower(util::trim(*file.sha256))) {
    std::error_code ec;
    // A mismatching archive is deleted so that it cannot be picked up later. One that could not be
    // read is left in place.
    fs::remove(archive, ec);
    return err_text("引擎包校验失败（sha256 不一致）: " + file.fileName);
  }
  return {};
}

}  // namespace orvanta::engine_pkg

using orvanta::Result;
using orvanta::json::RecordSpec;
using orvanta::json::Value;

namespace {

// The one list of a package's keys. Reading and policy_keys both go through it, so a key added
// here reaches both.
RecordSpec package_spec(orvanta::engine_pkg::EnginePackageFile& f) {
  RecordSpec r("struct EnginePackageFile");
  r.required("fileName", f.fileName);
  r.required("downloadUrl", f.downloadUrl);
  r.optional("sha256", f.sha256);
  r.optional("signature", f.signature);
  return r;
}

RecordSpec policy_spec(orvanta::engine_pkg::EnginePackagePolicy& p) {
  RecordSpec r("struct EnginePackagePolicy");
  r.required("version", p.version);
  r.required("buildNo", p.buildNo);
  r.required("exeName", p.exeName);
  r.required("packages", p.packages);
  return r;
}

}  // namespace

std::vector<std::string> orvanta::engine_pkg::policy_keys() {
  // Blank records that only give the specs something to bind to; no policy is read here.
  EnginePackagePolicy p;
  EnginePackageFile f;
  std::vector<std::string> out;
  for (const auto& k : policy_spec(p).keys()) {
    out.push_back(k);
    // "packages" itself stays in the list, and the members of a package are added under its
    // prefix, as in "packages[].fileName".
    if (k == "packages") json::append_keys(out, k + "[].", package_spec(f).keys());
  }
  return out;
}

Result<orvanta::engine_pkg::EnginePackageFile> orvanta::json::Reader<orvanta::engine_pkg::EnginePackageFile>::read(
    const Value& v) {
  engine_pkg::EnginePackageFile f;
  return package_spec(f).read_into(v, f);
}

Result<orvanta::engine_pkg::EnginePackagePolicy> orvanta::json::Reader<orvanta::engine_pkg::EnginePackagePolicy>::read(
    const Value& v) {
  engine_pkg::EnginePackagePolicy p;
  return policy_spec(p).read_into(v, p);
}
