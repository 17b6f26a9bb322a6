#include "ws/link.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "auth/api_base.hpp"
#include "auth/login.hpp"
#include "auth/remote_config.hpp"
#include "inference/memory_budget.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "ws/direct_write.hpp"
#include "ws/dispatch.hpp"
#include "ws/messages.hpp"
#include "ws/writer_here.hpp"

namespace orvanta::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLog = "ws";

std::atomic<std::int64_t> g_handshake_timeout_ms{0};

std::chrono::milliseconds handshake_timeout() {
  auto v = g_handshake_timeout_ms.load();
  if (v > 0) return std::chrono::milliseconds(v);
  return kHandshakeTimeout;
}

std::atomic<std::int64_t> g_idle_timeout_ms{0};

std::chrono::milliseconds idle_timeout() {
  auto v = g_idle_timeout_ms.load();
  if (v > 0) return std::chrono::milliseconds(v);
  return kIdleTimeout;
}

// Withdraws the published sender; closing the queue lets its writer finish what was queued.
void withdraw_sender(core::AppState& s) {
  auto old = s.ws_sender.exchange(std::nullopt);
  if (old && *old) (*old)->close();
}

struct Endpoint {
  bool tls = true;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<Endpoint> parse_url(std::string_view url) {
  Endpoint e;
  auto p = url.find("://");
  if (p == std::string_view::npos) return err_text("地址缺少协议");
  std::string_view scheme = url.substr(0, p);
  if (scheme == "wss")
    e.tls = true;
  else if (scheme == "ws")
    e.tls = false;
  else
    return err_text("不支持的协议");
  std::string_view rest = url.substr(p + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  e.target = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  if (!e.target.empty() && e.target[0] == '?') e.target.insert(0, "/");
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return err_text("地址格式错误");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return err_text("地址缺少主机");
  e.host = std::string(host);
  e.port = port.empty() ? std::string(e.tls ? "443" : "80") : std::string(port);
  e.host_header = std::string(authority);
  return e;
}

// One read result of the connection.
struct Inbound {
  enum class Kind { Text, Other, Closed, Error, End };
  Kind kind = Kind::End;
  std::string text;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  std::string error;
};

// One open connection, shared by its reader and writer. Every operation runs on the network
// loop (the reader and the writer are started there; its one thread serialises them), as the
// WebSocket stream requires.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual util::Task<Inbound> read() = 0;
  // One text frame; `text` stays alive and unchanged until `done` is told. One write at a time.
  virtual void write_text(const std::string& text, std::shared_ptr<WriteDone> done) = 0;
  // One text frame straight onto the socket, when nothing else is being written (see
  // ws/direct_write.hpp); `done` is told only when it says Pending. One write at a time.
  virtual Direct write_now(std::string_view text, const std::shared_ptr<WriteDone>& done) = 0;
  // Close frame without a status code.
  virtual void close(std::shared_ptr<WriteDone> done) = 0;
  // Tears the socket down at once.
  virtual void shutdown() = 0;
  // When the socket last took bytes of a write (or a write began after none was in flight).
  virtual std::chrono::steady_clock::time_point write_progress_at() const = 0;
  virtual void note_write_started() = 0;

  // Set when the link no longer wants frames from this connection.
  std::atomic<bool> stopped{false};
};

// The transports under the WebSocket layer. They differ from the library's streams only in how
// the WebSocket layer tears them down once it has finished with a connection (after a close
// handshake, or after failing the connection on a frame that breaks the protocol or the size
// limit): the socket is closed at once. The library's own teardown would first drain whatever
// the platform still sends (a whole oversized frame) and report that teardown's error instead of
// the cause.
//
// They run on the network loop's own executor type: the link lives on that loop, whose one thread
// serialises its work, and each of the many small operations of a frame's way then dispatches
// without the type-erased executor. Their socket is a CountedSocket, which the link also writes
// frames onto at once.

template <class Handler>
void close_now_and_complete(NetSocket& sock, Handler&& handler) {
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  asio::post(sock.get_executor(), asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
}

class TlsTransport : public beast::ssl_stream<CountedSocket> {
 public:
  using beast::ssl_stream<CountedSocket>::ssl_stream;

  template <class Handler>
  friend void async_teardown(beast::role_type, TlsTransport& s, Handler&& handler) {
    close_now_and_complete(s.next_layer(), std::forward<Handler>(handler));
  }
};

class PlainTransport : public CountedSocket {
 public:
  using CountedSocket::CountedSocket;

  template <class Handler>
  friend void async_teardown(beast::role_type, PlainTransport& s, Handler&& handler) {
    close_now_and_complete(s, std::forward<Handler>(handler));
  }
};

using TlsWs = websocket::stream<TlsTransport>;
using PlainWs = websocket::stream<PlainTransport>;

// The limits of the WebSocket layer: the connect limit also bounds a close handshake; while a
// read waits for the platform (`watching`), a ping follows half the idle limit of silence and
// the connection is given up after the other half.
websocket::stream_base::timeout ws_timeouts(bool watching) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake_timeout();
  t.idle_timeout = watching ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_timeout())
                            : websocket::stream_base::none();
  t.keep_alive_pings = watching;
  return t;
}

