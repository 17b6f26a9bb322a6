#include "shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "auth/chosen_url.hpp"
#include "core/folder_check.hpp"
#include "core/version.hpp"
#include "shell/update_format.hpp"
#include "util/async.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/minisign.hpp"
#include "util/text.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::shell::updater {

namespace {

constexpr std::string_view kLog = "updater";

// The copy of a kept package being made in the private folder, before it is handed over.
constexpr std::string_view kHandoverPart = ".orvanta-handover.deb.part";
// What the user can do when that folder cannot be used: the package stays kept with its command.
constexpr std::string_view kHandoverNext = "。改好该目录后可以重试，也可以用下面的命令自己安装";

std::string errno_text(int e) { return std::strerror(e); }

// A system error as the page shows it.
std::string errno_zh(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return "没有写入权限";
    case ENOSPC:
    case EDQUOT:
      return "磁盘空间不足";
    case EROFS:
      return "所在的文件系统只读";
    case EIO:
      return "磁盘读写出错";
    case ENOENT:
    case ENOTDIR:
      return "程序所在的目录不存在";
    case EEXIST:
      return "更新文件已存在";
    default:
      return fmt::format("系统错误 {}", e);
  }
}

// A failed system call: logged with the system's own text, answered in Chinese.
std::string system_failure(std::string_view what_zh, std::string_view what, int e) {
  log::warn(kLog, "{}: {}", what, errno_text(e));
  return fmt::format("{}：{}", what_zh, errno_zh(e));
}

// Replaces every occurrence of `from`; `fold` compares ASCII letters without case.
void replace_all(std::string& s, std::string_view from, std::string_view to, bool fold) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  while (i + from.size() <= s.size()) {
    bool match = true;
    for (std::size_t k = 0; k < from.size() && match; ++k) {
      match = fold ? lower(s[i + k]) == lower(from[k]) : s[i + k] == from[k];
    }
    if (match) {
      s.replace(i, from.size(), to);
      i += to.size();
    } else {
      ++i;
    }
  }
}

// A semantic version: numbers, pre-release identifiers; the build is ignored for ordering.
struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ident_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number_part(std::string_view s) {
  if (!all_digits(s) || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

Result<Semver> parse_semver_full(std::string_view text) {
  auto fail = [&] { return err_text(fmt::format("invalid version `{}`", text)); };
  std::string_view rest = text;
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(plus + 1), '.')) {
      if (!ident_chars(id)) return fail();
    }
    rest = rest.substr(0, plus);
  }
  Semver v;
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(dash + 1), '.')) {
      if (!ident_chars(id) || (all_digits(id) && !number_part(id))) return fail();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3) return fail();
  auto a = number_part(core[0]), b = number_part(core[1]), c = number_part(core[2]);
  if (!a || !b || !c) return fail();
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// -1, 0, 1 by semantic-version precedence.
int compare(const Semver& x, const Semver& y) {
  auto cmp = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int c = cmp(x.major, y.major)) return c;
  if (int c = cmp(x.minor, y.minor)) return c;
  if (int c = cmp(x.patch, y.patch)) return c;
  // A version without pre-release identifiers ranks above one with them.
  if (x.pre.empty() || y.pre.empty()) return cmp(x.pre.empty(), y.pre.empty());
  for (std::size_t i = 0; i < x.pre.size() && i < y.pre.size(); ++i) {
    const bool xn = all_digits(x.pre[i]), yn = all_digits(y.pre[i]);
    int c = 0;
    if (xn && yn) c = cmp(*number_part(x.pre[i]), *number_part(y.pre[i]));
    else if (xn != yn) c = xn ? -1 : 1;  // numeric identifiers rank lower
    else c = cmp(x.pre[i].compare(y.pre[i]), 0);
    if (c) return c;
  }
  return cmp(x.pre.size(), y.pre.size());
}


// 0, or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Flushes the staged package and verifies it as it is on disk, read through its open file (the
// one that is placed, whatever happens to its name meanwhile): the signature, then what its own
// bytes say it is.
struct StagedCheck {
  int fd;
  std::string kind;
  std::string version;
  util::minisign::PublicKey key;
  util::minisign::Signature sig;
  Status<> run() const {
    if (::fsync(fd) != 0) return err_text(system_failure("无法写入更新", "cannot write the update", errno));
    auto st = util::minisign::verify_file(key, sig, fmt::format("/proc/self/fd/{}", fd));
    if (st.ok()) return check_package_format(fd, kind, version);
    log::warn(kLog, "the update's signature is not valid: {}", st.error());
    if (st.error() == util::minisign::kMismatchText) return err_text("更新包的签名校验失败：文件与签名不符，可能已被篡改");
    if (st.error() == util::minisign::kCommentText) {
      return err_text("更新包的签名校验失败：签名中的可信注释未经受信任的密钥签名");
    }
    return err_text("更新包的签名校验失败：无法读取下载的更新文件");
  }
};

