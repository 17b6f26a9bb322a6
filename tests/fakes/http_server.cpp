/*
 * Runs a scripted HTTP/1.1 server, plain or TLS, with one accepting thread and one blocking thread
 * per connection. A connection thread reads a request, records it, looks up its route by method
 * and path, and then writes the scripted response or hands the connection to a takeover handler.
 * Routes, the request log and the connection table each have their own mutex, so tests can change
 * routes and wait for requests while connections are being served. Stopping sets a flag, wakes the
 * sleeping and blocked threads, joins them and removes the CA file. For TLS a fresh CA and server
 * certificate are made at construction.
 */
#include "fakes/http_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>
#include <variant>

namespace orvanta::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compares ASCII letters without regard to case and independent of the locale, as header names
// need.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs: "%41" gives 4 * 16 + 1 = 65, which is "A". A malformed or cut-off escape is
// copied through unchanged, and a plus sign stays a plus sign.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// --- Certificates -----------------------------------------------------------------------------

struct Pem {
  std::string ca_cert;
  std::string server_chain;
  std::string server_key;
};

// Turns an OpenSSL free function into a stateless deleter, so the owning pointers free their
// objects also when check() throws.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the "hash" and "keyid" values the certificates they take their key
  // identifiers from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

// Makes a self-signed CA when issuer is null, else a server certificate signed with issuer_key.
// The public key and names must be set before the extensions, since the key identifier is a hash
// of the key, and the signature comes last because it covers everything else.
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the DER integer needs no extra leading zero byte and stays within 16
  // bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, which tolerates a small clock difference, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // For the CA this is the certificate itself, whose subject was filled in just above and now
  // becomes its issuer too.
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (issuer == nullptr) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

Pem make_certificates() {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr leaf_key(EVP_EC_gen("P-256"));
  check(ca_key && leaf_key, "key generation");
  // The CA has to be finished first: the leaf copies its subject name and key identifier and is
  // signed with its key.
  CertPtr ca = make_cert(ca_key.get(), "Orvanta Test CA", nullptr, nullptr);
  CertPtr leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get());
  Pem pem;
  pem.ca_cert = to_pem(ca.get());
  // The server's own certificate must come first in the chain, followed by its issuer.
  pem.server_chain = to_pem(leaf.get()) + pem.ca_cert;
  pem.server_key = to_pem(leaf_key.get());
  return pem;
}

// Tells apart the CA files of several servers within one process.
std::atomic<int> g_ca_counter{0};

}  // namespace

// --- Gate -------------------------------------------------------------------------------------

