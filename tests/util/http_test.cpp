#include "util/http.hpp"
#include "util/http_timer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/net_namespace.hpp"
#include "util/first_hop.hpp"

namespace orvanta::util {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::HttpServer;
using testing::Piece;
using testing::RecordedRequest;
using testing::Response;

class HttpClientTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  HttpServer srv;
  HttpClient client{rt.executor()};

  HttpResult send(HttpRequest rq) { return rt.block_on(client.send(std::move(rq))); }
  HttpResult send(HttpClient& c, HttpRequest rq) { return rt.block_on(c.send(std::move(rq))); }

  // Sends rq and cancels it (through the awaiting coroutine's cancellation slot) as soon as
  // `ready` holds, the way a caller racing the request against something else does.
  HttpResult send_and_cancel(HttpRequest rq, std::function<bool()> ready) {
    using namespace boost::asio::experimental::awaitable_operators;
    return rt.block_on([](HttpClient& c, HttpRequest rq, std::function<bool()> ready) -> Task<HttpResult> {
      std::optional<HttpResult> out;
      auto request = [&]() -> Task<void> {
        HttpResult r = co_await c.send(std::move(rq));
        out.emplace(std::move(r));
      };
      auto watch = [&]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!ready()) {
          t.expires_after(1ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      };
      co_await (request() || watch());
      if (!out) out.emplace(make_err(HttpError{.message = "request did not finish"}));
      co_return std::move(*out);
    }(client, std::move(rq), std::move(ready)));
  }
};

// A loopback port nothing listens on.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listener that never accepts and whose accept queue is full: new connections get no answer
// to their SYN, so connecting hangs.
struct BlackholeListener {
  int fd = -1;
  std::vector<int> fillers;
  std::uint16_t port = 0;
  BlackholeListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~BlackholeListener() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
};

TEST_F(HttpClientTest, MethodsHeadersAndBodiesRoundTrip) {
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
    srv.route(m, "/echo", [](const RecordedRequest& rq) {
      Response r = Response::text(201, "method=" + rq.method + " body=" + rq.body);
      r.headers.emplace_back("X-Seen", rq.header("X-Test").value_or("-"));
      return r;
    });
  }
  struct Case {
    std::string method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", ""}, {"POST", "{\"a\":1}"}, {"PUT", std::string("bin\0ary", 7)}, {"DELETE", ""}, {"HEAD", ""},
      {"POST", ""}, {"PUT", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " with body of " + std::to_string(c.body.size()) + " bytes");
    HttpRequest rq{.method = c.method, .url = srv.url("/echo?k=v%20w"), .headers = {{"X-Test", "yes"}}, .body = c.body};
    if (c.method == "POST" && !c.body.empty()) rq.headers.emplace_back("Content-Type", "application/json");
    HttpResult r = send(rq);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status(), 201);
    EXPECT_EQ(r->head.header("x-seen"), "yes");
    std::string expected = "method=" + c.method + " body=" + c.body;
    if (c.method == "HEAD") {
      EXPECT_EQ(r->body, "");
      EXPECT_EQ(r->head.header("Content-Length"), std::to_string(expected.size()));
    } else {
      EXPECT_EQ(r->body, expected);
    }

    ASSERT_TRUE(srv.wait_for_requests(i + 1));
    RecordedRequest seen = srv.requests().at(i);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, "/echo");
    EXPECT_EQ(seen.query, "k=v%20w");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("X-Test"), "yes");
    // No content type is made up for a body the caller did not label, and no 100-continue.
    if (c.method == "POST" && !c.body.empty()) {
      EXPECT_EQ(seen.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(seen.header("Content-Type"), std::nullopt);
    }
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
    if (c.method == "POST" || c.method == "PUT") {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body.size()));
    }
  }
  // One connection carried every request.
  EXPECT_EQ(srv.connection_count(), 1u);
}