template <class Ws>
class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(NetExecutor ex, std::unique_ptr<ssl::context> ctx) : ctx_(std::move(ctx)), ws_(make(ex, ctx_.get())) {
    // The TLS layer would give its record buffers back after every read and write and take them
    // anew for the next: the link keeps them.
    if constexpr (kTls) SSL_clear_mode(ws_.next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }

  Ws& ws() { return ws_; }

  util::Task<Inbound> read() override {
    beast::flat_buffer buf;
    // The platform's silence counts only while a read waits for it: a frame whose dispatch
    // takes long does not make the platform look dead.
    ws_.set_option(ws_timeouts(true));
    auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    ws_.set_option(ws_timeouts(false));
    Inbound in;
    if (!ec) {
      if (ws_.got_text()) {
        in.kind = Inbound::Kind::Text;
        in.text = beast::buffers_to_string(buf.data());
      } else {
        in.kind = Inbound::Kind::Other;
      }
      co_return in;
    }
    if (ec == websocket::error::closed) {
      in.kind = Inbound::Kind::Closed;
      const auto& r = ws_.reason();
      if (r.code != websocket::close_code::none) in.close_code = static_cast<std::uint16_t>(r.code);
      in.close_reason = std::string(r.reason.c_str(), r.reason.size());
      co_return in;
    }
    // A close frame with a code counts as the server's close even when the teardown after it
    // failed (a TLS peer that drops the connection without close_notify).
    if (ws_.reason().code != websocket::close_code::none) {
      in.kind = Inbound::Kind::Closed;
      in.close_code = static_cast<std::uint16_t>(ws_.reason().code);
      in.close_reason = std::string(ws_.reason().reason.c_str(), ws_.reason().reason.size());
      co_return in;
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated) {
      in.kind = Inbound::Kind::End;
      co_return in;
    }
    in.kind = Inbound::Kind::Error;
    in.error = ec == websocket::error::message_too_big ? std::string("frame larger than the limit") : ec.message();
    co_return in;
  }

  void write_text(const std::string& text, std::shared_ptr<WriteDone> done) override {
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [done = std::move(done)](const boost::system::error_code& ec, std::size_t) {
      done->written(!ec);
    });
  }

  Direct write_now(std::string_view text, const std::shared_ptr<WriteDone>& done) override {
    CountedSocket& sock = beast::get_lowest_layer(ws_);
    // A connection that sent or got a Close frame takes no more frames: its layers answer that.
    if (text.size() > kDirectFrameLimit || !ws_.is_open() || !sock.idle()) return Direct::Busy;
    frame_.clear();
    append_masked_text(frame_, text, masks_.next());
    if constexpr (kTls) {
      if (!sealer_.seal(ws_.next_layer().native_handle(), frame_)) return Direct::Busy;
      return sock.send_now(sealer_.sealed(), done);
    } else {
      return sock.send_now(frame_, done);
    }
  }

  void close(std::shared_ptr<WriteDone> done) override {
    ws_.async_close(websocket::close_reason{},
                    [done = std::move(done)](const boost::system::error_code& ec) { done->written(!ec); });
  }

  std::chrono::steady_clock::time_point write_progress_at() const override {
    return beast::get_lowest_layer(ws_).progress_at();
  }
  void note_write_started() override { beast::get_lowest_layer(ws_).note_progress(); }

  void shutdown() override {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;
  static Ws make(NetExecutor ex, ssl::context* ctx) {
    if constexpr (kTls)
      return Ws(ex, *ctx);
    else
      return Ws(ex);
  }
  std::unique_ptr<ssl::context> ctx_;  // outlives the stream (declared first)
  Ws ws_;
  // The frames written at once: the frame being made, its mask keys and its TLS records.
  std::string frame_;
  MaskKeys masks_;
  TlsSealer sealer_;
};

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

