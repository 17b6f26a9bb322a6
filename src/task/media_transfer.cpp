// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "task/media_transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "auth/chosen_url.hpp"
#include "engine/child.hpp"
#include "engine/llama.hpp"
#include "engine/run_once.hpp"
#include "task/perception.hpp"
#include "util/async.hpp"
#include "util/disk_space.hpp"
#include "util/http.hpp"

namespace orvanta::task {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBoundBytesPerSecond = 1'572'864;
constexpr std::chrono::seconds kMinBodyBound{120};
constexpr std::chrono::seconds kUnknownLengthBodyBound{600};
// What a collected body reserves up front at most, whatever the head announces.
constexpr std::uint64_t kMaxReserve = 64ull << 20;
// The first room a body without an announced length asks for; then twice as much each time.
constexpr std::uint64_t kFirstRoom = 1ull << 20;

// A client of its own for one transfer; it verifies TLS against the same certificate
// authorities as the shared client.
util::HttpClientOptions client_options() {
  util::HttpClientOptions o;
  if (const char* ca = std::getenv("ORVANTA_CA_FILE"); ca && *ca) o.ca_file = ca;
  return o;
}

// What every media transfer starts from: the exchange's time-out, and connections outward
// only (auth/chosen_url.hpp), where the platform's API base gives its address the exception.
util::HttpRequest media_request(std::string method, std::string url) {
  return auth::chosen_url_request(std::move(method), std::move(url), kTransferTimeout);
}

using util::is_success;

std::string status_text(long status) { return fmt::format("HTTP {}", engine::status_with_reason(status)); }

// What the callbacks of the input media GET and the awaiting coroutine share. The callbacks
// run one at a time on the client's strand and never after the transfer has completed.
struct MediaRead {
  MediaRead(std::uint64_t max, std::function<bool(std::uint64_t)> r) : max_bytes(max), room(std::move(r)) {}
  const std::uint64_t max_bytes;
  // Asked for room for the media as its size becomes known; `room_for` is what it gave.
  const std::function<bool(std::uint64_t)> room;
  std::uint64_t room_for = 0;
  std::optional<std::uint64_t> no_room;  // the size room was refused for: the read stopped
  util::Notify head_seen;
  long status = 0;
  std::optional<std::uint64_t> announced;  // a length above 0 from the head
  bool refused = false;                    // the head announced more than max_bytes
  bool too_large = false;                  // the body passed max_bytes
  std::uint64_t stopped_at = 0;            // bytes received when the read stopped
  engine::Bytes body;
};

// Ends when the body bound has elapsed since the head arrived, or at once when the head
// already settles the outcome (an error status, a refused length): the transfer is then
// cancelled without waiting for its body.
util::Task<void> wait_body_bound(std::shared_ptr<MediaRead> st) {
  co_await st->head_seen.notified();
  if (st->refused || st->no_room || !is_success(st->status)) co_return;
  co_await util::sleep_for(perception::body_read_bound(st->announced));
}

// What the callbacks of the reference image GET and the awaiting coroutine share: the image goes
// to its file piece by piece as it arrives, and the read stops once it passes max_bytes. The
// callbacks run one at a time on the client's strand and never after the transfer completed.
struct ImageRead {
  ImageRead(fs::path p, std::uint64_t max, util::DiskFloor floor)
      : path(std::move(p)), max_bytes(max), disk(std::move(floor)) {}
  ~ImageRead() { close_file(); }
  ImageRead(const ImageRead&) = delete;
  ImageRead& operator=(const ImageRead&) = delete;

  const fs::path path;
  const std::uint64_t max_bytes;
  util::DiskFloor disk;  // the free space the file leaves on its disk
  long status = 0;
  std::optional<std::uint64_t> announced;  // set when the head announced more than max_bytes
  bool refused = false;                    // the head announced more than max_bytes
  bool too_large = false;                  // the body passed max_bytes
  bool disk_low = false;                   // a write would have passed the disk's floor
  std::uint64_t received = 0;              // bytes written; when too large, bytes received
  std::optional<std::string> file_error;
  int fd = -1;
  bool created = false;

  // A 2xx head opens the file (an old entry of that name is removed first), unless it
  // announces more than the limit.
  void on_head(const util::HttpHead& head) {
    status = head.status;
    if (!is_success(status)) return;
    if (auto len = head.content_length(); len && *len > max_bytes) {
      refused = true;
      announced = len;
      return;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      file_error = engine::os_error_text(errno);
      return;
    }
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      file_error = engine::os_error_text(errno);
      return;
    }
    created = true;
  }