TEST_F(HttpClientTest, StreamsBodyPiecesInOrderAfterTheHead) {
  std::vector<Piece> pieces;
  std::string all;
  for (int i = 0; i < 20; ++i) {
    std::string data = "data: {\"n\":" + std::to_string(i) + "}\n\n";
    all += data;
    pieces.push_back({data, i % 5 == 0 ? 10ms : 0ms});
  }
  Response resp = Response::stream(pieces);
  resp.status = 200;
  srv.route("POST", "/stream", resp);

  std::vector<std::string> events;  // "head:<status>" then the received bytes
  std::string received;
  HttpRequest rq{.method = "POST", .url = srv.url("/stream"), .body = "{}"};
  rq.on_head = [&](const HttpHead& h) { events.push_back("head:" + std::to_string(h.status)); };
  rq.on_body = [&](std::string_view d) {
    if (events.size() == 1) events.push_back("body");
    received.append(d);
    return true;
  };
  HttpResult r = send(rq);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->body, "");  // handed to on_body instead
  EXPECT_EQ(received, all);
  EXPECT_EQ(events, (std::vector<std::string>{"head:200", "body"}));
}

TEST_F(HttpClientTest, NoResponseKinds) {
  BlackholeListener hole;
  Response stalled = Response::text(200, "late");
  stalled.stall_head = true;  // never released
  srv.route("GET", "/stall", stalled);
  Response hang_up;
  hang_up.close_without_answer = true;
  srv.route("GET", "/hang-up", hang_up);
  // A head cut off by the close: a status line and half a header, never the blank line.
  srv.route_takeover("GET", "/cut-head", [](testing::Takeover& t) {
    boost::system::error_code ec;
    asio::write(*t.plain, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nX-Partial")), ec);
  });
  // The stalled request below goes out on this kept-alive connection.
  srv.route("GET", "/ok", Response::text(200, "ok"));
  ASSERT_TRUE(send({.url = srv.url("/ok")}).ok());

  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds total_timeout;
    bool timed_out;
    bool connect_failed;
  };
  const std::string query = "?token=s3cret";
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/x" + query, 0ms, 0ms, false, true},
      {"connect time-out", "http://127.0.0.1:" + std::to_string(hole.port) + "/x" + query, 200ms, 0ms, true, true},
      {"total time-out before the head", srv.url("/stall" + query), 0ms, 300ms, true, false},
      {"closed without an answer", srv.url("/hang-up" + query), 0ms, 0ms, false, false},
      {"closed inside the head", srv.url("/cut-head" + query), 0ms, 0ms, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest rq{.url = c.url};
    rq.connect_timeout = c.connect_timeout;
    rq.total_timeout = c.total_timeout;
    HttpResult r = send(rq);
    ASSERT_FALSE(r.ok());
    const HttpError& e = r.error();
    EXPECT_EQ(e.kind, HttpError::Kind::NoResponse);
    EXPECT_EQ(e.timed_out, c.timed_out);
    EXPECT_EQ(e.connect_failed, c.connect_failed);
    EXPECT_FALSE(e.head_arrived());
    EXPECT_FALSE(e.message.empty());
    EXPECT_EQ(e.message.find('\n'), std::string::npos);
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
  }
}

TEST_F(HttpClientTest, BodyFailuresKeepTheHead) {
  struct Case {
    std::string name;
    Response::After after;
    std::chrono::milliseconds total;
    long low_speed_bytes;
    std::chrono::seconds low_speed_time;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"closed mid-body", Response::After::Close, 0ms, 0, 0s, false},
      {"total time-out mid-body", Response::After::Stall, 300ms, 0, 0s, true},
      {"low speed mid-body", Response::After::Stall, 0ms, 100000, 1s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response partial = Response::text(200, std::string(1000, 'x'));
    partial.partial_body = 100;
    partial.after_partial = c.after;
    srv.route("GET", "/partial", partial);
    HttpRequest rq{.url = srv.url("/partial")};
    rq.total_timeout = c.total;
    rq.low_speed_bytes = c.low_speed_bytes;
    rq.low_speed_time = c.low_speed_time;
    HttpResult r = send(rq);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpError::Kind::BodyFailed);
    EXPECT_EQ(r.error().timed_out, c.timed_out);
    EXPECT_FALSE(r.error().connect_failed);
    ASSERT_TRUE(r.error().head_arrived());
    EXPECT_EQ(r.error().head->status, 200);
  }
}

