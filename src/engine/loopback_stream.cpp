#include "engine/loopback_stream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "util/http_completion.hpp"

namespace orvanta::engine {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using util::HttpError;
using util::HttpResult;

// Room asked of the socket per read: a burst of events comes in one read.
constexpr std::size_t kReadBytes = 64 * 1024;
// The largest head taken (a head is a few hundred bytes).
constexpr std::size_t kHeadLimit = 64 * 1024;

HttpError make_error(HttpError::Kind kind, std::string message) {
  HttpError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

using Completion = util::HttpCompletion;

}  // namespace

// --- LoopbackAnswer ---------------------------------------------------------------------------

struct LoopbackAnswer::Impl {
  enum class Phase { Head, ChunkSize, ChunkData, ChunkEnd, Trailers, Sized, ToClose, Done };

  Impl(const std::function<void(const util::HttpHead&)>& h, const std::function<bool(std::string_view)>& b)
      : on_head(h), on_body(b) {}

  const std::function<void(const util::HttpHead&)>& on_head;
  const std::function<bool(std::string_view)>& on_body;
  util::HttpHead head;
  bool final_head = false;  // the final (not interim) head has been read
  Phase phase = Phase::Head;
  std::uint64_t left = 0;      // of the chunk, or of a sized body
  std::size_t trailers = 0;    // bytes of trailer lines read
  util::HttpError error;
  // The unread bytes: [begin, end) of a buffer of `cap` bytes.
  std::unique_ptr<char[]> data;
  std::size_t cap = 0, begin = 0, end = 0;

  std::string_view unread() const { return {data.get() + begin, end - begin}; }
  void consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }

  char* prepare(std::size_t n) {
    if (cap - end < n) {
      // Move the unread bytes to the front, and grow when they and n do not fit.
      const std::size_t have = end - begin;
      if (have + n > cap) {
        const std::size_t grown = std::max(have + n, cap * 2);
        auto fresh = std::make_unique<char[]>(grown);
        if (have) std::memcpy(fresh.get(), data.get() + begin, have);
        data = std::move(fresh);
        cap = grown;
      } else if (have) {
        std::memmove(data.get(), data.get() + begin, have);
      }
      begin = 0;
      end = have;
    }
    return data.get() + end;
  }

  Step fail(HttpError e) {
    error = std::move(e);
    phase = Phase::Done;
    return Step::Failed;
  }

  HttpError broken(std::string message) const {
    if (!final_head) return make_error(HttpError::Kind::NoResponse, std::move(message));
    HttpError e = make_error(HttpError::Kind::BodyFailed, std::move(message));
    e.head = head;
    return e;
  }

  Step stop(std::string why) {
    HttpError e = make_error(HttpError::Kind::Aborted, std::move(why));
    if (final_head) e.head = head;
    return fail(std::move(e));
  }

  // Hands a piece of the body over; a step when that ends the answer.
  std::optional<Step> deliver(std::string_view piece) {
    if (piece.empty() || !on_body) return std::nullopt;
    try {
      if (!on_body(piece)) return stop("transfer aborted by the receiver");
    } catch (const std::exception& e) {
      return stop(std::string("body callback failed: ") + e.what());
    } catch (...) {
      return stop("body callback failed");
    }
    return std::nullopt;
  }

  // One line of the unread bytes, without its LF (and a CR before it); none while incomplete.
  std::optional<std::string_view> line(std::size_t& taken) const {
    const std::string_view u = unread();
    const std::size_t lf = u.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    taken = lf + 1;
    std::string_view l = u.substr(0, lf);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }

