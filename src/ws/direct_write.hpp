#pragma once
// Writing a text frame straight onto the link's socket, below the WebSocket and TLS layers.
//
// A chat task's tokens are small frames, thousands of them, each on its own wake-up of the
// network loop. Through the WebSocket and TLS layers each costs a chain of composed operations
// and a completion that the loop runs on a turn of its own. When the connection is not writing
// anything else, the link instead builds the frame itself, seals it into a TLS record with the
// connection's own TLS state and hands it to the socket at once, from the sender's call. Only
// what the socket does not take goes out asynchronously, and every other write of the
// connection (the layers' own: pongs, close frames, TLS records of the reading side) waits for
// that rest, so the bytes of two frames or two records never interleave.
#include <openssl/ssl.h>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvanta::ws {

// The link runs on the network loop's own executor type (its one thread serialises the link).
using NetExecutor = boost::asio::io_context::executor_type;
using NetSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, NetExecutor>;
using NetTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                   boost::asio::wait_traits<std::chrono::steady_clock>, NetExecutor>;

// Frames larger than this go through the WebSocket layer (one TLS record holds 16 KiB).
inline constexpr std::size_t kDirectFrameLimit = 16 * 1024 - 16;

// Appends a client's text frame (RFC 6455): FIN and the text opcode, the payload's length, the
// mask key and the payload masked with it.
void append_masked_text(std::string& out, std::string_view text, const std::array<unsigned char, 4>& key);

// Mask keys for a connection's frames, from OpenSSL's random generator a block at a time.
class MaskKeys {
 public:
  std::array<unsigned char, 4> next();

 private:
  std::array<unsigned char, 1024> block_{};
  std::size_t at_ = sizeof block_;
};

// Seals bytes into TLS records with a TLS connection's own state, into memory instead of the
// connection's transport. Only between the connection's operations: it refuses (false) while
// records of theirs wait in its output, or while a handshake runs.
class TlsSealer {
 public:
  TlsSealer();
  ~TlsSealer();
  TlsSealer(const TlsSealer&) = delete;
  TlsSealer& operator=(const TlsSealer&) = delete;

  bool seal(SSL* ssl, std::string_view bytes);
  // The records of the last seal.
  std::string_view sealed() const { return sealed_; }

 private:
  BIO* out_;
  std::string sealed_;
};

// Told when a write of the connection has gone out (true) or failed (false).
class WriteDone {
 public:
  virtual ~WriteDone() = default;
  virtual void written(bool ok) = 0;
};

// How a frame written at once went.
enum class Direct {
  Sent,     // all of it is on the socket
  Pending,  // the socket took part of it (or failed): the rest goes out, then WriteDone is told
  Busy,     // the connection is writing something else: write it through the WebSocket layer
};

// What a connection's socket is writing, shared with the completions of its writes (which may
// run after the socket has gone).
struct Outbound {
  int in_flight = 0;          // writes started on the socket, or held back, and not completed
  // When the socket last took bytes of a write.
  std::chrono::steady_clock::time_point progress_at = std::chrono::steady_clock::now();
  bool holding = false;       // the rest of a frame written at once still goes out
  NetTimer* gate = nullptr;   // the socket's gate; null once the socket has gone
  std::string rest;           // that rest
};

// A write's completion handler that counts the write as done before it runs; it keeps the
// associated executor, allocator and cancellation slot of the handler it wraps.
template <class Handler>
struct Counted {
  std::shared_ptr<Outbound> out;
  Handler handler;
  void operator()(const boost::system::error_code& ec, std::size_t n) {
    --out->in_flight;
    if (n > 0) out->progress_at = std::chrono::steady_clock::now();
    std::move(handler)(ec, n);
  }
};

// The socket under the link's WebSocket (and TLS) layers. It counts their writes, writes a frame
// at once when none is in flight, and holds their writes back while the rest of such a frame
// still goes out.
class CountedSocket : public NetSocket {
 public:
  explicit CountedSocket(const NetExecutor& ex);
  ~CountedSocket();
  CountedSocket(CountedSocket&&) = delete;

  // The layers' writes.
  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) { start_write(b, std::move(handler)); }, token, buffers);
  }

  // No write in flight or held back.
  bool idle() const { return out_->in_flight == 0; }
  // When the socket last took bytes of a write; note_progress sets it to now.
  std::chrono::steady_clock::time_point progress_at() const { return out_->progress_at; }
  void note_progress() { out_->progress_at = std::chrono::steady_clock::now(); }
  // Writes `bytes` (whole frames, or whole TLS records) at once, as far as the socket takes them
  // without waiting. Only when idle().
  Direct send_now(std::string_view bytes, const std::shared_ptr<WriteDone>& done);

 private:
  template <class ConstBuffers, class Handler>
  void start_write(const ConstBuffers& buffers, Handler handler) {
    ++out_->in_flight;
    Counted<Handler> counted{out_, std::move(handler)};
    if (!out_->holding) {
      NetSocket::async_write_some(buffers, std::move(counted));
      return;
    }
    gate_.async_wait([this, out = out_, buffers, c = std::move(counted)](const boost::system::error_code&) mutable {
      if (!out->gate) return std::move(c)(boost::asio::error::operation_aborted, 0);
      this->NetSocket::async_write_some(buffers, std::move(c));
    });
  }
  void send_rest(std::string_view rest, const std::shared_ptr<WriteDone>& done);

  std::shared_ptr<Outbound> out_;
  NetTimer gate_;  // never expires: cancelled when a rest has gone out
};

}  // namespace orvanta::ws

// The counted handler is associated with what its inner handler is associated with.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, orvanta::ws::Counted<Handler>, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(const orvanta::ws::Counted<Handler>& h,
                                                                   const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