TEST_F(HttpClientTest, CancellingARequestInFlight) {
  auto gate = std::make_shared<Gate>();
  Response stalled = Response::text(200, "late");
  stalled.stall_head = true;
  stalled.head_gate = gate;
  srv.route("GET", "/stall", stalled);
  // A stream that stalls after its first piece.
  Response stream = Response::stream({{"first", 0ms}});
  stream.chunked_unterminated = true;
  stream.after_partial = Response::After::Stall;
  srv.route("GET", "/stream", stream);
  srv.route("GET", "/ok", Response::text(200, "fine"));

  HttpResult before_head =
      send_and_cancel({.url = srv.url("/stall")}, [&] { return srv.requests_to("GET", "/stall").size() == 1; });
  ASSERT_FALSE(before_head.ok());
  EXPECT_EQ(before_head.error().kind, HttpError::Kind::Cancelled);

  std::string got;
  std::atomic<bool> first_piece{false};
  HttpRequest mid{.url = srv.url("/stream")};
  mid.on_body = [&](std::string_view d) {
    got.append(d);
    if (got == "first") first_piece = true;
    return true;
  };
  HttpResult mid_body = send_and_cancel(mid, [&] { return first_piece.load(); });
  ASSERT_FALSE(mid_body.ok());
  EXPECT_EQ(mid_body.error().kind, HttpError::Kind::Cancelled);
  EXPECT_EQ(got, "first");

  // The client goes on working, and the cancelled transfer's late head reaches nobody.
  gate->open();
  HttpResult after = send({.url = srv.url("/ok")});
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->body, "fine");
}

TEST_F(HttpClientTest, RedirectsReturnedOrFollowed) {
  srv.route("GET", "/old", Response::redirect(302, "/new?x=1"));
  srv.route("GET", "/new", Response::text(200, "moved"));
  srv.route("GET", "/to-file", Response::redirect(302, "file:///etc/passwd"));

  HttpResult off = send({.url = srv.url("/old")});
  ASSERT_TRUE(off.ok()) << off.error().message;
  EXPECT_EQ(off->status(), 302);
  EXPECT_EQ(off->head.header("Location"), "/new?x=1");
  EXPECT_EQ(srv.requests_to("GET", "/new").size(), 0u);

  HttpResult on = send({.url = srv.url("/old"), .follow_redirects = true});
  ASSERT_TRUE(on.ok()) << on.error().message;
  EXPECT_EQ(on->status(), 200);
  EXPECT_EQ(on->body, "moved");
  EXPECT_EQ(on->effective_url, srv.url("/new?x=1"));

  // Only http and https are followed.
  HttpResult file = send({.url = srv.url("/to-file"), .follow_redirects = true});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind, HttpError::Kind::NoResponse);
}

TEST_F(HttpClientTest, RangeHeader) {
  srv.route("GET", "/blob", [](const RecordedRequest&) {
    Response r = Response::text(206, "part");
    return r;
  });
  HttpRequest from{.url = srv.url("/blob")};
  from.range_first = 1024;
  HttpRequest span{.url = srv.url("/blob")};
  span.range_first = 10;
  span.range_last = 19;
  ASSERT_TRUE(send(from).ok());
  ASSERT_TRUE(send(span).ok());
  auto seen = srv.requests_to("GET", "/blob");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=1024-");
  EXPECT_EQ(seen[1].header("Range"), "bytes=10-19");
}

TEST_F(HttpClientTest, BodyCap) {
  srv.route("GET", "/big", Response::text(200, std::string(100000, 'b')));
  srv.route("GET", "/chunks", Response::stream({{std::string(600, 'c'), 0ms}, {std::string(600, 'd'), 20ms}}));

  HttpRequest exact{.url = srv.url("/big")};
  exact.max_body_bytes = 100000;
  HttpResult ok = send(exact);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->body.size(), 100000u);

  HttpRequest small{.url = srv.url("/big")};
  small.max_body_bytes = 99999;
  HttpResult big = send(small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, HttpError::Kind::BodyTooLarge);
  ASSERT_TRUE(big.error().head_arrived());
  EXPECT_EQ(big.error().head->status, 200);

  // The cap counts streamed bytes too.
  std::size_t streamed = 0;
  HttpRequest st{.url = srv.url("/chunks")};
  st.max_body_bytes = 1000;
  st.on_body = [&](std::string_view d) {
    streamed += d.size();
    return true;
  };
  HttpResult capped = send(st);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().kind, HttpError::Kind::BodyTooLarge);
  EXPECT_LE(streamed, 1000u);
}