  // Neither an error answer's body nor a refused one is kept.
  bool on_body(std::string_view piece) {
    if (fd < 0) return false;
    if (piece.size() > max_bytes - received) {
      too_large = true;
      received += piece.size();
      return false;
    }
    if (!disk.keeps(fd, path, received)) {
      disk_low = true;
      return false;
    }
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        file_error = engine::os_error_text(errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      received += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // The whole image has arrived: the file is closed.
  Status<> finish() {
    if (fd < 0) return err_text(file_error.value_or(engine::os_error_text(EBADF)));
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return err_text(engine::os_error_text(errno));
    return {};
  }

  // Removes what was written of a transfer that failed.
  void discard() {
    close_file();
    if (created) ::unlink(path.c_str());
    created = false;
  }
};

}  // namespace

std::string url_without_query(std::string_view url) {
  return std::string(url.substr(0, std::min(url.find_first_of("?#"), url.size())));
}

// --- perception input -------------------------------------------------------------------------

namespace perception {

std::chrono::seconds body_read_bound(std::optional<std::uint64_t> announced_length) {
  if (!announced_length || *announced_length == 0) return kUnknownLengthBodyBound;
  const auto secs = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*announced_length / kBoundBytesPerSecond));
  return std::max(kMinBodyBound, secs);
}

util::Task<Result<engine::Bytes, MediaDownloadError>> download_media(std::string url, MediaLimit limit,
                                                                     std::function<bool(std::uint64_t)> room) {
  const std::uint64_t max_bytes = limit.bytes();
  using namespace boost::asio::experimental::awaitable_operators;
  using Kind = MediaDownloadError::Kind;
  auto fail = [](std::string text) { return make_err(MediaDownloadError{Kind::Failed, std::move(text), 0}); };
  auto too_large = [](std::uint64_t bytes) { return make_err(MediaDownloadError{Kind::TooLarge, {}, bytes}); };
  auto no_room = [](std::uint64_t bytes) { return make_err(MediaDownloadError{Kind::NoRoom, {}, bytes}); };

  auto st = std::make_shared<MediaRead>(max_bytes, std::move(room));
  util::HttpRequest rq = media_request("GET", std::move(url));
  rq.follow_redirects = true;
  rq.on_head = [st](const util::HttpHead& head) {
    st->status = head.status;
    auto len = head.content_length();
    if (len && *len > 0) st->announced = len;
    if (is_success(head.status) && st->announced) {
      if (*st->announced > st->max_bytes) {
        st->refused = true;
      } else if (st->room && !st->room(*st->announced)) {
        st->no_room = *st->announced;
      } else {
        st->room_for = *st->announced;
        st->body.reserve(static_cast<std::size_t>(std::min(*st->announced, kMaxReserve)));
      }
    }
    st->head_seen.notify_one();
  };
  rq.on_body = [st](std::string_view piece) {
    // Neither an error answer's body nor a refused one is kept.
    if (!is_success(st->status) || st->refused || st->no_room) return false;
    const std::uint64_t now = st->body.size() + piece.size();
    if (now > st->max_bytes) {
      st->too_large = true;
      st->stopped_at = now;
      return false;
    }
    if (st->room && now > st->room_for) {
      // Asked ahead, so that a body of unknown length asks a few times, not for every piece.
      const std::uint64_t ask = std::min(st->max_bytes, std::max({now, 2 * st->room_for, kFirstRoom}));
      if (!st->room(ask)) {
        st->no_room = st->max_bytes;
        std::string().swap(st->body);
        return false;
      }
      st->room_for = ask;
    }
    st->body.append(piece);
    return true;
  };

  util::Executor ex = co_await boost::asio::this_coro::executor;
  util::HttpClient client(ex, client_options());
  auto send_op = client.send(std::move(rq));
  auto bound_op = wait_body_bound(st);
  auto race = std::move(send_op) || std::move(bound_op);
  auto got = co_await std::move(race);
  if (got.index() == 1) {
    if (!is_success(st->status)) co_return fail(status_text(st->status));
    if (st->refused) co_return too_large(*st->announced);
    if (st->no_room) co_return no_room(*st->no_room);
    co_return fail(fmt::format("媒体下载超时（{}s，{} 字节）", body_read_bound(st->announced).count(),
                               st->announced.value_or(0)));
  }
  util::HttpResult r = std::get<0>(std::move(got));
  const bool head_arrived = r.ok() || r.error().head_arrived();
  if (head_arrived && !is_success(st->status)) co_return fail(status_text(st->status));
  if (st->refused) co_return too_large(*st->announced);
  if (st->too_large) co_return too_large(st->stopped_at);
  if (st->no_room) co_return no_room(*st->no_room);
  if (!r.ok()) co_return fail(auth::chosen_url_failure(std::move(r).error()));
  co_return std::move(st->body);
}

}  // namespace perception

