#pragma once
// The one HTTP client of the program: libcurl's multi interface driven by Asio.
//
//   HttpClient& c = HttpClient::shared();
//   HttpRequest rq{.method = "GET", .url = url};
//   rq.total_timeout = std::chrono::seconds(15);
//   HttpResult r = co_await c.send(std::move(rq));
//
// send() honours the awaiting coroutine's cancellation slot (the transfer is removed from the
// multi handle and the result is HttpError::Kind::Cancelled). Protocols and redirect protocols
// are limited to http and https, and a redirect never leads from https to http (a request that
// starts on https follows https alone); TLS peer and host verification are always on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::util {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A success status (2xx).
constexpr bool is_success(long status) { return status >= 200 && status <= 299; }

struct HttpHead {
  long status = 0;
  Headers headers;  // names as received
  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  // "Content-Length" as a number: decimal digits only, white space around them allowed; none
  // when absent, malformed or above UINT64_MAX.
  std::optional<std::uint64_t> content_length() const;
};

// A host and port as a URL names them: the host in lower case (an IPv6 address in brackets),
// the port the scheme's when the URL gives none.
struct HostPort {
  std::string host;
  long port = 0;
  bool operator==(const HostPort&) const = default;
};
// The host and port of an http or https URL; none when it cannot be read.
std::optional<HostPort> url_host_port(std::string_view url);

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD
  std::string url;
  Headers headers;
  std::string body;
  // Zero means none.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // Abort when fewer than low_speed_bytes per second arrive for low_speed_time (both non-zero).
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  bool follow_redirects = false;
  long max_redirects = 10;
  bool no_proxy = false;  // for loopback engines
  // Only https, for the address and every redirect (downloads of code that will be run).
  bool https_only = false;
  // Range: bytes=first- (or first-last).
  std::optional<std::uint64_t> range_first;
  std::optional<std::uint64_t> range_last;
  // Connect only to outward addresses (util::judge_connection: public, none of this machine's
  // interfaces nor their IPv6 links, and routed beyond the machine's links, as they are when the
  // connection is judged). Every address a connection is about to be opened to, after name
  // resolution and on every redirect hop, is judged before the connection is made; and before
  // each request (every hop) is sent, the connection it goes over is judged again, its own
  // address and port included, whether that connection is new or one the client's pool kept
  // from an earlier transfer (an unchecked one, say). An address routed through a router is
  // refused as well when the router itself answers for it (util::first_hop): one not probed
  // lately is probed, and the transfer tried again from its start once the probe ended. A
  // transfer left without an allowed address fails with HttpError::address_refused. The one exception is `public_only_exempt`
  // when its host is an address (IPv4, or IPv6 in brackets): a hop whose URL names exactly that
  // host and port may connect to that address and port. A host name exempts nothing, since it
  // may resolve anywhere. Such a request never goes through a proxy, so the address judged is
  // the one the transfer reaches.
  bool public_only = false;
  std::optional<HostPort> public_only_exempt;
  // A body larger than this fails the read (HttpError::Kind::BodyTooLarge). Zero: no cap.
  std::size_t max_body_bytes = 0;
  // The most the transfer reads from its connection at once; zero: 64 KiB. A large body comes in
  // fewer reads through a larger buffer (curl keeps it within 1 KiB and 512 KiB), which the
  // transfer holds while it runs. The body callback still sees pieces of at most 16 KiB.
  std::size_t read_buffer_bytes = 0;
  // Streaming: called once the head has arrived (before any body byte).
  std::function<void(const HttpHead&)> on_head;
  // Streaming: called for every received piece of the body; when set, the body is not
  // collected in HttpResponse::body. Return false to abort the transfer (Kind::Aborted).
  std::function<bool(std::string_view)> on_body;
};

struct HttpResponse {
  HttpHead head;
  std::string body;          // empty when on_body was set
  std::string effective_url;  // after redirects
  long status() const { return head.status; }
};

struct HttpError {
  enum class Kind {
    NoResponse,    // nothing of a response arrived (DNS, connect, TLS, time-out before the head)
    BodyFailed,    // the head arrived, the body did not arrive completely
    BodyTooLarge,  // the body passed max_body_bytes (the head arrived)
    Aborted,       // on_body asked to stop
    Cancelled,     // the awaiting coroutine was cancelled
    BadRequest,    // the request could not be set up (bad URL, unsupported protocol)
  };
  Kind kind = Kind::NoResponse;
  bool timed_out = false;          // a time-out ended the transfer
  bool connect_failed = false;     // the connection could not be made (refused, unreachable)
  bool redirect_refused = false;   // a redirect led to an address of a protocol not allowed
  bool address_refused = false;    // public_only refused every address of the connection
  bool certificate_refused = false;  // the server's certificate failed verification
  std::optional<HttpHead> head;    // set when the head arrived
  std::string message;             // one line, without any URL query
  bool head_arrived() const { return head.has_value(); }
};

using HttpResult = Result<HttpResponse, HttpError>;

// The longest time-out a request takes (about 24.8 days).
inline constexpr std::chrono::milliseconds kMaxTimeout{2147483647};
// A time-out given in whole seconds, as a request takes it. A count too large for milliseconds
// is clamped to kMaxTimeout: it never wraps around into "no time-out".
std::chrono::milliseconds timeout_from_secs(std::uint64_t secs);

// A JSON document posted to a local engine: no proxy, the whole exchange within `limit`.
HttpRequest local_json_post(std::string url, std::string body, std::chrono::milliseconds limit);

struct HttpClientOptions {
  // CA bundle for TLS verification (tests point it at their own certificate); empty: system.
  std::string ca_file;
};

class HttpClient {
 public:
  explicit HttpClient(Executor ex, HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Task<HttpResult> send(HttpRequest request);

  // The client of Runtime::current(), created on first use. Its CA bundle comes from the
  // environment variable ORVANTA_CA_FILE when set.
  static HttpClient& shared();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::util