void set_ws_options(auto& ws) {
  ws.set_option(ws_timeouts(false));
  ws.read_message_max(kMaxInboundMessage);
}

template <class Ws>
util::Task<Status<>> connect_stream(ConnectionImpl<Ws>& conn, const Endpoint& ep, tcp::resolver::results_type results) {
  Ws& ws = conn.ws();
  NetSocket& sock = beast::get_lowest_layer(ws);
  // The connect limit covers TCP and TLS: the socket is closed when it passes.
  struct Limit {
    bool passed = false;
    bool over = false;  // connected (or failed): the limit no longer applies
  };
  auto limit = std::make_shared<Limit>();
  NetTimer timer(sock.get_executor(), handshake_timeout());
  timer.async_wait([&sock, limit](const boost::system::error_code& ec) {
    if (ec || limit->over) return;
    limit->passed = true;
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  struct EndLimit {
    std::shared_ptr<Limit> l;
    NetTimer& t;
    ~EndLimit() {
      l->over = true;
      t.cancel();
    }
  } end_limit{limit, timer};
  const auto failure = [&](const boost::system::error_code& ec) {
    return err_text(limit->passed ? beast::error_code(beast::error::timeout).message() : ec.message());
  };
  auto [cec, cep] = co_await asio::async_connect(sock, results, asio::as_tuple(asio::use_awaitable));
  (void)cep;
  if (cec) co_return failure(cec);
  // The link carries small messages that each wait for nobody (a token, a task's result): with
  // Nagle's algorithm a small write waits for the acknowledgement of the one before, which a
  // peer that delays its ACKs sends some 40 ms later (200 ms on some stacks).
  boost::system::error_code nec;
  sock.set_option(tcp::no_delay(true), nec);
  if (nec) co_return err_text("TCP_NODELAY: " + nec.message());
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = ws.next_layer();
    if (!is_ip_literal(ep.host)) {
      if (!SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str())) co_return err_text("TLS SNI 设置失败");
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(ep.host));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return failure(hec);
  }
  // From here the WebSocket layer keeps its own limits.
  limit->over = true;
  timer.cancel();
  set_ws_options(ws);
  auto [wec] = co_await ws.async_handshake(ep.host_header, ep.target, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return err_text(wec.message());
  co_return Status<>{};
}

// Opens the connection: TCP, TLS (peer, SNI and host name verified), WebSocket upgrade, each
// bounded by the handshake limit.
util::Task<Result<std::shared_ptr<Connection>>> open_connection(std::string url) {
  auto ep_r = parse_url(url);
  if (!ep_r.ok()) co_return make_err(std::move(ep_r).error());
  Endpoint ep = std::move(ep_r).value();
  util::Executor ex = co_await asio::this_coro::executor;
  // The connection runs on the loop's own executor, which takes a loop that one thread runs.
  if (!util::is_serial(ex)) co_return err_text("WS 连接须运行在网络线程上");
  const NetExecutor net = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).get_executor();

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return err_text(rec.message());

  if (ep.tls) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_peer);
    boost::system::error_code cec;
    if (const char* ca = std::getenv("ORVANTA_CA_FILE"); ca && *ca)
      ctx->load_verify_file(ca, cec);
    else
      ctx->set_default_verify_paths(cec);
    if (cec) co_return err_text(cec.message());
    auto conn = std::make_shared<ConnectionImpl<TlsWs>>(net, std::move(ctx));
    auto op = connect_stream(*conn, ep, results);
    auto st = co_await std::move(op);
    if (!st.ok()) co_return make_err(std::move(st).error());
    co_return std::shared_ptr<Connection>(conn);
  }
  auto conn = std::make_shared<ConnectionImpl<PlainWs>>(net, nullptr);
  auto op = connect_stream(*conn, ep, results);
  auto st = co_await std::move(op);
  if (!st.ok()) co_return make_err(std::move(st).error());
  co_return std::shared_ptr<Connection>(conn);
}

