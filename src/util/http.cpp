// HttpClient: libcurl's multi interface driven by Asio.
//
// Every curl call of one client runs on one strand (on the network loop, on its one thread): the
// socket and timer callbacks only arm waits (a socket in the client's own epoll set, which Asio
// waits on, and an Asio timer); the waits' handlers drive curl_multi_socket_action and collect
// finished transfers. A transfer lives in the client's table
// from the moment it is added to the multi handle until it completes; its completion handler is
// then posted to the awaiting coroutine's executor. Handlers of socket waits and of the timer hold
// the client only weakly.
#include "util/http.hpp"
#include "util/http_timer.hpp"

#include <curl/curl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "util/first_hop.hpp"
#include "util/http_completion.hpp"
#include "util/net_address.hpp"
#include "util/text.hpp"

namespace orvanta::util {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Optional white space around a header's name or value.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// An HTTP token (method, header name).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One line, with the query and fragment of any URL in it removed.
std::string clean_message(std::string_view in) {
  std::string s(in);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = s.find(' ', i);
    if (end == std::string::npos) end = s.size();
    std::string_view word(s.data() + i, end - i);
    if (word.find("://") != std::string_view::npos) {
      std::size_t q = word.find_first_of("?#");
      if (q != std::string_view::npos) {
        // Keep closing punctuation that followed the URL.
        std::size_t tail = word.size();
        while (tail > q && std::string_view(")\"'.,;]>").find(word[tail - 1]) != std::string_view::npos) --tail;
        out.append(word.substr(0, q));
        out.append(word.substr(tail));
      } else {
        out.append(word);
      }
    } else {
      out.append(word);
    }
    if (end < s.size()) out.push_back(' ');
    i = end + 1;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError make_error(HttpError::Kind kind, std::string message) {
  HttpError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// curl follows every 3xx that names a Location.
bool is_redirect_status(long status) { return status >= 300 && status < 400; }

using Completion = util::HttpCompletion;

// A connection's peer as curl reports it (the address's text, the port) as a socket address.
struct PeerAddress {
  sockaddr_storage storage{};
  unsigned len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

std::optional<PeerAddress> peer_address(const char* ip, int port) {
  if (!ip || port <= 0 || port > 65535) return std::nullopt;
  PeerAddress p;
  auto* in = reinterpret_cast<sockaddr_in*>(&p.storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&p.storage);
  if (::inet_pton(AF_INET, ip, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    p.len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, ip, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    p.len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return p;
}

}  // namespace

std::chrono::milliseconds timeout_from_secs(std::uint64_t secs) {
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(kMaxTimeout.count() / 1000);
  if (secs >= kMaxSecs) return kMaxTimeout;
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000);
}

HttpRequest local_json_post(std::string url, std::string body, std::chrono::milliseconds limit) {
  HttpRequest rq;
  rq.method = "POST";
  rq.url = std::move(url);
  rq.headers = {{"Content-Type", "application/json"}};
  rq.body = std::move(body);
  rq.total_timeout = limit;
  rq.no_proxy = true;
  return rq;
}

std::optional<HostPort> url_host_port(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  const std::string text(url);
  std::optional<HostPort> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      (iequals(scheme, "http") || iequals(scheme, "https")) && *host) {
    HostPort hp;
    hp.host = host;
    for (char& c : hp.host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    hp.port = std::strtol(port, nullptr, 10);
    out = std::move(hp);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> HttpHead::content_length() const {
  auto v = header("Content-Length");
  if (!v) return std::nullopt;
  return parse_u64(trim_ows(*v));
}

// --- Transfer ---------------------------------------------------------------------------------

namespace {

struct Transfer {
  enum class Stop { None, TooLarge, Aborted, RedirectRefused };

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest rq;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Head being received; `head_done` once the final head is complete.
  HttpHead head;
  bool head_done = false;
  bool any_status_line = false;  // something of a response arrived (perhaps a redirect)
  HttpResponse response;
  std::size_t body_bytes = 0;
  Stop stop = Stop::None;
  std::string stop_message;
  bool address_refused = false;  // public_only refused an address of this transfer
  // First hops to probe before the transfer is tried again (util::first_hop): connections left
  // unmade or unused until the probe tells whether the router itself answers for the address.
  struct Probe {
    IpEndpoint to;
    std::optional<IpEndpoint> from;
  };
  std::vector<Probe> probes;
  std::vector<Probe> probed;  // those probed for an earlier try of this transfer
  int retries = 0;

  Completion handler;
  std::shared_ptr<void> owner;  // the client, while the transfer runs
  bool in_multi = false;
  bool done = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    return t->header_line(std::string_view(data, len)) ? len : 0;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    return t->body_piece(std::string_view(data, len)) ? len : CURL_WRITEFUNC_ERROR;
  }

  // What a hop may do with a connection to an address.
  enum class Verdict { Allow, Refuse, Probe };

  // Opens the socket of a connection, when the request connects to public addresses only.
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    switch (t->judge(&address->addr, address->addrlen, nullptr, 0)) {
      case Verdict::Allow:
        return ::socket(address->family, address->socktype, address->protocol);
      case Verdict::Refuse:
        t->address_refused = true;
        return CURL_SOCKET_BAD;
      case Verdict::Probe:
        return CURL_SOCKET_BAD;
    }
    return CURL_SOCKET_BAD;
  }

  // Called before each request of the transfer (every redirect hop) is sent, over a new
  // connection or one taken from the pool, for which curl opens no socket: the connection the
  // request actually goes over is judged again, its own end included.
  static int on_prerequest(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
    auto* t = static_cast<Transfer*>(user);
    const auto peer = peer_address(peer_ip, peer_port);
    const auto local = peer_address(local_ip, local_port);
    const Verdict v = peer && local ? t->judge(peer->get(), peer->len, local->get(), local->len) : Verdict::Refuse;
    if (v == Verdict::Allow) return CURL_PREREQFUNC_OK;
    if (v == Verdict::Refuse) t->address_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // Whether the current hop may connect to this address (from `local`, once the connection
  // exists): the exempt address itself when the hop's URL names it, or an outward one whose
  // first hop is not the router itself. A first hop not probed lately is probed and the transfer
  // tried again; one this transfer probed already and is still unknown is refused.
  Verdict judge(const sockaddr* sa, unsigned len, const sockaddr* local, unsigned local_len) {
    if (exempt(sa, len)) return Verdict::Allow;
    const ConnectionJudgement j = judge_connection(sa, len, local, local_len);
    const auto to = IpEndpoint::from(sa, len);
    if (!j.outward || !to) return Verdict::Refuse;
    if (!j.through_gateway) return Verdict::Allow;
    const FirstHop hop = known_first_hop(*to, j.source);
    if (hop == FirstHop::Beyond) return Verdict::Allow;
    const Probe probe{*to, j.source};
    const auto same = [&](const Probe& p) { return p.to == probe.to && p.from == probe.from; };
    if (hop == FirstHop::Itself || std::any_of(probed.begin(), probed.end(), same)) return Verdict::Refuse;
    probes.push_back(probe);
    return Verdict::Probe;
  }

  // Whether this is the exempt address and port, named by the current hop's URL.
  bool exempt(const sockaddr* sa, unsigned len) const {
    if (!rq.public_only_exempt) return false;
    if (!is_literal_endpoint(sa, len, rq.public_only_exempt->host, rq.public_only_exempt->port)) return false;
    char* current = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    if (!current) return false;
    return url_host_port(current) == rq.public_only_exempt;
  }

  // Whether the transfer, ended with `code`, waits for probes of first hops and is tried again:
  // only while nothing of an answer reached the caller, and at most once per hop it may follow
  // (each try probes a first hop none before it did).
  bool wants_probes(CURLcode code) const {
    return !probes.empty() && code != CURLE_OK && !head_done && body_bytes == 0 && retries <= rq.max_redirects;
  }

  // Ready for the try after the probes: the state of the try before forgotten. That try sent the
  // requests of the hops before the one probed, which the next one sends again.
  void prepare_retry() {
    head = HttpHead{};
    any_status_line = false;
    response = HttpResponse{};
    stop = Stop::None;
    stop_message.clear();
    address_refused = false;
    errbuf[0] = '\0';
    probed.insert(probed.end(), probes.begin(), probes.end());
    probes.clear();
    ++retries;
  }

  bool header_line(std::string_view line) {
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new head starts (after 1xx, or for the next hop of a redirect).
      head = HttpHead{};
      any_status_line = true;
      std::size_t sp = line.find(' ');
      long status = 0;
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          status = status * 10 + (line[i] - '0');
      }
      head.status = status;
      return true;
    }
    if (head_done) return true;  // trailers
    std::string_view t = trim_ows(line);
    if (t.empty()) return end_of_head();
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
      head.headers.back().second += ' ';
      head.headers.back().second += t;
      return true;
    }
    std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) return true;
    head.headers.emplace_back(std::string(trim_ows(t.substr(0, colon))), std::string(trim_ows(t.substr(colon + 1))));
    return true;
  }

  bool end_of_head() {
    if (head.status >= 100 && head.status < 200) return true;
    if (rq.follow_redirects && is_redirect_status(head.status) && head.header("Location")) {
      long followed = 0;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &followed);
      if (followed >= rq.max_redirects) return finish_head();
      if (downgrades(*head.header("Location"))) {
        stop = Stop::RedirectRefused;
        stop_message = "redirect from https to http refused";
        return false;
      }
      return true;  // curl goes on to the next hop
    }
    return finish_head();
  }

  // Whether following `location` from the current hop leads from https to http. Requests that
  // start on https only follow https (curl refuses the rest); this covers a hop to https that a
  // plain start reached.
  bool downgrades(const std::string& location) const {
    char* current = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    if (!current) return false;
    CURLU* u = curl_url();
    if (!u) return false;
    bool from_https = false, to_http = false;
    char* scheme = nullptr;
    if (curl_url_set(u, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      from_https = iequals(scheme, "https");
    }
    curl_free(scheme);
    scheme = nullptr;
    // Set on a handle that holds the current address, a relative location is resolved against it.
    if (from_https && curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      to_http = iequals(scheme, "http");
    }
    curl_free(scheme);
    curl_url_cleanup(u);
    return from_https && to_http;
  }

  bool finish_head() {
    head_done = true;
    if (rq.on_head) {
      try {
        rq.on_head(head);
      } catch (const std::exception& e) {
        stop = Stop::Aborted;
        stop_message = std::string("head callback failed: ") + e.what();
        return false;
      } catch (...) {
        stop = Stop::Aborted;
        stop_message = "head callback failed";
        return false;
      }
    }
    if (!rq.on_body) {
      // Collected bodies: reserve what the head announces (within the cap).
      if (auto n = head.content_length()) {
        std::uint64_t cap = rq.max_body_bytes ? rq.max_body_bytes : (std::uint64_t(64) << 20);
        response.body.reserve(static_cast<std::size_t>(std::min(*n, cap)));
      }
    }
    return true;
  }

  bool body_piece(std::string_view data) {
    if (!head_done) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (head.status == 0) head.status = status;
      if (!finish_head()) return false;
    }
    if (rq.max_body_bytes != 0 && data.size() > rq.max_body_bytes - body_bytes) {
      stop = Stop::TooLarge;
      stop_message = "response body exceeds the limit of " + std::to_string(rq.max_body_bytes) + " bytes";
      return false;
    }
    body_bytes += data.size();
    if (rq.on_body) {
      bool go_on = false;
      try {
        go_on = rq.on_body(data);
      } catch (const std::exception& e) {
        stop = Stop::Aborted;
        stop_message = std::string("body callback failed: ") + e.what();
        return false;
      } catch (...) {
        stop = Stop::Aborted;
        stop_message = "body callback failed";
        return false;
      }
      if (!go_on) {
        stop = Stop::Aborted;
        stop_message = "transfer aborted by the receiver";
        return false;
      }
      return true;
    }
    response.body.append(data.data(), data.size());
    return true;
  }

  HttpResult result(CURLcode code) {
    // A first hop left unprobed (the tries ran out) was not allowed either.
    if (!probes.empty()) address_refused = true;
    if (address_refused && (code == CURLE_COULDNT_CONNECT || code == CURLE_ABORTED_BY_CALLBACK) && !head_done) {
      HttpError e = make_error(HttpError::Kind::NoResponse, "connection to a non-public address refused");
      e.address_refused = true;
      return make_err(std::move(e));
    }
    if (stop == Stop::RedirectRefused) {
      HttpError e = make_error(HttpError::Kind::NoResponse, stop_message);
      e.redirect_refused = true;
      return make_err(std::move(e));
    }
    if (stop == Stop::TooLarge || stop == Stop::Aborted) {
      HttpError e = make_error(stop == Stop::TooLarge ? HttpError::Kind::BodyTooLarge : HttpError::Kind::Aborted,
                               stop_message);
      if (head_done) e.head = std::move(head);
      return make_err(std::move(e));
    }
    if (code == CURLE_OK && !head_done) {
      // The connection ended inside the head: nothing usable arrived.
      return make_err(make_error(HttpError::Kind::NoResponse, "connection closed before the response head was complete"));
    }
    if (code == CURLE_OK) {
      response.head = std::move(head);
      char* url = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
      if (url) response.effective_url = url;
      return std::move(response);
    }
    HttpError e;
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    e.message = clean_message(text);
    e.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    // A time-out before any connection was made (a reused connection has no connect time
    // but has reached the point of sending).
    curl_off_t connect_us = 0, pretransfer_us = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
    e.connect_failed = code == CURLE_COULDNT_CONNECT || (e.timed_out && connect_us == 0 && pretransfer_us == 0);
    // curl refuses to follow a redirect to a protocol not allowed after some answer arrived.
    e.redirect_refused = code == CURLE_UNSUPPORTED_PROTOCOL && any_status_line && !head_done;
    // Not trusted, expired, or for another name: the same on every attempt.
    e.certificate_refused = code == CURLE_PEER_FAILED_VERIFICATION;
    if (head_done) {
      e.kind = HttpError::Kind::BodyFailed;
      e.head = std::move(head);
    } else if ((code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) && !any_status_line) {
      e.kind = HttpError::Kind::BadRequest;
    } else {
      e.kind = HttpError::Kind::NoResponse;
    }
    return make_err(std::move(e));
  }
};

// The request method in upper case; none when it is not an HTTP token.
std::optional<std::string> request_method(const HttpRequest& rq) {
  std::string method = rq.method.empty() ? std::string("GET") : rq.method;
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!is_token(method)) return std::nullopt;
  return method;
}

