// The loopback POST reader against a server that writes raw answers, byte by byte, so that the
// head, chunk sizes, chunk data and their line ends are split across reads at every place.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "engine/loopback_stream.hpp"
#include "fakes/http_server.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {
namespace {

namespace asio = boost::asio;
using Kind = util::HttpError::Kind;

// Writes `raw` one byte per write (no Nagle), then either closes or, with `stall`, keeps the
// connection open until the server stops.
void write_raw(testing::Takeover& t, const std::string& raw, bool stall) {
  boost::system::error_code ec;
  t.plain->set_option(asio::ip::tcp::no_delay(true), ec);
  for (char c : raw) {
    if (ec || t.stopping) return;
    asio::write(*t.plain, asio::buffer(&c, 1), ec);
  }
  if (!stall) return;
  char sink[256];
  while (!ec && !t.stopping) t.plain->read_some(asio::buffer(sink), ec);
}

struct Seen {
  std::vector<long> heads;  // the status of each on_head call
  std::string body;
  bool refused = false;  // on_body said stop
  int after_refusal = 0;  // pieces handed over after that
};

util::HttpResult post(util::Runtime& rt, std::uint16_t port, Seen& seen, std::chrono::milliseconds timeout = {},
                      std::size_t stop_after = 0) {
  LoopbackPost p;
  p.port = port;
  p.target = "/v1/chat/completions";
  p.body = R"({"stream":true})";
  p.total_timeout = timeout;
  p.on_head = [&seen](const util::HttpHead& h) { seen.heads.push_back(h.status); };
  p.on_body = [&seen, stop_after](std::string_view piece) {
    if (seen.refused) ++seen.after_refusal;
    seen.body.append(piece);
    if (stop_after != 0 && seen.body.size() >= stop_after) seen.refused = true;
    return !seen.refused;
  };
  return rt.block_on(post_loopback(std::move(p)));
}

util::Task<void> await_into(LoopbackPost p, std::optional<util::HttpResult>& out) {
  out.emplace(co_await post_loopback(std::move(p)));
}

TEST(LoopbackStream, ReadsEveryFramingSplitAnywhere) {
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
    Kind kind;  // when not ok
    long status;
    std::string body;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  const std::vector<Case> cases = {
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", true, {}, 200,
       "hello world"},
      {"chunked with trailers", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", true, {}, 200,
       "abc"},
      {"sized, nothing taken past the length", head + "Content-Length: 4\r\n\r\ndata:tail", true, {}, 200, "data"},
      {"read to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, {}, 200, "all of it"},
      {"interim head first", "HTTP/1.1 100 Continue\r\n\r\n" + head + "Content-Length: 2\r\n\r\nok", true, {}, 200, "ok"},
      {"error status with its body", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", true, {}, 503,
       "busy"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", false, Kind::NoResponse, 0, ""},
      {"chunk cut short", head + "Transfer-Encoding: chunked\r\n\r\n8\r\nhalf", false, Kind::BodyFailed, 200, "half"},
      {"sized body cut short", head + "Content-Length: 10\r\n\r\nshort", false, Kind::BodyFailed, 200, "short"},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, Kind::BodyFailed, 200, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, Kind::NoResponse, 0, ""},
  };
  util::Runtime rt(2, 1);
  for (const Case& c : cases) {
    testing::HttpServer srv;
    srv.route_takeover("POST", "/v1/chat/completions", [raw = c.raw](testing::Takeover& t) { write_raw(t, raw, false); });
    Seen seen;
    auto r = post(rt, srv.port(), seen);
    EXPECT_EQ(seen.body, c.body) << c.name;
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->status(), c.status) << c.name;
      EXPECT_EQ(seen.heads, std::vector<long>{c.status}) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().head_arrived(), c.kind != Kind::NoResponse) << c.name;
    if (r.error().head_arrived()) {
      EXPECT_EQ(r.error().head->status, c.status) << c.name;
    }
    EXPECT_FALSE(r.error().timed_out) << c.name;
  }
  // The request as the engine gets it.
  testing::HttpServer srv;
  srv.route("POST", "/v1/chat/completions", testing::Response::text(200, "x"));
  Seen seen;
  ASSERT_TRUE(post(rt, srv.port(), seen).ok());
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].body, R"({"stream":true})");
}