// A size as the page shows it.
std::string size_text(std::uint64_t bytes) {
  if (bytes >= (std::uint64_t(1) << 20) && bytes % (std::uint64_t(1) << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} 字节", bytes);
}

// The text of a failed check request.
std::string check_failure(const util::HttpError& e) {
  log::warn(kLog, "update check failed: {}", e.message);
  if (e.redirect_refused) return "更新服务器把请求转到了非 https 地址，已拒绝";
  if (e.address_refused) return "更新检查被引向本机或内网地址，已拒绝";
  switch (e.kind) {
    case util::HttpError::Kind::BodyTooLarge:
      return "更新服务器的回复过大";
    case util::HttpError::Kind::BodyFailed:
      return "更新服务器的回复不完整";
    case util::HttpError::Kind::BadRequest:
      return "更新地址无效";
    default:
      return e.timed_out ? "连接更新服务器超时" : "无法连接更新服务器";
  }
}

void fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::optional<FileId> file_id(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

bool program_replaced(const std::filesystem::path& self_link, const std::filesystem::path& executable,
                      std::optional<FileId> running) {
  const std::optional<FileId> now = file_id(executable);
  if (!now) return false;
  if (running && *now != *running) return true;
  // The kernel marks the link of a program file that was removed or renamed over.
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(self_link, ec);
  return !ec && util::ends_with(target.native(), " (deleted)");
}

json::ordered_json state_json(const UpdateState& s) {
  json::ordered_json out;
  if (s.kept) {
    const auto command = install_command(s.kept->path);
    out["keptPackage"] = {{"version", s.kept->version},
                          {"path", util::path_text(s.kept->path)},
                          {"command", command ? json::ordered_json(*command) : json::ordered_json(nullptr)}};
  } else {
    out["keptPackage"] = nullptr;
  }
  out["restartNeeded"] = s.restart_needed;
  out["otherKind"] = s.other_kind;
  out["noPrompt"] = s.no_prompt;
  return out;
}

Placeholders build_placeholders(std::string_view bundle_type) {
  return {std::string(kTarget), std::string(kArch), std::string(core::CLIENT_VERSION), std::string(bundle_type)};
}

std::string fill_endpoint(std::string_view url, const Placeholders& p) {
  std::string out(url);
  const std::pair<std::string_view, const std::string*> names[] = {
      {"target", &p.target}, {"arch", &p.arch}, {"current_version", &p.current_version}, {"bundle_type", &p.bundle_type}};
  for (const auto& [name, value] : names) {
    replace_all(out, fmt::format("{{{{{}}}}}", name), *value, false);
    replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), *value, true);
  }
  return out;
}

std::vector<std::string> platform_keys(const Placeholders& p) {
  return {fmt::format("{}-{}-{}", p.target, p.arch, p.bundle_type), fmt::format("{}-{}", p.target, p.arch)};
}

}  // namespace orvanta::shell::updater

template <>
struct orvanta::json::Reader<orvanta::shell::updater::PlatformPackage> {
  static Result<orvanta::shell::updater::PlatformPackage> read(const Value& v);
};

template <>
struct orvanta::json::Reader<orvanta::shell::updater::Release> {
  static Result<orvanta::shell::updater::Release> read(const Value& v);
};

namespace orvanta::shell::updater {
namespace {

json::RecordSpec package_spec(PlatformPackage& p) {
  json::RecordSpec r("struct PlatformPackage");
  r.required("url", p.url);
  r.required("signature", p.signature);
  return r;
}

json::RecordSpec release_spec(Release& rel) {
  json::RecordSpec r("struct Release");
  r.required("version", rel.version);
  r.optional("notes", rel.notes);
  r.optional("pub_date", rel.pub_date);
  r.optional("platforms", rel.platforms);
  r.optional("url", rel.url);
  r.optional("signature", rel.signature);
  return r;
}

}  // namespace

std::vector<std::string> release_keys() {
  Release rel;
  PlatformPackage package;
  std::vector<std::string> out;
  for (const auto& k : release_spec(rel).keys()) {
    out.push_back(k);
    if (k == "platforms") json::append_keys(out, k + "[].", package_spec(package).keys());
  }
  return out;
}

}  // namespace orvanta::shell::updater

orvanta::Result<orvanta::shell::updater::PlatformPackage> orvanta::json::Reader<
    orvanta::shell::updater::PlatformPackage>::read(const Value& v) {
  orvanta::shell::updater::PlatformPackage p;
  return orvanta::shell::updater::package_spec(p).read_into(v, p);
}

orvanta::Result<orvanta::shell::updater::Release> orvanta::json::Reader<orvanta::shell::updater::Release>::read(
    const Value& v) {
  orvanta::shell::updater::Release rel;
  return orvanta::shell::updater::release_spec(rel).read_into(v, rel);
}