// The address: only http and https (https alone when the request says so), and a host. Tells
// whether the host is "localhost"; an error text otherwise.
Result<bool> check_address(const HttpRequest& rq) {
  CURLU* u = curl_url();
  if (!u) return err_text("out of memory");
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, rq.url.c_str(), 0);
  if (uc != CURLUE_OK) {
    std::string msg = std::string("invalid URL: ") + curl_url_strerror(uc);
    curl_url_cleanup(u);
    return err_text(std::move(msg));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u, CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "";
  std::string h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (s != "http" && s != "https") return err_text("unsupported URL scheme \"" + s + "\"");
  if (rq.https_only && s != "https") return err_text("unsupported URL scheme \"" + s + "\" (https required)");
  if (h.empty()) return err_text("invalid URL: no host");
  return iequals(h, "localhost");
}

// Header names must be tokens and values single lines; an error text otherwise.
std::optional<std::string> check_headers(const HttpRequest& rq) {
  for (const auto& [k, v] : rq.headers) {
    if (!is_token(k)) return "invalid header name";
    if (has_line_break(v)) return "invalid value of header " + k;
  }
  return std::nullopt;
}

// Where the transfer goes and how: the address, the protocols, certificate checks and the
// transfer's own callbacks.
void set_transport(CURL* e, Transfer& t, const std::string& ca_file, bool localhost) {
  const HttpRequest& rq = t.rq;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, rq.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, rq.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const std::size_t read_buffer =
      rq.read_buffer_bytes > 0 ? std::min<std::size_t>(rq.read_buffer_bytes, 512 * 1024) : 64 * 1024;
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(read_buffer));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (rq.public_only) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prerequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }
  // Engines on loopback listen on 127.0.0.1; "localhost" may resolve to ::1 first.
  if (localhost) curl_easy_setopt(e, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
}

