/*
 * Answers WebSocket upgrades for tests and lets a test script and watch each connection. The route
 * hands a request to serve(), which answers according to the mode and, once it has accepted,
 * loops: write out the outbox, handle one parsed frame, or else read more bytes. The public
 * methods touch no socket; they read or change the shared State, or queue frames on a WsConn for
 * that loop to pick up. State::mu and WsConn::mu are never held together, so there is no lock
 * order to keep.
 */
#include "fakes/fake_node_ws.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/write.hpp>

namespace orvanta::testing {

namespace http = boost::beast::http;

// The code goes first, high byte first: 1000 (0x03E8) becomes the bytes 03 E8, then the reason.
// Without a code the reason is dropped too, since a Close payload must begin with a code.
WsOut WsOut::close(std::optional<std::uint16_t> code, std::string reason) {
  WsOut o{8, {}};
  if (code) {
    o.payload.push_back(static_cast<char>(*code >> 8));
    o.payload.push_back(static_cast<char>(*code & 0xFF));
    o.payload += reason;
  }
  return o;
}

struct WsConn {
  std::size_t id = 0;
  std::mutex mu;
  std::deque<WsOut> outbox;
  std::size_t writing = 0;  // taken from the outbox, not written whole yet
};

// mu guards everything except the three atomics, which connection loops read without locking. cv
// is signalled after frames, upgrades or failed_writes grow, because the wait methods test those.
struct FakeNodeWs::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Mode mode = Mode::Accept;
  int refuse_status = 401;
  std::function<std::vector<WsOut>(const WsFrame&)> responder;
  std::vector<WsFrame> frames;
  std::vector<std::string> tokens;
  std::size_t upgrades = 0;
  std::size_t failed_writes = 0;
  std::vector<std::shared_ptr<WsConn>> live;
  std::atomic<bool> reading_paused{false};
  std::atomic<bool> delay_acks{false};
  std::atomic<std::size_t> bytes_per_tick{0};
  std::vector<std::uint16_t> client_ports;  // of each accepted upgrade, in order
};

namespace {

// SHA-1 over the client's key plus the fixed GUID of RFC 6455, in base64. The 20-byte digest
// becomes 28 characters; EVP_EncodeBlock also writes a NUL, which its return value leaves out.
std::string accept_key(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Sets FIN on each frame and leaves the mask bit clear, as a server must. The length takes the
// shortest form: 5 goes as one byte, 300 as 126, 01, 2C, and 65536 or more as 127 plus eight
// bytes, high byte first.
std::string encode_frame(std::uint8_t opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  return f + payload;
}

// Parses one whole frame from the front of buf; false when more bytes are needed.
bool parse_frame(std::string& buf, std::uint8_t& opcode, std::string& payload, bool& fin, bool& masked) {
  // buf stays untouched until the whole frame is there, so after false the caller appends more and
  // tries again. For a masked 5-byte text, 81 85 gives len 5 and pos 2, the mask key moves pos to
  // 6, and 11 bytes are needed and then erased.
  if (buf.size() < 2) return false;
  auto b0 = static_cast<unsigned char>(buf[0]);
  auto b1 = static_cast<unsigned char>(buf[1]);
  std::size_t pos = 2;
  std::uint64_t len = b1 & 0x7F;
  if (len == 126) {
    if (buf.size() < 4) return false;
    len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
    pos = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return false;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
    pos = 10;
  }
  masked = b1 & 0x80;
  unsigned char mask[4] = {0, 0, 0, 0};
  if (masked) {
    if (buf.size() < pos + 4) return false;
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(buf[pos + i]);
    pos += 4;
  }
  if (buf.size() < pos + len) return false;
  payload.assign(buf, pos, len);
  if (masked)
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  opcode = b0 & 0x0F;
  fin = b0 & 0x80;
  buf.erase(0, pos + len);
  return true;
}

template <class Stream>
bool write_all(Stream& s, const std::string& bytes) {
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(bytes), ec);
  return !ec;
}

template <class Stream>
void serve(const std::shared_ptr<FakeNodeWs::State>& st, Takeover& t, Stream& s, int fd, SSL* ssl) {
  {
    std::lock_guard g(st->mu);
    st->tokens.push_back(t.request.query_param("token").value_or(""));
  }
  st->cv.notify_all();
  FakeNodeWs::Mode mode;
  int refuse;
  {
    // Read once per connection, so a later set_mode() affects new upgrades and not the open ones.
    std::lock_guard g(st->mu);
    mode = st->mode;
    refuse = st->refuse_status;
  }
  if (mode == FakeNodeWs::Mode::Silent) {
    // The 50 ms limit on poll lets the loop notice t.stopping even when the client sends nothing.
    while (!t.stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char junk[512];
        if (::recv(fd, junk, sizeof junk, 0) <= 0) return;  // the client went away
      }
    }
    return;
  }
  if (mode == FakeNodeWs::Mode::Refuse) {
    std::string body = "refused";
    std::string resp = "HTTP/1.1 " + std::to_string(refuse) + " Refused\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    write_all(s, resp);
    return;
  }
  std::string key(t.raw_request[http::field::sec_websocket_key]);
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                     accept_key(key) + "\r\n\r\n";
  if (!write_all(s, resp)) return;