namespace orvanta::shell::updater {

Result<Release> parse_release(std::string_view body) {
  auto r = json::from_str<Release>(body);
  if (!r.ok()) {
    log::warn(kLog, "the update endpoint's answer is not a release record: {}", r.error());
    return err_text("更新服务器的回复不是有效的版本记录");
  }
  return r;
}

Result<bool> is_newer_version(std::string_view running, std::string_view offered) {
  auto a = parse_semver_full(running);
  if (!a.ok()) return err_text(fmt::format("当前版本号 `{}` 无效", running));
  auto b = parse_semver_full(offered);
  if (!b.ok()) return err_text(fmt::format("更新服务器提供的版本号 `{}` 无效", offered));
  return compare(b.value(), a.value()) > 0;
}

std::optional<SignedRelease> signed_release(std::string_view trusted_comment) {
  constexpr std::string_view kName = "orvanta ";
  if (!util::starts_with(trusted_comment, kName)) return std::nullopt;
  const std::string_view rest = trusted_comment.substr(kName.size());
  const std::size_t space = rest.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view version = rest.substr(0, space), kind = rest.substr(space + 1);
  if (kind != kBinBundle && kind != kDebBundle) return std::nullopt;
  if (!parse_semver_full(version).ok()) return std::nullopt;
  return SignedRelease{std::string(version), std::string(kind)};
}

std::string release_comment(std::string_view version, std::string_view kind) {
  return fmt::format("orvanta {} {}", version, kind);
}

Result<std::optional<Update>> resolve_update(const Release& r, const Placeholders& p) {
  auto newer = is_newer_version(p.current_version, r.version);
  if (!newer.ok()) return make_err(std::move(newer).error());
  if (!newer.value()) return std::optional<Update>{};
  Update u;
  u.version = r.version;
  u.current_version = p.current_version;
  u.date = r.pub_date;
  u.body = r.notes;
  if (r.platforms) {
    const std::vector<std::string> keys = platform_keys(p);
    const PlatformPackage* found = nullptr;
    for (const std::string& k : keys) {
      if (auto it = r.platforms->find(k); it != r.platforms->end()) {
        found = &it->second;
        break;
      }
    }
    // The message names the key of the build's own kind of package.
    if (!found) return err_text(fmt::format("the platform `{}` was not found", keys.front()));
    u.url = found->url;
    u.signature = found->signature;
  } else {
    if (!r.url) return err_text(std::string(kNoUrlText));
    if (!r.signature) return err_text(std::string(kNoSignatureText));
    u.url = *r.url;
    u.signature = *r.signature;
  }
  return std::optional<Update>(std::move(u));
}

ProgressThrottle::ProgressThrottle(time_point start, std::chrono::steady_clock::duration interval)
    : last_(start), interval_(interval) {}

std::optional<std::uint64_t> ProgressThrottle::add(std::uint64_t bytes, time_point now) {
  pending_ += bytes;
  if (pending_ == 0 || now - last_ < interval_) return std::nullopt;
  last_ = now;
  return std::exchange(pending_, 0);
}

std::optional<std::uint64_t> ProgressThrottle::flush() {
  if (pending_ == 0) return std::nullopt;
  return std::exchange(pending_, 0);
}

json::json started_event(std::optional<std::uint64_t> content_length) {
  return {{"event", "Started"},
          {"data", {{"contentLength", content_length ? json::json(*content_length) : json::json(nullptr)}}}};
}
json::json progress_event(std::uint64_t chunk_length) {
  return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}
json::json finished_event() { return {{"event", "Finished"}, {"data", json::json::object()}}; }

// ---------------------------------------------------------------------------------------------

struct Updater::Running {
  std::uint64_t rid = 0;
  std::atomic<bool> cancelled{false};
  bool other_kind = false;  // refused as a package of the other kind
  util::Notify wake;  // woken by cancel()
};

Updater::Updater(Settings settings, Emit emit)
    : settings_(std::move(settings)), emit_(std::move(emit)), running_id_(file_id(settings_.self_link)) {
  // Nothing else writes it: a file there is what a run killed mid-download left.
  std::vector<std::filesystem::path> left;
  if (!installs_package()) left.push_back(staging_path());
  else if (!settings_.downloads_dir.empty())
    left.push_back(staging_path(settings_.downloads_dir));
  // Nothing is removed from a private folder that is refused: it may not be ours.
  if (installs_package() && !settings_.private_dir.empty() && !private_dir_refusal()) {
    left.push_back(staging_path(settings_.private_dir));
    left.push_back(settings_.private_dir / kHandoverPart);
  }
  for (const auto& staging : left)
    if (::unlink(staging.c_str()) == 0) log::info(kLog, "removed a left-over update file {}", util::path_text(staging));
  remove_orphan_packages();
}

std::optional<std::string> Updater::private_dir_refusal() const {
  if (settings_.data_folder_refusal)
    if (auto refused = settings_.data_folder_refusal()) return refused;
  if (auto fault = util::folder_fault(settings_.private_dir)) return fault->why_zh();
  return std::nullopt;
}

namespace {

// Whether `name` is a release's package name, deb_file_name's "orvanta_<version>_amd64.deb".
bool release_package_name(std::string_view name) {
  constexpr std::string_view head = "orvanta_", tail = "_amd64.deb";
  return name.size() > head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

}  // namespace

void Updater::remove_orphan_packages() {
  if (!installs_package() || settings_.private_dir.empty() || private_dir_refusal()) return;
  std::optional<std::filesystem::path> kept;
  {
    std::lock_guard g(mu_);
    if (kept_) kept = kept_->package.path;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(settings_.private_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path p = it->path();
    if (!release_package_name(p.filename().native()) || p == kept) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(p.c_str()) == 0) log::info(kLog, "removed an update package no kept package refers to: {}", util::path_text(p));
  }
}

std::optional<std::filesystem::path> Updater::installed() const {
  std::lock_guard g(mu_);
  return installed_;
}

std::filesystem::path Updater::staging_path(const std::filesystem::path& package_folder) const {
  if (installs_package()) return package_folder / ".orvanta-update.deb.part";
  const auto& exe = settings_.executable;
  // Formatted, not concatenated: GCC 12 at -O3 misreads `"." + std::string` as a copy of
  // exabytes (-Wrestrict, -Wstringop-overflow) and -Werror stops a Release build there.
  return exe.parent_path() / fmt::format(".{}.update", exe.filename().native());
}

Result<std::filesystem::path> Updater::package_dir() const {
  const std::filesystem::path& downloads = settings_.downloads_dir;
  if (!downloads.empty()) {
    // Judged before anything of it is made, then again as made.
    std::optional<std::string> why;
    if (auto fault = util::folder_fault(downloads)) why = fault->why_zh();
    else if (auto refusal = core::make_setting_folder("下载文件夹", downloads.native())) why = std::move(refusal);
    else if (auto made = util::folder_fault(downloads)) why = made->why_zh();
    if (!why) return downloads;
    log::info(kLog, "the update package is kept in {}, not in the downloads folder: {}",
              util::path_text(settings_.private_dir), *why);
  }
  std::optional<std::string> refusal;
  if (settings_.data_folder_refusal) refusal = settings_.data_folder_refusal();
  if (!refusal) refusal = util::private_folder_refusal(settings_.private_dir);
  if (refusal) {
    log::warn(kLog, "no folder to keep the update package in: {}", *refusal);
    return err_text(fmt::format("无法保存更新包：{}", *refusal));
  }
  return settings_.private_dir;
}

util::Task<Result<json::ordered_json>> Updater::check() {
  // The platform answers, and may send the check anywhere: its address and every redirect are
  // judged as those of any address the platform chooses.
  util::HttpRequest rq = auth::chosen_url_request("GET", fill_endpoint(settings_.endpoint, settings_.placeholders),
                                                  std::chrono::seconds(60));
  rq.headers.emplace_back("Accept", "application/json");
  rq.connect_timeout = std::chrono::seconds(30);
  rq.follow_redirects = true;
  // Every hop of an https endpoint is https, as for the package.
  rq.https_only = util::starts_with(util::ascii_lower(rq.url), "https:");
  rq.max_body_bytes = std::size_t(1) << 20;
  auto op = util::HttpClient::shared().send(std::move(rq));
  auto sent = co_await std::move(op);
  long status = 0;
  if (sent.ok()) status = sent.value().status();
  else if (sent.error().head) status = sent.error().head->status;
  if (status == 204) co_return json::ordered_json(nullptr);
  if (status != 0 && !util::is_success(status)) co_return err_text(std::string(kBadStatusText));
  if (!sent.ok()) co_return err_text(check_failure(sent.error()));

  auto release = parse_release(sent.value().body);
  if (!release.ok()) co_return make_err(std::move(release).error());
  auto update = resolve_update(release.value(), settings_.placeholders);
  if (!update.ok()) co_return make_err(std::move(update).error());
  if (!update.value()) co_return json::ordered_json(nullptr);

  const Update& u = *update.value();
  json::ordered_json out;
  {
    std::lock_guard g(mu_);
    const std::uint64_t rid = next_rid_++;
    updates_[rid] = u;
    out["rid"] = rid;
  }
  out["currentVersion"] = u.current_version;
  out["version"] = u.version;
  out["date"] = u.date ? json::ordered_json(*u.date) : json::ordered_json(nullptr);
  out["body"] = u.body ? json::ordered_json(*u.body) : json::ordered_json(nullptr);
  out["bundleType"] = settings_.placeholders.bundle_type;
  log::info(kLog, "update {} offered (running {})", u.version, u.current_version);
  co_return out;
}

bool Updater::cancel(std::uint64_t rid) {
  std::shared_ptr<Running> r;
  {
    std::lock_guard g(mu_);
    if (!running_ || running_->rid != rid) return false;
    r = running_;
  }
  log::info(kLog, "update install cancelled");
  r->cancelled.store(true);
  r->wake.notify_waiters();
  return true;
}

util::Task<Status<>> Updater::download_and_install(std::uint64_t rid) {
  std::optional<Update> update;
  {
    std::lock_guard g(mu_);
    if (auto it = updates_.find(rid); it != updates_.end()) update = it->second;
  }
  if (!update) co_return err_text("找不到这个更新，请重新检查更新");
  bool idle = false;
  if (!busy_.compare_exchange_strong(idle, true)) co_return err_text("已有更新正在安装");
  auto running = std::make_shared<Running>();
  running->rid = rid;
  {
    std::lock_guard g(mu_);
    running_ = running;
    other_kind_ = false;
  }
  struct BusyRelease {
    Updater& u;
    ~BusyRelease() {
      {
        std::lock_guard g(u.mu_);
        u.running_.reset();
      }
      u.busy_.store(false);
    }
  } release{*this};

  auto op = install(*update, running);
  auto st = co_await std::move(op);
  if (!st.ok()) {
    log::warn(kLog, "update {} not installed: {}", update->version, st.error());
    std::lock_guard g(mu_);
    other_kind_ = running->other_kind;
    co_return st;
  }
  {
    std::lock_guard g(mu_);
    updates_.erase(rid);
    installed_ = settings_.executable;
  }
  log::info(kLog, "update {} installed", update->version);
  co_return Status<>{};
}

// ---------------------------------------------------------------------------------------------
// The steps of an install: the offer's signature against the built-in key, the staging file, the
// download into it, the check of what was written, and the rename into place.

namespace {

// The built-in key and the package's signature, once nothing the signature alone decides stands
// in the way.
struct Trust {
  util::minisign::PublicKey key;
  util::minisign::Signature sig;
};

// The refusal of a package signed as the other kind than this copy installs, in the user's words:
// what does not fit, and where a package that does is to be had. Trying again cannot help.
std::string other_kind_text(std::string_view version, std::string_view kind) {
  if (kind == kDebBundle) {
    return fmt::format("更新服务器为 v{0} 提供的是程序文件，而本机的程序是用 Debian 软件包安装的，这个安装包不适用于本机，"
                       "重试也无法安装。请到 Orvanta 的下载页面下载 v{0} 的 Debian 软件包（{1}）安装",
                       version, deb_file_name(version));
  }
  return fmt::format("更新服务器为 v{0} 提供的是 Debian 软件包，而本机的程序是直接运行的程序文件，这个安装包不适用于本机，"
                     "重试也无法安装。请到 Orvanta 的下载页面下载 v{0} 的程序文件，替换本机的程序文件",
                     version);
}

// What the signature alone decides is decided before anything is downloaded: the key, and the
// release its trusted comment names (the version offered, the kind of package this copy
// installs). A version in the trusted comment is only known to be genuine once the signature
// verifies; a different one is refused either way. `other_kind`, when given, is set when the
// refusal is that of a package signed as the other kind.
Result<Trust> trust_offer(std::string_view public_key, const Update& u, std::string_view kind,
                          bool* other_kind = nullptr) {
  // Without a usable key nothing is downloaded and nothing is installed.
  auto key = util::minisign::parse_public_key_base64(public_key);
  if (!key.ok()) {
    log::warn(kLog, "updates cannot be verified: {}", key.error());
    return err_text("无法校验更新：程序内置的更新公钥无效");
  }
  auto sig = util::minisign::parse_signature_base64(u.signature);
  if (!sig.ok()) {
    log::warn(kLog, "the update's signature cannot be read: {}", sig.error());
    return err_text("更新包的签名格式无效");
  }
  if (sig.value().key_id != key.value().key_id) {
    return err_text(fmt::format("更新包不是用受信任的密钥签名的（签名密钥 {}，受信任的密钥 {}），已拒绝安装",
                                util::minisign::key_id_text(sig.value().key_id),
                                util::minisign::key_id_text(key.value().key_id)));
  }
  const auto signed_as = signed_release(sig.value().trusted_comment);
  if (!signed_as) {
    return err_text(fmt::format("更新包签名的可信注释不是 “{}”，已拒绝安装", release_comment(u.version, kind)));
  }
  if (signed_as->version != u.version) {
    return err_text(
        fmt::format("更新包签名所属的版本 {} 与提供的版本 {} 不符，已拒绝安装", signed_as->version, u.version));
  }
  if (signed_as->kind != kind) {
    log::warn(kLog, "the update is signed as \"{}\", this copy installs \"{}\"", sig.value().trusted_comment,
              release_comment(u.version, kind));
    if (other_kind) *other_kind = true;
    return err_text(other_kind_text(u.version, kind));
  }
  return Trust{std::move(key).value(), std::move(sig).value()};
}

// The file the package is written to: removed when it goes, unless it was renamed into place or
// was never ours.
struct Staging {
  std::filesystem::path path;
  int fd = -1;
  bool keep = false;
  ~Staging() {
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(path.c_str());
  }
};

// A program file's package goes to a file beside it (same file system, so the final rename is
// atomic); the program file itself is only ever replaced by that rename. A Debian package goes
// to the folder it is kept in (Updater::package_dir).
Result<std::shared_ptr<Staging>> open_staging(const std::filesystem::path& staging, bool package) {
  ::unlink(staging.c_str());  // left by an earlier run that ended half-way
  const int fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int e = errno;  // and the file, if one is there, is not ours
    return err_text(system_failure(package ? "无法在保存更新包的文件夹写入更新" : "无法在程序所在的目录写入更新",
                                   fmt::format("cannot write the update to {}", util::path_text(staging)), e));
  }
  auto file = std::make_shared<Staging>();
  file->path = staging;
  file->fd = fd;
  return file;
}

std::string too_large_text(std::uint64_t limit) {
  return fmt::format("更新包过大（超过 {}），已停止下载", size_text(limit));
}

// Takes the package's answer as it arrives: into the staging file, no more than the announced
// length or the ceiling, with the page's events.
struct Receiver {
  Updater::Emit emit;
  int fd = -1;
  long status = 0;
  std::uint64_t limit = 0;  // the announced length, or the ceiling
  std::uint64_t received = 0;
  bool too_large = false;
  int write_errno = 0;
  std::optional<ProgressThrottle> throttle;