// The request's time limits, redirects, proxy use and byte range.
void set_limits(CURL* e, const HttpRequest& rq) {
  if (rq.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rq.connect_timeout.count()));
  if (rq.total_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.total_timeout.count()));
  if (rq.low_speed_bytes > 0 && rq.low_speed_time.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, rq.low_speed_bytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(rq.low_speed_time.count()));
  }
  if (rq.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, rq.max_redirects);
  }
  if (rq.no_proxy || rq.public_only) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (rq.range_first) {
    std::string range = std::to_string(*rq.range_first) + "-";
    if (rq.range_last) range += std::to_string(*rq.range_last);
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());  // copied by curl
  }
}

// The method, the body and the header lines; the list goes to t.header_list (freed with the
// transfer). False when memory ran out.
bool set_method_and_headers(CURL* e, Transfer& t, const std::string& method) {
  const HttpRequest& rq = t.rq;
  bool has_content_type = false;
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (n) list = n;
    return n != nullptr;
  };
  for (const auto& [k, v] : rq.headers) {
    if (iequals(k, "Content-Type")) has_content_type = true;
    if (!add(v.empty() ? k + ";" : k + ": " + v)) {
      curl_slist_free_all(list);
      return false;
    }
  }
  // No "Expect: 100-continue" round trip before a body.
  add("Expect:");

  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // PUT and POST always carry a body (and its length), even an empty one.
    if (method == "POST" || method == "PUT" || !rq.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.body.data());
      // curl would add a form Content-Type of its own.
      if (!has_content_type) add("Content-Type:");
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());  // copied
  }
  t.header_list = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return true;
}

