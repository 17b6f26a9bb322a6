// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "util/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "util/os_error.hpp"

namespace orvanta::util {

namespace {

// The receiving side of one request: the partial file and what has become of the answer. The
// client's callbacks hold it as well as the coroutine.
class Receiver {
 public:
  explicit Receiver(PartialGet&& g) : get_(std::move(g)) {}
  ~Receiver() { close_file(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  const PartialGet& get() const { return get_; }

  void on_head(const HttpHead& h) {
    head_ = h;
    if (get_.decide_on_head) decide(h);
  }

  bool on_body(std::string_view piece) {
    if (ended_) return false;
    if (get_.proceed && !get_.proceed()) return false;
    if (!decision_ && !decide(*head_)) return false;
    if (*decision_ == WriteMode::Skip) return true;
    if (!write_all(piece)) return false;
    written_ += piece.size();
    if (get_.written && !get_.written(piece.size())) {
      ended_ = true;
      return false;
    }
    return true;
  }

  // The answer came to its end: one without body is decided now.
  void on_complete(const HttpHead& h) {
    if (!decision_ && !ended_) decide(h);
  }

  void close_file() {
    if (fd_ >= 0 && fd_ != get_.part_fd) ::close(fd_);
    fd_ = -1;
  }

  PartialGetResult result(HttpResult http) {
    close_file();
    PartialGetResult r{std::move(http), std::move(head_), decision_, std::move(file_error_), written_};
    return r;
  }

 private:
  // Takes the caller's decision and opens the file for it; false ends the transfer.
  bool decide(const HttpHead& h) {
    decision_ = get_.decide(h);
    switch (*decision_) {
      case WriteMode::Stop: ended_ = true; return false;
      case WriteMode::Skip: return true;
      case WriteMode::Append:
      case WriteMode::Restart: break;
    }
    if (!open_file(*decision_ == WriteMode::Append)) return false;
    if (get_.opened && !get_.opened()) {
      ended_ = true;
      return false;
    }
    return true;
  }

  bool open_file(bool append) {
    if (get_.part_fd >= 0) {
      if (!append && !empty_file(get_.part_fd)) return file_failed(true, append);
      fd_ = get_.part_fd;
      return true;
    }
    // Never through a symbolic link at the name; a missing file is made new (O_EXCL), never one
    // put there in the meantime.
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(get_.part.c_str(), flags);
    if (fd_ < 0 && errno == ENOENT) fd_ = ::open(get_.part.c_str(), flags | O_CREAT | O_EXCL, get_.file_mode);
    if (fd_ < 0) return file_failed(true, append);
    return true;
  }

  // Empties the file open at fd; one that is empty already is left alone: once a file has been
  // truncated to nothing, ext4 pushes all its data to the disk when it is closed (its guard for
  // files rewritten in place), which held a model's download for half a second a GiB.
  static bool empty_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return st.st_size == 0 || ::ftruncate(fd, 0) == 0;
  }

  bool write_all(std::string_view piece) {
    const char* p = piece.data();
    std::size_t left = piece.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return file_failed(false, *decision_ == WriteMode::Append);
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool file_failed(bool opening, bool append) {
    file_error_ = PartialFileError{opening, append, os_error_zh(errno)};
    ended_ = true;
    return false;
  }

  PartialGet get_;
  std::optional<HttpHead> head_;
  std::optional<WriteMode> decision_;
  std::optional<PartialFileError> file_error_;
  bool ended_ = false;  // a callback or a file failure ended the transfer
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

HttpRequest request_for(const PartialGet& g) {
  HttpRequest rq;
  rq.method = "GET";
  rq.url = g.url;
  rq.headers.emplace_back("User-Agent", std::string(kDownloadUserAgent));
  for (const auto& h : g.headers) rq.headers.push_back(h);
  rq.connect_timeout = g.connect_timeout;
  rq.total_timeout = g.total_timeout;
  if (g.stall_limit.count() > 0) {
    rq.low_speed_bytes = 1;
    rq.low_speed_time = g.stall_limit;
  }
  rq.follow_redirects = true;
  rq.read_buffer_bytes = kDownloadReadBuffer;
  rq.https_only = g.https_only;
  rq.public_only = g.public_only;
  rq.public_only_exempt = g.public_only_exempt;
  if (g.offset > 0) rq.range_first = g.offset;
  return rq;
}

}  // namespace

Task<PartialGetResult> fetch_to_partial(HttpClient& client, PartialGet get) {
  auto recv = std::make_shared<Receiver>(std::move(get));
  HttpRequest rq = request_for(recv->get());
  rq.on_head = [recv](const HttpHead& h) { recv->on_head(h); };
  rq.on_body = [recv](std::string_view piece) { return recv->on_body(piece); };
  auto op = client.send(std::move(rq));
  HttpResult r = co_await std::move(op);
  if (r.ok()) recv->on_complete(r->head);
  co_return recv->result(std::move(r));
}

std::string download_status_reason(long status) {
  std::string text = "服务器返回 " + std::to_string(status);
  if (status == 401 || status == 403) return text + "（无权下载，下载链接可能已过期）";
  if (status == 404 || status == 410) return text + "（文件不存在）";
  if (status == 416) return text + "（请求的续传位置无效）";
  if (status == 429) return text + "（请求过于频繁，请稍后重试）";
  if (status >= 500 && status <= 599) return text + "（服务器暂时不可用，请稍后重试）";
  return text;
}

std::string download_transfer_reason(const HttpError& e) {
  using Kind = HttpError::Kind;
  switch (e.kind) {
    case Kind::BadRequest: return "下载地址无效或不受支持";
    case Kind::Cancelled:
    case Kind::Aborted: return "下载被中止";
    case Kind::BodyTooLarge: return "文件超出大小上限";
    case Kind::BodyFailed: return e.timed_out ? "下载超时，连接已断开" : "连接中断";
    case Kind::NoResponse: break;
  }
  if (e.connect_failed) return "无法连接服务器";
  if (e.timed_out) return "连接服务器超时";
  // Name resolution, TLS, a refused redirect, a connection closed before the answer.
  return "未能从服务器取得应答";
}

}  // namespace orvanta::util
