/*
 * Answers HEAD and GET for scripted file contents by taking over connections of an HttpServer.
 * Registering content puts a handler on both methods of a path; on a request it picks the plain or
 * TLS stream and runs one shared routine that settles status, range and headers, then sends the
 * body piece by piece. Body progress goes into a counter block held jointly by the FileServer and
 * its handlers, so a test thread can wait on bytes or stalls while a server thread is still
 * writing. The send loop checks the server's stopping flag between pieces, so a stalled answer
 * does not hold up shutdown.
 */
#include "fakes/file_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace orvanta::testing {

namespace asio = boost::asio;

// Counters written by connection threads and read by tests. Handlers hold it through a shared_ptr,
// so on a borrowed server it stays valid for routes that outlive the FileServer.
struct FileServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::uint64_t sent = 0;
  std::size_t stalls = 0;

  void add_sent(std::uint64_t n) {
    {
      std::lock_guard lk(mu);
      sent += n;
    }
    // Notified after the lock is released, so a woken waiter does not block at once on the same
    // mutex.
    cv.notify_all();
  }
  void add_stall() {
    {
      std::lock_guard lk(mu);
      ++stalls;
    }
    cv.notify_all();
  }
};

std::uint64_t ServedFile::size() const {
  if (data) return data->size();
  // A file that is missing or unreadable counts as 0 bytes instead of throwing. The size is asked
  // of the disk afresh for each answer.
  std::error_code ec;
  auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}

ServedFile ServedFile::of(std::string bytes) {
  ServedFile s;
  s.data = std::make_shared<const std::string>(std::move(bytes));
  return s;
}

ServedFile ServedFile::of_file(std::filesystem::path path) {
  ServedFile s;
  s.file = std::move(path);
  return s;
}