TEST_F(HttpClientTest, OnBodyCanAbort) {
  srv.route("GET", "/stream", Response::stream({{"one", 0ms}, {"two", 50ms}, {"three", 50ms}}));
  int calls = 0;
  HttpRequest rq{.url = srv.url("/stream")};
  rq.on_body = [&](std::string_view) {
    ++calls;
    return false;
  };
  HttpResult r = send(rq);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Aborted);
  EXPECT_TRUE(r.error().head_arrived());
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, RequestsThatCannotBeMade) {
  const std::vector<HttpRequest> cases = {
      {.url = "ftp://127.0.0.1/file"},
      {.url = "not a url"},
      {.url = "file:///etc/passwd"},
      {.url = srv.url("/x"), .headers = {{"X-Bad", "a\r\nInjected: 1"}}},
      {.method = "GET /x HTTP/1.1\r\n", .url = srv.url("/x")},
  };
  for (const HttpRequest& rq : cases) {
    SCOPED_TRACE(rq.url + " " + rq.method);
    HttpResult r = send(rq);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpError::Kind::BadRequest);
  }
  EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(HttpClientTest, ManyConcurrentRequests) {
  srv.route("GET", "/n", [](const RecordedRequest& rq) {
    return Response::text(200, rq.query_param("i").value_or("?"));
  });
  constexpr int kRequests = 300;
  std::vector<std::string> results(kRequests);
  std::atomic<int> left{kRequests};
  std::promise<void> all_done;
  for (int i = 0; i < kRequests; ++i) {
    spawn_detached(rt.executor(), [](HttpClient& c, std::string url, std::string& out, std::atomic<int>& left,
                                     std::promise<void>& done) -> Task<void> {
      HttpRequest rq{.url = std::move(url)};
      HttpResult r = co_await c.send(std::move(rq));
      out = r.ok() ? r->body : "error: " + r.error().message;
      if (--left == 0) done.set_value();
    }(client, srv.url("/n?i=" + std::to_string(i)), results[i], left, all_done));
  }
  ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(results[i], std::to_string(i));
}

TEST_F(HttpClientTest, ClientDestroyedWhileARequestRuns) {
  auto gate = std::make_shared<Gate>();
  Response held = Response::text(200, "done");
  held.stall_head = true;
  held.head_gate = gate;
  srv.route("GET", "/held", held);
  srv.route("GET", "/ok", Response::text(200, "ok"));

  auto owned = std::make_unique<HttpClient>(rt.executor());
  // Leave an idle keep-alive connection in the client's cache.
  ASSERT_TRUE(send(*owned, {.url = srv.url("/ok")}).ok());

  std::promise<HttpResult> result;
  auto fut = result.get_future();
  spawn_detached(rt.executor(), [](HttpClient& c, std::string url, std::promise<HttpResult>& p) -> Task<void> {
    HttpRequest rq{.url = std::move(url)};
    HttpResult r = co_await c.send(std::move(rq));
    p.set_value(std::move(r));
  }(*owned, srv.url("/held"), result));
  ASSERT_TRUE(srv.wait_for_requests_to("GET", "/held", 1));
  owned.reset();
  gate->open();
  HttpResult r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "done");
  // Its connections closing later reach no freed client.
  srv.stop();
}

// A proxy from the environment is used unless the request turns proxies off (loopback engines).
TEST_F(HttpClientTest, NoProxyBypassesTheEnvironmentsProxy) {
  srv.route("GET", "/engine", Response::text(200, "direct"));
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  HttpResult via_proxy = send({.url = srv.url("/engine")});
  HttpResult direct = send({.url = srv.url("/engine"), .no_proxy = true});
  ::unsetenv("http_proxy");
  ASSERT_FALSE(via_proxy.ok());
  EXPECT_TRUE(via_proxy.error().connect_failed);
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");
}