// Sets the easy handle up; an error text when the request cannot be made.
std::optional<std::string> setup(Transfer& t, const std::string& ca_file) {
  auto method = request_method(t.rq);
  if (!method) return "invalid request method";
  auto localhost = check_address(t.rq);
  if (!localhost.ok()) return std::move(localhost).error();
  if (auto bad = check_headers(t.rq)) return bad;

  CURL* e = curl_easy_init();
  if (!e) return "cannot create a transfer";
  t.easy = e;
  set_transport(e, t, ca_file, localhost.value());
  set_limits(e, t.rq);
  if (!set_method_and_headers(e, t, *method)) return "out of memory";
  return std::nullopt;
}

}  // namespace

// --- curl's timer ---------------------------------------------------------------------------

CurlTimerWait::Step CurlTimerWait::requested(Clock::time_point now, long timeout_ms) {
  if (timeout_ms < 0) {
    due_.reset();
    armed_.reset();
    return {Step::Kind::Cancel};
  }
  const auto due = now + std::chrono::milliseconds(timeout_ms);
  due_ = due;
  if (armed_ && *armed_ <= due) return {};
  armed_ = due;
  return {Step::Kind::Arm, due};
}

CurlTimerWait::Step CurlTimerWait::fired(Clock::time_point now) {
  armed_.reset();
  if (!due_) return {};
  if (now < *due_) {
    armed_ = due_;
    return {Step::Kind::Arm, *due_};
  }
  due_.reset();
  return {Step::Kind::Timeout};
}