  bool success() const { return util::is_success(status); }

  void head(const util::HttpHead& h) {
    status = h.status;
    if (!success()) return;
    const std::optional<std::uint64_t> length = h.content_length();
    if (length && *length > limit) {
      too_large = true;  // refused with the first byte of the body
      return;
    }
    if (length) limit = *length;
    throttle.emplace(util::clock().now(), kProgressInterval);
    if (emit) emit(started_event(length));
  }

  bool body(std::string_view piece) {
    if (!success() || too_large) return false;
    if (piece.size() > limit - received) {
      too_large = true;
      return false;
    }
    received += piece.size();
    if (int e = write_all(fd, piece); e != 0) {
      write_errno = e;
      return false;
    }
    if (auto n = throttle->add(piece.size(), util::clock().now()); n && emit) emit(progress_event(*n));
    return true;
  }

  // The events that close a complete download.
  void finish() {
    if (throttle) {
      if (auto n = throttle->flush(); n && emit) emit(progress_event(*n));
    } else if (emit) {
      emit(started_event(std::nullopt));  // a body-less answer still starts and ends
    }
    if (emit) emit(finished_event());
  }
};

// The package's request: the record names its address, so it is the checked transfer of an
// address the platform chose; https on every hop, ended by the floor rate, its answer to `recv`.
util::HttpRequest package_request(const std::string& url, const Settings& s, std::shared_ptr<Receiver> recv) {
  util::HttpRequest rq = auth::chosen_url_request("GET", url, std::chrono::milliseconds(0));
  rq.headers.emplace_back("Accept", "application/octet-stream");
  rq.connect_timeout = std::chrono::seconds(30);
  rq.low_speed_bytes = static_cast<long>(s.min_download_rate);
  rq.low_speed_time = s.rate_window;
  rq.follow_redirects = true;
  rq.https_only = true;
  rq.on_head = [recv](const util::HttpHead& h) { recv->head(h); };
  rq.on_body = [recv](std::string_view piece) { return recv->body(piece); };
  return rq;
}

// The page's text for a download the client could not finish.
std::string transfer_failure(const util::HttpError& e, const Receiver& recv, const Settings& s) {
  log::warn(kLog, "the update download failed: {}", e.message);
  if (e.redirect_refused) return "下载地址转到了非 https 地址，已拒绝下载";
  if (e.address_refused) return "下载更新包失败：" + auth::chosen_url_failure(e);
  if (e.kind == util::HttpError::Kind::Cancelled) return std::string(kCancelledText);
  if (e.kind == util::HttpError::Kind::BadRequest) return "更新包的下载地址无效（须为 https 地址）";
  if (e.kind == util::HttpError::Kind::BodyTooLarge) return too_large_text(recv.limit);
  if (e.connect_failed) return "无法连接更新包的下载服务器";
  if (e.timed_out) {
    return fmt::format("下载更新包的速度过慢（{} 秒内低于 {} KiB/s），已停止下载，请检查网络后重试", s.rate_window.count(),
                       s.min_download_rate / 1024.0);
  }
  if (e.head_arrived()) return "更新包下载中断，请检查网络后重试";
  return "无法连接更新包的下载服务器";
}

// The page's text for a download that did not bring the whole package, or none when it did.
std::optional<std::string> download_failure(const Receiver& recv, const util::HttpResult& got, const Settings& s) {
  if (recv.write_errno != 0) return system_failure("无法写入更新", "cannot write the update", recv.write_errno);
  if (recv.status != 0 && !recv.success()) return fmt::format("下载更新包失败：服务器返回 HTTP 状态码 {}", recv.status);
  if (recv.too_large) return too_large_text(recv.limit);
  if (!got.ok()) return transfer_failure(got.error(), recv, s);
  return std::nullopt;
}

// The regular file at `p` itself (a link is not followed), or none.
std::optional<FileId> lstat_id(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

constexpr std::string_view kKeptChangedText = "已保存的安装包已被改动或移走，不再使用，请重新下载更新";

// The kept package, checked again before it is handed over: still the file that was checked
// (the same file at its path, the user's, writable by nobody else, unchanged while it was
// read) and its signature still verifies over what it holds.
Status<> check_kept(const KeptPackage& kept, const Trust& trust) {
  const int fd = ::open(kept.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err_text(std::string(kKeptChangedText));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || FileId{before.st_dev, before.st_ino} != kept.id ||
      before.st_uid != ::geteuid() || (before.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return err_text(std::string(kKeptChangedText));
  }
  if (auto verified = StagedCheck{fd, "deb", kept.version, trust.key, trust.sig}.run(); !verified.ok()) return verified;
  struct stat after {};
  if (::lstat(kept.path.c_str(), &after) != 0 || FileId{after.st_dev, after.st_ino} != kept.id ||
      after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return err_text(std::string(kKeptChangedText));
  }
  return Status<>{};
}

// Root's package manager reads the package by its path: the folder it lies in is judged again, all
// the way up, each time the path is handed over, since a folder that kept the rule when the
// package was put there may since have been opened to others. Why it may not be handed, or none.
std::optional<std::string> handed_folder_refusal(const std::filesystem::path& package) {
  const auto fault = util::folder_fault(package.parent_path());
  if (!fault) return std::nullopt;
  log::warn(kLog, "the update package {} is not handed to the package manager: {}", util::path_text(package),
            fault->why_zh());
  return fmt::format("{} 所在的目录不安全：{}，该安装包不再使用，请重新下载更新", util::path_text(package), fault->why_zh());
}

// Puts the verified staging file in place of the program file, with the program file's mode.
Status<> put_in_place(Staging& file, const std::filesystem::path& executable) {
  struct stat old {};
  mode_t mode = 0755;
  if (::stat(executable.c_str(), &old) == 0) mode = old.st_mode & 07777;
  if (::fchmod(file.fd, mode) != 0) return err_text(system_failure("无法安装更新", "cannot install the update", errno));
  ::close(file.fd);
  file.fd = -1;
  if (::rename(file.path.c_str(), executable.c_str()) != 0) {
    return err_text(system_failure("无法安装更新", "cannot install the update", errno));
  }
  file.keep = true;
  fsync_dir(executable.parent_path());
  return Status<>{};
}

// Whether the entry at `path` is the open file `fd`, the user's, mode 0644 and of one name: what
// the package manager will read is what was checked.
bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat open {}, named {};
  if (::fstat(fd, &open) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return S_ISREG(named.st_mode) && named.st_dev == open.st_dev && named.st_ino == open.st_ino &&
         named.st_uid == ::geteuid() && (named.st_mode & 07777) == 0644 && named.st_nlink == 1;
}

// The verified package under its release name in the folder it is kept in, readable by the
// package manager. The file stays open until its new name is seen to be it.
Status<> keep_package(Staging& file, const std::filesystem::path& package) {
  if (::fchmod(file.fd, 0644) != 0) return err_text(system_failure("无法保存更新包", "cannot keep the update package", errno));
  if (::rename(file.path.c_str(), package.c_str()) != 0) {
    return err_text(system_failure("无法保存更新包", "cannot keep the update package", errno));
  }
  file.keep = true;
  const bool same = names_open_file(package, file.fd);
  ::close(file.fd);
  file.fd = -1;
  if (!same) {
    log::warn(kLog, "{} is not the update package that was checked", util::path_text(package));
    return err_text(fmt::format("保存的更新包 {} 已不是校验过的文件，已拒绝安装", util::path_text(package)));
  }
  return Status<>{};
}

// The copy of a kept package's bytes into the open staging file `to`: 0, or the errno.
int copy_file_bytes(int from, int to) {
  std::vector<char> piece(std::size_t(1) << 20);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int e = write_all(to, std::string_view(piece.data(), static_cast<std::size_t>(n))); e != 0) return e;
    at += n;
  }
}

// What root's package manager is handed: the path, and whether it is a copy of the kept package.
struct Handover {
  std::filesystem::path path;
  bool copied = false;
};

// The package as it is handed to root's package manager: the password prompt stays up as long as
// the user likes, and the package manager reads the file by its path only after it, so what it
// is handed lies in the client's private folder, made the user's alone, where nobody else can
// change it meanwhile (the downloads folder the package is kept in may be opened to a group in
// the meantime). A package kept elsewhere is copied there; either is verified again as it lies
// there (its signature, its own bytes, the same file at its path) right before it is handed.
// `package_fault` says whether the refusal is the package's (it is no longer the one checked)
// rather than the private folder's.
Result<Handover> handover(const KeptPackage& kept, const std::filesystem::path& private_dir,
                          const std::function<std::optional<std::string>()>& data_folder_refusal, const Trust& trust,
                          bool& package_fault) {
  package_fault = false;
  if (private_dir.empty()) return err_text(fmt::format("无法把更新包交给系统安装：没有可用的数据目录{}", kHandoverNext));
  std::optional<std::string> refusal;
  if (data_folder_refusal) refusal = data_folder_refusal();
  if (!refusal) refusal = util::private_folder_refusal(private_dir);
  if (refusal) {
    log::warn(kLog, "the update package is not handed to the package manager: {}", *refusal);
    return err_text(fmt::format("无法把更新包交给系统安装：{}{}", *refusal, kHandoverNext));
  }
  // The folder once more as the path goes to root: still the user's alone, all the way up.
  const auto judged_again = [&](Handover h) -> Result<Handover> {
    const auto fault = util::folder_fault(private_dir);
    if (!fault) return h;
    if (h.copied) ::unlink(h.path.c_str());
    log::warn(kLog, "the update package is not handed to the package manager: {}", fault->why_zh());
    return err_text(fmt::format("无法把更新包交给系统安装：{}{}", fault->why_zh(), kHandoverNext));
  };
  package_fault = true;
  const std::filesystem::path target = private_dir / kept.path.filename();
  if (kept.path == target) {
    if (auto st = check_kept(kept, trust); !st.ok()) return make_err(std::move(st).error());
    package_fault = false;
    return judged_again(Handover{target, false});
  }
  const int from = ::open(kept.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return err_text(std::string(kKeptChangedText));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{from};
  struct stat st {};
  if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode) || FileId{st.st_dev, st.st_ino} != kept.id) {
    return err_text(std::string(kKeptChangedText));
  }
  package_fault = false;
  ::unlink(target.c_str());  // a copy an earlier run left
  Staging copy;
  copy.path = private_dir / kHandoverPart;
  ::unlink(copy.path.c_str());
  copy.fd = ::open(copy.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (copy.fd < 0) return err_text(system_failure("无法把更新包交给系统安装", "cannot copy the update package", errno));
  if (int e = copy_file_bytes(from, copy.fd); e != 0) {
    return err_text(system_failure("无法把更新包交给系统安装", "cannot copy the update package", e));
  }
  if (auto verified = StagedCheck{copy.fd, "deb", kept.version, trust.key, trust.sig}.run(); !verified.ok()) {
    package_fault = true;
    return make_err(std::move(verified).error());
  }
  if (auto kept_copy = keep_package(copy, target); !kept_copy.ok()) return make_err(std::move(kept_copy).error());
  return judged_again(Handover{target, true});
}

}  // namespace

util::Task<Status<>> Updater::install(const Update& u, std::shared_ptr<Running> running) {
  // A program file the user cannot replace is never downloaded for: the page says why.
  if (!installs_package()) {
    if (auto refusal = replace_refusal(settings_.executable)) co_return err_text(std::move(*refusal));
  }
  auto trust = trust_offer(settings_.public_key, u, settings_.placeholders.bundle_type, &running->other_kind);
  if (!trust.ok()) co_return make_err(std::move(trust).error());
  std::filesystem::path folder;
  if (installs_package()) {
    auto choose = util::run_blocking([this] { return package_dir(); });
    auto dir = co_await std::move(choose);
    if (!dir.ok()) co_return make_err(std::move(dir).error());
    folder = std::move(dir).value();
  }
  auto staged = open_staging(staging_path(folder), installs_package());
  if (!staged.ok()) co_return make_err(std::move(staged).error());
  const std::shared_ptr<Staging> file = std::move(staged).value();

  auto fetch = download(u, file->fd, running);
  auto fetched = co_await std::move(fetch);
  if (!fetched.ok()) co_return fetched;

  // Verification reads the file back from disk: what is checked is what will be renamed.
  auto check = std::make_shared<StagedCheck>(
      StagedCheck{file->fd, settings_.placeholders.bundle_type, u.version, trust.value().key, trust.value().sig});
  auto job = util::run_blocking([check] { return check->run(); });
  auto verified = co_await std::move(job);
  if (!verified.ok()) co_return verified;
  if (running->cancelled.load()) co_return err_text(std::string(kCancelledText));
  if (!installs_package()) co_return put_in_place(*file, settings_.executable);
  const std::filesystem::path package = folder / deb_file_name(u.version);
  if (auto kept = keep_package(*file, package); !kept.ok()) co_return kept;
  auto step = install_verified_package(u, package);
  co_return co_await std::move(step);
}

util::Task<Status<>> Updater::install_verified_package(const Update& u, const std::filesystem::path& file) {
  log::info(kLog, "update {} verified, handing {} to the package manager", u.version, util::path_text(file));
  auto trust = trust_offer(settings_.public_key, u, settings_.placeholders.bundle_type);
  if (!trust.ok()) co_return make_err(std::move(trust).error());
  struct Outcome {
    Status<> installed;
    std::optional<FileId> kept;  // the checked file, still at its path after a failure
  };
  auto job = util::run_blocking([elevate = settings_.elevate, private_dir = settings_.private_dir,
                                 judge = settings_.data_folder_refusal, file, version = u.version,
                                 t = std::make_shared<Trust>(std::move(trust).value())] {
    // A package refused so is forgotten: the next attempt downloads again, and the downloads
    // folder, judged again then, gives way to the private one.
    if (auto refusal = handed_folder_refusal(file)) return Outcome{err_text(std::move(*refusal)), std::nullopt};
    const std::optional<FileId> checked = lstat_id(file);
    if (!checked) return Outcome{err_text(std::string(kKeptChangedText)), std::nullopt};
    bool package_fault = false;
    auto handed = handover(KeptPackage{version, file, *checked}, private_dir, judge, *t, package_fault);
    Outcome out{Status<>{}, std::nullopt};
    if (!handed.ok()) {
      out.installed = make_err(std::move(handed).error());
    } else {
      out.installed = install_package(elevate, handed.value().path);
      // The copy goes once it was handed; once installed, the kept package goes with it.
      if (handed.value().copied) ::unlink((out.installed.ok() ? file : handed.value().path).c_str());
    }
    if (!out.installed.ok() && !package_fault && lstat_id(file) == checked) out.kept = checked;
    return out;
  });
  Outcome out = co_await std::move(job);
  {
    std::lock_guard g(mu_);
    if (out.kept) kept_ = Kept{u, KeptPackage{u.version, file, *out.kept}};
    else kept_.reset();
  }
  // A package kept before this one, in the private folder, is no longer referred to.
  auto sweep = util::run_blocking([this] { remove_orphan_packages(); });
  co_await std::move(sweep);
  if (out.kept)
    log::info(kLog, "the verified package {} is kept: {}", util::path_text(file), install_command(file).value_or("-"));
  co_return std::move(out.installed);
}

util::Task<Status<>> Updater::download(const Update& u, int fd, std::shared_ptr<Running> running) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto recv = std::make_shared<Receiver>();
  recv->emit = emit_;
  recv->fd = fd;
  recv->limit = settings_.max_package_bytes;
  util::HttpRequest rq = package_request(u.url, settings_, recv);