  auto conn = std::make_shared<WsConn>();
  {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    std::uint16_t client_port = 0;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0)
      client_port = ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    // One lock covers all three updates, so client_ports()[i] belongs to the connection with id i,
    // with port 0 if getpeername failed. The 101 reply is already out, so a client may see success
    // just before send() finds it live; wait_for_upgrades() covers that gap.
    std::lock_guard g(st->mu);
    st->client_ports.push_back(client_port);
    conn->id = st->upgrades++;
    st->live.push_back(conn);
  }
  st->cv.notify_all();
  // Takes the connection off the live list on every return below, so send() and unsent() stop
  // seeing it and whatever its outbox still holds.
  struct Unlive {
    std::shared_ptr<FakeNodeWs::State> st;
    std::shared_ptr<WsConn> c;
    ~Unlive() {
      std::lock_guard g(st->mu);
      std::erase(st->live, c);
    }
  } unlive{st, conn};

  // Bytes already in the takeover buffer are parsed as frames before the first socket read.
  std::string buf(static_cast<const char*>(t.buffer.data().data()), t.buffer.size());
  bool close_sent = false;
  auto flush_outbox = [&]() -> bool {
    for (;;) {
      WsOut o;
      {
        // Taking the frame and raising writing share one lock, so unsent() cannot miss the frame
        // in between. The lock is released before the write, which may block, so send() can still
        // queue meanwhile.
        std::lock_guard g(conn->mu);
        if (conn->outbox.empty()) return true;
        o = std::move(conn->outbox.front());
        conn->outbox.pop_front();
        ++conn->writing;
      }
      struct Written {
        WsConn& c;
        ~Written() {
          std::lock_guard g(c.mu);
          --c.writing;
        }
      } written{*conn};
      // Such an entry is a command: its opcode and payload are not written, and false makes
      // serve() return. Frames queued before it have gone out; later ones never will.
      if (o.end_connection) {
        if (o.reset) {
          // No linger: closing sends a reset at once. The server's own close after this
          // handler finds the socket closed already.
          auto& sock = boost::beast::get_lowest_layer(s);
          boost::system::error_code ignored;
          sock.set_option(boost::asio::socket_base::linger(true, 0), ignored);
          sock.close(ignored);
        }
        return false;
      }
      if (!write_all(s, encode_frame(o.opcode, o.payload))) {
        {
          std::lock_guard g(st->mu);
          st->failed_writes++;
        }
        st->cv.notify_all();
        return false;
      }
      // If this side sent a Close first, the client's Close ends the connection without another
      // reply.
      if (o.opcode == 8) close_sent = true;
    }
  };
  while (!t.stopping) {
    if (!flush_outbox()) return;
    std::uint8_t op;
    std::string payload;
    bool fin = true, masked = true;
    if (parse_frame(buf, op, payload, fin, masked)) {
      WsFrame f;
      f.connection = conn->id;
      f.fin = fin;
      f.masked = masked;
      switch (op) {
        case 1: f.op = WsFrame::Op::Text; break;
        case 2: f.op = WsFrame::Op::Binary; break;
        case 8: f.op = WsFrame::Op::Close; break;
        case 9: f.op = WsFrame::Op::Ping; break;
        case 10: f.op = WsFrame::Op::Pong; break;
        case 0: f.op = WsFrame::Op::Continuation; break;
        default: f.op = WsFrame::Op::Binary; break;
      }
      // A code needs two bytes: 03 E8 followed by "bye" yields close_code 1000 and payload "bye".
      // A shorter Close has no close_code and keeps its bytes in payload.
      if (op == 8 && payload.size() >= 2) {
        f.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                  static_cast<unsigned char>(payload[1]));
        f.payload = payload.substr(2);
      } else {
        f.payload = payload;
      }
      std::function<std::vector<WsOut>(const WsFrame&)> responder;
      {
        std::lock_guard g(st->mu);
        st->frames.push_back(f);
        // Copied so that the call below runs without a lock; the responder may then use send() or
        // frames() itself.
        responder = st->responder;
      }
      st->cv.notify_all();
      if (op == 8) {
        if (!close_sent) write_all(s, encode_frame(8, payload.substr(0, std::min<std::size_t>(2, payload.size()))));
        return;
      }
      // The pong goes out at once, ahead of the responder's frames, which wait for the flush at
      // the top of the next pass. That flush precedes the next parse, so answers follow the order
      // of the frames they answer.
      if (op == 9) write_all(s, encode_frame(10, payload));
      if (responder) {
        auto outs = responder(f);
        std::lock_guard g(conn->mu);
        for (auto& o : outs) conn->outbox.push_back(std::move(o));
      }
      continue;
    }
    if (st->reading_paused.load()) {
      ::poll(nullptr, 0, 5);
      continue;
    }
    // Read without blocking rather than polling the socket first: a TLS stream may already hold
    // whole records that it took off the socket with an earlier read (two frames that arrived
    // together), and the socket would never show them.
    (void)ssl;
    char tmp[16384];
    boost::system::error_code ec, ignored;
    auto& sock = boost::beast::get_lowest_layer(s);
    // Non-blocking for this one read only, as writes rely on blocking mode to wait for room. The
    // separate error variable keeps the switch back from overwriting ec.
    sock.non_blocking(true, ignored);
    const std::size_t trickle = st->bytes_per_tick.load();
    // At 100 bytes per tick, 1000 bytes take at least ten reads with a 10 ms sleep after each.
    // Larger settings are capped at the size of tmp.
    std::size_t n = s.read_some(boost::asio::buffer(tmp, trickle > 0 ? std::min(trickle, sizeof tmp) : sizeof tmp), ec);
    sock.non_blocking(false, ignored);
    if (trickle > 0 && !ec) ::poll(nullptr, 0, 10);
    if (ec == boost::asio::error::would_block) {
      // The short limit bounds how long a frame from send() or a stop request goes unnoticed on an
      // idle connection.
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 10);
      continue;
    }
    if (ec) return;
    buf.append(tmp, n);
    // Leaves quick-ACK mode again after each read (the kernel leaves it by itself once a delayed
    // ACK has gone out): what arrives next is acknowledged only when the delayed-ACK timer fires.
    if (st->delay_acks.load()) {
      int off = 0;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
    }
  }
}

}  // namespace