TEST(LoopbackStream, EndsOnTheReceiversWordTheTimeOutOrARefusal) {
  util::Runtime rt(2, 1);
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n";

  // The receiver stops: nothing more is handed over, and the head is kept.
  {
    testing::HttpServer srv;
    srv.route_takeover("POST", "/v1/chat/completions", [&](testing::Takeover& t) { write_raw(t, chunked, true); });
    Seen seen;
    auto r = post(rt, srv.port(), seen, {}, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Aborted);
    ASSERT_TRUE(r.error().head_arrived());
    EXPECT_EQ(r.error().head->status, 200);
    EXPECT_GE(seen.body.size(), 5u);
    EXPECT_EQ(seen.after_refusal, 0);
  }
  // The time-out, before the head and within the body (the server stalls in either).
  for (const bool with_head : {false, true}) {
    testing::HttpServer srv;
    srv.route_takeover("POST", "/v1/chat/completions",
                       [&](testing::Takeover& t) { write_raw(t, with_head ? chunked : "", true); });
    Seen seen;
    auto r = post(rt, srv.port(), seen, std::chrono::milliseconds(300));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().timed_out) << with_head;
    EXPECT_EQ(r.error().kind, with_head ? Kind::BodyFailed : Kind::NoResponse) << r.error().message;
    EXPECT_EQ(seen.body, with_head ? "abcdefgh" : "");
  }
  // Nothing listens: a refused connection.
  {
    std::uint16_t port = 0;
    {
      testing::HttpServer gone;
      port = gone.port();
    }
    Seen seen;
    auto r = post(rt, port, seen);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::NoResponse);
    EXPECT_TRUE(r.error().connect_failed) << r.error().message;
    EXPECT_FALSE(r.error().timed_out);
  }
}

// The last bytes and the close arrive together while the loop is busy, so that one wake-up of
// the socket brings both: the read that takes the bytes leaves the close behind, and the reader
// must still see it (the loop hears of a socket's arrivals only once), ending a body read up to
// the close, and failing a chunked one that broke off, at once rather than at the time-out.
TEST(LoopbackStream, ACloseThatCameWithTheLastBytesIsSeen) {
  struct Case {
    const char* name;
    std::string first, rest;
    bool ok;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"read to the close", "HTTP/1.0 200 OK\r\n\r\nfirst", "rest", true, "firstrest"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n", "4\r\nre", false,
       "firstre"},
  };
  util::Runtime rt(2, 1);
  for (const Case& c : cases) {
    std::promise<void> go, closed;
    std::shared_future<void> go_f = go.get_future().share(), closed_f = closed.get_future().share();
    testing::HttpServer srv;
    srv.route_takeover("POST", "/v1/chat/completions", [&](testing::Takeover& t) {
      boost::system::error_code ec;
      t.plain->set_option(asio::ip::tcp::no_delay(true), ec);
      asio::write(*t.plain, asio::buffer(c.first), ec);
      go_f.wait();
      asio::write(*t.plain, asio::buffer(c.rest), ec);
      t.plain->shutdown(asio::socket_base::shutdown_send, ec);
      closed.set_value();
      // Open until the client has gone: a close now could reset what it has not read yet.
      char sink[256];
      while (!ec && !t.stopping) t.plain->read_some(asio::buffer(sink), ec);
    });
    std::string body;
    bool first = true;
    LoopbackPost p;
    p.port = srv.port();
    p.target = "/v1/chat/completions";
    p.total_timeout = std::chrono::seconds(20);
    p.on_body = [&](std::string_view piece) {
      body.append(piece);
      if (std::exchange(first, false)) {
        // The loop stays here while the rest and the close arrive.
        go.set_value();
        closed_f.wait();
      }
      return true;
    };
    std::optional<util::HttpResult> result;
    asio::co_spawn(rt.net_executor(), await_into(std::move(p), result), asio::use_future).get();
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
    if (c.ok) {
      EXPECT_TRUE(result->ok()) << c.name << ": " << result->error().message;
      continue;
    }
    ASSERT_FALSE(result->ok()) << c.name;
    EXPECT_EQ(result->error().kind, Kind::BodyFailed) << c.name;
    EXPECT_FALSE(result->error().timed_out) << c.name << ": " << result->error().message;
  }
}