  // The download races cancel(): a cancel taken after the ticket ends the wait at once.
  const util::Notify::Ticket ticket = running->wake.ticket();
  if (running->cancelled.load()) co_return err_text(std::string(kCancelledText));
  auto op = util::HttpClient::shared().send(std::move(rq));
  auto woken = running->wake.notified(ticket);
  auto raced = co_await (std::move(op) || std::move(woken));
  if (raced.index() == 1 || running->cancelled.load()) co_return err_text(std::string(kCancelledText));
  const util::HttpResult got = std::get<0>(std::move(raced));
  if (auto failure = download_failure(*recv, got, settings_)) co_return err_text(std::move(*failure));
  recv->finish();
  co_return Status<>{};
}

UpdateState Updater::state() {
  const bool replaced = program_replaced(settings_.self_link, settings_.executable, running_id_);
  const bool no_prompt = installs_package() && !elevation_available(settings_.elevate);
  std::optional<Kept> kept;
  {
    std::lock_guard g(mu_);
    kept = kept_;
  }
  // The kept package's command is run as root: it is named only while it could be handed over,
  // still at its path, in a folder that still keeps the folder rule.
  bool still_kept = kept && lstat_id(kept->package.path) == kept->package.id;
  if (still_kept) {
    if (const auto fault = util::folder_fault(kept->package.path.parent_path())) {
      log::warn(kLog, "the kept package {} is forgotten: {}", util::path_text(kept->package.path), fault->why_zh());
      still_kept = false;
    }
  }
  UpdateState out;
  std::lock_guard g(mu_);
  if (replaced && !installed_) {
    log::info(kLog, "the program file {} was replaced under the running client", util::path_text(settings_.executable));
    installed_ = settings_.executable;  // what the restart starts
  }
  out.restart_needed = installed_.has_value();
  out.other_kind = other_kind_;
  out.no_prompt = no_prompt;
  if (kept && !still_kept && kept_ && kept_->package.id == kept->package.id) kept_.reset();
  if (kept_) out.kept = kept_->package;
  return out;
}