FakeNodeWs::FakeNodeWs(HttpServer& server, std::string path) : st_(std::make_shared<State>()) {
  // Weak, so the route does not keep the state alive; once it is gone the handler returns without
  // replying. A running serve() holds its own share and can outlast this object.
  std::weak_ptr<State> w = st_;
  server.route_takeover("GET", std::move(path), [w](Takeover& t) {
    auto st = w.lock();
    if (!st) return;
    if (t.tls)
      serve(st, t, *t.tls, t.tls->next_layer().native_handle(), t.tls->native_handle());
    else
      serve(st, t, *t.plain, t.plain->native_handle(), nullptr);
  });
}

FakeNodeWs::~FakeNodeWs() = default;

void FakeNodeWs::set_mode(Mode m, int refuse_status) {
  std::lock_guard g(st_->mu);
  st_->mode = m;
  st_->refuse_status = refuse_status;
}

void FakeNodeWs::set_responder(std::function<std::vector<WsOut>(const WsFrame&)> r) {
  std::lock_guard g(st_->mu);
  st_->responder = std::move(r);
}

// True means queued, not written; a write that fails later shows in failed_writes(). New
// connections are appended and erasing keeps the order, so back() is the newest.
bool FakeNodeWs::send(WsOut out) {
  std::shared_ptr<WsConn> c;
  {
    std::lock_guard g(st_->mu);
    if (st_->live.empty()) return false;
    c = st_->live.back();
  }
  std::lock_guard g(c->mu);
  c->outbox.push_back(std::move(out));
  return true;
}