TEST(LoopbackStream, RunsOnTheNetworkLoopAndStopsWhenItsWaitIsCancelled) {
  util::Runtime rt(2, 1);
  testing::HttpServer srv;
  // Pieces keep coming until the client goes away.
  srv.route_takeover("POST", "/v1/chat/completions", [](testing::Takeover& t) {
    boost::system::error_code ec;
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    asio::write(*t.plain, asio::buffer(head), ec);
    while (!ec && !t.stopping) asio::write(*t.plain, asio::buffer(std::string("2\r\nhi\r\n")), ec);
  });
  asio::cancellation_signal stop;
  std::atomic<int> pieces{0};
  std::atomic<bool> on_loop{true};
  LoopbackPost p;
  p.port = srv.port();
  p.target = "/v1/chat/completions";
  p.on_body = [&](std::string_view) {
    if (!rt.net_io().get_executor().running_in_this_thread()) on_loop = false;
    // The third piece cancels the wait, from the loop the exchange runs on.
    if (++pieces == 3) stop.emit(asio::cancellation_type::terminal);
    return true;
  };
  std::optional<util::HttpResult> result;
  asio::co_spawn(rt.net_executor(), await_into(std::move(p), result),
                 asio::bind_cancellation_slot(stop.slot(), asio::use_future))
      .get();
  ASSERT_TRUE(result.has_value());
  const util::HttpResult& r = *result;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
  EXPECT_GE(pieces.load(), 3);
  EXPECT_TRUE(on_loop.load());
}

// A receiver that cannot take more holds the stream back: nothing more of it is read until the
// receiver lets it go on, then it is read as before; a stream held back past the exchange's
// time-out ends with the time-out, though no read is pending. The engine keeps sending throughout.
TEST(LoopbackStream, AStreamHeldBackIsNotReadUntilItMayGoOn) {
  util::Runtime rt(2, 1);
  testing::HttpServer srv;
  srv.route_takeover("POST", "/v1/chat/completions", [](testing::Takeover& t) {
    boost::system::error_code ec;
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    asio::write(*t.plain, asio::buffer(head), ec);
    while (!ec && !t.stopping) asio::write(*t.plain, asio::buffer(std::string("2\r\nhi\r\n")), ec);
  });
  for (const bool let_go : {true, false}) {
    SCOPED_TRACE(let_go);
    std::atomic<int> pieces{0};
    std::atomic<int> while_held{0};
    std::atomic<int> after{0};  // pieces after the receiver let the stream go on
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::promise<std::function<void()>> resume_of;
    LoopbackPost p;
    p.port = srv.port();
    p.target = "/v1/chat/completions";
    p.total_timeout = let_go ? std::chrono::milliseconds(0) : std::chrono::milliseconds(500);
    p.on_body = [&](std::string_view) {
      ++pieces;
      if (held.load()) ++while_held;
      return !released.load() || ++after < 20;
    };
    bool asked = false;
    p.hold_back = [&](std::function<void()> resume) {
      if (asked || pieces.load() < 3) return false;
      asked = true;
      held = true;
      resume_of.set_value(std::move(resume));
      return true;
    };
    std::optional<util::HttpResult> result;
    std::future<void> done = asio::co_spawn(rt.net_executor(), await_into(std::move(p), result), asio::use_future);
    std::function<void()> resume = resume_of.get_future().get();
    const int at_hold = pieces.load();
    if (let_go) {
      EXPECT_EQ(while_held.load(), 0);
      held = false;
      released = true;
      resume();
    }
    done.get();
    ASSERT_TRUE(result.has_value());
    const util::HttpResult& r = *result;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(while_held.load(), 0);
    if (let_go) {
      EXPECT_EQ(r.error().kind, Kind::Aborted);  // read on until the receiver stopped it
      EXPECT_EQ(after.load(), 20);
    } else {
      EXPECT_TRUE(r.error().timed_out) << r.error().message;
      EXPECT_EQ(pieces.load(), at_hold);
    }
  }
}

}  // namespace
}  // namespace orvanta::engine