util::Task<Status<>> Updater::install_kept() {
  std::optional<Kept> kept;
  {
    std::lock_guard g(mu_);
    kept = kept_;
  }
  if (!kept) co_return err_text("没有已保存的安装包，请重新下载更新");
  bool idle = false;
  if (!busy_.compare_exchange_strong(idle, true)) co_return err_text("已有更新正在安装");
  struct BusyRelease {
    std::atomic<bool>& busy;
    ~BusyRelease() { busy.store(false); }
  } release{busy_};
  const auto forget = [&] {
    std::lock_guard g(mu_);
    if (kept_ && kept_->package.id == kept->package.id) kept_.reset();
  };
  auto trust = trust_offer(settings_.public_key, kept->update, settings_.placeholders.bundle_type);
  if (!trust.ok()) {
    forget();
    co_return make_err(std::move(trust).error());
  }
  auto job = util::run_blocking(
      [package = kept->package, t = std::make_shared<Trust>(std::move(trust).value())] { return check_kept(package, *t); });
  auto checked = co_await std::move(job);
  if (!checked.ok()) {
    log::warn(kLog, "the kept package {} is not handed over: {}", util::path_text(kept->package.path), checked.error());
    forget();
    co_return checked;
  }
  auto step = install_verified_package(kept->update, kept->package.path);
  auto st = co_await std::move(step);
  if (!st.ok()) {
    log::warn(kLog, "update {} not installed: {}", kept->update.version, st.error());
    co_return st;
  }
  {
    std::lock_guard g(mu_);
    installed_ = settings_.executable;
  }
  log::info(kLog, "update {} installed", kept->update.version);
  co_return Status<>{};
}

}  // namespace orvanta::shell::updater