// Whether the connection's reader may read and act on the next frame: closed by the writer while
// what waits to be written is above the high mark, opened again below the low one, or for good
// once the writer gave the connection up. The reader waits on a timer that is never armed (see
// ReadLoopEnd). Touched on the network loop only.
struct ReadGate {
  explicit ReadGate(util::Executor ex) : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
  void open() {
    closed = false;
    timer.cancel();
  }
  util::Task<void> until_open() {
    while (closed) {
      auto opened = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(opened);
    }
  }
  asio::steady_timer timer;
  bool closed = false;
  bool given_up = false;  // what the reader holds is not acted on
  // A flood took memory since it was last given back: what waited passed the high mark, or the
  // reader took in a large frame. The writer gives it back once nothing waits.
  bool flooded = false;
};

// An inbound frame of this size or more is a large one (ReadGate::flooded).
constexpr std::size_t kLargeInbound = 1 << 20;

// Gives the heap's free pages back to the system, on the blocking pool, at most once per
// kGiveBackInterval for the whole process (the heap is the process's): what a flood of large
// frames took stays mapped otherwise. A call within the interval does nothing; its caller asks
// again later.
constexpr std::chrono::seconds kGiveBackInterval{5};

bool give_back_free_memory(util::Runtime* runtime) {
  static std::atomic<std::int64_t> last_ns{std::numeric_limits<std::int64_t>::min()};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = last_ns.load();
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kGiveBackInterval).count();
  if (last != std::numeric_limits<std::int64_t>::min() && now - last < interval) return false;
  if (!last_ns.compare_exchange_strong(last, now)) return false;
  asio::thread_pool& pool = runtime ? runtime->blocking_pool() : util::Runtime::current().blocking_pool();
  asio::post(pool, [] {
#ifdef __GLIBC__
    (void)::malloc_trim(0);
#endif
  });
  return true;
}

// The writer of one connection: puts the frames on the socket one after the other, on the
// network loop. A frame sent on the network loop itself (a chat task's token) goes out at once
// when nothing is being written or waits its turn; frames from other threads come through the
// queue, whose pushes wake the writer's task. Either way every source's frames keep their order.
// A frame whose turn has come is written straight onto the socket when the connection can take
// it so (Connection::write_now), through the WebSocket layer otherwise.
// A closed and empty queue (the sender was withdrawn) ends the writing with a Close frame; a
// failed write tears the connection down so the reader ends and the link reconnects.
//
// What waits to be written is the writer's: it takes the queue's frames as they come, counts
// their bytes in the client's memory budget until they are on the socket, and holds back the
// streams that ask (hold_back) while they reach kMaxSendBacklog, until half of it has gone, and
// the connection's reader (ReadGate) while it is above the high mark of read_marks, until it is
// below the low one. A platform that takes nothing of what is being written for the link's idle
// time is given up, as one that sends nothing is, and so is one that does not bring what waits
// below the low mark within that time of the reader's pause. Once what waited above the high mark
// has all gone, or once nothing waits after the reader took in a large frame, the heap's free pages
// are given back to the system.
class Writer final : public WriteDone, public std::enable_shared_from_this<Writer> {
 public:
  Writer(std::shared_ptr<Connection> conn, std::shared_ptr<util::UnboundedQueue<std::string>> q,
         const std::shared_ptr<inference::MemoryBudget>& budget, util::Executor ex, std::shared_ptr<ReadGate> gate,
         util::Runtime* runtime)
      : conn_(std::move(conn)),
        q_(std::move(q)),
        hold_(inference::MemoryBudget::hold_now(budget, 0)),
        marks_(read_marks(budget->capacity())),
        gate_(std::move(gate)),
        runtime_(runtime),
        watchdog_(ex),
        drain_watch_(std::move(ex)) {}
  ~Writer() override {
    resume_held_back();
    gate_->open();
  }

  const util::UnboundedQueue<std::string>* queue() const { return q_.get(); }
  // Nothing more will be written.
  bool ended() const { return ended_; }

  // A frame sent on the network loop. Straight onto the socket when no frame is being written
  // or waiting; after the waiting ones otherwise. Frames that came through the queue and are
  // not written yet go first, so the order of any one sender holds.
  void send(std::string text) {
    // A withdrawn sender's queue takes nothing more, as the queue itself would not.
    if (ended_ || q_->is_closed()) return;
    take_queued();
    if (!writing_ && held_.empty())
      start(std::move(text));
    else
      hold(std::move(text));
    counted();
  }