// --- Client -----------------------------------------------------------------------------------

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  // One of curl's sockets in the watch set: what curl waits for, and whether the set will
  // report it (each socket reports once, then waits to be armed again).
  struct Socket {
    int what = 0;
    bool armed = false;
  };

  Impl(Executor ex, HttpClientOptions o)
      : strand(serial_executor(std::move(ex))), opts(std::move(o)), timer(strand), watch(strand) {
    global_init();
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set >= 0) watch.assign(set);
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    for (auto& [easy, t] : transfers) {
      if (t->in_multi) curl_multi_remove_handle(multi, easy);
      t->in_multi = false;
    }
    // May still report sockets being removed (cached connections).
    curl_multi_cleanup(multi);
    multi = nullptr;
    sockets.clear();
    transfers.clear();
  }

  Executor strand;  // a strand of the client's own, or the network loop, which needs none
  HttpClientOptions opts;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  CurlTimerWait timer_wait;
  // curl's sockets wait in an epoll set of the client's own, each armed for one report
  // (EPOLLONESHOT) and armed again once curl has taken it; the reactor waits on the set. A
  // socket in the reactor itself stays armed while curl reads it: each packet arriving then
  // woke the reactor's thread for nothing, a switch of threads per packet of a download.
  asio::posix::stream_descriptor watch;
  bool watching = false;  // a wait on the set is pending
  std::unordered_map<int, Socket> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;

  // --- curl callbacks (called from inside curl calls, on the strand) ---

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    static_cast<Impl*>(user)->socket_changed(fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Impl*>(user)->set_timer(timeout_ms);
    return 0;
  }

  void socket_changed(int fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      // curl closes the socket itself; one closed already has left the set.
      if (sockets.erase(fd) > 0) ::epoll_ctl(watch.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
      if (sockets.empty() && watching) watch.cancel();
      return;
    }
    auto [it, added] = sockets.try_emplace(fd);
    it->second.what = what;
    if (!arm(fd, it->second, added)) {
      sockets.erase(it);
      return;
    }
    wait_for_sockets();
  }

  void set_timer(long timeout_ms) { follow(timer_wait.requested(std::chrono::steady_clock::now(), timeout_ms)); }

  void follow(CurlTimerWait::Step step) {
    using Kind = CurlTimerWait::Step::Kind;
    switch (step.kind) {
      case Kind::Nothing:
        return;
      case Kind::Cancel:
        timer.cancel();
        return;
      case Kind::Arm:
        timer.expires_at(step.at);  // a wait armed before ends as aborted
        timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto self = w.lock()) self->follow(self->timer_wait.fired(std::chrono::steady_clock::now()));
        });
        return;
      case Kind::Timeout:
        action(CURL_SOCKET_TIMEOUT, 0);
        return;
    }
  }

  // --- driving curl (on the strand) ---

  // Arms the socket in the set for what curl waits for; false when the set refuses it.
  bool arm(int fd, Socket& s, bool added) {
    if (!watch.is_open()) return false;
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    if (s.what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (s.what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    ev.data.fd = fd;
    int rc = ::epoll_ctl(watch.native_handle(), added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    // A descriptor number curl has reused after closing its socket, or one already in the set.
    if (rc != 0 && errno == ENOENT) rc = ::epoll_ctl(watch.native_handle(), EPOLL_CTL_ADD, fd, &ev);
    else if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(watch.native_handle(), EPOLL_CTL_MOD, fd, &ev);
    s.armed = rc == 0;
    return s.armed;
  }

  void wait_for_sockets() {
    if (watching || sockets.empty() || !watch.is_open()) return;
    watching = true;
    auto handler = [w = weak_from_this()](const boost::system::error_code& ec) {
      auto self = w.lock();
      if (!self) return;
      self->watching = false;
      if (ec && ec != asio::error::operation_aborted) return;
      if (!ec) self->take_reports();
      self->wait_for_sockets();
    };
    watch.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
  }

  // Hands every socket the set reports to curl, and arms it again for what curl then waits for.
  void take_reports() {
    constexpr int kBatch = 16;
    epoll_event evs[kBatch];
    int n = kBatch;
    while (n == kBatch) {
      n = ::epoll_wait(watch.native_handle(), evs, kBatch, 0);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        auto it = sockets.find(fd);
        if (it == sockets.end()) continue;
        it->second.armed = false;
        const int mask = readiness(it->second.what, evs[i].events);
        // A socket curl waits on for nothing stays unarmed until curl asks again.
        if (mask == 0) continue;
        action(fd, mask);
        // curl reports changes only: a socket whose interest stayed the same waits again.
        it = sockets.find(fd);
        if (it != sockets.end() && !it->second.armed && !arm(fd, it->second, false)) sockets.erase(it);
      }
    }
  }

  // What an event of the set tells curl, of the directions it waits for. An error or a hang-up
  // tells every direction, as a failed read or write reports it.
  static int readiness(int what, std::uint32_t events) {
    const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
    int mask = 0;
    if ((what & CURL_POLL_IN) && (failed || (events & (EPOLLIN | EPOLLPRI)))) mask |= CURL_CSELECT_IN;
    if ((what & CURL_POLL_OUT) && (failed || (events & EPOLLOUT))) mask |= CURL_CSELECT_OUT;
    return mask;
  }

  void action(curl_socket_t fd, int mask) {
    if (!multi) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      if (t->wants_probes(code)) {
        probe_and_retry(t);
        continue;
      }
      HttpResult r = t->result(code);
      complete(t, std::move(r));
    }
  }

  // Takes the transfer off the multi handle, probes the first hops it met, and starts it again.
  void probe_and_retry(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi, t->easy);
    t->in_multi = false;
    std::vector<Transfer::Probe> probes = t->probes;
    t->prepare_retry();
    spawn_detached(strand, probe_then_start(shared_from_this(), t, std::move(probes)), "first-hop probe");
  }

  static Task<void> probe_then_start(std::shared_ptr<Impl> self, std::shared_ptr<Transfer> t,
                                     std::vector<Transfer::Probe> probes) {
    for (const Transfer::Probe& p : probes) {
      auto op = probe_first_hop(p.to, p.from);
      co_await std::move(op);
    }
    // On the client's strand again (the probes resume on it).
    asio::post(self->strand, [self, t] { self->start_again(t); });
  }

  void start_again(const std::shared_ptr<Transfer>& t) {
    if (t->done) return;  // cancelled meanwhile
    if (!multi) {
      complete(t, make_err(make_error(HttpError::Kind::NoResponse, "client closed")));
      return;
    }
    const CURLMcode mc = curl_multi_add_handle(multi, t->easy);
    if (mc != CURLM_OK) {
      complete(t, make_err(make_error(HttpError::Kind::NoResponse, curl_multi_strerror(mc))));
      return;
    }
    t->in_multi = true;
  }

  void start(const std::shared_ptr<Transfer>& t) {
    if (t->done) return;
    if (!multi) {
      complete(t, make_err(make_error(HttpError::Kind::NoResponse, "client closed")));
      return;
    }
    transfers.emplace(t->easy, t);
    // The client stays alive while a transfer runs, even when its owner drops it.
    t->owner = shared_from_this();
    CURLMcode mc = curl_multi_add_handle(multi, t->easy);
    if (mc != CURLM_OK) {
      complete(t, make_err(make_error(HttpError::Kind::NoResponse, curl_multi_strerror(mc))));
      return;
    }
    t->in_multi = true;
  }

  void post_start(std::shared_ptr<Transfer> t) {
    asio::post(strand, [self = shared_from_this(), t = std::move(t)] { self->start(t); });
  }

  void post_cancel(std::weak_ptr<Transfer> wt) {
    asio::post(strand, [self = shared_from_this(), wt = std::move(wt)] {
      if (auto t = wt.lock()) self->cancel(t);
    });
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    if (t->done) return;
    complete(t, make_err(make_error(HttpError::Kind::Cancelled, "request cancelled")));
  }

  void complete(const std::shared_ptr<Transfer>& t, HttpResult r) {
    if (t->done) return;
    t->done = true;
    if (t->in_multi) {
      curl_multi_remove_handle(multi, t->easy);
      t->in_multi = false;
    }
    transfers.erase(t->easy);
    // Callbacks of the request may hold resources of the caller; drop them now.
    t->rq.on_body = nullptr;
    t->rq.on_head = nullptr;
    Completion h = std::move(t->handler);
    std::shared_ptr<void> owner = std::move(t->owner);  // released after the handler is posted
    if (h) h(std::move(r));
  }
};