namespace {

// The content's bytes [first, first + n).
class Source {
 public:
  // Keeps a reference to the ServedFile, which must outlive this object. A failed open leaves fd_
  // negative, and read() then returns an empty view.
  explicit Source(const ServedFile& s) : file_(s) {
    if (!s.data) fd_ = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The returned view points into the content or into buf_, so with a disk file it holds good just
  // until the next call. It may be shorter than n; empty means end of file or a failed read.
  std::string_view read(std::uint64_t first, std::size_t n) {
    if (file_.data) return std::string_view(*file_.data).substr(first, n);
    buf_.resize(n);
    ssize_t got = ::pread(fd_, buf_.data(), n, static_cast<off_t>(first));
    return got <= 0 ? std::string_view() : std::string_view(buf_.data(), static_cast<std::size_t>(got));
  }

 private:
  const ServedFile& file_;
  int fd_ = -1;
  std::vector<char> buf_;
};

// "bytes=first-" or "bytes=first-last".
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(std::string_view v) {
  if (v.substr(0, 6) != "bytes=") return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  // A suffix range such as "bytes=-500" has its dash at 0 and yields nothing, so the answer is the
  // whole file. "bytes=100-199" gives (100, 199) and "bytes=100-" gives (100, none).
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::uint64_t first = std::stoull(std::string(v.substr(0, dash)));
  std::optional<std::uint64_t> last;
  if (dash + 1 < v.size()) last = std::stoull(std::string(v.substr(dash + 1)));
  return std::make_pair(first, last);
}

template <class Stream>
bool write_all(Stream& s, std::string_view data) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

// Writes one complete answer to the stream. Returning early is how a body gets cut: the connection
// closes behind it, leaving the client short of the promised length or without the last chunk.
template <class Stream>
void answer(Stream& s, Takeover& tk, const ServedFile& served, FileServer::State& st) {
  const RecordedRequest& rq = tk.request;
  const bool head_only = rq.method == "HEAD";
  const std::uint64_t size = served.size();
  std::string h;
  auto add_version_headers = [&] {
    if (served.etag) h += "ETag: " + *served.etag + "\r\n";
    if (served.last_modified) h += "Last-Modified: " + *served.last_modified + "\r\n";
  };

  if (head_only) {
    // h is assigned here, not appended to, so the version headers have to be added after this
    // line.
    h = "HTTP/1.1 " + std::to_string(served.head_status) + " X\r\n";
    if (served.head_length) h += "Content-Length: " + std::to_string(served.head_size.value_or(size)) + "\r\n";
    add_version_headers();
    h += "Connection: close\r\n\r\n";
    write_all(s, h);
    return;
  }
  // A scripted status comes before the range handling, so a Range header has no effect on it.
  if (served.get_status != 0) {
    const std::string body = "status " + std::to_string(served.get_status);
    h = "HTTP/1.1 " + std::to_string(served.get_status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    write_all(s, h);
    return;
  }

  std::uint64_t first = 0, end = size;  // [first, end)
  int status = 200;
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range;
  if (auto r = rq.header("Range")) range = parse_range(*r);
  if (range && served.honour_if_range) {
    // Dropping the range turns the answer into a 200 with the whole file, so a client holding a
    // stale part starts again from byte 0.
    if (auto ir = rq.header("If-Range"); ir && (!served.etag || *ir != *served.etag)) range.reset();
  }
  if (range && served.range == ServedFile::RangeMode::Refuse) {
    h = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    write_all(s, h);
    return;
  }
  if (range && served.range == ServedFile::RangeMode::Honour) {
    if (range->first >= size) {
      h = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      write_all(s, h);
      return;
    }
    first = range->first;
    // The last byte of a range is inclusive while end is exclusive. With 100 bytes, "bytes=10-19"
    // gives first 10 and end 20, so 10 bytes go out. A last byte beyond the file leaves end at
    // size.
    if (range->second && *range->second + 1 < size) end = *range->second + 1;
    status = 206;
  }

  h = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content\r\n" : " OK\r\n");
  if (status == 206) {
    // Shifts just the start that is shown: a range from 100 with a shift of 5 claims to start at
    // 105, while the body still starts at 100.
    const std::int64_t shown = static_cast<std::int64_t>(first) + served.content_range_shift;
    h += "Content-Range: bytes " + std::to_string(shown) + "-" + std::to_string(end - 1) + "/" + std::to_string(size) +
         "\r\n";
  }
  // Chunked framing takes precedence over Content-Length. With neither, the client learns the end
  // of the body from the close.
  if (served.chunked) h += "Transfer-Encoding: chunked\r\n";
  else if (served.get_length) h += "Content-Length: " + std::to_string(end - first) + "\r\n";
  add_version_headers();
  h += "Connection: close\r\n\r\n";
  if (!write_all(s, h)) return;

  Source src(served);
  std::uint64_t pos = first;
  bool stalled = false;
  while (pos < end) {
    if (tk.stopping) return;
    // close_at and stall_at are offsets in the file, not counts of bytes sent. A resumed range
    // that starts at or past close_at therefore gets its head and no body.
    if (served.close_at && pos >= *served.close_at) return;
    if (served.stall_at && !stalled && pos >= *served.stall_at) {
      stalled = true;
      st.add_stall();
      // The gate is polled in 20 ms steps because opening it and stopping the server are separate
      // events, and the loop has to notice either one.
      while (!tk.stopping && !(served.stall_gate && served.stall_gate->wait_for(std::chrono::milliseconds(20)))) {
        if (!served.stall_gate) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (tk.stopping) return;
    }
    std::uint64_t limit = end;
    // Pieces are cut so that a write ends exactly on the next stop. With a piece of 65536 and
    // close_at 100000, the writes are 65536 and then 34464 bytes.
    if (served.close_at && *served.close_at > pos) limit = std::min(limit, *served.close_at);
    if (served.stall_at && !stalled && *served.stall_at > pos) limit = std::min(limit, *served.stall_at);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(served.piece, limit - pos));
    std::string_view bytes = src.read(pos, n);
    // Guards against a file that shrank or could not be opened. In chunked mode an empty piece
    // would also be sent as size 0, which ends the body.
    if (bytes.empty()) return;
    bool ok;
    if (served.chunked) {
      char size_line[32];
      int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
      ok = write_all(s, std::string_view(size_line, static_cast<std::size_t>(k))) && write_all(s, bytes) &&
           write_all(s, "\r\n");
    } else {
      ok = write_all(s, bytes);
    }
    if (!ok) return;
    pos += bytes.size();
    // Counts content bytes after a successful write; chunk size lines and line ends are left out.
    st.add_sent(bytes.size());
  }
  // Reached just when the loop ran to end, so a cut body lacks this terminator and the client can
  // tell.
  if (served.chunked) write_all(s, "0\r\n\r\n");
}

}  // namespace

FileServer::FileServer(HttpServerOptions opts)
    : owned_(std::make_unique<HttpServer>(opts)), server_(*owned_), state_(std::make_shared<State>()) {}

FileServer::FileServer(HttpServer& on) : server_(on), state_(std::make_shared<State>()) {}

FileServer::~FileServer() {
  // A borrowed server is left running, with the routes still in place.
  if (owned_) owned_->stop();
}

void FileServer::serve(const std::string& path, ServedFile served) {
  // Answers already under way keep the content they started with when a later call replaces the
  // route.
  auto shared = std::make_shared<const ServedFile>(std::move(served));
  auto st = state_;
  TakeoverHandler h = [shared, st](Takeover& tk) {
    if (tk.plain) answer(*tk.plain, tk, *shared, *st);
    else if (tk.tls) answer(*tk.tls, tk, *shared, *st);
  };
  server_.route_takeover("HEAD", path, h);
  server_.route_takeover("GET", path, h);
}

void FileServer::redirect(const std::string& from, const std::string& to, int status) {
  // The absolute URL is built now, from the server's present address and port.
  Response r = Response::redirect(status, server_.url(to));
  r.close_after = true;
  server_.route("HEAD", from, r);
  server_.route("GET", from, r);
}

std::uint64_t FileServer::body_bytes_sent() const {
  std::lock_guard lk(state_->mu);
  return state_->sent;
}

bool FileServer::wait_body_bytes(std::uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  // The predicate is checked before waiting, so a count reached earlier returns true at once.
  return state_->cv.wait_for(lk, timeout, [&] { return state_->sent >= n; });
}

std::size_t FileServer::stalls_reached() const {
  std::lock_guard lk(state_->mu);
  return state_->stalls;
}

bool FileServer::wait_stalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->stalls >= n; });
}

}  // namespace orvanta::testing