  static bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  }

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  // The head, once all of it is there: its status line and fields; the body's framing from them.
  Step read_head() {
    const std::string_view u = unread();
    std::size_t at = 0;
    std::size_t lines = 0;
    util::HttpHead h;
    for (;;) {
      const std::size_t lf = u.find('\n', at);
      if (lf == std::string_view::npos) {
        if (u.size() > kHeadLimit) return fail(broken("invalid response head: larger than the limit"));
        return Step::More;
      }
      std::string_view l = u.substr(at, lf - at);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      at = lf + 1;
      if (at > kHeadLimit) return fail(broken("invalid response head: larger than the limit"));
      if (lines++ == 0) {
        // HTTP/1.x NNN reason
        if (l.size() < 12 || l.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(l[7])) || l[8] != ' ' ||
            !std::isdigit(static_cast<unsigned char>(l[9])) || !std::isdigit(static_cast<unsigned char>(l[10])) ||
            !std::isdigit(static_cast<unsigned char>(l[11])) || (l.size() > 12 && l[12] != ' '))
          return fail(broken("invalid response head: bad status line"));
        h.status = (l[9] - '0') * 100 + (l[10] - '0') * 10 + (l[11] - '0');
        continue;
      }
      if (l.empty()) break;
      if (l.front() == ' ' || l.front() == '\t') {
        if (h.headers.empty()) return fail(broken("invalid response head: bad field"));
        h.headers.back().second.append(" ").append(trim(l));
        continue;
      }
      const std::size_t colon = l.find(':');
      if (colon == std::string_view::npos || colon == 0) return fail(broken("invalid response head: bad field"));
      h.headers.emplace_back(std::string(l.substr(0, colon)), std::string(trim(l.substr(colon + 1))));
    }
    consume(at);
    if (h.status < 100) return fail(broken("invalid response head: bad status"));
    if (h.status < 200 && h.status != 101) return Step::More;  // an interim head: the real one follows
    head = std::move(h);
    final_head = true;
    // The framing of the body (as RFC 9112 orders it): none, chunked, sized, or up to the close.
    std::optional<std::string_view> coding;
    std::optional<std::string_view> length;
    for (const auto& [k, v] : head.headers) {
      if (iequals(k, "Transfer-Encoding")) coding = v;
      if (iequals(k, "Content-Length")) {
        if (length && *length != v) return fail(broken("invalid response head: conflicting lengths"));
        length = v;
      }
    }
    if (head.status == 204 || head.status == 304 || head.status == 101) {
      phase = Phase::Done;
    } else if (coding) {
      std::string_view last = *coding;
      if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
      phase = iequals(trim(last), "chunked") ? Phase::ChunkSize : Phase::ToClose;
    } else if (length) {
      std::uint64_t n = 0;
      if (length->empty()) return fail(broken("invalid response head: bad length"));
      for (char c : *length) {
        if (c < '0' || c > '9' || n > (std::uint64_t(1) << 60)) return fail(broken("invalid response head: bad length"));
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      left = n;
      phase = n == 0 ? Phase::Done : Phase::Sized;
    } else {
      phase = Phase::ToClose;
    }
    if (on_head) {
      try {
        on_head(head);
      } catch (const std::exception& e) {
        return stop(std::string("head callback failed: ") + e.what());
      } catch (...) {
        return stop("head callback failed");
      }
    }
    return phase == Phase::Done ? Step::Done : Step::More;
  }

  // Runs over what is unread, handing the body over as it is found.
  Step parse() {
    for (;;) {
      switch (phase) {
        case Phase::Done:
          return error.message.empty() && final_head ? Step::Done : Step::Failed;
        case Phase::Head: {
          const bool was_final = final_head;
          const std::size_t before = end - begin;
          const Step s = read_head();
          if (s != Step::More) return s;
          if (final_head != was_final) continue;       // the final head: on to the body
          if (end - begin == before) return Step::More;  // the head is not complete yet
          continue;                                     // an interim head was passed over
        }
        case Phase::ChunkSize: {
          std::size_t taken = 0;
          const auto l = line(taken);
          if (!l) {
            if (end - begin > 4096) return fail(broken("invalid chunk size line"));
            return Step::More;
          }
          std::uint64_t size = 0;
          std::size_t i = 0;
          for (; i < l->size() && std::isxdigit(static_cast<unsigned char>((*l)[i])); ++i) {
            if (size > (std::uint64_t(1) << 56)) return fail(broken("invalid chunk size"));
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>((*l)[i])));
            size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
          }
          const std::string_view rest = trim(l->substr(i));
          if (i == 0 || (!rest.empty() && rest.front() != ';')) return fail(broken("invalid chunk size"));
          consume(taken);
          left = size;
          phase = size == 0 ? Phase::Trailers : Phase::ChunkData;
          continue;
        }
        case Phase::ChunkData:
        case Phase::Sized: {
          const std::string_view u = unread();
          if (u.empty()) return Step::More;
          const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, u.size()));
          const std::string_view piece = u.substr(0, k);
          consume(k);
          left -= k;
          if (left == 0) phase = phase == Phase::Sized ? Phase::Done : Phase::ChunkEnd;
          if (auto s = deliver(piece)) return *s;
          if (phase == Phase::Done) return Step::Done;
          continue;
        }
        case Phase::ChunkEnd: {
          const std::string_view u = unread();
          if (u.empty() || (u[0] == '\r' && u.size() < 2)) return Step::More;
          if (u[0] == '\n') {
            consume(1);
          } else if (u[0] == '\r' && u[1] == '\n') {
            consume(2);
          } else {
            return fail(broken("invalid chunk end"));
          }
          phase = Phase::ChunkSize;
          continue;
        }
        case Phase::Trailers: {
          std::size_t taken = 0;
          const auto l = line(taken);
          if (!l) {
            if (trailers + (end - begin) > kHeadLimit) return fail(broken("invalid trailers: larger than the limit"));
            return Step::More;
          }
          consume(taken);
          trailers += taken;
          if (trailers > kHeadLimit) return fail(broken("invalid trailers: larger than the limit"));
          if (l->empty()) {
            phase = Phase::Done;
            return Step::Done;
          }
          continue;
        }
        case Phase::ToClose: {
          const std::string_view u = unread();
          if (u.empty()) return Step::More;
          consume(u.size());
          if (auto s = deliver(u)) return *s;
          return Step::More;
        }
      }
    }
  }
};