HttpClient::HttpClient(Executor ex, HttpClientOptions opts) : impl_(std::make_shared<Impl>(std::move(ex), std::move(opts))) {}

HttpClient::~HttpClient() = default;

namespace {

// Starts a transfer once the awaiting coroutine's handler exists; or completes at once with an
// error found while setting the request up.
struct Initiation {
  std::shared_ptr<HttpClient::Impl> impl;
  std::shared_ptr<Transfer> t;
  std::optional<HttpError> early;

  template <class Handler>
  void operator()(Handler handler) {
    if (early) {
      Completion(std::move(handler))(make_err(std::move(*early)));
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([wi = std::weak_ptr<HttpClient::Impl>(impl), wt = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto i = wi.lock()) i->post_cancel(wt);
      });
    }
    t->handler = Completion(std::move(handler));
    impl->post_start(t);
  }
};

}  // namespace

// Not a coroutine: the transfer is set up here and started when the result is awaited.
Task<HttpResult> HttpClient::send(HttpRequest request) {
  auto t = std::make_shared<Transfer>();
  t->rq = std::move(request);
  Initiation init{impl_, t, std::nullopt};
  if (auto bad = setup(*t, impl_->opts.ca_file)) {
    init.t.reset();
    init.early = make_error(HttpError::Kind::BadRequest, clean_message(*bad));
  }
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(std::move(init),
                                                                                 asio::use_awaitable);
}

// --- The shared client ------------------------------------------------------------------------

namespace {

// Holds the shared client of one io_context and lives exactly as long as it.
class SharedClientService : public asio::execution_context::service {
 public:
  using key_type = SharedClientService;
  static inline asio::execution_context::id id;

  explicit SharedClientService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  HttpClient& get(Executor ex) {
    std::lock_guard lk(mu_);
    if (!client_) {
      HttpClientOptions opts;
      if (const char* ca = std::getenv("ORVANTA_CA_FILE"); ca && *ca) opts.ca_file = ca;
      client_ = std::make_unique<HttpClient>(std::move(ex), std::move(opts));
    }
    return *client_;
  }

 private:
  void shutdown() override {
    std::lock_guard lk(mu_);
    client_.reset();
  }

  std::mutex mu_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace

HttpClient& HttpClient::shared() {
  Runtime& rt = Runtime::current();
  return asio::use_service<SharedClientService>(rt.io()).get(rt.executor());
}

}  // namespace orvanta::util