void Gate::open() {
  {
    std::lock_guard lk(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard lk(mu_);
  return open_;
}

bool Gate::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  // Returns true at once when the gate is already open, and false when d runs out first.
  return cv_.wait_for(lk, d, [&] { return open_; });
}

// --- RecordedRequest / Response ---------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Returns the first match, comparing names after decoding. In "a=1&flag", "flag" gives an empty
// string, while a name that does not occur gives nullopt.
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    // Without an ampersand the position is npos, and substr then takes the whole rest.
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    std::size_t eq = part.find('=');
    std::string key = percent_decode(part.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string{} : percent_decode(part.substr(eq + 1));
  }
  return std::nullopt;
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

Response Response::redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Response Response::stream(std::vector<Piece> pieces, std::string content_type) {
  Response r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.pieces = std::move(pieces);
  return r;
}

// --- Server -----------------------------------------------------------------------------------

namespace {
// Shared by pointer because find_route copies routes; the position must advance in one place. It
// is guarded by routes_mu.
struct Sequence {
  std::vector<Response> responses;
  std::size_t next = 0;
};
using Route = std::variant<Response, Handler, std::shared_ptr<Sequence>, TakeoverHandler>;

// The flag lets the accept loop join just those threads that have finished, without blocking on a
// live connection.
struct ConnThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
}  // namespace

// The server's whole state. Connection threads hold a shared_ptr to it, while the accept thread
// uses a bare pointer and relies on stop() joining it before the server goes away.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpServerOptions opts;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::filesystem::path ca_path;
  std::unique_ptr<asio::ssl::context> ssl;

  std::atomic<bool> stopping{false};
  // Guards no data of its own; it orders the change of the stopping flag with the waits on
  // stop_cv.
  std::mutex stop_mu;
  std::condition_variable stop_cv;

  std::mutex routes_mu;
  std::map<std::pair<std::string, std::string>, Route> routes;
  Handler fallback;

  mutable std::mutex req_mu;
  mutable std::condition_variable req_cv;
  std::vector<RecordedRequest> requests;
  // Runs on when the log is cleared, so an index is not given out twice.
  std::size_t next_index = 0;

  std::mutex conn_mu;
  std::map<std::size_t, int> live_fds;  // connection id → socket, for shutdown on stop
  std::vector<ConnThread> threads;
  // Counts accepted connections and also supplies their ids, starting at 0.
  std::size_t accepted = 0;

  std::thread accept_thread;

  // Sleeps d unless the server stops first; false when stopping.
  bool sleep_for(std::chrono::milliseconds d) {
    // A zero or negative delay returns without taking the lock.
    if (d.count() <= 0) return !stopping;
    std::unique_lock lk(stop_mu);
    stop_cv.wait_for(lk, d, [&] { return stopping.load(); });
    return !stopping;
  }

  // Waits until the gate opens (null: never) or the server stops; false when stopping.
  bool wait_gate(const std::shared_ptr<Gate>& gate) {
    while (!stopping) {
      if (gate) {
        // The gate has its own condition variable, which stop() does not notify, so the wait is
        // cut into 10 ms steps to notice stopping.
        if (gate->wait_for(std::chrono::milliseconds(10))) return !stopping;
      } else {
        std::unique_lock lk(stop_mu);
        stop_cv.wait(lk, [&] { return stopping.load(); });
      }
    }
    return false;
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      // stop() wakes a blocked accept, and the flag is looked at before the error that this
      // produces.
      if (stopping) return;
      if (ec) {
        // These errors mean the listening socket is gone. Others may pass, so the loop pauses 5 ms
        // and tries again instead of spinning.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
            ec == asio::error::invalid_argument)
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // Without this, small pieces could be held back and merged, which would blur the scripted
      // timing.
      sock.set_option(tcp::no_delay(true), ec);
      std::lock_guard lk(conn_mu);
      if (stopping) return;
      // Join the threads of connections that have ended.
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
      std::size_t id = accepted++;
      // The descriptor has to be noted before the socket is moved into the thread.
      live_fds[id] = sock.native_handle();
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto self = shared_from_this();
      threads.push_back(ConnThread{
          std::thread([self, s = std::move(sock), id, done]() mutable {
            self->serve(std::move(s), id);
            done->store(true);
          }),
          done});
    }
  }

  // Runs one connection from handshake to close. An exception, from a handler for instance, ends
  // this connection and not the process.
  void serve(tcp::socket sock, std::size_t id) {
    try {
      if (ssl) {
        beast::ssl_stream<tcp::socket> stream(std::move(sock), *ssl);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        // A failed handshake leaves no recorded request, yet the connection was already counted as
        // accepted.
        if (!ec) serve_stream(stream, stream.next_layer(), id, nullptr, &stream);
        finish(stream.next_layer(), id);
      } else {
        serve_stream(sock, sock, id, &sock, nullptr);
        finish(sock, id);
      }
    } catch (const std::exception&) {
      std::lock_guard lk(conn_mu);
      live_fds.erase(id);
    }
  }

  // The id leaves live_fds before the socket closes. In the other order, stop() could shut down a
  // descriptor number the system had already given to something else.
  void finish(tcp::socket& sock, std::size_t id) {
    {
      std::lock_guard lk(conn_mu);
      live_fds.erase(id);
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  RecordedRequest record(const http::request<http::string_body>& req, std::size_t conn) {
    RecordedRequest r;
    r.connection = conn;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    std::size_t q = r.target.find('?');
    // Without a "?" the position is npos and the path is the whole target. "/a?x=1" gives path
    // "/a" and query "x=1".
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    {
      // The index is taken and the entry added under one lock, so the log stays in index order
      // across connections.
      std::lock_guard lk(req_mu);
      r.index = next_index++;
      requests.push_back(r);
    }
    req_cv.notify_all();
    return r;
  }

  // Returns a copy, so handlers run without routes_mu held and may themselves change routes.
  std::optional<Route> find_route(const std::string& method, const std::string& path, Response& out) {
    std::lock_guard lk(routes_mu);
    auto it = routes.find({method, path});
    if (it == routes.end()) return std::nullopt;
    if (auto* seq = std::get_if<std::shared_ptr<Sequence>>(&it->second)) {
      auto& s = **seq;
      if (s.responses.empty()) return std::nullopt;
      // The last response repeats once the list is used up: with two responses, requests get
      // entries 0, 1, 1 and so on.
      out = s.responses[std::min(s.next, s.responses.size() - 1)];
      if (s.next < s.responses.size()) ++s.next;
      return Route{out};
    }
    return it->second;
  }

  // Serves requests on one connection until an error, a response that closes it, or a takeover.
  // Exactly one of plain and tls is set, and they are there to be passed to a takeover handler.
  template <class Stream>
  void serve_stream(Stream& stream, tcp::socket& raw, std::size_t id, tcp::socket* plain,
                    beast::ssl_stream<tcp::socket>* tls) {
    (void)raw;
    // Lives across requests, because a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      if (stopping) return;
      boost::system::error_code ec;
      // A parser handles a single message, so a new one is made for each request.
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limits to 1 GiB for the body and 1 MiB for the header, so large
      // uploads get through.
      parser.body_limit(std::uint64_t(1) << 30);
      parser.header_limit(1 << 20);
      http::read_header(stream, buffer, parser, ec);
      if (ec) return;
      auto expect = parser.get()[http::field::expect];
      if (iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        // This has to go out before the body is read, since a client that sent Expect may hold its
        // body back until then.
        asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) return;
      }
      if (!parser.is_done()) http::read(stream, buffer, parser, ec);
      if (ec) return;
      http::request<http::string_body> req = parser.release();
      // Recorded before the route is looked up, so requests that end in a 404 are logged too.
      RecordedRequest rec = record(req, id);

      Response scripted;
      std::optional<Route> route = find_route(rec.method, rec.path, scripted);
      Response resp;
      if (!route) {
        Handler fb;
        {
          std::lock_guard lk(routes_mu);
          // Copied under the lock and called outside it, for the same reason as a route.
          fb = fallback;
        }
        resp = fb ? fb(rec) : Response::text(404, "not found");
      } else if (auto* r = std::get_if<Response>(&*route)) {
        resp = *r;
      } else if (auto* h = std::get_if<Handler>(&*route)) {
        resp = (*h)(rec);
      } else if (auto* t = std::get_if<TakeoverHandler>(&*route)) {
        // The buffer goes along because it may hold bytes the client sent after this request.
        Takeover tk{rec, req, buffer, plain, tls, stopping};
        (*t)(tk);
        // The handler is done with the connection, so it is closed and not read for another
        // request.
        return;
      }
      if (!write_response(stream, resp, req.method() == http::verb::head, req.keep_alive())) return;
    }
  }

  // Writes one response and returns whether the connection may carry another request. The delays
  // and gates run first, and a stop during them ends the connection without an answer.
  template <class Stream>
  bool write_response(Stream& stream, const Response& r, bool head_only, bool keep_alive) {
    boost::system::error_code ec;
    if (r.close_without_answer) return false;
    if (!sleep_for(r.head_delay)) return false;
    if (r.stall_head && !wait_gate(r.head_gate)) return false;

    const bool chunked = !r.pieces.empty();
    // A response is partial when its body is cut on purpose; the connection then cannot be reused,
    // as the client could not tell where the next response starts.
    const bool partial = chunked ? r.chunked_unterminated : r.partial_body.has_value();
    bool keep = keep_alive && !r.close_after && !partial;

    std::string out;
    out.reserve(256 + (chunked || head_only ? 0 : r.body.size()));
    out += "HTTP/1.1 ";
    out += std::to_string(r.status);
    out += ' ';
    auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : r.headers) {
      // A scripted Content-Length replaces the computed one, so a test can name a length the body
      // does not have.
      if (iequals(k, "Content-Length")) has_length = true;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      // Names the full body size even for HEAD and for a cut body.
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    if (!keep) out += "Connection: close\r\n";
    out += "\r\n";
    if (!chunked && !head_only) {
      // With a 100-byte body and partial_body 40, the head says 100 and 40 bytes follow. A larger
      // partial_body is capped at the body size.
      std::size_t n = r.partial_body ? std::min(*r.partial_body, r.body.size()) : r.body.size();
      out.append(r.body, 0, n);
    }
    // Head and body go out in one write; the pieces of a chunked response follow below, one write
    // for each.
    asio::write(stream, asio::buffer(out), ec);
    if (ec) return false;

    if (chunked && !head_only) {
      std::string frame;
      for (const auto& p : r.pieces) {
        if (!sleep_for(p.delay)) return false;
        if (p.data.empty()) continue;  // an empty chunk would end the body
        char size[32];
        // The chunk size is hexadecimal: 26 bytes of data are announced as "1a".
        int n = std::snprintf(size, sizeof size, "%zx\r\n", p.data.size());
        frame.assign(size, static_cast<std::size_t>(n));
        frame += p.data;
        frame += "\r\n";
        asio::write(stream, asio::buffer(frame), ec);
        if (ec) return false;
      }
      if (!r.chunked_unterminated) {
        static constexpr std::string_view kLast = "0\r\n\r\n";
        asio::write(stream, asio::buffer(kLast.data(), kLast.size()), ec);
        if (ec) return false;
      }
    }
    if (partial && !head_only) {
      // Holds the connection open and silent until the gate opens, or until the server stops when
      // there is no gate. Otherwise the cut is followed by the close at once.
      if (r.after_partial == Response::After::Stall) wait_gate(r.stall_gate);
      return false;
    }
    return keep;
  }

  void stop() {
    {
      // The flag changes under stop_mu so that a thread between checking it and going to sleep
      // cannot miss the notification.
      std::lock_guard lk(stop_mu);
      // A repeated call, such as the destructor's after an explicit stop, returns here.
      if (stopping.exchange(true)) return;
    }
    stop_cv.notify_all();
    // Shutting the listening socket down wakes the blocked accept. It is closed after the join, so
    // the accept thread does not use a closed descriptor.
    boost::system::error_code ec;
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    acceptor.close(ec);
    std::vector<ConnThread> to_join;
    {
      std::lock_guard lk(conn_mu);
      // Wakes threads blocked in reads or writes; each still closes its own socket. The accept
      // thread has ended by now, so no new entries can appear.
      for (auto& [id, fd] : live_fds) ::shutdown(fd, SHUT_RDWR);
      // Moved out so that the joins happen without conn_mu, which the ending threads need in
      // finish(); joining under the lock would deadlock.
      to_join = std::move(threads);
    }
    for (auto& t : to_join) t.thread.join();
    if (!ca_path.empty()) std::filesystem::remove(ca_path, ec);
  }
};