// The test server hands a takeover route the raw connection (the way a WebSocket endpoint
// takes it over) once the request was read.
TEST_F(HttpClientTest, TakeoverRouteWritesOnTheRawConnection) {
  srv.route_takeover("GET", "/raw", [](testing::Takeover& t) {
    ASSERT_NE(t.plain, nullptr);
    std::string answer = "HTTP/1.1 299 Custom\r\nContent-Length: 9\r\nConnection: close\r\n\r\nraw reply";
    boost::system::error_code ec;
    asio::write(*t.plain, asio::buffer(answer), ec);
  });
  HttpResult r = send({.url = srv.url("/raw")});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status(), 299);
  EXPECT_EQ(r->body, "raw reply");
}

// --- requests to public addresses only ------------------------------------------------------

// A connection the pool kept from an unchecked request (an engine's health, the API) is judged
// like a new one: a checked request to the same host and port, directly or as a redirect hop,
// is refused before a byte of it is sent over it. The exempt address and port still pass on a
// pooled connection.
TEST_F(HttpClientTest, CheckedRequestsJudgeThePooledConnectionTheyWouldUse) {
  srv.route("GET", "/health", Response::text(200, "{\"status\":\"ok\"}"));
  HttpServer platform;
  platform.route("GET", "/own", Response::text(200, "own"));
  platform.route("GET", "/moved", Response::redirect(302, srv.url("/health")));
  for (const std::string& url : {srv.url("/health"), platform.url("/own")}) {
    HttpResult unchecked = send({.url = url});
    ASSERT_TRUE(unchecked.ok()) << url << ": " << unchecked.error().message;
  }

  const auto exempt = url_host_port(platform.base_url());
  for (const std::string& url : {srv.url("/health"), platform.url("/moved")}) {
    HttpResult r = send({.url = url, .follow_redirects = true, .public_only = true, .public_only_exempt = exempt});
    ASSERT_FALSE(r.ok()) << url << ": " << r->body;
    EXPECT_TRUE(r.error().address_refused) << url << ": " << r.error().message;
    EXPECT_EQ(r.error().kind, HttpError::Kind::NoResponse) << url;
  }
  EXPECT_EQ(srv.requests_to("GET", "/health").size(), 1u);

  HttpResult own = send({.url = platform.url("/own"), .public_only = true, .public_only_exempt = exempt});
  ASSERT_TRUE(own.ok()) << own.error().message;
  EXPECT_EQ(own->body, "own");
  // Each server saw one connection: the pooled ones were the ones judged.
  EXPECT_EQ(srv.connection_count(), 1u);
  EXPECT_EQ(platform.connection_count(), 1u);
}

// A service on an address of a `local` route, which no interface lists, is this machine's: a
// checked request to it is refused before any connection, though only the route says so. In a
// network namespace of the test's own, where the route can be added.
TEST(PublicOnlyRoutes, AnAddressOfALocalRouteIsRefused) {
  ORVANTA_IN_NET_NAMESPACE();
  testing::ip({"link", "set", "lo", "up"});
  testing::ip({"route", "add", "local", "85.10.5.0/24", "dev", "lo"});
  Runtime rt{2};
  HttpClient client{rt.executor()};
  HttpServer local({.address = "85.10.5.9"});
  local.route("GET", "/in", Response::text(200, "LOCAL-SECRET"));
  HttpResult checked = rt.block_on(client.send({.url = local.url("/in"), .public_only = true}));
  ASSERT_FALSE(checked.ok()) << checked->body;
  EXPECT_TRUE(checked.error().address_refused) << checked.error().message;
  EXPECT_EQ(local.connection_count(), 0u);
  // The service is there: an unchecked request reaches it.
  HttpResult unchecked = rt.block_on(client.send({.url = local.url("/in")}));
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().message;
  EXPECT_EQ(unchecked->body, "LOCAL-SECRET");
}

// --- a home network: the node behind its router, a host beyond, in namespaces of their own -----

// The node (the test's own namespace) on 192.168.77.2, its default route through the router at
// 192.168.77.1. The router's second link leads to a host beyond it (11.22.66.9; the router's end
// is 11.22.66.1) and holds the router's public address, 11.22.55.1, as well.
struct HomeNetwork {
  testing::PeerNetNamespace router, far;

