#pragma once
// A scripted HTTP/1.1 test server on 127.0.0.1 (ephemeral port), optionally over TLS.
//
//   testing::HttpServer srv;                       // or HttpServer({.tls = true})
//   srv.route("GET", "/health", testing::Response::text(200, "ok"));
//   srv.route("POST", "/api/x", [](const testing::RecordedRequest& rq) {
//     return testing::Response::json(200, rq.body);
//   });
//   ... client calls srv.url("/health?x=1") ...
//   srv.wait_for_requests(1);
//   auto rq = srv.requests().front();
//
// Every connection is served on its own thread with blocking I/O, so a handler may block (on a
// latch, a gate) without holding up other connections. Keep-alive is supported. Every request is
// recorded (method, path, query, headers, body, arrival order) before its route runs, so a test
// can see a request while its handler still blocks.
//
// Routes match method and exact path (the query is not part of the match). Unmatched requests go
// to the fallback handler when one is set, otherwise they get 404.
//
// A takeover route hands the raw connection to the handler after the request was read (for a
// WebSocket upgrade): the handler owns the connection until it returns, after which the server
// closes it.
//
// Handlers must return eventually: destroying the server shuts every connection down and joins
// the connection threads (stalls and delays of scripted responses end at once; a handler blocked
// on the test's own latch must be released by the test first).
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A one-way latch a scripted response can wait on. Thread-safe.
class Gate {
 public:
  void open();
  bool is_open() const;
  // True once open; false when the time ran out.
  bool wait_for(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

struct RecordedRequest {
  std::size_t index = 0;  // arrival order on this server, from 0
  std::size_t connection = 0;  // which connection it came on (accept order, from 0)
  std::string method;
  std::string target;  // as sent: path plus "?query"
  std::string path;
  std::string query;  // without the '?', not decoded
  Headers headers;    // names as received, in order
  std::string body;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // First query parameter of that name, percent-decoded ('+' stays '+').
  std::optional<std::string> query_param(std::string_view name) const;
};

// One piece of a chunked body, written after `delay`.
struct Piece {
  std::string data;
  std::chrono::milliseconds delay{0};
};

struct Response {
  int status = 200;
  Headers headers;  // Content-Length / Transfer-Encoding are added by the server
  std::string body;

  // Before the head: wait this long, then (when stall_head) wait for head_gate to open; with
  // no head_gate the head never comes (until the server stops).
  std::chrono::milliseconds head_delay{0};
  bool stall_head = false;
  std::shared_ptr<Gate> head_gate;

  // Non-empty: the body is sent chunked, piece by piece (body is ignored).
  std::vector<Piece> pieces;

  // Only the first `partial_body` bytes of body are sent (Content-Length still announces the
  // whole body); for chunked responses the terminating chunk is left out. What follows is
  // `after_partial`.
  std::optional<std::size_t> partial_body;
  bool chunked_unterminated = false;
  enum class After { Close, Stall };
  After after_partial = After::Close;
  // For After::Stall: the connection is held until this gate opens (null: until the server
  // stops), then closed.
  std::shared_ptr<Gate> stall_gate;

  // Read the request, then close the connection without a byte of answer.
  bool close_without_answer = false;
  // Close the connection after this response (sends "Connection: close").
  bool close_after = false;

  static Response text(int status, std::string body, std::string content_type = "text/plain");
  static Response json(int status, std::string body);
  static Response redirect(int status, std::string location);
  static Response stream(std::vector<Piece> pieces, std::string content_type = "text/event-stream");
};

using Handler = std::function<Response(const RecordedRequest&)>;

// The raw connection handed to a takeover route. Exactly one of plain / tls is set.
struct Takeover {
  const RecordedRequest& request;
  // The request as parsed (for websocket::stream::accept).
  boost::beast::http::request<boost::beast::http::string_body>& raw_request;
  // Bytes already read past the request.
  boost::beast::flat_buffer& buffer;
  boost::asio::ip::tcp::socket* plain = nullptr;
  boost::beast::ssl_stream<boost::asio::ip::tcp::socket>* tls = nullptr;
  // Set once the server is stopping (its sockets are being shut down).
  const std::atomic<bool>& stopping;
};
using TakeoverHandler = std::function<void(Takeover&)>;

struct HttpServerOptions {
  bool tls = false;
  // 0: an ephemeral port. A fixed port lets a test bring a stopped server back where clients
  // expect it.
  std::uint16_t port = 0;
  // The address it listens on: loopback, or an address of one of the machine's interfaces.
  std::string address = "127.0.0.1";
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "http://127.0.0.1:PORT" (or https), with the address it listens on (an IPv6 one in brackets).
  std::string base_url() const;
  // base_url() + path_and_query (which starts with '/').
  std::string url(std::string_view path_and_query) const;
  // Same with host "localhost".
  std::string localhost_url(std::string_view path_and_query) const;
  // PEM file of the certificate authority that signed the server's certificate (TLS only;
  // the certificate names 127.0.0.1 and localhost). Removed with the server.
  const std::filesystem::path& ca_file() const;

  // Routes (a new route for the same method and path replaces the old one).
  void route(std::string method, std::string path, Response response);
  void route(std::string method, std::string path, Handler handler);
  // Answers in turn; the last one repeats.
  void route_sequence(std::string method, std::string path, std::vector<Response> responses);
  void route_takeover(std::string method, std::string path, TakeoverHandler handler);
  void remove_route(const std::string& method, const std::string& path);
  // Called for requests no route matches (default: 404 "not found").
  void set_fallback(Handler handler);
  void clear_routes();

  // Recorded requests, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Requests with this method and path.
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  // Waits until at least n requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least n requests with this method and path have arrived.
  bool wait_for_requests_to(std::string_view method, std::string_view path, std::size_t n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();
  // Connections accepted so far.
  std::size_t connection_count() const;

  // Shuts every connection down and joins the threads; idempotent (the destructor calls it).
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