  // Writes the next frames until one is being written, the queue's taken after those held here;
  // a closed and drained queue gets the Close frame.
  void pump() {
    take_queued();
    while (!writing_ && !ended_) {
      if (!held_.empty()) {
        std::string text = std::move(held_.front());
        held_.pop_front();
        held_bytes_ -= text.size();
        start(std::move(text));
      } else {
        if (q_->is_closed()) {
          // Frames pushed between the take above and the close go before the Close frame: once
          // the queue is closed nothing more comes into it.
          take_queued();
          if (!held_.empty()) continue;
          ended_ = true;
          writing_ = true;
          conn_->close(shared_from_this());
        }
        break;
      }
    }
    counted();
  }

  void written(bool ok) override {
    writing_ = false;
    writing_bytes_ = 0;
    if (ended_) {
      counted();
      return;  // the Close frame went out (or did not): nothing follows it
    }
    if (!ok) {
      ended_ = true;
      held_.clear();
      held_bytes_ = 0;
      q_->close();
      conn_->shutdown();
      counted();
      return;
    }
    pump();
  }

  // True when a stream's next frames must wait: `resume` is then called once they may go on.
  bool hold_back(std::function<void()> resume) {
    if (ended_ || backlog() < kMaxSendBacklog) return false;
    held_back_.push_back(std::move(resume));
    return true;
  }

  // The writing has ended for good: the streams held back go on (their frames are dropped).
  void resume_held_back() {
    std::vector<std::function<void()>> waiting = std::exchange(held_back_, {});
    for (auto& resume : waiting) resume();
  }

 private:
  std::uint64_t backlog() const { return held_bytes_ + writing_bytes_; }

  void hold(std::string text) {
    held_bytes_ += text.size();
    held_.push_back(std::move(text));
  }

  void take_queued() {
    while (auto text = q_->try_pop()) hold(std::move(*text));
  }

  // The budget follows what waits; the streams held back go on below half the bound, the reader
  // by the marks, and the watchdog runs while something is being written.
  void counted() {
    hold_.resize(backlog());
    if (!held_back_.empty() && (ended_ || backlog() < kMaxSendBacklog / 2)) resume_held_back();
    pace_reader();
    if (writing_ && !ended_ && !watching_) watch();
  }

  // Closes the reader's gate above the high mark, with the platform's time to drain it; opens it
  // below the low mark (or once the writing has ended). Gives the free memory back once what
  // waited after a pause has gone.
  void pace_reader() {
    if (!gate_->closed && !ended_ && backlog() > marks_.high) {
      gate_->closed = true;
      gate_->flooded = true;
      log::info(kLog, "WS reading paused: {} bytes wait to be written", backlog());
      drain_watch_.expires_after(idle_timeout());
      drain_watch_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
        if (auto self = w.lock(); self && !ec) self->not_drained();
      });
    } else if (gate_->closed && (ended_ || backlog() < marks_.low)) {
      drain_watch_.cancel();
      gate_->open();
      log::info(kLog, "WS reading resumed: {} bytes wait to be written", backlog());
    }
    if (gate_->flooded && (ended_ || backlog() == 0) && give_back_free_memory(runtime_)) gate_->flooded = false;
  }

  // The link's idle time after the reader's pause, what waits is not below the low mark yet.
  void not_drained() {
    if (!gate_->closed || ended_) return;
    log::warn(kLog, "WS platform left {} bytes waiting above {} for {}ms, connection given up", backlog(), marks_.low,
              std::chrono::duration_cast<std::chrono::milliseconds>(idle_timeout()).count());
    conn_->shutdown();
    gate_->given_up = true;
    gate_->open();
  }

  // Writes a frame: at once when the connection can take it so (writing_ stays false once it is
  // all on the socket), through the WebSocket layer otherwise.
  void start(std::string text) {
    log::debug(kLog, "WS >>> {}", text);
    const Direct how = conn_->write_now(text, shared_from_this());
    if (how == Direct::Sent) return;
    writing_ = true;
    writing_bytes_ = text.size();
    // The platform's time to take it counts from here.
    conn_->note_write_started();
    if (how == Direct::Pending) return;
    current_ = std::move(text);
    conn_->write_text(current_, shared_from_this());
  }

  // Looks, an idle time after the writing last moved, whether it moved since; gives the
  // connection up when it did not.
  void watch() {
    watching_ = true;
    arm(idle_timeout());
  }
  void arm(std::chrono::steady_clock::duration after) {
    watchdog_.expires_after(after);
    watchdog_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = w.lock(); self && !ec) self->look();
    });
  }
  void look() {
    if (!writing_ || ended_) {
      watching_ = false;
      return;
    }
    const auto still = std::chrono::steady_clock::now() - conn_->write_progress_at();
    if (still < idle_timeout()) {
      arm(idle_timeout() - still);
      return;
    }
    watching_ = false;
    log::warn(kLog, "WS platform took nothing for {}ms while {} bytes wait, connection given up",
              std::chrono::duration_cast<std::chrono::milliseconds>(still).count(), backlog());
    conn_->shutdown();
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<util::UnboundedQueue<std::string>> q_;
  std::deque<std::string> held_;  // frames waiting for the one being written
  std::uint64_t held_bytes_ = 0;
  std::string current_;           // the frame being written through the WebSocket layer
  std::uint64_t writing_bytes_ = 0;  // the frame being written, either way
  inference::BudgetHold hold_;       // the budget's count of the backlog
  const ReadMarks marks_;
  std::shared_ptr<ReadGate> gate_;
  util::Runtime* runtime_;            // whose blocking pool gives memory back; the current one when null
  std::vector<std::function<void()>> held_back_;
  asio::steady_timer watchdog_;
  asio::steady_timer drain_watch_;   // the platform's time to drain what waits below the low mark
  bool watching_ = false;
  bool writing_ = false;
  bool ended_ = false;
};