LoopbackAnswer::LoopbackAnswer(const std::function<void(const util::HttpHead&)>& on_head,
                               const std::function<bool(std::string_view)>& on_body)
    : impl_(std::make_unique<Impl>(on_head, on_body)) {}

LoopbackAnswer::~LoopbackAnswer() = default;

char* LoopbackAnswer::prepare(std::size_t n) { return impl_->prepare(n); }

LoopbackAnswer::Step LoopbackAnswer::commit(std::size_t n) {
  impl_->end += n;
  if (impl_->phase == Impl::Phase::Done) return impl_->final_head && impl_->error.message.empty() ? Step::Done : Step::Failed;
  return impl_->parse();
}

LoopbackAnswer::Step LoopbackAnswer::feed(std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  return commit(bytes.size());
}

LoopbackAnswer::Step LoopbackAnswer::end() {
  if (impl_->phase == Impl::Phase::ToClose) {
    impl_->phase = Impl::Phase::Done;
    return Step::Done;
  }
  if (impl_->phase == Impl::Phase::Done) return impl_->final_head && impl_->error.message.empty() ? Step::Done : Step::Failed;
  return impl_->fail(impl_->broken(impl_->final_head ? "connection closed before the end of the body"
                                                     : "connection closed before the response head was complete"));
}

const util::HttpHead& LoopbackAnswer::head() const { return impl_->head; }

const util::HttpError& LoopbackAnswer::error() const { return impl_->error; }

util::HttpError LoopbackAnswer::broken(std::string message) const { return impl_->broken(std::move(message)); }

namespace {

// The part of an exchange the cancellation reaches.
class Cancellable {
 public:
  virtual ~Cancellable() = default;
  virtual void cancel() = 0;
};

// One exchange, driven by the completion handlers of its socket on the awaiting coroutine's
// executor; the handlers hold it alive. Each wake-up of the socket is one read and one pass of
// the parser over what it gave. On a loop of its own (the network loop) the socket runs on the
// loop's executor as it is, not through the type-erased one.
template <class Executor>
class Exchange final : public Cancellable, public std::enable_shared_from_this<Exchange<Executor>> {
  using socket_type = asio::basic_stream_socket<tcp, Executor>;
  using timer_type = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;
  using std::enable_shared_from_this<Exchange<Executor>>::shared_from_this;

 public:
  Exchange(Executor ex, LoopbackPost post)
      : post_(std::move(post)), socket_(ex), deadline_(ex), answer_(post_.on_head, post_.on_body) {}

