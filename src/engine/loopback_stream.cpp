#include "engine/loopback_stream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace orvanta::engine {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using util::HttpError;
using util::HttpResult;

// Room asked of the socket per read: a burst of events comes in one read.
constexpr std::size_t kReadBytes = 64 * 1024;
// The largest head taken (a head is a few hundred bytes).
constexpr std::uint32_t kHeadLimit = 64 * 1024;

HttpError make_error(HttpError::Kind kind, std::string message) {
  HttpError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// The awaiting coroutine's completion handler, type-erased; invoking it posts the result to
// the handler's own executor.
class Completion {
 public:
  Completion() = default;
  template <class H>
  explicit Completion(H h) : p_(std::make_unique<Impl<H>>(std::move(h))) {}
  explicit operator bool() const { return static_cast<bool>(p_); }
  void operator()(HttpResult r) {
    auto p = std::move(p_);
    p->post(std::move(r));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(HttpResult r) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H h) : handler(std::move(h)) {}
    void post(HttpResult r) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, asio::append(std::move(handler), std::move(r)));
    }
    H handler;
  };
  std::unique_ptr<Base> p_;
};

// The answer's framing: the head's fields into an HttpHead, the body's pieces (chunked or not)
// to the receiver as the parser finds them, without a copy.
class ResponseReader final : public http::basic_parser<false> {
 public:
  ResponseReader(const std::function<void(const util::HttpHead&)>& on_head,
                 const std::function<bool(std::string_view)>& on_body)
      : on_head_(on_head), on_body_(on_body) {
    eager(true);
    header_limit(kHeadLimit);
    body_limit(boost::none);  // a stream is as long as the engine's answer
  }

  util::HttpHead head;
  // The receiver asked to stop, or a callback threw; the text says which.
  std::optional<std::string> stopped;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int, error_code&) override {}

  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override { head.status = code; }

  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value, error_code&) override {
    head.headers.emplace_back(std::string(name), std::string(value));
  }

  void on_header_impl(error_code& ec) override {
    // An interim head (1xx) is followed by the real one: the caller starts a new reader.
    if (head.status >= 100 && head.status < 200) return;
    if (!on_head_) return;
    try {
      on_head_(head);
    } catch (const std::exception& e) {
      stop(std::string("head callback failed: ") + e.what(), ec);
    } catch (...) {
      stop("head callback failed", ec);
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    deliver(std::string_view(body.data(), body.size()), ec);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    deliver(std::string_view(body.data(), body.size()), ec);
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  void deliver(std::string_view piece, error_code& ec) {
    if (piece.empty() || !on_body_) return;
    try {
      if (!on_body_(piece)) stop("transfer aborted by the receiver", ec);
    } catch (const std::exception& e) {
      stop(std::string("body callback failed: ") + e.what(), ec);
    } catch (...) {
      stop("body callback failed", ec);
    }
  }

  void stop(std::string why, error_code& ec) {
    stopped = std::move(why);
    ec = asio::error::operation_aborted;  // ends the parse here
  }

  const std::function<void(const util::HttpHead&)>& on_head_;
  const std::function<bool(std::string_view)>& on_body_;
};

}  // namespace

// --- LoopbackAnswer ---------------------------------------------------------------------------

struct LoopbackAnswer::Impl {
  Impl(const std::function<void(const util::HttpHead&)>& h, const std::function<bool(std::string_view)>& b)
      : on_head(h), on_body(b), reader(std::make_unique<ResponseReader>(h, b)) {}

  const std::function<void(const util::HttpHead&)>& on_head;
  const std::function<bool(std::string_view)>& on_body;
  std::unique_ptr<ResponseReader> reader;
  boost::beast::flat_buffer buffer;
  util::HttpError error;

  bool interim() const { return reader->head.status >= 100 && reader->head.status < 200; }
  bool final_head() const { return reader->is_header_done() && !interim(); }

  Step fail(HttpError e) {
    error = std::move(e);
    return Step::Failed;
  }

  HttpError broken(std::string message) const {
    if (!final_head()) return make_error(HttpError::Kind::NoResponse, std::move(message));
    HttpError e = make_error(HttpError::Kind::BodyFailed, std::move(message));
    e.head = reader->head;
    return e;
  }

  Step stopped() {
    HttpError e = make_error(HttpError::Kind::Aborted, std::move(*reader->stopped));
    if (final_head()) e.head = reader->head;
    return fail(std::move(e));
  }

  // Runs the parser over what is buffered.
  Step parse() {
    for (;;) {
      error_code ec;
      const std::size_t used = reader->put(buffer.data(), ec);
      buffer.consume(used);
      if (reader->stopped) return stopped();
      if (ec == http::error::need_more) return Step::More;
      if (ec)
        return fail(broken((final_head() ? "invalid response body: " : "invalid response head: ") + ec.message()));
      if (reader->is_done()) {
        if (!interim()) return Step::Done;
        // An interim answer: the real head follows.
        reader = std::make_unique<ResponseReader>(on_head, on_body);
        if (buffer.size() == 0) return Step::More;
        continue;
      }
      if (buffer.size() == 0 || used == 0) return Step::More;
    }
  }
};

LoopbackAnswer::LoopbackAnswer(const std::function<void(const util::HttpHead&)>& on_head,
                               const std::function<bool(std::string_view)>& on_body)
    : impl_(std::make_unique<Impl>(on_head, on_body)) {}

LoopbackAnswer::~LoopbackAnswer() = default;

char* LoopbackAnswer::prepare(std::size_t n) { return static_cast<char*>(impl_->buffer.prepare(n).data()); }

LoopbackAnswer::Step LoopbackAnswer::commit(std::size_t n) {
  impl_->buffer.commit(n);
  return impl_->parse();
}

LoopbackAnswer::Step LoopbackAnswer::feed(std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  return commit(bytes.size());
}

LoopbackAnswer::Step LoopbackAnswer::end() {
  ResponseReader& r = *impl_->reader;
  if (impl_->final_head() && r.need_eof()) {
    error_code ec;
    r.put_eof(ec);
    if (r.stopped) return impl_->stopped();
    if (!ec) return Step::Done;
  }
  return impl_->fail(impl_->broken(impl_->final_head() ? "connection closed before the end of the body"
                                                       : "connection closed before the response head was complete"));
}

const util::HttpHead& LoopbackAnswer::head() const { return impl_->reader->head; }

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
    if (settle(answer_.commit(n))) read();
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