  HomeNetwork() {
    testing::ip({"link", "set", "lo", "up"});
    testing::ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    testing::ip({"link", "add", "up0", "type", "veth", "peer", "name", "up1"});
    testing::ip({"link", "set", "lan1", "netns", router.path()});
    testing::ip({"link", "set", "up1", "netns", router.path()});
    testing::ip({"link", "set", "up0", "netns", far.path()});
    testing::ip({"addr", "add", "192.168.77.2/24", "dev", "lan0"});
    testing::ip({"link", "set", "lan0", "up"});
    testing::ip({"route", "add", "default", "via", "192.168.77.1"});
    for (const char* link : {"lo", "lan1", "up1"}) router.ip({"link", "set", link, "up"});
    router.ip({"addr", "add", "192.168.77.1/24", "dev", "lan1"});
    router.ip({"addr", "add", "11.22.66.1/24", "dev", "up1"});
    router.ip({"addr", "add", "11.22.55.1/24", "dev", "up1"});
    router.sysctl("/proc/sys/net/ipv4/ip_forward", "1");
    for (const char* link : {"lo", "up0"}) far.ip({"link", "set", link, "up"});
    far.ip({"addr", "add", "11.22.66.9/24", "dev", "up0"});
    far.ip({"route", "add", "default", "via", "11.22.66.1"});
  }

  // A server in `ns` on `address`, port 18080.
  static std::unique_ptr<HttpServer> serve(testing::PeerNetNamespace& ns, const std::string& address) {
    std::unique_ptr<HttpServer> srv;
    ns.run([&] { srv = std::make_unique<HttpServer>(testing::HttpServerOptions{.port = 18080, .address = address}); });
    return srv;
  }
};

// The policy database routes on a connection's source address, protocol and ports: a checked
// request is judged by the route of the connection it makes, not by the destination's alone. Here
// rules send the node's own address, and TCP to port 18080, straight onto the link, where a
// neighbour answers for those addresses; the destination alone says "through the router".
TEST(PublicOnlyRoutes, TheRouteIsAskedOfTheConnectionMade) {
  ORVANTA_IN_NET_NAMESPACE();
  HomeNetwork net;
  testing::ip({"route", "add", "11.22.33.0/24", "dev", "lan0", "table", "100"});
  testing::ip({"route", "add", "11.22.44.0/24", "dev", "lan0", "table", "101"});
  testing::ip({"rule", "add", "from", "192.168.77.2", "lookup", "100"});
  testing::ip({"rule", "add", "ipproto", "tcp", "dport", "18080", "lookup", "101"});
  net.router.ip({"addr", "add", "11.22.33.9/24", "dev", "lan1"});
  net.router.ip({"addr", "add", "11.22.44.9/24", "dev", "lan1"});
  Runtime rt{2};
  HttpClient client{rt.executor()};
  for (const char* address : {"11.22.33.9", "11.22.44.9"}) {
    SCOPED_TRACE(address);
    auto neighbour = HomeNetwork::serve(net.router, address);
    neighbour->route("GET", "/s", Response::text(200, "LAN-SECRET"));
    HttpResult checked = rt.block_on(client.send({.url = neighbour->url("/s"), .public_only = true}));
    ASSERT_FALSE(checked.ok()) << checked->body;
    EXPECT_TRUE(checked.error().address_refused) << checked.error().message;
    EXPECT_EQ(neighbour->connection_count(), 0u);
    // The neighbour is there, on the link: an unchecked request reaches it.
    HttpResult unchecked = rt.block_on(client.send({.url = neighbour->url("/s")}));
    ASSERT_TRUE(unchecked.ok()) << unchecked.error().message;
    EXPECT_EQ(unchecked->body, "LAN-SECRET");
  }
}