// The writers running on this thread (the network loop's), by their queue: ws::send on that
// thread hands its frame to the writer of the queue it got, instead of waking the writer's task.
thread_local std::vector<Writer*> t_writers;

Writer* writer_here(const util::UnboundedQueue<std::string>* q) {
  for (Writer* w : t_writers)
    if (w->queue() == q) return w;
  return nullptr;
}

// The writer's task: starts what the queue holds each time something is pushed or the queue is
// closed, until the writer has ended. While it runs, the writer takes frames from its own thread.
util::Task<void> writer_task(std::shared_ptr<Writer> w, std::shared_ptr<util::UnboundedQueue<std::string>> q) {
  struct Listed {
    Writer* w;
    std::thread::id thread = std::this_thread::get_id();
    explicit Listed(Writer* x) : w(x) { t_writers.push_back(w); }
    ~Listed() {
      // A task destroyed with a stopped runtime is destroyed on another thread: the list it
      // was on went with its thread.
      if (std::this_thread::get_id() != thread) return;
      t_writers.erase(std::remove(t_writers.begin(), t_writers.end(), w), t_writers.end());
    }
  } listed(w.get());
  // However the task ends, the streams it held back go on.
  struct ResumeOnExit {
    Writer* w;
    ~ResumeOnExit() { w->resume_held_back(); }
  } resume_on_exit{w.get()};
  for (;;) {
    w->pump();
    if (w->ended()) co_return;
    auto pushed = q->pushed();
    co_await std::move(pushed);
  }
}