HttpServer::HttpServer(HttpServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = opts;
  if (opts.tls) {
    Pem pem = make_certificates();
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(pem.server_chain));
    impl_->ssl->use_private_key(asio::buffer(pem.server_key), asio::ssl::context::pem);
    // Process id and counter keep the names apart when test processes and servers run side by
    // side.
    impl_->ca_path = std::filesystem::temp_directory_path() /
                     ("orvanta-test-ca-" + std::to_string(::getpid()) + "-" +
                      std::to_string(g_ca_counter.fetch_add(1)) + ".pem");
    std::ofstream(impl_->ca_path, std::ios::binary | std::ios::trunc) << pem.ca_cert;
  }
  tcp::endpoint ep(asio::ip::make_address(opts.address), opts.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // Asked back from the socket, because with port 0 the system picks a free one.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, once the port, the TLS context and the listening socket are in place.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() { impl_->stop(); }

std::uint16_t HttpServer::port() const { return impl_->port; }
bool HttpServer::tls() const { return impl_->opts.tls; }

std::string HttpServer::base_url() const {
  const std::string& a = impl_->opts.address;
  // An IPv6 address needs brackets before the port: "::1" becomes "[::1]".
  const std::string host = a.find(':') == std::string::npos ? a : "[" + a + "]";
  return std::string(tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port());
}

std::string HttpServer::url(std::string_view path_and_query) const {
  return base_url() + std::string(path_and_query);
}

// Uses the host name instead of the address, which the certificate covers as well.
std::string HttpServer::localhost_url(std::string_view path_and_query) const {
  return std::string(tls() ? "https" : "http") + "://localhost:" + std::to_string(port()) +
         std::string(path_and_query);
}

const std::filesystem::path& HttpServer::ca_file() const { return impl_->ca_path; }

void HttpServer::route(std::string method, std::string path, Response response) {
  std::lock_guard lk(impl_->routes_mu);
  // Replaces an earlier route for the same method and path, of whichever kind it was.
  impl_->routes.insert_or_assign({std::move(method), std::move(path)}, Route{std::move(response)});
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(impl_->routes_mu);
  impl_->routes.insert_or_assign({std::move(method), std::move(path)}, Route{std::move(handler)});
}

void HttpServer::route_sequence(std::string method, std::string path, std::vector<Response> responses) {
  auto seq = std::make_shared<Sequence>();
  seq->responses = std::move(responses);
  // The sequence is built before the lock is taken, which keeps the locked part short.
  std::lock_guard lk(impl_->routes_mu);
  impl_->routes.insert_or_assign({std::move(method), std::move(path)}, Route{std::move(seq)});
}

void HttpServer::route_takeover(std::string method, std::string path, TakeoverHandler handler) {
  std::lock_guard lk(impl_->routes_mu);
  impl_->routes.insert_or_assign({std::move(method), std::move(path)}, Route{std::move(handler)});
}

void HttpServer::remove_route(const std::string& method, const std::string& path) {
  std::lock_guard lk(impl_->routes_mu);
  // Requests already being answered work on their own copy of the route and are not affected.
  impl_->routes.erase({method, path});
}

void HttpServer::set_fallback(Handler handler) {
  std::lock_guard lk(impl_->routes_mu);
  impl_->fallback = std::move(handler);
}

void HttpServer::clear_routes() {
  std::lock_guard lk(impl_->routes_mu);
  impl_->routes.clear();
  impl_->fallback = nullptr;
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lk(impl_->req_mu);
  // Returns a copy, since connection threads go on adding to the log.
  return impl_->requests;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lk(impl_->req_mu);
  return impl_->requests.size();
}

std::vector<RecordedRequest> HttpServer::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lk(impl_->req_mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->req_mu);
  // Counts what is in the log now, so requests dropped by clear_requests() no longer count towards
  // n.
  return impl_->req_cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

bool HttpServer::wait_for_requests_to(std::string_view method, std::string_view path, std::size_t n,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->req_mu);
  // Recounts the log on each wake-up, as a notification may come from a request to another path.
  return impl_->req_cv.wait_for(lk, timeout, [&] {
    std::size_t c = 0;
    for (const auto& r : impl_->requests)
      if (r.method == method && r.path == path) ++c;
    return c >= n;
  });
}

void HttpServer::clear_requests() {
  std::lock_guard lk(impl_->req_mu);
  impl_->requests.clear();
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lk(impl_->conn_mu);
  // Covers connections since the start, including those that have closed; clearing the log does
  // not reset it.
  return impl_->accepted;
}

}  // namespace orvanta::testing