// The router answers for its own public address from inside (hairpin), and the route says only
// "through the router": a checked request there is refused, directly or at the end of a redirect,
// before any request reaches it; a host beyond the router is reached.
TEST(PublicOnlyRoutes, TheRoutersOwnPublicAddressIsRefused) {
  ORVANTA_IN_NET_NAMESPACE();
  HomeNetwork net;
  auto admin = HomeNetwork::serve(net.router, "11.22.55.1");
  admin->route("GET", "/admin", Response::text(200, "ROUTER-ADMIN"));
  auto beyond = HomeNetwork::serve(net.far, "11.22.66.9");
  beyond->route("GET", "/s", Response::text(200, "beyond"));
  beyond->route("GET", "/to-router", Response::redirect(302, admin->url("/admin")));
  Runtime rt{2};
  HttpClient client{rt.executor()};
  for (const std::string& url : {admin->url("/admin"), beyond->url("/to-router")}) {
    SCOPED_TRACE(url);
    HttpResult r = rt.block_on(client.send({.url = url, .follow_redirects = true, .public_only = true}));
    ASSERT_FALSE(r.ok()) << r->body;
    EXPECT_TRUE(r.error().address_refused) << r.error().message;
  }
  EXPECT_EQ(admin->request_count(), 0u);
  HttpResult far = rt.block_on(client.send({.url = beyond->url("/s"), .public_only = true}));
  ASSERT_TRUE(far.ok()) << far.error().message;
  EXPECT_EQ(far->body, "beyond");
  // The router's service is there: an unchecked request reaches it.
  HttpResult unchecked = rt.block_on(client.send({.url = admin->url("/admin")}));
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().message;
  EXPECT_EQ(unchecked->body, "ROUTER-ADMIN");
}

// A router that drops the probe and reports nothing has not answered for the address: the probe
// ends at its bound and the transfer goes on (to fail here by itself, since the router drops the
// connection as well).
TEST(PublicOnlyRoutes, ASilentRouterHasNotAnswered) {
  ORVANTA_IN_NET_NAMESPACE();
  HomeNetwork net;
  net.router.ip({"route", "add", "blackhole", "11.22.77.0/24"});
  Runtime rt{2};
  HttpClient client{rt.executor()};
  const auto start = std::chrono::steady_clock::now();
  HttpResult r = rt.block_on(client.send(
      {.url = "http://11.22.77.9:18080/s", .connect_timeout = 300ms, .public_only = true}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok()) << r->body;
  EXPECT_FALSE(r.error().address_refused) << r.error().message;
  EXPECT_TRUE(r.error().connect_failed) << r.error().message;
  EXPECT_GE(took, kFirstHopProbeLimit);
  EXPECT_LT(took, kFirstHopProbeLimit + 5s);
}

class HttpsTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  HttpServer srv{{.tls = true}};
};

TEST_F(HttpsTest, VerifiesAgainstTheGivenAuthority) {
  srv.route("GET", "/secure", Response::text(200, "secret"));
  HttpClient trusting(rt.executor(), {.ca_file = srv.ca_file().string()});
  for (const std::string& url : {srv.url("/secure"), srv.localhost_url("/secure")}) {
    SCOPED_TRACE(url);
    HttpResult r = rt.block_on(trusting.send({.url = url}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, "secret");
  }

  // Without the test authority the certificate is refused.
  HttpClient plain(rt.executor());
  HttpResult refused = rt.block_on(plain.send({.url = srv.url("/secure")}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::NoResponse);
  EXPECT_FALSE(refused.error().connect_failed);
  EXPECT_EQ(srv.request_count(), 2u);
}

TEST_F(HttpsTest, SharedClientTakesTheAuthorityFromTheEnvironment) {
  srv.route("GET", "/secure", Response::text(200, "shared"));
  ::setenv("ORVANTA_CA_FILE", srv.ca_file().c_str(), 1);
  HttpResult r = rt.block_on(HttpClient::shared().send({.url = srv.url("/secure")}));
  ::unsetenv("ORVANTA_CA_FILE");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "shared");
}

// A redirect never leads from https to http, however the request started and wherever on the
// way the https hop comes.
TEST_F(HttpsTest, RedirectsNeverLeaveHttpsForHttp) {
  HttpServer plain;
  plain.route("GET", "/target", Response::text(200, "plain target"));
  plain.route("GET", "/to-secure", Response::redirect(302, srv.url("/target")));
  plain.route("GET", "/to-plain", Response::redirect(301, "/target"));
  srv.route("GET", "/target", Response::text(200, "secure target"));
  srv.route("GET", "/to-plain", Response::redirect(302, plain.url("/target")));
  srv.route("GET", "/to-plain-307", Response::redirect(307, plain.url("/target")));
  srv.route("GET", "/to-secure", Response::redirect(302, "/target"));
  srv.route("GET", "/hop-to-plain", Response::redirect(302, plain.url("/to-secure")));
  // A plain start that reached https and is then sent back to plain http.
  plain.route("GET", "/via-secure", Response::redirect(302, srv.url("/to-plain")));
  HttpClient client(rt.executor(), {.ca_file = srv.ca_file().string()});

  struct Case {
    std::string url;
    const char* body;  // nullptr: refused
  };
  const Case cases[] = {
      {srv.url("/to-plain"), nullptr},
      {srv.url("/to-plain-307"), nullptr},
      {srv.url("/hop-to-plain"), nullptr},
      {plain.url("/via-secure"), nullptr},
      {srv.url("/to-secure"), "secure target"},
      {plain.url("/to-secure"), "secure target"},
      {plain.url("/to-plain"), "plain target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    plain.clear_requests();
    HttpResult r = rt.block_on(client.send({.url = c.url, .follow_redirects = true}));
    if (c.body) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->body, c.body);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().redirect_refused) << r.error().message;
    EXPECT_FALSE(r.error().head_arrived());
    EXPECT_EQ(plain.requests_to("GET", "/target").size(), 0u);
  }
}

