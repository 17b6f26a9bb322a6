#include "model/download.hpp"

// GCC 12 reports a mismatched delete for Asio's coroutine frames once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "auth/chosen_url.hpp"
#include "model/catalog.hpp"
#include "model/context_fit.hpp"
#include "model/download_meta.hpp"
#include "util/download.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/own_file.hpp"
#include "util/text.hpp"

namespace orvanta::model {

namespace fs = std::filesystem;
using core::AppError;
using core::AppResult;

namespace {

using core::DownloadSignal;

// A decimal unsigned number, white space around it allowed.
std::optional<std::uint64_t> parse_u64(std::string_view s) { return util::parse_u64(util::trim(s)); }

// A header value made only of visible ASCII and tabs.
std::optional<std::string> visible_header(const util::HttpHead& h, std::string_view name) {
  auto v = h.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  return v;
}

// "bytes first-last/complete" or "bytes */complete".
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> complete;
};
std::optional<ContentRange> parse_content_range(std::string_view v) {
  v = util::trim(v);
  if (!util::starts_with(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  v = util::trim(v);
  std::size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = v.substr(0, slash), complete = v.substr(slash + 1);
  ContentRange cr;
  if (complete != "*") {
    cr.complete = parse_u64(complete);
    if (!cr.complete) return std::nullopt;
  }
  if (range != "*") {
    std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    cr.first = parse_u64(range.substr(0, dash));
    if (!cr.first || !parse_u64(range.substr(dash + 1))) return std::nullopt;
  }
  return cr;
}

// The length of the regular file at p, looked at without following a symbolic link; 0 for
// anything else.
std::uint64_t file_length(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The length of the file open at fd; 0 when it cannot be told.
std::uint64_t open_file_length(const util::UniqueFd& fd) {
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string utf8_or_empty(const fs::path& p) {
  const std::string& s = p.native();
  return util::is_valid_utf8(s) ? s : std::string();
}

// Waits until the flag leaves "run".
util::Task<void> watch_flag(std::shared_ptr<std::atomic<DownloadSignal>> flag, std::chrono::milliseconds poll) {
  while (flag->load() == DownloadSignal::Run) co_await util::sleep_for(poll);
}

// Runs an operation; a pause or cancel request ends it within one poll interval even while
// nothing arrives (the result is then empty).
template <class T>
util::Task<std::optional<T>> unless_stopped(util::Task<T> op, std::shared_ptr<std::atomic<DownloadSignal>> flag,
                                            std::chrono::milliseconds poll) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto watch_op = watch_flag(flag, poll);
  auto race = std::move(op) || std::move(watch_op);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// The refusal of a download the disk cannot hold, or none: `need` bytes must fit above the floor
// of the free space `read` gives for the file open at fd (-1: for `path`). A free space that
// cannot be read refuses nothing.
std::optional<std::string> disk_short_text(const DownloadContext& ctx, int fd, const fs::path& path,
                                           std::string_view what, std::uint64_t need, std::string_view then) {
  const auto avail = ctx.free_bytes(fd, path);
  if (!avail) return std::nullopt;
  const std::uint64_t above = *avail > ctx.disk_floor ? *avail - ctx.disk_floor : 0;
  if (need <= above) return std::nullopt;
  return fmt::format("磁盘空间不足：{} 还需 {}，磁盘在保留 {} 之外仅剩 {}，{}", what, size_text(need, true),
                     size_text(ctx.disk_floor, true), size_text(above, false), then);
}

// What a file of a model still needs: its declared size less what its partial file holds;
// nothing once it is in place or when no size is known.
std::uint64_t still_needed(const fs::path& target, const fs::path& part, std::optional<std::uint64_t> declared) {
  if (!declared || util::is_own_file(target)) return 0;
  const std::uint64_t have = file_length(part);
  return *declared > have ? *declared - have : 0;
}

enum class Outcome { Finished, Paused, Cancelled, Failed };

struct ImplResult {
  Outcome outcome = Outcome::Failed;
  std::string path;
  AppError error;
};

// One transfer: the state shared by the coroutine and the download's callbacks (which run one
// at a time, and never after the download's await has returned).
class Transfer {
 public:
  Transfer(DownloadContext& ctx, const DownloadRequest& rq, std::shared_ptr<std::atomic<DownloadSignal>> flag)
      : ctx_(ctx), rq_(rq), flag_(std::move(flag)) {}

  util::Task<ImplResult> run();

 private:
  void send(const std::string& stage, std::optional<std::uint8_t> pct, std::uint64_t done, std::uint64_t total,
            std::optional<std::string> msg, bool can_resume) {
    emit_progress(ctx_.app, make_progress(rq_.model_name, stage, pct, done, total, std::move(msg), can_resume));
  }
  bool save_meta() {
    ctx_.meta_writes->fetch_add(1, std::memory_order_relaxed);
    auto r = write_meta(rq_.meta_path, meta_);
    if (!r.ok()) {
      error_ = std::move(r).error();
      return false;
    }
    meta_saved_at_ = util::clock().now();
    return true;
  }
  ImplResult failed(AppError e) { return ImplResult{Outcome::Failed, {}, std::move(e)}; }
  ImplResult failed_text(std::string text) { return failed(AppError{std::move(text)}); }

  util::HttpRequest base_request(std::string method) const;
  std::optional<AppError> take_side_files();
  void start_meta();
  util::Task<std::optional<ImplResult>> ask_head(util::HttpClient& client);
  util::PartialGet partial_get();
  ImplResult judge(const util::PartialGetResult& got);
  ImplResult finish();

  // Decides from the answer's head what becomes of the partial file: already complete (Skip),
  // continued (Append), written from its first byte (Restart) or refused (Stop, the reason kept
  // in error_). The steps follow below.
  util::WriteMode write_mode_for_answer(const util::HttpHead& head);
  bool completes_partial_file(const util::HttpHead& head);
  bool continues_partial_file(const util::HttpHead& head, std::optional<std::uint64_t> length);
  void start_over(std::optional<std::uint64_t> length);
  bool starts_at_zero(const util::HttpHead& head, std::optional<std::uint64_t> length);
  util::WriteMode refuse(std::string text) {
    error_ = AppError{std::move(text)};
    return util::WriteMode::Stop;
  }
  // After the partial file was opened for the answer: the answer's version and length go to the meta.
  bool adopt_answer();
  bool changed_on_server() const;
  // What HEAD or, without it, the meta says the whole file measures.
  std::optional<std::uint64_t> known_length() const { return head_length_ ? head_length_ : meta_length_; }
  bool proceed();
  std::optional<std::string> disk_short(int fd, std::string_view then) const;
  bool keeps_disk();
  bool on_written(std::size_t bytes);
  bool passed_size();
  ImplResult stop_by_flag(DownloadSignal flag);

  DownloadContext& ctx_;
  const DownloadRequest& rq_;
  std::shared_ptr<std::atomic<DownloadSignal>> flag_;
  // The partial file, open from the start to the rename: its length is read, its bytes written
  // and its name moved through this descriptor alone.
  util::UniqueFd part_;
  ModelDownloadMeta meta_;
  std::uint64_t total_ = 0;
  std::uint64_t offset_ = 0;
  bool resuming_ = false;
  std::uint8_t last_ = 0;
  util::Clock::steady_point meta_saved_at_{};  // when the meta was last written
  // What the server's answers say the whole file measures.
  std::optional<std::uint64_t> head_length_;
  std::optional<std::uint64_t> meta_length_;  // the meta's length as found, when it had one
  std::optional<std::uint64_t> expected_final_;
  std::optional<std::string> head_etag_, head_last_modified_;
  std::optional<util::HttpHead> answer_head_;
  bool appending_ = false;
  std::optional<AppError> error_;
  DownloadSignal seen_flag_ = DownloadSignal::Run;
  std::optional<std::uint64_t> disk_checked_at_;  // offset_ when the free space was last read
};

// Whether HEAD describes another version than the one the partial file holds: an ETag
// decides when both sides have one; a different length always tells; without ETags a
// different modification time tells too.
bool Transfer::changed_on_server() const {
  if (meta_length_ && head_length_ && *meta_length_ != *head_length_) return true;
  if (meta_.etag && head_etag_) return *meta_.etag != *head_etag_;
  return meta_.last_modified && head_last_modified_ && *meta_.last_modified != *head_last_modified_;
}

util::WriteMode Transfer::write_mode_for_answer(const util::HttpHead& head) {
  answer_head_ = head;
  const long status = head.status;
  const std::optional<std::uint64_t> length = head.content_length();
  if (resuming_ && status == 416 && completes_partial_file(head)) return util::WriteMode::Skip;
  if (status >= 400 && status <= 599) return refuse("下载地址不可用: " + util::download_status_reason(status));
  if (resuming_ && status == 206) {
    if (!continues_partial_file(head, length)) return util::WriteMode::Stop;
    appending_ = true;
    return util::WriteMode::Append;
  }
  if (resuming_ && status == 200) {
    start_over(length);
    return util::WriteMode::Restart;
  }
  if (resuming_) return refuse("服务器不支持断点续传，请取消后重新下载");
  if (status == 206) {
    if (!starts_at_zero(head, length)) return util::WriteMode::Stop;
    return util::WriteMode::Restart;
  }
  if (length) total_ = *length;
  expected_final_ = length ? length : head_length_;
  return util::WriteMode::Restart;
}

// The server says the range starts at or past the end: when its complete length is exactly
// what the partial file holds, the file is complete (a transfer that ended between its last
// byte and the rename).
bool Transfer::completes_partial_file(const util::HttpHead& head) {
  auto cr = head.header("Content-Range");
  if (!cr) return false;
  auto p = parse_content_range(*cr);
  if (!p || !p->complete || *p->complete != offset_ || offset_ == 0) return false;
  total_ = offset_;
  expected_final_ = offset_;
  return true;
}

// A ranged answer must continue exactly where the partial file ends, be the same file, and end
// where the file HEAD and the meta describe ends: a shorter (or longer) whole is another file,
// and its end glued to this start is no model.
bool Transfer::continues_partial_file(const util::HttpHead& head, std::optional<std::uint64_t> length) {
  auto cr_text = head.header("Content-Range");
  auto cr = cr_text ? parse_content_range(*cr_text) : std::nullopt;
  if (!cr || !cr->first || *cr->first != offset_) {
    refuse("服务器返回的续传位置不符，请取消后重新下载");
    return false;
  }
  if (auto et = visible_header(head, "ETag"); et && meta_.etag && *et != *meta_.etag) {
    refuse("服务器文件已变更，请取消后重新下载");
    return false;
  }
  total_ = length ? offset_ + *length : offset_;
  if (cr->complete) expected_final_ = *cr->complete;
  else if (length) expected_final_ = offset_ + *length;
  else expected_final_ = head_length_;
  if (auto known = known_length(); known && expected_final_ && *expected_final_ != *known) {
    refuse("服务器返回的文件长度不符（" + std::to_string(*expected_final_) + " 字节，应为 " + std::to_string(*known) +
           " 字节），请取消后重新下载");
    return false;
  }
  return true;
}

// A ranged request answered with the whole file: the transfer starts from zero.
void Transfer::start_over(std::optional<std::uint64_t> length) {
  offset_ = 0;
  meta_.downloaded_bytes = 0;
  resuming_ = false;
  if (length) total_ = *length;
  expected_final_ = length ? length : head_length_;
}

// An unasked range answer is taken only when it starts at the file's first byte.
bool Transfer::starts_at_zero(const util::HttpHead& head, std::optional<std::uint64_t> length) {
  auto cr_text = head.header("Content-Range");
  auto cr = cr_text ? parse_content_range(*cr_text) : std::nullopt;
  if (cr && cr->first && *cr->first != 0) {
    refuse("服务器返回的续传位置不符，请取消后重新下载");
    return false;
  }
  total_ = length ? *length : 0;
  expected_final_ = cr && cr->complete ? cr->complete : length;
  return true;
}

// The partial file comes first: a file that restarts is emptied before the meta names the new
// version, so an old prefix never stands beside a new version's ETag.
bool Transfer::adopt_answer() {
  if (!appending_) {
    // A full download: this answer's version becomes the one a later resume asks for.
    auto et = visible_header(*answer_head_, "ETag");
    auto lm = visible_header(*answer_head_, "Last-Modified");
    meta_.etag = et ? et : head_etag_;
    meta_.last_modified = lm ? lm : head_last_modified_;
  }
  meta_.expected_total_bytes = total_;
  if (!save_meta()) return false;
  last_ = total_ > 0 ? percent_of(offset_, total_) : 0;
  return true;
}

// A pause or cancel request is seen before the next piece is written.
bool Transfer::proceed() {
  if (DownloadSignal f = flag_->load(); f != DownloadSignal::Run) {
    seen_flag_ = f;
    return false;
  }
  return true;
}

// A body longer than the file's declared length (or, declared nowhere, than the cap) is no such
// file: the transfer ends, and the partial file is emptied so that no resume continues it.
bool Transfer::passed_size() {
  const std::uint64_t limit = expected_final_.value_or(ctx_.undeclared_cap);
  if (offset_ <= limit) return false;
  if (::ftruncate(part_.get(), 0) == 0) offset_ = 0;
  meta_.downloaded_bytes = offset_;
  (void)save_meta();
  const std::string size = std::to_string(limit);
  error_ = AppError{expected_final_ ? "下载流异常: 文件超出应有的大小（应为 " + size + " 字节），请重新下载"
                                    : "下载流异常: 文件超过 " + size + " 字节上限"};
  return true;
}

// Each percent (each 4 MiB without a length) is an event; the meta follows it once its
// interval has passed since it was last written.
bool Transfer::on_written(std::size_t bytes) {
  offset_ += bytes;
  if (passed_size()) return false;
  if (!keeps_disk()) return false;
  std::optional<std::uint8_t> pct;
  if (total_ > 0) {
    const std::uint8_t now = percent_of(offset_, total_);
    if (now <= last_) return true;
    last_ = now;
    pct = now;
  } else if (offset_ % kNoLengthCadence >= bytes) {
    return true;
  }
  if (util::clock().now() - meta_saved_at_ >= ctx_.meta_interval) {
    meta_.downloaded_bytes = offset_;
    meta_.updated_at = now_secs();
    if (!save_meta()) return false;
  }
  send(resuming_ ? "resuming" : "downloading", pct, offset_, total_, rq_.label, true);
  return true;
}

// What the rest of the file (its length as HEAD, the meta or the catalog tells it) and the
// model's later files need, against the disk's free space above the floor.
std::optional<std::string> Transfer::disk_short(int fd, std::string_view then) const {
  const auto known = known_length() ? known_length() : rq_.declared_bytes;
  const std::uint64_t rest = known && *known > offset_ ? *known - offset_ : 0;
  const std::uint64_t need = rest > UINT64_MAX - rq_.later_bytes ? UINT64_MAX : rest + rq_.later_bytes;
  return disk_short_text(ctx_, fd, fd >= 0 ? rq_.part_path : rq_.part_path.parent_path(), rq_.filename, need, then);
}

// Read again every kFloorStep bytes while the file comes: something else may fill the disk.
bool Transfer::keeps_disk() {
  if (disk_checked_at_ && offset_ - std::min(offset_, *disk_checked_at_) < util::DiskFloor::kFloorStep) return true;
  disk_checked_at_ = offset_;
  auto short_text = disk_short(part_.get(), "已停止下载");
  if (!short_text) return true;
  error_ = AppError{std::move(*short_text)};
  return false;
}

ImplResult Transfer::stop_by_flag(DownloadSignal flag) {
  if (flag == DownloadSignal::Cancel) {
    std::error_code ec;
    fs::remove(rq_.part_path, ec);
    fs::remove(rq_.meta_path, ec);
    send("cancelled", std::nullopt, 0, total_, std::nullopt, false);
    return ImplResult{Outcome::Cancelled, {}, {}};
  }
  meta_.status = "paused";
  meta_.downloaded_bytes = offset_;
  meta_.updated_at = now_secs();
  if (!save_meta()) return failed(*error_);
  send("paused", total_ > 0 ? std::optional<std::uint8_t>(percent_of(offset_, total_)) : std::nullopt, offset_, total_,
       std::nullopt, true);
  return ImplResult{Outcome::Paused, {}, {}};
}

// The catalog's download address is the platform's choice: both requests are the checked
// transfer of such addresses.
util::HttpRequest Transfer::base_request(std::string method) const {
  util::HttpRequest r = auth::chosen_url_request(std::move(method), rq_.url, ctx_.request_limit);
  r.headers.emplace_back("User-Agent", std::string(util::kDownloadUserAgent));
  r.follow_redirects = true;
  return r;
}

// The side files as the download may trust them: whatever another user may have put at their
// names (a symbolic link, a FIFO, a file of theirs) is removed, never followed, and a download
// whose record was replaced starts afresh. The partial file is opened (or made) here.
std::optional<AppError> Transfer::take_side_files() {
  auto meta = util::remove_unless_own(rq_.meta_path);
  if (!meta.ok()) return AppError{"写入下载元信息失败: " + util::os_error_zh(meta.error())};
  if (meta.value()) {
    log::warn("model", "an untrusted download record stood in place, starting afresh: {}", rq_.filename);
    std::error_code ec;
    fs::remove(rq_.part_path, ec);
  }
  auto part = util::open_own_for_append(rq_.part_path, 0666);
  if (!part.ok()) return AppError{"打开断点文件失败: " + util::os_error_zh(part.error())};
  if (part->replaced) log::warn("model", "an untrusted partial file stood in place, starting afresh: {}", rq_.filename);
  part_ = std::move(part->fd);
  return std::nullopt;
}

// The meta as found, or a new one; the version it names stays until a full download starts.
void Transfer::start_meta() {
  if (auto m = read_meta(rq_.meta_path)) {
    meta_ = std::move(*m);
  } else {
    meta_.model_name = rq_.model_name;
    meta_.gguf_filename = rq_.filename;
    meta_.target_file = utf8_or_empty(rq_.target_path);
    meta_.part_file = utf8_or_empty(rq_.part_path);
  }
  meta_.download_url = rq_.url;
  meta_.status = "downloading";
  meta_.message = rq_.label;
  meta_.updated_at = now_secs();
  total_ = meta_.expected_total_bytes;
  if (meta_.expected_total_bytes > 0) meta_length_ = meta_.expected_total_bytes;
}

// HEAD tells the file's length and version; a failed or refused HEAD changes nothing. Gives an
// outcome only when a pause or cancel request came meanwhile.
util::Task<std::optional<ImplResult>> Transfer::ask_head(util::HttpClient& client) {
  auto head_op = unless_stopped(client.send(base_request("HEAD")), flag_, ctx_.control_poll);
  auto head = co_await std::move(head_op);
  if (DownloadSignal f = flag_->load(); f != DownloadSignal::Run) {
    offset_ = open_file_length(part_);
    co_return stop_by_flag(f);
  }
  if (head && head->ok() && util::is_success((*head)->status())) {
    const util::HttpHead& h = (*head)->head;
    head_length_ = h.content_length();
    head_etag_ = visible_header(h, "ETag");
    head_last_modified_ = visible_header(h, "Last-Modified");
    if (head_length_) total_ = *head_length_;
  }
  co_return std::nullopt;
}

// The GET: the rest of the partial file when resuming (asked for the version it holds), the
// whole file otherwise.
util::PartialGet Transfer::partial_get() {
  util::PartialGet get{.url = rq_.url, .part = rq_.part_path, .offset = resuming_ ? offset_ : 0};
  if (resuming_ && meta_.etag) get.headers.emplace_back("If-Range", *meta_.etag);
  get.total_timeout = ctx_.request_limit;
  get.take_address_rule(base_request("GET"));
  get.part_fd = part_.get();
  get.decide = [this](const util::HttpHead& h) { return write_mode_for_answer(h); };
  get.opened = [this] { return adopt_answer(); };
  get.proceed = [this] { return proceed(); };
  get.written = [this](std::size_t bytes) { return on_written(bytes); };
  return get;
}

ImplResult Transfer::judge(const util::PartialGetResult& got) {
  if (seen_flag_ != DownloadSignal::Run) return stop_by_flag(seen_flag_);
  if (error_) return failed(*error_);
  if (const auto& fe = got.file_error) {
    if (!fe->opening) return failed_text("写入模型文件失败: " + fe->text);
    return failed_text((fe->appending ? "打开断点文件失败: " : "创建临时文件失败: ") + fe->text);
  }
  if (!got.http.ok()) {
    const util::HttpError& e = got.http.error();
    if (e.head && e.head->status >= 400 && e.head->status <= 599)
      return failed_text("下载地址不可用: " + util::download_status_reason(e.head->status));
    if (e.head_arrived()) return failed_text("下载流异常: " + util::download_transfer_reason(e));
    if (e.address_refused) return failed_text("下载失败: " + auth::chosen_url_failure(e));
    return failed_text("下载失败: " + util::download_transfer_reason(e));
  }
  return finish();
}

// The body is complete: the partial file becomes the model file.
ImplResult Transfer::finish() {
  if (expected_final_ && offset_ != *expected_final_)
    return failed_text("下载流异常: 文件不完整（收到 " + std::to_string(offset_) + " 字节，应为 " +
                       std::to_string(*expected_final_) + " 字节）");
  if (!util::is_valid_utf8(rq_.target_path.native())) return failed_text("模型路径包含非法字符");
  // Only the file written here takes the model's name; a link at that name is replaced.
  auto moved = util::rename_opened(part_.get(), rq_.part_path, rq_.target_path);
  if (!moved.ok()) return failed_text("落盘模型文件失败: " + util::os_error_zh(moved.error()));
  remove_meta(rq_.meta_path);
  std::uint64_t size = open_file_length(part_);
  if (size == 0) size = offset_;
  send("done", 100, size, total_ > 0 ? total_ : size, std::nullopt, false);
  return ImplResult{Outcome::Finished, rq_.target_path.native(), {}};
}

util::Task<ImplResult> Transfer::run() {
  util::HttpClient& client = ctx_.http ? *ctx_.http : util::HttpClient::shared();
  if (auto e = take_side_files()) co_return failed(std::move(*e));
  start_meta();
  {
    auto head_op = ask_head(client);
    if (auto stopped = co_await std::move(head_op)) co_return std::move(*stopped);
  }

  offset_ = open_file_length(part_);
  // A partial file of another version of the file is never continued: the version is told by
  // the ETag, and without one by the length and the modification time the meta recorded.
  if (offset_ > 0 && changed_on_server()) {
    log::info("model", "文件已在服务器上变更，从头下载: {}", rq_.filename);
    offset_ = 0;
  }
  meta_.downloaded_bytes = offset_;
  meta_.expected_total_bytes = total_;
  if (!save_meta()) co_return failed(*error_);
  // Before the first byte: the rest of the file and of the model must fit the disk.
  if (auto short_text = disk_short(-1, "未开始下载")) co_return failed_text(std::move(*short_text));
  disk_checked_at_ = offset_;

  resuming_ = offset_ > 0;
  if (resuming_) send("resuming", std::nullopt, offset_, total_, rq_.label, true);
  else send("downloading", 0, 0, total_, rq_.label, false);

  auto get_op = unless_stopped(util::fetch_to_partial(client, partial_get()), flag_, ctx_.control_poll);
  auto got = co_await std::move(get_op);
  if (!got) co_return stop_by_flag(flag_->load());
  co_return judge(*got);
}

// The failure record: the meta says "failed" with the error, an "error" event goes out.
void record_failure(DownloadContext& ctx, const DownloadRequest& rq, const AppError& e) {
  const std::uint64_t size = file_length(rq.part_path);
  ModelDownloadMeta meta;
  if (auto m = read_meta(rq.meta_path)) {
    meta = std::move(*m);
  } else {
    meta.model_name = rq.model_name;
    meta.gguf_filename = rq.filename;
    meta.download_url = rq.url;
    meta.target_file = utf8_or_empty(rq.target_path);
    meta.part_file = utf8_or_empty(rq.part_path);
  }
  // What the partial file holds: the meta's own figure is as old as its interval.
  meta.downloaded_bytes = size;
  meta.status = "failed";
  meta.message = e.message;
  meta.updated_at = now_secs();
  ctx.meta_writes->fetch_add(1, std::memory_order_relaxed);
  (void)write_meta(rq.meta_path, meta);
  emit_progress(ctx.app, make_progress(rq.model_name, "error", std::nullopt, size, meta.expected_total_bytes,
                                       e.message, false));
}

std::string models_dir_of(const core::AppHandle& app) {
  return app.state->config.with([](const core::Config& c) { return c.modelsDir; });
}

// Gives each file what the files after it still need; refuses, before anything is fetched, a
// model whose files together need more than the disk holds above the floor.
std::optional<AppError> plan_disk(const DownloadContext& ctx, const std::string& model_name,
                                  std::vector<DownloadRequest>& requests) {
  std::uint64_t later = 0;
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    it->later_bytes = later;
    const std::uint64_t need = still_needed(it->target_path, it->part_path, it->declared_bytes);
    later = need > UINT64_MAX - later ? UINT64_MAX : later + need;
  }
  if (requests.empty() || later == 0) return std::nullopt;
  const fs::path dir = requests.front().target_path.parent_path();
  if (auto short_text = disk_short_text(ctx, -1, dir, "模型 " + model_name, later, "未开始下载"))
    return AppError{std::move(*short_text)};
  return std::nullopt;
}

// Runs the requests one after the other; the last file's path.
util::Task<AppResult<std::string>> run_downloads(DownloadContext ctx, std::vector<DownloadRequest> requests) {
  std::string last;
  for (auto& rq : requests) {
    auto op = run_download(ctx, std::move(rq));
    auto r = co_await std::move(op);
    if (!r.ok()) co_return make_err(std::move(r).error());
    last = std::move(r).value();
  }
  co_return last;
}

}  // namespace

DownloadContext DownloadContext::for_app(core::AppHandle app) {
  DownloadContext c;
  c.app = app;
  c.services = default_services();
  return c;
}

AppResult<core::DownloadTaskControl> register_download(core::AppState& state, const std::string& model_name) {
  return state.downloads.with([&](std::map<std::string, core::DownloadTaskControl>& m) -> AppResult<core::DownloadTaskControl> {
    if (m.count(model_name)) return core::app_err(std::string(kAlreadyRunningText));
    core::DownloadTaskControl c;
    c.signal->store(DownloadSignal::Run);
    m.emplace(model_name, c);
    return c;
  });
}

void unregister_download(core::AppState& state, const std::string& model_name, const core::DownloadTaskControl& c) {
  state.downloads.with([&](std::map<std::string, core::DownloadTaskControl>& m) {
    auto it = m.find(model_name);
    if (it != m.end() && it->second.signal == c.signal) m.erase(it);
  });
}

util::Task<AppResult<std::string>> run_download(DownloadContext ctx, DownloadRequest rq) {
  // Only a regular file of this user's is the model; anything another user may have put at its
  // name (a symbolic link above all) is removed and the file downloaded.
  if (auto cleared = util::remove_unless_own(rq.target_path); !cleared.ok())
    co_return core::app_err("落盘模型文件失败: " + util::os_error_zh(cleared.error()));
  std::error_code ec;
  if (fs::exists(rq.target_path, ec)) {
    std::error_code sec;
    std::uint64_t size = fs::file_size(rq.target_path, sec);
    if (sec) size = 0;
    remove_meta(rq.meta_path);
    emit_progress(ctx.app, make_progress(rq.model_name, "done", 100, size, size, std::nullopt, false));
    if (!util::is_valid_utf8(rq.target_path.native())) co_return core::app_err("模型路径包含非法字符");
    co_return rq.target_path.native();
  }
  auto control = register_download(*ctx.app.state, rq.model_name);
  if (!control.ok()) co_return make_err(std::move(control).error());

  ImplResult res;
  {
    Transfer t(ctx, rq, control->signal);
    auto op = t.run();
    res = co_await std::move(op);
  }
  unregister_download(*ctx.app.state, rq.model_name, control.value());

  switch (res.outcome) {
    case Outcome::Finished:
      if (rq.is_main && ctx.services.read_arch) {
        auto arch = ctx.services.read_arch(rq.target_path);
        if (arch.ok()) {
          ctx.app.state->arch_cache.with([&](std::map<std::string, inference::ModelArch>& m) { m.insert_or_assign(rq.model_name, arch.value()); });
        }
      }
      co_return res.path;
    case Outcome::Paused: co_return make_err(AppError::of(AppError::Kind::DownloadPaused, std::string(kPausedText)));
    case Outcome::Cancelled:
      co_return make_err(AppError::of(AppError::Kind::DownloadCancelled, std::string(kCancelledText)));
    case Outcome::Failed: break;
  }
  record_failure(ctx, rq, res.error);
  co_return make_err(res.error);
}

util::Task<AppResult<std::string>> download_model(DownloadContext ctx, std::string model_name,
                                                  std::vector<DownloadFileArg> files) {
  if (files.empty()) {
    emit_progress(ctx.app, make_progress(model_name, "done", 100, 0, 0, std::nullopt, false));
    co_return std::string();
  }
  const std::string dir = models_dir_of(ctx.app);
  if (dir.empty()) co_return core::app_err("请先在设置中配置模型目录");
  // Every name must be a plain file name before anything is written.
  std::vector<fs::path> targets;
  for (const auto& f : files) {
    auto t = model_file_path(dir, f.filename);
    if (!t.ok()) co_return core::app_err(std::move(t).error());
    targets.push_back(std::move(t).value());
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return core::app_err("创建模型目录失败: " + util::os_error_zh(ec));

  std::vector<DownloadRequest> requests;
  const std::size_t n = files.size();
  for (std::size_t i = 0; i < n; ++i) {
    DownloadRequest rq;
    rq.model_name = model_name;
    rq.filename = files[i].filename;
    rq.url = files[i].downloadUrl;
    rq.target_path = targets[i];
    rq.part_path = part_path_for_file(targets[i]);
    rq.meta_path = meta_path_for_file(targets[i]);
    rq.label = fmt::format("文件 {}/{}：{}", i + 1, n, files[i].filename);
    rq.is_main = files[i].role == "main";
    rq.declared_bytes = catalog_file_bytes(ctx.app, model_name, files[i].filename);
    requests.push_back(std::move(rq));
  }
  if (auto refused = plan_disk(ctx, model_name, requests)) {
    log::warn("model", "download refused, the disk cannot hold it: {}", model_name);
    co_return make_err(std::move(*refused));
  }
  auto op = run_downloads(std::move(ctx), std::move(requests));
  co_return co_await std::move(op);
}

util::Task<AppResult<std::string>> resume_model_download(DownloadContext ctx, std::string model_name) {
  log::info("model", "继续模型下载: {}", model_name);
  const std::string dir = models_dir_of(ctx.app);
  if (dir.empty()) co_return core::app_err("请先在设置中配置模型目录");
  auto metas = list_metas(dir);
  if (!metas.ok()) co_return core::app_err("读取模型目录失败: " + metas.error());
  std::vector<DownloadRequest> requests;
  for (auto& e : metas.value()) {
    if (e.meta.model_name != model_name) continue;
    // The paths come from the models directory and the file's plain name, never from the meta.
    auto target = model_file_path(dir, e.meta.gguf_filename);
    if (!target.ok()) continue;
    if (util::is_own_file(target.value())) continue;
    DownloadRequest rq;
    rq.model_name = e.meta.model_name;
    rq.filename = e.meta.gguf_filename;
    rq.url = e.meta.download_url;
    rq.target_path = target.value();
    rq.part_path = part_path_for_file(target.value());
    rq.meta_path = e.path;
    rq.is_main = false;
    rq.declared_bytes = e.meta.expected_total_bytes > 0 ? std::optional<std::uint64_t>(e.meta.expected_total_bytes)
                                                        : catalog_file_bytes(ctx.app, model_name, rq.filename);
    requests.push_back(std::move(rq));
  }
  if (requests.empty()) co_return core::app_err("未找到可续传任务，请重新点击下载");
  if (auto refused = plan_disk(ctx, model_name, requests)) {
    log::warn("model", "download refused, the disk cannot hold it: {}", model_name);
    co_return make_err(std::move(*refused));
  }
  auto op = run_downloads(std::move(ctx), std::move(requests));
  co_return co_await std::move(op);
}

AppResult<Unit> pause_model_download(core::AppState& state, const std::string& model_name) {
  log::info("model", "暂停模型下载: {}", model_name);
  bool found = state.downloads.with([&](std::map<std::string, core::DownloadTaskControl>& m) {
    auto it = m.find(model_name);
    if (it == m.end()) return false;
    it->second.signal->exchange(DownloadSignal::Pause);
    return true;
  });
  if (!found) return core::app_err("该模型当前没有进行中的下载任务");
  return Unit{};
}

AppResult<Unit> cancel_model_download(const core::AppHandle& app, const std::string& model_name) {
  log::info("model", "取消模型下载: {}", model_name);
  bool running = app.state->downloads.with([&](std::map<std::string, core::DownloadTaskControl>& m) {
    auto it = m.find(model_name);
    if (it == m.end()) return false;
    it->second.signal->exchange(DownloadSignal::Cancel);
    return true;
  });
  if (running) return Unit{};

  const std::string dir = models_dir_of(app);
  if (dir.empty()) return core::app_err("请先在设置中配置模型目录");
  auto metas = list_metas(dir);
  if (!metas.ok()) return core::app_err("读取模型目录失败");
  bool found = false;
  for (const auto& e : metas.value()) {
    if (e.meta.model_name != model_name) continue;
    found = true;
    std::error_code ec;
    if (auto target = model_file_path(dir, e.meta.gguf_filename); target.ok())
      fs::remove(part_path_for_file(target.value()), ec);
    fs::remove(e.path, ec);
  }
  if (!found) return core::app_err("未找到可取消的下载任务");
  emit_progress(app, make_progress(model_name, "cancelled", std::nullopt, 0, 0, std::nullopt, false));
  return Unit{};
}

}  // namespace orvanta::model

namespace orvanta::json {

Result<model::DownloadFileArg> Reader<model::DownloadFileArg>::read(const Value& v) {
  model::DownloadFileArg a;
  RecordSpec r("struct DownloadFileArg");
  r.required("role", a.role);
  r.required("filename", a.filename);
  r.required("downloadUrl", a.downloadUrl);
  return r.read_into(v, a);
}

}  // namespace orvanta::json
