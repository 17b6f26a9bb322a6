/*
 * Turns text into masked WebSocket frames, turns bytes into TLS records held in memory, and sends
 * bytes on a socket, finishing asynchronously what it does not take at once. The socket and its
 * completions share one Outbound, which can outlive the socket. TLS numbers its records, so what
 * seal makes has to reach the socket before any record made later.
 */
#include "ws/direct_write.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>

namespace orvanta::ws {

namespace asio = boost::asio;

void append_masked_text(std::string& out, std::string_view text, const std::array<unsigned char, 4>& key) {
  const std::size_t n = text.size();
  out.push_back(static_cast<char>(0x81));  // FIN, text
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    // 126 announces a two-byte length, high byte first: 300 goes out as 0x01 0x2C.
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  const std::size_t at = out.size();
  out.append(text);
  char* p = out.data() + at;
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
}

std::array<unsigned char, 4> MaskKeys::next() {
  // at_ starts at the block's end, so the first call fills it; a fill gives 256 keys, the last at
  // offset 1020.
  if (at_ + 4 > block_.size()) {
    // Without fresh randomness the keys stay usable: masking is not where the link's secrecy lies.
    (void)RAND_bytes(block_.data(), static_cast<int>(block_.size()));
    at_ = 0;
  }
  std::array<unsigned char, 4> key{block_[at_], block_[at_ + 1], block_[at_ + 2], block_[at_ + 3]};
  at_ += 4;
  return key;
}

TlsSealer::TlsSealer() : out_(BIO_new(BIO_s_mem())) {}

TlsSealer::~TlsSealer() { BIO_free(out_); }

bool TlsSealer::seal(SSL* ssl, std::string_view bytes) {
  BIO* own = SSL_get_wbio(ssl);
  if (!out_ || !own || BIO_wpending(own) != 0 || !SSL_is_init_finished(ssl)) return false;
  // The connection's output is swapped for memory while its records are made, then put back.
  // Each swap hands a reference over: the connection releases the one it held.
  BIO_up_ref(out_);
  SSL_set0_wbio(ssl, out_);
  ERR_clear_error();
  bool ok = true;
  std::size_t done = 0;
  // One call may take only part of the bytes when the connection allows partial writes. Empty
  // input makes no record and still succeeds.
  while (ok && done < bytes.size()) {
    std::size_t n = 0;
    ok = SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &n) == 1;
    done += n;
  }
  if (!ok) ERR_clear_error();
  BIO_up_ref(own);
  SSL_set0_wbio(ssl, own);
  // Drained after a failure too, so the next seal does not start behind old records. This
  // overwrites what an earlier sealed() view pointed to.
  sealed_.resize(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
  const int got = sealed_.empty() ? 0 : BIO_read(out_, sealed_.data(), static_cast<int>(sealed_.size()));
  if (got != static_cast<int>(sealed_.size())) ok = false;
  return ok;
}

CountedSocket::CountedSocket(const NetExecutor& ex)
    : NetSocket(ex), out_(std::make_shared<Outbound>()), gate_(ex, NetTimer::time_point::max()) {
  out_->gate = &gate_;
}

// Waits still pending on gate_ complete after this, see the null and abort their writes without
// touching the socket.
CountedSocket::~CountedSocket() { out_->gate = nullptr; }

Direct CountedSocket::send_now(std::string_view bytes, const std::shared_ptr<WriteDone>& done) {
  ssize_t n = -1;
  do {
    n = ::send(native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) note_progress();
  if (n == static_cast<ssize_t>(bytes.size())) return Direct::Sent;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    // Told as the writing operation would tell it: on a turn of its own.
    asio::post(get_executor(), [done] { done->written(false); });
    return Direct::Pending;
  }
  // If the socket took 600 of 1000 bytes, the last 400 remain; if it would have blocked, all 1000
  // do.
  send_rest(bytes.substr(n < 0 ? 0 : static_cast<std::size_t>(n)), done);
  return Direct::Pending;
}

void CountedSocket::send_rest(std::string_view rest, const std::shared_ptr<WriteDone>& done) {
  // Copied, because the write outlives the caller's view; the idle() precondition keeps an earlier
  // rest from being overwritten.
  out_->rest.assign(rest);
  out_->holding = true;
  ++out_->in_flight;
  // Straight on the socket, past the gate that it closes for the others.
  asio::async_write(static_cast<NetSocket&>(*this), asio::buffer(out_->rest),
                    [out = out_, done](const boost::system::error_code& ec, std::size_t) {
                      --out->in_flight;
                      if (!ec) out->progress_at = std::chrono::steady_clock::now();
                      // Cleared before the gate wakes the held writes, which go straight to the
                      // socket. They are already counted, so idle() stays false until they
                      // complete.
                      out->holding = false;
                      if (out->gate) out->gate->cancel();
                      done->written(!ec);
                    });
}

}  // namespace orvanta::ws