  void start(Completion done) {
    done_ = std::move(done);
    request_ = "POST " + post_.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(post_.port) +
               "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(post_.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (post_.total_timeout.count() > 0) {
      deadline_.expires_after(post_.total_timeout);
      deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec || self->finished_) return;
        self->timed_out_ = true;
        // A read held back has no pending operation to end.
        if (self->held_back_) return self->finish(make_err(self->timeout_error()));
        error_code ignored;
        self->socket_.close(ignored);  // the pending operation ends with an error
      });
    }
    const tcp::endpoint to(asio::ip::address_v4::loopback(), post_.port);
    socket_.async_connect(to, [self = shared_from_this()](const error_code& ec) { self->connected(ec); });
  }

  void cancel() override { finish(make_err(make_error(HttpError::Kind::Cancelled, "request cancelled"))); }

 private:
  void connected(const error_code& ec) {
    if (finished_) return;
    if (ec) {
      if (timed_out_) return finish(make_err(timeout_error()));
      HttpError e = make_error(HttpError::Kind::NoResponse, "Failed to connect to 127.0.0.1 port " +
                                                                std::to_string(post_.port) + ": " + ec.message());
      e.connect_failed = true;
      return finish(make_err(std::move(e)));
    }
    const std::array<asio::const_buffer, 2> out{asio::buffer(request_), asio::buffer(post_.body)};
    asio::async_write(socket_, out, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->sent(ec);
    });
  }

  void sent(const error_code& ec) {
    if (finished_) return;
    if (ec) {
      if (timed_out_) return finish(make_err(timeout_error()));
      return finish(make_err(make_error(HttpError::Kind::NoResponse, "failed sending the request: " + ec.message())));
    }
    // Sent whole: a long generation no longer holds its request's body.
    std::string().swap(post_.body);
    read();
  }

  // One read per wake-up of the socket. (The read after it finds the socket empty and waits:
  // Asio tries a read at once before it waits, which costs less than re-arming the wait.)
  void read() {
    socket_.async_read_some(asio::buffer(answer_.prepare(kReadBytes), kReadBytes),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) { self->received(ec, n); });
  }

  void received(const error_code& ec, std::size_t n) {
    if (finished_) return;
    if (ec) {
      if (timed_out_) return finish(make_err(timeout_error()));
      if (ec == asio::error::eof) {
        settle(answer_.end());
        return;
      }
      return finish(make_err(answer_.broken(ec.message())));
    }
    if (settle(answer_.commit(n))) read_unless_held_back();
  }

  // The next read, unless the receiver holds the stream back: then once it lets it go on.
  void read_unless_held_back() {
    if (!post_.hold_back) return read();
    auto self = shared_from_this();
    auto resume = [self] {
      asio::post(self->socket_.get_executor(), [self] {
        self->held_back_ = false;
        if (!self->finished_) self->read();
      });
    };
    held_back_ = true;
    if (post_.hold_back(std::move(resume))) return;
    held_back_ = false;
    read();
  }

  // Finishes the exchange once the answer is complete or failed; true while it goes on.
  bool settle(LoopbackAnswer::Step step) {
    switch (step) {
      case LoopbackAnswer::Step::More:
        return true;
      case LoopbackAnswer::Step::Done: {
        util::HttpResponse r;
        r.head = answer_.head();
        r.effective_url = "http://127.0.0.1:" + std::to_string(post_.port) + post_.target;
        finish(std::move(r));
        return false;
      }
      case LoopbackAnswer::Step::Failed:
        finish(make_err(answer_.error()));
        return false;
    }
    return false;
  }

  HttpError timeout_error() {
    HttpError e = answer_.broken("Operation timed out after " + std::to_string(post_.total_timeout.count()) + " milliseconds");
    e.timed_out = true;
    return e;
  }

  void finish(HttpResult r) {
    if (finished_) return;
    finished_ = true;
    error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
    // The request's callbacks may hold the caller's resources: none is called from here on.
    post_.on_head = nullptr;
    post_.on_body = nullptr;
    post_.hold_back = nullptr;
    if (done_) done_(std::move(r));
  }

  LoopbackPost post_;
  socket_type socket_;
  timer_type deadline_;
  LoopbackAnswer answer_;
  std::string request_;
  Completion done_;
  bool timed_out_ = false;
  bool finished_ = false;
  bool held_back_ = false;  // no read pending: the receiver holds the stream back
};

// Starts the exchange on the awaiting coroutine's executor once its handler exists.
struct Initiation {
  LoopbackPost post;

  template <class Handler>
  void operator()(Handler handler) {
    util::Executor ex = asio::get_associated_executor(handler);
    if (util::is_serial(ex)) {
      // A loop that one thread runs (util::is_serial only says so of an io_context).
      auto& loop = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
      auto e = std::make_shared<Exchange<asio::io_context::executor_type>>(loop.get_executor(), std::move(post));
      connect_slot(handler, e, ex);
      e->start(Completion(std::move(handler)));
      return;
    }
    auto e = std::make_shared<Exchange<util::Executor>>(ex, std::move(post));
    connect_slot(handler, e, ex);
    e->start(Completion(std::move(handler)));
  }

  // Connects the awaiting coroutine's cancellation slot to the exchange.
  template <class Handler>
  static void connect_slot(Handler& handler, const std::shared_ptr<Cancellable>& x, const util::Executor& ex) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.assign([w = std::weak_ptr<Cancellable>(x), ex](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      asio::post(ex, [w] {
        if (auto x = w.lock()) x->cancel();
      });
    });
  }
};

}  // namespace

// Not a coroutine: the exchange starts when the result is awaited.
util::Task<util::HttpResult> post_loopback(LoopbackPost post) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(Initiation{std::move(post)},
                                                                                 asio::use_awaitable);
}

}  // namespace orvanta::engine