// curl's timer on a virtual clock: each case is curl's calls and the wait's ends, in order, with
// what the timer is told to do at each.
TEST(CurlTimerWaitTest, FollowsCurlsDeadline) {
  using Kind = CurlTimerWait::Step::Kind;
  struct Event {
    bool fired;       // the armed wait ended; otherwise curl asked for `timeout_ms`
    long at_ms;       // virtual time of the event
    long timeout_ms;  // curl's request (-1: no timeout)
    Kind expect;
    long expect_at_ms = 0;  // for Arm
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"a later deadline keeps the wait, which then waits on for the rest",
       {{false, 0, 100, Kind::Arm, 100},
        {false, 10, 100, Kind::Nothing},
        {false, 50, 200, Kind::Nothing},
        {true, 100, 0, Kind::Arm, 250},
        {false, 120, 130, Kind::Nothing},
        {true, 250, 0, Kind::Timeout}}},
      {"an earlier deadline re-arms the wait",
       {{false, 0, 100, Kind::Arm, 100},
        {false, 10, 20, Kind::Arm, 30},
        {true, 30, 0, Kind::Timeout},
        {false, 40, 5, Kind::Arm, 45}}},
      {"a timeout of zero is due at once",
       {{false, 0, 100, Kind::Arm, 100}, {false, 10, 0, Kind::Arm, 10}, {true, 10, 0, Kind::Timeout}}},
      {"a wait that ends late still times out",
       {{false, 0, 100, Kind::Arm, 100}, {false, 60, 50, Kind::Nothing}, {true, 140, 0, Kind::Timeout}}},
      {"no deadline cancels; a wait that ended meanwhile does nothing",
       {{false, 0, 100, Kind::Arm, 100},
        {false, 5, -1, Kind::Cancel},
        {true, 100, 0, Kind::Nothing},
        {false, 200, 50, Kind::Arm, 250},
        {true, 250, 0, Kind::Timeout},
        {true, 260, 0, Kind::Nothing}}},
  };
  const CurlTimerWait::Clock::time_point t0{};
  for (const auto& c : cases) {
    CurlTimerWait wait;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      const auto now = t0 + std::chrono::milliseconds(e.at_ms);
      const CurlTimerWait::Step step = e.fired ? wait.fired(now) : wait.requested(now, e.timeout_ms);
      EXPECT_EQ(static_cast<int>(step.kind), static_cast<int>(e.expect)) << c.name << ", event " << i;
      if (e.expect == Kind::Arm) {
        EXPECT_EQ(step.at, t0 + std::chrono::milliseconds(e.expect_at_ms)) << c.name << ", event " << i;
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::util