// The end of a connection's read loop, told to the link task. The link waits on a timer of the
// connection's executor that is never armed, not on one of our queues: a wait on the timer
// belongs to the runtime, so a link task still waiting there when the runtime stops is
// destroyed with the runtime and lets go of the connection. (A task waiting in a queue that
// it owns itself keeps itself alive for good.) Touched on the link task's strand only.
struct ReadLoopEnd {
  explicit ReadLoopEnd(util::Executor ex) : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
  void signal() {
    ended = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool ended = false;
};

// The reader: one frame at a time, each text frame dispatched before the next is read. While the
// writer keeps `gate` closed, no read starts, and a frame that a read already waiting took in
// meanwhile is acted on only once the gate opens: the platform's frames stay in the socket, so
// TCP pushes back. Its end is reported on `done`.
util::Task<void> reader_task(core::AppHandle app, std::shared_ptr<Connection> conn, std::shared_ptr<ReadGate> gate,
                             std::shared_ptr<ReadLoopEnd> done) {
  for (;;) {
    auto before = gate->until_open();
    co_await std::move(before);
    auto rd = conn->read();
    Inbound in = co_await std::move(rd);
    auto after = gate->until_open();
    co_await std::move(after);
    if (conn->stopped || gate->given_up) break;
    if (in.kind == Inbound::Kind::Text) {
      log::debug(kLog, "WS <<< {}", in.text);
      if (in.text.size() >= kLargeInbound) gate->flooded = true;
      auto d = dispatch_text(app, std::move(in.text));
      co_await std::move(d);
      continue;
    }
    if (in.kind == Inbound::Kind::Other) continue;
    if (in.kind == Inbound::Kind::Closed) {
      if (in.close_code) log::warn(kLog, "WS closed by server: code={} reason={}", *in.close_code, in.close_reason);
    } else if (in.kind == Inbound::Kind::Error) {
      log::warn(kLog, "WS error: {}", in.error);
    }
    break;
  }
  done->signal();
}

// The node token for the next connection: a fresh one, else the one held from before; none
// when neither is at hand (the link then ends).
util::Task<std::optional<std::string>> token_for_connection(core::AppHandle app) {
  auto tok_op = auth::fetch_node_token(app);
  auto tok = co_await std::move(tok_op);
  if (tok.ok()) co_return tok.value();
  log::warn(kLog, "现取 node_token 失败，回退缓存值: {}", tok.error());
  auto cached = app.state->node_token.get();
  if (!cached) log::warn(kLog, "无可用 node_token，退出重连循环");
  co_return cached;
}

// Publishes a new outgoing queue for a connection, withdrawing the one before it.
std::shared_ptr<util::UnboundedQueue<std::string>> publish_sender(core::AppState& s) {
  auto queue = std::make_shared<util::UnboundedQueue<std::string>>();
  auto old = s.ws_sender.exchange(queue);
  if (old && *old) (*old)->close();
  return queue;
}

// Withdraws the connection's own queue only (ws::stop may have withdrawn it already), and closes it.
void withdraw_own_sender(core::AppState& s, const std::shared_ptr<util::UnboundedQueue<std::string>>& queue) {
  auto mine = s.ws_sender.with([&](std::optional<core::WsSender>& v) -> std::optional<core::WsSender> {
    std::optional<core::WsSender> out;
    if (v && *v == queue) out = std::exchange(v, std::nullopt);
    return out;
  });
  (void)mine;
  queue->close();
}

// However the link task lets go of a connection (its read loop ended, it was aborted, or the
// runtime stopped under it), the reader stops handing frames on and the queue is closed: the
// writer sends what was queued before it, then a Close frame, and ends. A writer waiting on a
// queue that nothing closes would keep itself and the connection alive.
struct StopOnExit {
  std::shared_ptr<Connection> c;
  std::shared_ptr<util::UnboundedQueue<std::string>> q;
  StopOnExit(std::shared_ptr<Connection> conn, std::shared_ptr<util::UnboundedQueue<std::string>> queue)
      : c(std::move(conn)), q(std::move(queue)) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() {
    c->stopped = true;
    q->close();
  }
};

// What a new connection does before its writer and reader start: the on-connected route queues
// the first text (the node's "register"), then the configuration is refreshed, so that the
// register leaves, and its answer is handled, after the refresh.
util::Task<void> on_connected(core::AppHandle app) {
  if (const auto table = routes(app); table->connected()) table->connected()(app);
  auto cfg_op = auth::fetch_and_cache_config(app);
  auto cfg = co_await std::move(cfg_op);
  if (!cfg.ok()) log::warn(kLog, "WS 注册后配置刷新失败，沿用已加载配置: {}", cfg.error());
}

// Runs the connection's writer and reader until the reader ends, then aborts the writer; false
// when this task was aborted instead (the writer then sends what was queued, and a Close frame,
// once the queue is closed).
util::Task<bool> serve_connection(core::AppHandle app, std::shared_ptr<Connection> conn,
                                  std::shared_ptr<util::UnboundedQueue<std::string>> queue) {
  util::Executor ex = co_await asio::this_coro::executor;
  auto gate = std::make_shared<ReadGate>(ex);
  util::TaskHandle writer = util::spawn_task(
      ex,
      writer_task(std::make_shared<Writer>(conn, queue, core::app_local(app.state->memory_budget), ex, gate, app.runtime),
                  queue),
      "ws writer");
  auto done = std::make_shared<ReadLoopEnd>(ex);
  util::spawn_task(ex, reader_task(app, conn, gate, done), "ws reader");
  while (!done->ended) {
    auto wait = done->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    if (done->ended) break;
    // Not the reader: this task was aborted.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  }
  writer.abort();
  co_return true;
}

// One connection from its opening to its end; false when this task was aborted meanwhile.
// A connection that lasted kHealthyConnection resets the attempts.
util::Task<bool> run_connection(core::AppHandle app, std::shared_ptr<Connection> conn, std::uint32_t& attempt) {
  core::AppState& s = *app.state;
  log::info(kLog, "WS connected");
  tell_dropped(app);
  const auto started = util::clock().now();
  set_status(app, WsStatus::Connected);
  auto queue = publish_sender(s);
  StopOnExit stop_on_exit(conn, queue);

  auto prepare = on_connected(app);
  co_await std::move(prepare);
  auto serve = serve_connection(app, conn, queue);
  const bool reader_ended = co_await std::move(serve);
  if (!reader_ended) co_return false;

  conn->shutdown();
  withdraw_own_sender(s, queue);
  auto lasted = std::chrono::duration_cast<std::chrono::seconds>(util::clock().now() - started);
  if (lasted >= kHealthyConnection) attempt = 0;
  set_status(app, WsStatus::Disconnected);
  log::info(kLog, "WS disconnected");
  co_return true;
}

// The wait before the next attempt, by the attempts so far.
util::Task<void> back_off(std::uint32_t& attempt) {
  auto delay = reconnect_delay(attempt);
  log::info(kLog, "WS reconnecting in {}s (attempt {})", delay.count(), attempt + 1);
  ++attempt;
  auto sl = util::sleep_for(delay);
  co_await std::move(sl);
}

util::Task<void> link_task(core::AppHandle app) {
  core::AppState& s = *app.state;
  std::uint32_t attempt = 0;
  for (;;) {
    if (s.link_stop_requested.get()) co_return;
    set_status(app, WsStatus::Connecting);

    auto token_op = token_for_connection(app);
    std::optional<std::string> token = co_await std::move(token_op);
    if (!token) {
      set_status(app, WsStatus::Disconnected);
      co_return;
    }
    auto conn_op = open_connection(connect_url(auth::ws_url(), *token));
    auto conn = co_await std::move(conn_op);
    if (!conn.ok()) {
      log::warn(kLog, "WS connect failed: {}", conn.error());
      set_status(app, WsStatus::Disconnected);
    } else {
      auto run = run_connection(app, std::move(conn).value(), attempt);
      const bool ended = co_await std::move(run);
      if (!ended) co_return;
    }

    if (s.link_stop_requested.get()) co_return;
    auto wait = back_off(attempt);
    co_await std::move(wait);
  }
}

}  // namespace

ReadMarks read_marks(std::uint64_t budget_capacity) { return {budget_capacity / 16, budget_capacity / 32}; }

std::chrono::seconds reconnect_delay(std::uint32_t attempt) {
  return kReconnectDelays[std::min<std::uint32_t>(attempt, kReconnectDelays.size() - 1)];
}

std::string connect_url(std::string_view endpoint, std::string_view token) {
  std::string out(endpoint);
  out += "?token=";
  out += util::percent_encode(token);
  return out;
}

void set_handshake_timeout(std::chrono::milliseconds d) { g_handshake_timeout_ms = d.count() > 0 ? d.count() : 0; }

void set_idle_timeout(std::chrono::milliseconds d) { g_idle_timeout_ms = d.count() > 0 ? d.count() : 0; }

bool send_to_writer_here(const util::UnboundedQueue<std::string>* queue, std::string& text) {
  Writer* w = writer_here(queue);
  if (!w) return false;
  w->send(std::move(text));
  return true;
}

bool hold_back_here(const util::UnboundedQueue<std::string>* queue, std::function<void()>& resume) {
  Writer* w = writer_here(queue);
  return w && w->hold_back(std::move(resume));
}

void set_status(const core::AppHandle& app, WsStatus status) {
  app.state->ws_status.set(status);
  json::json p = json::json::object();
  p["status"] = std::string(core::to_string(status));
  app.emit("ws-status-changed", p);
}

bool start(const core::AppHandle& app) {
  core::AppState& s = *app.state;
  std::lock_guard g(s.link_task.mutex());
  auto& slot = s.link_task.unsafe_ref();
  if (slot && slot->valid() && !slot->is_finished()) return false;
  // The link, its reader and its writer run on the network loop (see util::Runtime::net_io).
  util::Executor ex = app.runtime ? app.runtime->net_executor() : util::Runtime::current().net_executor();
  slot = util::spawn_task(ex, link_task(app), "ws link");
  return true;
}

void stop(const core::AppHandle& app) {
  core::AppState& s = *app.state;
  s.link_stop_requested.set(true);
  withdraw_sender(s);
  if (auto h = s.link_task.exchange(std::nullopt)) h->abort();
  set_status(app, WsStatus::Disconnected);
}

}  // namespace orvanta::ws