// --- synthesis reference image and product ----------------------------------------------------

namespace synthesis {

std::string init_image_extension(const std::optional<std::string>& init_media_key) {
  if (!init_media_key) return "png";
  const std::string& key = *init_media_key;
  const std::size_t dot = key.rfind('.');
  const std::string ext = dot == std::string::npos ? key : key.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return "png";
  return ext;
}

std::string init_image_file_name(std::string_view inference_id, const std::optional<std::string>& init_media_key) {
  return fmt::format("sd-ref-{}.{}", inference_id, init_image_extension(init_media_key));
}

util::Task<Result<fs::path>> download_init_image(core::AppHandle app, std::string url, std::string inference_id,
                                                 std::optional<std::string> init_media_key, MediaLimit limit) {
  // The file lies directly in the private folder: a name with a separator is refused here,
  // before anything is fetched.
  auto path = engine::run_once::private_path(app, init_image_file_name(inference_id, init_media_key));
  if (!path.ok()) co_return make_err(std::move(path).error());

  // Room for the largest image allowed above the disk's floor, before anything is asked.
  const std::uint64_t max_bytes = limit.bytes();
  util::DiskFloor floor = engine::run_once::private_disk_floor(app);
  if (!floor.room_for(path->parent_path(), max_bytes)) co_return err_text(floor.text() + "，未下载");
  auto st = std::make_shared<ImageRead>(path.value(), max_bytes, floor);
  util::HttpRequest rq = media_request("GET", std::move(url));
  rq.follow_redirects = true;
  rq.on_head = [st](const util::HttpHead& head) { st->on_head(head); };
  rq.on_body = [st](std::string_view piece) { return st->on_body(piece); };
  util::Executor ex = co_await boost::asio::this_coro::executor;
  util::HttpClient client(ex, client_options());
  auto send_op = client.send(std::move(rq));
  util::HttpResult r = co_await std::move(send_op);

  auto too_large = [&](std::uint64_t bytes) {
    return err_text(fmt::format("参考图超过 {}MB 上限（当前 {} 字节）", limit.mb(), bytes));
  };
  Status<> outcome;
  const bool head_arrived = r.ok() || r.error().head_arrived();
  if (head_arrived && !is_success(st->status))
    outcome = err_text(status_text(st->status));
  else if (st->refused)
    outcome = too_large(*st->announced);
  else if (st->too_large)
    outcome = too_large(st->received);
  else if (st->disk_low)
    outcome = err_text(st->disk.text() + "，已停止下载");
  else if (st->file_error)
    outcome = err_text(*st->file_error);
  else if (!r.ok())
    outcome = err_text(auth::chosen_url_failure(std::move(r).error()));
  else
    outcome = st->finish();
  if (!outcome.ok()) {
    st->discard();
    co_return make_err(std::move(outcome).error());
  }
  co_return std::move(path).value();
}

util::Task<Status<>> upload_product(std::string url, engine::SynthesisOutput output) {
  util::HttpRequest rq = media_request("PUT", url);
  rq.headers = {{"Content-Type", std::string(output.mime)}};
  rq.body = std::move(output.bytes);
  // Only the status counts: the answer's body is read and dropped.
  rq.on_body = [](std::string_view) { return true; };
  util::Executor ex = co_await boost::asio::this_coro::executor;
  util::HttpClient client(ex, client_options());
  auto send_op = client.send(std::move(rq));
  util::HttpResult r = co_await std::move(send_op);

  long status = 0;
  if (r.ok()) {
    status = r->status();
  } else if (r.error().head) {
    // The head arrived but its body did not: the head is enough.
    status = r.error().head->status;
  } else {
    co_return err_text(auth::chosen_url_failure(std::move(r).error()));
  }
  if (is_success(status)) co_return Status<>{};
  co_return err_text(fmt::format("PUT {} {}", url_without_query(url), engine::status_with_reason(status)));
}

void clean_init_image(const std::optional<fs::path>& path) {
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

}  // namespace synthesis

}  // namespace orvanta::task