void FakeNodeWs::pause_reading(bool paused) { st_->reading_paused.store(paused); }

void FakeNodeWs::delay_acks(bool on) { st_->delay_acks.store(on); }

void FakeNodeWs::read_slowly(std::size_t bytes_per_tick) { st_->bytes_per_tick.store(bytes_per_tick); }

std::vector<std::uint16_t> FakeNodeWs::client_ports() const {
  std::lock_guard g(st_->mu);
  return st_->client_ports;
}

// Zero means that everything queued on the connections still live was handed to the socket, not
// that the client has read it.
std::size_t FakeNodeWs::unsent() const {
  std::vector<std::shared_ptr<WsConn>> live;
  {
    std::lock_guard g(st_->mu);
    live = st_->live;
  }
  std::size_t n = 0;
  for (const auto& c : live) {
    std::lock_guard g(c->mu);
    n += c->outbox.size() + c->writing;
  }
  return n;
}

std::vector<WsFrame> FakeNodeWs::frames() const {
  std::lock_guard g(st_->mu);
  return st_->frames;
}

// Pass the frames().size() noted before a step to get just what came after it; at or past the end
// the result is empty.
std::vector<WsFrame> FakeNodeWs::frames_from(std::size_t first) const {
  std::lock_guard g(st_->mu);
  if (first >= st_->frames.size()) return {};
  return {st_->frames.begin() + static_cast<std::ptrdiff_t>(first), st_->frames.end()};
}

std::vector<std::string> FakeNodeWs::texts() const {
  std::vector<std::string> out;
  for (const auto& f : frames())
    if (f.op == WsFrame::Op::Text) out.push_back(f.payload);
  return out;
}

bool FakeNodeWs::wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->frames.size() >= n; });
}

// pred runs with State::mu held, so calling a method of this object that locks it would deadlock.
// Each check scans from the first frame, so an earlier match also satisfies the wait.
bool FakeNodeWs::wait_for(const std::function<bool(const WsFrame&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] {
    for (const auto& f : st_->frames)
      if (pred(f)) return true;
    return false;
  });
}

std::size_t FakeNodeWs::failed_writes() const {
  std::lock_guard g(st_->mu);
  return st_->failed_writes;
}

bool FakeNodeWs::wait_for_failed_writes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->failed_writes >= n; });
}

// Does not go down when a connection ends, unlike live_connections().
std::size_t FakeNodeWs::upgrades() const {
  std::lock_guard g(st_->mu);
  return st_->upgrades;
}

bool FakeNodeWs::wait_for_upgrades(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->upgrades >= n; });
}

std::size_t FakeNodeWs::live_connections() const {
  std::lock_guard g(st_->mu);
  return st_->live.size();
}

std::vector<std::string> FakeNodeWs::tokens() const {
  std::lock_guard g(st_->mu);
  return st_->tokens;
}

}  // namespace orvanta::testing
