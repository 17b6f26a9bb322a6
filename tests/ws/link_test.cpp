#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <numeric>
#include <thread>

#include "app/wiring.hpp"
#include "auth/api_base.hpp"
#include "core/state.hpp"
#include "inference/memory_budget.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/fake_node_ws.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/wait.hpp"
#include "node/messages.hpp"
#include "node/model_control_fns.hpp"
#include "util/log.hpp"
#include "ws/link.hpp"
#include "ws/messages.hpp"

namespace orvanta::ws::test {
namespace {

using testing::WsFrame;
using testing::WsOut;

using orvanta::testing::wait_until;

// The link against a TLS fake platform (or a plain one): node token, configuration and the node
// WebSocket.
class LinkTest : public ::testing::Test {
 protected:
  explicit LinkTest(bool tls = true) : platform{testing::FakePlatformOptions{.tls = tls}} {}

  testing::FakePlatform platform;
  testing::FakeNodeWs node_ws{platform.http()};
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  log::Capture logs;

  void SetUp() override {
    app::install_frame_routes(*app.state);  // the link's routes, as start-up installs them
    // The layers above the engine runtime and the node, stood in for as the node tests do.
    testing::set_mediator(fx.state);
    node::test::set_model_control(fx.state);
    fx.state.access_token.set("jwt-1");
    platform.accept_access_token("jwt-1");
    platform.protected_route("POST", "/auth/supplier/node-token",
                             testing::envelope_response(0, json::json{{"nodeToken", "nt/1+x=="}}));
    platform.protected_route("GET", "/supplier-client/config",
                             testing::envelope_response(0, json::json{{"heartbeat", {{"intervalSec", 10}, {"metricIntervalSec", 30}}},
                                                                      {"inference", {{"totalSec", 120}}}}));
  }
  void TearDown() override {
    ws::stop(app);
    util::set_clock(nullptr);
    ws::set_handshake_timeout(std::chrono::milliseconds(0));
    ws::set_idle_timeout(std::chrono::milliseconds(0));
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : fx.shell.events_named("ws-status-changed")) out.push_back(e.payload["status"]);
    return out;
  }
  std::size_t log_count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& m : logs.messages())
      if (m.find(needle) != std::string::npos) ++n;
    return n;
  }
};

// The order of a cycle: "register" is queued, then the configuration is refreshed, and only
// then does the writer put the queued "register" on the wire, as the first frame.
TEST_F(LinkTest, RegistersFirstAfterTheConfigurationAndTokenIsEncoded) {
  // The fakes keep their handlers after the test body: what they write outlives it.
  struct Seen {
    std::atomic<std::size_t> config_gets_at_first_frame{99};
    std::atomic<bool> first{false};
    // What the link had done when the configuration GET arrived.
    std::atomic<int> queued_at_config_get{-1};
    std::atomic<int> frames_at_config_get{-1};
  };
  auto seen = std::make_shared<Seen>();
  auto& config_gets_at_first_frame = seen->config_gets_at_first_frame;
  auto& queued_at_config_get = seen->queued_at_config_get;
  auto& frames_at_config_get = seen->frames_at_config_get;
  node_ws.set_responder([seen, p = &platform](const WsFrame&) {
    if (!seen->first.exchange(true)) seen->config_gets_at_first_frame = p->count("GET", "/supplier-client/config");
    return std::vector<WsOut>{};
  });
  platform.protected_route("GET", "/supplier-client/config", [seen, this](const testing::RecordedRequest&) {
    auto sender = fx.state.ws_sender.get();
    seen->queued_at_config_get = sender && *sender ? static_cast<int>((*sender)->size()) : -2;
    seen->frames_at_config_get = static_cast<int>(node_ws.frames().size());
    return testing::envelope_response(0, json::json{{"heartbeat", {{"intervalSec", 10}}}});
  });
  ASSERT_TRUE(ws::start(app));
  EXPECT_FALSE(ws::start(app));  // one link at a time
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  auto first = json::json::parse(node_ws.texts().at(0));
  EXPECT_EQ(first["type"], "register");
  EXPECT_EQ(queued_at_config_get.load(), 1);  // "register" waits in the new queue
  EXPECT_EQ(frames_at_config_get.load(), 0);  // and nothing has reached the platform yet
  // (The responder runs just after the frame is recorded.)
  ASSERT_TRUE(wait_until([&] { return config_gets_at_first_frame.load() != 99; }));
  EXPECT_EQ(config_gets_at_first_frame.load(), 1u);  // the refresh came before the first frame
  EXPECT_EQ(node_ws.tokens(), std::vector<std::string>{"nt/1+x=="});
  auto upgrades = platform.http().requests_to("GET", "/ws/node");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].query, "token=nt%2F1%2Bx%3D%3D");
  EXPECT_TRUE(wait_until([&] { return fx.state.ws_status.get() == core::WsStatus::Connected; }));
  // The status event follows the state.
  EXPECT_TRUE(wait_until([&] { return statuses().size() >= 2; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "connected"}));
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("nt/1"), std::string::npos) << m;
}

// Frames sent back to back arrive together (over TLS in one read of the fake); the Close right
// after the deregister must still be seen.
TEST_F(LinkTest, StopSendsTheQueuedDeregisterThenACloseWithoutCode) {
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  fx.state.node_id.set(41);
  node::send_deregister(app);
  ws::stop(app);
  bool closed = node_ws.wait_for([](const WsFrame& f) { return f.op == WsFrame::Op::Close; });
  auto frames = node_ws.frames();
  ASSERT_TRUE(closed);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[frames.size() - 2].payload, R"({"nodeId":41,"reason":"客户端正常退出","type":"deregister"})");
  EXPECT_EQ(frames.back().op, WsFrame::Op::Close);
  EXPECT_FALSE(frames.back().close_code.has_value());
  EXPECT_EQ(statuses().back(), "disconnected");
  EXPECT_TRUE(fx.state.link_stop_requested.get());
}

// Frames sent on the network loop (a chat task's pieces: written from the sender's own call, or
// kept while another is being written) and frames sent from another thread at the same time
// reach the platform, each sender's in its own order, none lost and none twice. Each round holds
// the loop while it lines up: loop frames that find the other thread's frames queued, the
// writer's wake-up for those, and loop frames sent while the writer writes.
TEST_F(LinkTest, FramesOfTheNetworkLoopAndOfOtherThreadsKeepEachSendersOrder) {
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));  // "register"
  constexpr int kRounds = 20;
  constexpr int kPer = 4;
  int n_next = 0;
  int p_next = 0;
  auto loop_sends = [this](int from) {
    boost::asio::post(fx.runtime.net_executor(), [this, from] {
      for (int i = from; i < from + kPer; ++i) ws::send(app, R"({"n":)" + std::to_string(i) + "}");
    });
  };
  for (int r = 0; r < kRounds; ++r) {
    std::promise<void> release;
    boost::asio::post(fx.runtime.net_executor(), [held = release.get_future().share()] { held.wait(); });
    loop_sends(n_next);
    n_next += kPer;
    for (int i = 0; i < kPer; ++i) ws::send(app, R"({"p":)" + std::to_string(p_next++) + "}");
    loop_sends(n_next);
    n_next += kPer;
    release.set_value();
  }
  ASSERT_TRUE(node_ws.wait_for_frames(1 + n_next + p_next));
  std::vector<int> n, p;
  for (const auto& t : node_ws.texts()) {
    auto j = json::json::parse(t);
    if (j.contains("n")) n.push_back(j["n"]);
    if (j.contains("p")) p.push_back(j["p"]);
  }
  auto upto = [](int k) {
    std::vector<int> v(k);
    for (int i = 0; i < k; ++i) v[i] = i;
    return v;
  };
  EXPECT_EQ(n, upto(n_next));
  EXPECT_EQ(p, upto(p_next));
}

// A runtime that stops while the link is connected and waiting (nobody called ws::stop) takes
// the link task, its reader and its writer with it, and so the connection: the platform sees
// the socket close instead of a connection that nothing owns any more.
TEST_F(LinkTest, AStoppedRuntimeReleasesTheConnection) {
  auto rt = std::make_unique<util::Runtime>(2, 2);
  core::AppHandle own{&fx.shell, &fx.state, rt.get()};
  ASSERT_TRUE(ws::start(own));
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  ASSERT_TRUE(wait_until([&] { return fx.state.ws_status.get() == core::WsStatus::Connected; }));
  EXPECT_EQ(node_ws.live_connections(), 1u);
  fx.state.link_task.set(std::nullopt);  // no handle of a task outlives its runtime
  rt.reset();
  EXPECT_TRUE(wait_until([&] { return node_ws.live_connections() == 0; }));
}

TEST_F(LinkTest, BackOffRunsThroughTheTableOnAVirtualClock) {
  util::set_clock(std::make_shared<util::TestClock>());
  node_ws.set_mode(testing::FakeNodeWs::Mode::Refuse, 403);
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(wait_until([&] { return log_count("WS reconnecting in") >= 7; }));
  ws::stop(app);
  std::vector<std::string> lines;
  for (const auto& m : logs.messages())
    if (m.starts_with("WS reconnecting in")) lines.push_back(m);
  lines.resize(7);
  EXPECT_EQ(lines, (std::vector<std::string>{"WS reconnecting in 5s (attempt 1)", "WS reconnecting in 10s (attempt 2)",
                                             "WS reconnecting in 20s (attempt 3)", "WS reconnecting in 40s (attempt 4)",
                                             "WS reconnecting in 60s (attempt 5)", "WS reconnecting in 60s (attempt 6)",
                                             "WS reconnecting in 60s (attempt 7)"}));
  EXPECT_GE(log_count("WS connect failed: "), 7u);
  auto st = statuses();
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st[0], "connecting");
  EXPECT_EQ(st[1], "disconnected");
}

TEST_F(LinkTest, OnlyAConnectionOfThirtyWholeSecondsResetsTheAttempts) {
  auto clock = std::make_shared<util::TestClock>();
  util::set_clock(clock);
  ASSERT_TRUE(ws::start(app));
  struct Step {
    std::chrono::milliseconds lasted;
    std::optional<std::uint16_t> code;
    const char* next_line;
  };
  const Step steps[] = {
      {std::chrono::milliseconds(29'900), 1000, "WS reconnecting in 5s (attempt 1)"},
      {std::chrono::milliseconds(29'000), std::nullopt, "WS reconnecting in 10s (attempt 2)"},
      {std::chrono::milliseconds(30'000), 4001, "WS reconnecting in 5s (attempt 1)"},
  };
  std::size_t n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.next_line);
    ++n;
    ASSERT_TRUE(wait_until([&] { return node_ws.texts().size() >= n; }));  // this connection's register
    clock->advance(s.lasted);
    ASSERT_TRUE(node_ws.send(WsOut::close(s.code, "bye")));
    ASSERT_TRUE(wait_until([&] { return log_count("WS reconnecting in") >= n; }));
    std::vector<std::string> lines;
    for (const auto& m : logs.messages())
      if (m.starts_with("WS reconnecting in")) lines.push_back(m);
    EXPECT_EQ(lines.at(n - 1), s.next_line);
  }
  EXPECT_EQ(log_count("WS closed by server: code=1000 reason=bye"), 1u);
  EXPECT_EQ(log_count("WS closed by server: code=4001 reason=bye"), 1u);
  EXPECT_EQ(log_count("WS closed by server"), 2u);  // the close without a code logs nothing
  EXPECT_EQ(log_count("WS disconnected"), 3u);
}

TEST_F(LinkTest, ASilentServerRunsIntoTheHandshakeLimit) {
  ws::set_handshake_timeout(std::chrono::milliseconds(300));
  util::set_clock(std::make_shared<util::TestClock>());
  node_ws.set_mode(testing::FakeNodeWs::Mode::Silent);
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(wait_until([&] { return log_count("WS connect failed: ") >= 1; }));
  // The status event follows the log line.
  ASSERT_TRUE(wait_until([&] { return statuses().size() >= 2; }));
  EXPECT_EQ(statuses().at(1), "disconnected");
}

// A platform that stops reading and writing but keeps its socket open is noticed: after a quiet
// spell the link pings, and when nothing comes back it gives the connection up and reconnects
// after the back-off. (Both spells are shortened here; the back-off sleeps on a virtual clock.)
TEST_F(LinkTest, AHalfOpenConnectionIsGivenUpAndReplaced) {
  ws::set_idle_timeout(std::chrono::milliseconds(400));
  util::set_clock(std::make_shared<util::TestClock>());
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));  // the register of the first connection
  node_ws.pause_reading(true);
  ASSERT_TRUE(wait_until([&] { return log_count("WS disconnected") >= 1; }));
  node_ws.pause_reading(false);
  ASSERT_TRUE(node_ws.wait_for_upgrades(2));
  EXPECT_EQ(log_count("WS error: "), 1u);
  EXPECT_EQ(log_count("WS reconnecting in 5s (attempt 1)"), 1u);
  ASSERT_TRUE(wait_until([&] { return node_ws.texts().size() >= 2; }));  // registered again
  EXPECT_EQ(json::json::parse(node_ws.texts().at(1))["type"], "register");
}

// A quiet platform that answers the pings keeps its connection: several pings in a row are
// answered and the link stays on the first connection.
TEST_F(LinkTest, AQuietPlatformThatAnswersPingsStaysConnected) {
  ws::set_idle_timeout(std::chrono::milliseconds(200));
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  auto pings = [&] {
    std::size_t n = 0;
    for (const auto& f : node_ws.frames())
      if (f.op == WsFrame::Op::Ping) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return pings() >= 4; }));
  EXPECT_EQ(node_ws.upgrades(), 1u);
  EXPECT_EQ(log_count("WS disconnected"), 0u);
  EXPECT_EQ(fx.state.ws_status.get(), core::WsStatus::Connected);
}

// Over a plain connection, where what the link reads never waits for what it writes (a TLS read
// may have to write), so that only the watch of the writes can tell.
class PlainLinkTest : public LinkTest {
 protected:
  PlainLinkTest() : LinkTest(false) {}
};

// A platform that keeps sending but reads nothing is given up as one that sends nothing is:
// once what is being written has not moved for the link's idle time, the connection goes and
// the link connects again. (The spell is shortened here; the back-off sleeps on a virtual clock.)
TEST_F(PlainLinkTest, APlatformThatReadsNothingIsGivenUp) {
  // Long enough that the platform's own frames, sent in a loop below, come well within it on a
  // loaded machine: the connection must go for what it does not read, not for its silence.
  ws::set_idle_timeout(std::chrono::milliseconds(2000));
  util::set_clock(std::make_shared<util::TestClock>());
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  node_ws.pause_reading(true);
  // More than the sockets' buffers take.
  const std::string big = R"({"type":"pad","pad":")" + std::string(1 << 20, 'p') + "\"}";
  for (int i = 0; i < 64; ++i) ws::send(app, big);
  // The platform keeps talking all the while: the link hears from it, so only what it does not
  // read can tell that it is gone.
  ASSERT_TRUE(wait_until([&] {
    (void)node_ws.send(WsOut::binary("."));
    return log_count("connection given up") >= 1;
  }));
  ASSERT_TRUE(wait_until([&] { return log_count("WS disconnected") >= 1; }));
  node_ws.pause_reading(false);
  ASSERT_TRUE(node_ws.wait_for_upgrades(2));
  EXPECT_EQ(log_count("WS reconnecting in 5s (attempt 1)"), 1u);
  // What waited was dropped with its connection: the budget is whole again.
  auto budget = core::app_local(fx.state.memory_budget);
  EXPECT_TRUE(wait_until([&] { return budget->held() == 0; }));
}

// What waits to be written counts in the memory budget while it waits; once it reaches the
// bound, a stream on the network loop that asks is held back until half of it has gone, and a
// sender elsewhere never is.
TEST_F(LinkTest, WhatWaitsToBeWrittenIsCountedAndHoldsStreamsBack) {
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  auto budget = core::app_local(fx.state.memory_budget);
  node_ws.pause_reading(true);
  const std::string big = R"({"type":"pad","pad":")" + std::string(1 << 20, 'p') + "\"}";
  for (int i = 0; i < 48; ++i) ws::send(app, big);
  ASSERT_TRUE(wait_until([&] { return budget->held() >= ws::kMaxSendBacklog; }));
  EXPECT_FALSE(ws::hold_back(app, [] {}));  // not on the network loop
  std::promise<bool> asked;
  std::atomic<bool> resumed{false};
  boost::asio::post(fx.runtime.net_executor(), [&] { asked.set_value(ws::hold_back(app, [&] { resumed = true; })); });
  EXPECT_TRUE(asked.get_future().get());
  EXPECT_FALSE(resumed.load());
  node_ws.pause_reading(false);
  EXPECT_TRUE(wait_until([&] { return resumed.load(); }));
  EXPECT_TRUE(node_ws.wait_for_frames(49));
  EXPECT_TRUE(wait_until([&] { return budget->held() == 0; }));
  EXPECT_EQ(node_ws.upgrades(), 1u);
}

// A frame above the limit ends the connection as soon as its header is read, with its cause in
// the log: the platform cannot even finish writing it, and the link reconnects.
TEST_F(LinkTest, AnOversizedFrameIsNamedAndDroppedAtOnce) {
  util::set_clock(std::make_shared<util::TestClock>());
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  ASSERT_TRUE(node_ws.send(WsOut::text(std::string(ws::kMaxInboundMessage * 3, 'x'))));
  ASSERT_TRUE(node_ws.wait_for_upgrades(2));
  EXPECT_EQ(log_count("WS error: frame larger than the limit"), 1u);
  // The client never took the rest of the frame off the wire; the platform's write fails once it
  // notices, which may come after the reconnection on a slow machine.
  EXPECT_TRUE(node_ws.wait_for_failed_writes(1));
  EXPECT_EQ(node_ws.failed_writes(), 1u);
  // A frame at the limit is still taken.
  ASSERT_TRUE(wait_until([&] { return node_ws.texts().size() >= 2; }));
  std::string big = R"({"type":"model_probe_ack","model":"m1","passed":true,"pad":")";
  big += std::string(ws::kMaxInboundMessage - big.size() - 2, 'p');
  big += "\"}";
  ASSERT_EQ(big.size(), ws::kMaxInboundMessage);
  ASSERT_TRUE(node_ws.send(WsOut::text(big)));
  // 16 MiB read, parsed and handed on: well over ten seconds in a sanitizer build on a busy machine.
  EXPECT_TRUE(fx.shell.wait_for_event("model-probe-ack", 1, std::chrono::seconds(120)));
  EXPECT_EQ(node_ws.upgrades(), 2u);
}

TEST_F(LinkTest, OnlyTextFramesThatParseReachTheDispatch) {
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  node_ws.send(WsOut::binary(R"({"type":"model_probe_ack","model":"bin"})"));
  node_ws.send(WsOut::ping("p1"));
  node_ws.send(WsOut::text("{not json"));
  node_ws.send(WsOut::text(R"({"type":"model_probe_ack","model":"m1","passed":true})"));
  ASSERT_TRUE(fx.shell.wait_for_event("model-probe-ack"));
  auto acks = fx.shell.events_named("model-probe-ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].payload.dump(), R"({"code":"","detail":"","message":"","model":"m1","passed":true})");
  EXPECT_TRUE(node_ws.wait_for([](const WsFrame& f) { return f.op == WsFrame::Op::Pong && f.payload == "p1"; }));
}

TEST_F(LinkTest, WithoutAnyNodeTokenTheLinkEnds) {
  platform.route("POST", "/auth/supplier/node-token", testing::Response::text(500, "down"));
  fx.state.node_token.set(std::nullopt);
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(wait_until([&] { return log_count("无可用 node_token，退出重连循环") == 1; }));
  ASSERT_TRUE(wait_until([&] {
    auto h = fx.state.link_task.get();
    return h && h->is_finished();
  }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "disconnected"}));
  EXPECT_TRUE(ws::start(app));  // a finished task does not block a new start
}

TEST_F(LinkTest, AStopFlagLeftSetEndsANewLinkAtOnce) {
  fx.state.link_stop_requested.set(true);
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(wait_until([&] {
    auto h = fx.state.link_task.get();
    return h && h->is_finished();
  }));
  EXPECT_TRUE(statuses().empty());
  ws::stop(app);
  EXPECT_EQ(statuses(), std::vector<std::string>{"disconnected"});
}

// The link's frames over TLS (true) and over a plain connection (false).
class LinkWireTest : public LinkTest, public ::testing::WithParamInterface<bool> {
 protected:
  LinkWireTest() : LinkTest(GetParam()) {}

  // Runs f on the network loop and waits until it has run.
  void on_loop(std::function<void()> f) {
    std::promise<void> ran;
    boost::asio::post(fx.runtime.net_executor(), [&] {
      f();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  // The text messages, their fragments joined (the WebSocket layer cuts long ones into frames;
  // control frames may come between them).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    bool open = false;
    for (const auto& f : node_ws.frames()) {
      if (f.op == WsFrame::Op::Text) {
        EXPECT_FALSE(open) << "a message inside another";
        out.push_back(f.payload);
        open = !f.fin;
      } else if (f.op == WsFrame::Op::Continuation) {
        EXPECT_TRUE(open) << "a fragment outside a message";
        if (!out.empty()) out.back() += f.payload;
        open = !f.fin;
      }
    }
    EXPECT_FALSE(open) << "an unfinished message";
    return out;
  }
  std::vector<WsFrame> frames_of(WsFrame::Op op) const {
    std::vector<WsFrame> out;
    for (const auto& f : node_ws.frames())
      if (f.op == op) out.push_back(f);
    return out;
  }
};

// A platform that stops reading while the network loop sends more than the two sockets hold:
// frames the loop writes straight onto the socket then stop part way through a frame (and its
// TLS record), and the rest waits for the socket, with every later frame and the pongs of the
// platform's pings behind it. Once the platform reads again, every frame arrives whole, masked
// and final, each sender's in its order, every ping answered, on the one connection.
TEST_P(LinkWireTest, FramesStayWholeWhileAPlatformThatPingsStopsReading) {
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));  // "register"
  node_ws.pause_reading(true);
  // 8 MB: above what the client's send buffer (4 MiB at most) and a receive buffer that nobody
  // reads from take together.
  constexpr int kRounds = 20;
  constexpr int kLoopPerRound = 30;
  const std::string pad(14000, 'x');
  int n_next = 0;
  int p_next = 0;
  for (int r = 0; r < kRounds; ++r) {
    on_loop([&] {
      for (int i = 0; i < kLoopPerRound; ++i)
        ws::send(app, R"({"n":)" + std::to_string(n_next++) + R"(,"pad":")" + pad + "\"}");
    });
    ws::send(app, R"({"p":)" + std::to_string(p_next++) + "}");  // through the queue
    ASSERT_TRUE(node_ws.send(WsOut::ping("ping-" + std::to_string(r))));
  }
  node_ws.pause_reading(false);
  ASSERT_TRUE(node_ws.wait_for([&](const WsFrame& f) { return f.payload == R"({"p":)" + std::to_string(p_next - 1) + "}"; },
                               std::chrono::seconds(120)));
  ASSERT_TRUE(wait_until([&] { return messages().size() >= std::size_t(1 + n_next + p_next); }));
  ASSERT_TRUE(wait_until([&] { return frames_of(WsFrame::Op::Pong).size() >= kRounds; }));
  std::vector<int> n, p;
  for (const auto& t : messages()) {
    auto j = json::json::parse(t);
    if (j.contains("n")) {
      n.push_back(j["n"]);
      EXPECT_EQ(j["pad"], pad);
    }
    if (j.contains("p")) p.push_back(j["p"]);
  }
  std::vector<int> want_n(n_next), want_p(p_next);
  std::iota(want_n.begin(), want_n.end(), 0);
  std::iota(want_p.begin(), want_p.end(), 0);
  EXPECT_EQ(n, want_n);
  EXPECT_EQ(p, want_p);
  const auto pongs = frames_of(WsFrame::Op::Pong);
  ASSERT_EQ(pongs.size(), std::size_t(kRounds));
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(pongs.at(r).payload, "ping-" + std::to_string(r));
  for (const auto& f : node_ws.frames()) {
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.connection, 0u);
  }
  EXPECT_EQ(node_ws.upgrades(), 1u);
  EXPECT_EQ(log_count("WS error: "), 0u);
}

// The platform closes while the loop streams frames: the link answers with its Close frame and
// writes nothing after it; the connection ends and the link connects anew.
TEST_P(LinkWireTest, NoFrameFollowsTheCloseAnswer) {
  util::set_clock(std::make_shared<util::TestClock>());
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  // A sender on the loop: a frame per turn of the loop until told to stop.
  struct Stream {
    core::AppHandle app;
    std::atomic<bool> stop{false};
    int sent = 0;
    static void step(std::shared_ptr<Stream> s, util::Executor ex) {
      if (s->stop) return;
      ws::send(s->app, R"({"s":)" + std::to_string(s->sent++) + "}");
      boost::asio::post(ex, [s, ex] { step(s, ex); });
    }
  };
  auto stream = std::make_shared<Stream>();
  stream->app = app;
  const util::Executor ex = fx.runtime.net_executor();
  boost::asio::post(ex, [stream, ex] { Stream::step(stream, ex); });
  ASSERT_TRUE(node_ws.wait_for_frames(50));
  ASSERT_TRUE(node_ws.send(WsOut::close(1000, "bye")));
  ASSERT_TRUE(node_ws.wait_for([](const WsFrame& f) { return f.op == WsFrame::Op::Close; }));
  ASSERT_TRUE(node_ws.wait_for_upgrades(2));
  stream->stop = true;
  on_loop([] {});
  bool closed = false;
  for (const auto& f : node_ws.frames()) {
    if (f.connection != 0) continue;
    if (closed) ADD_FAILURE() << "a frame after the Close frame: " << f.payload;
    if (f.op == WsFrame::Op::Close) closed = true;
    EXPECT_TRUE(f.masked);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(log_count("WS closed by server: code=1000 reason=bye"), 1u);
}

std::uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

// The client's end of the connection from local port `local` to the server's port `remote` (the
// test process holds both ends; an ephemeral port may serve connections to other servers too);
// -1 when there is none.
int client_socket(std::uint16_t local, std::uint16_t remote) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage here{}, there{};
    socklen_t here_len = sizeof here, there_len = sizeof there;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &here_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &there_len) != 0)
      continue;
    if (port_of(here) == local && port_of(there) == remote) return fd;
  }
  return -1;
}

// What the link's socket still holds unsent, read on the network loop right after it wrote two
// small frames back to back, and whether it keeps Nagle's algorithm off.
struct SendState {
  bool no_delay = false;
  std::uint32_t not_sent = 99;
};

// Every connection of the link sends a small frame at once, even while the platform has not yet
// acknowledged the frame before it: a platform that delays its ACKs would otherwise get the
// second frame (a task's result after its last token) some 40 ms late. Checked on the first
// connection and on the one the link opens after the platform closed the first.
TEST_P(LinkWireTest, EveryConnectionSendsASmallFrameWithoutWaitingForTheAckBeforeIt) {
  util::set_clock(std::make_shared<util::TestClock>());  // the reconnect's back-off
  node_ws.delay_acks(true);
  ASSERT_TRUE(ws::start(app));
  const auto check_connection = [&](std::size_t index) {
    ASSERT_TRUE(node_ws.wait_for_upgrades(index + 1));
    ASSERT_TRUE(wait_until([&] { return node_ws.client_ports().size() > index; }));
    // Sent once the connection's queue is in place: its "register".
    ASSERT_TRUE(node_ws.wait_for([&](const WsFrame& f) { return f.connection == index && f.op == WsFrame::Op::Text; }));
    const int fd = client_socket(node_ws.client_ports().at(index), platform.http().port());
    ASSERT_GE(fd, 0) << "no socket of the client on port " << node_ws.client_ports().at(index);
    const std::size_t before = node_ws.frames().size();
    SendState st;
    on_loop([&] {
      ws::send(app, R"({"type":"token","i":1})");
      ws::send(app, R"({"type":"task_result","i":2})");
      int nd = 0;
      socklen_t len = sizeof nd;
      (void)::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nd, &len);
      st.no_delay = nd != 0;
      int unsent = -1;  // bytes the kernel holds that it has not sent yet
      if (::ioctl(fd, SIOCOUTQNSD, &unsent) == 0) st.not_sent = static_cast<std::uint32_t>(unsent);
    });
    EXPECT_TRUE(st.no_delay) << "connection " << index;
    EXPECT_EQ(st.not_sent, 0u) << "connection " << index << ": the second frame waits for an ACK";
    ASSERT_TRUE(node_ws.wait_for_frames(before + 2));
  };
  check_connection(0);
  ASSERT_TRUE(node_ws.send(WsOut::close(1000, "bye")));
  check_connection(1);
}

INSTANTIATE_TEST_SUITE_P(TlsAndPlain, LinkWireTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The figure of a log line "<prefix><N> bytes ...".
std::uint64_t bytes_in(const std::string& line, std::string_view prefix) {
  return std::stoull(line.substr(line.find(prefix) + prefix.size()));
}

// The link's own budget of 256 MiB: its read marks are 16 and 8 MiB.
class MarkedLinkTest : public PlainLinkTest {
 protected:
  void SetUp() override {
    PlainLinkTest::SetUp();
    fx.state.memory_budget.set(budget);
  }
  std::shared_ptr<inference::MemoryBudget> budget = std::make_shared<inference::MemoryBudget>(std::uint64_t{256} << 20);
  const ReadMarks marks = read_marks(budget->capacity());
  // 40 MiB of 1 MiB frames: well above the high mark with whatever the sockets hold.
  void flood() {
    const std::string big = R"({"type":"pad","pad":")" + std::string(1 << 20, 'p') + "\"}";
    for (int i = 0; i < 40; ++i) ws::send(app, big);
  }
  std::vector<std::string> lines_with(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& m : logs.messages())
      if (m.find(needle) != std::string::npos) out.push_back(m);
    return out;
  }
};

// While more than the high mark waits to be written, the link acts on no frame of the platform's
// (and reads none beyond one a read already waiting takes in). Once the platform reads again and
// what waits is below the low mark, the link reads on and acts on the frame.
TEST_F(MarkedLinkTest, ReadingPausesAboveTheHighMarkAndResumesBelowTheLowMark) {
  ASSERT_EQ(marks.high, std::uint64_t{16} << 20);
  ASSERT_EQ(marks.low, std::uint64_t{8} << 20);
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  node_ws.pause_reading(true);
  flood();
  ASSERT_TRUE(wait_until([&] { return log_count("WS reading paused: ") == 1; }));
  EXPECT_GT(bytes_in(lines_with("WS reading paused: ").at(0), "paused: "), marks.high);
  ASSERT_TRUE(node_ws.send(WsOut::text(R"({"type":"model_probe_ack","model":"m1","passed":true})")));
  // The frame is on its way to the client (the platform has written it) and the network loop
  // has run its turns since: not acted on.
  ASSERT_TRUE(wait_until([&] { return node_ws.unsent() == 0; }));
  for (int i = 0; i < 3; ++i) {
    std::promise<void> ran;
    boost::asio::post(fx.runtime.net_executor(), [&] { ran.set_value(); });
    ran.get_future().wait();
  }
  EXPECT_TRUE(fx.shell.events_named("model-probe-ack").empty());
  EXPECT_EQ(log_count("WS reading resumed: "), 0u);

  node_ws.pause_reading(false);
  ASSERT_TRUE(fx.shell.wait_for_event("model-probe-ack"));
  const auto resumed = lines_with("WS reading resumed: ");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_LT(bytes_in(resumed.at(0), "resumed: "), marks.low);
  // Acted on only after the reader was let go.
  const auto messages = logs.messages();
  const auto at = [&](std::string_view needle) {
    return std::find_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(needle) != std::string::npos; });
  };
  EXPECT_LT(at("WS reading resumed: "), at("MODEL_PROBE_ACK: model=m1"));
  ASSERT_TRUE(node_ws.wait_for_frames(41));
  EXPECT_TRUE(wait_until([&] { return budget->held() == 0; }));
  EXPECT_EQ(node_ws.upgrades(), 1u);
}

// A platform that takes a trickle while the reader is paused is given up as a silent one is: it
// does not bring what waits below the low mark within the link's idle time, though the writing
// never stops moving. (The idle time is shortened; the back-off sleeps on a virtual clock.)
TEST_F(MarkedLinkTest, ATricklingPlatformThatDoesNotDrainTheBacklogIsGivenUp) {
  ws::set_idle_timeout(std::chrono::milliseconds(4000));
  util::set_clock(std::make_shared<util::TestClock>());
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  // At most 3.2 MiB/s: the 32 MiB above the low mark take ten seconds at least, yet the socket
  // takes more well within each second.
  node_ws.read_slowly(32 * 1024);
  flood();
  ASSERT_TRUE(wait_until([&] { return log_count("WS reading paused: ") == 1; }));
  // The platform keeps talking all the while: only what it leaves waiting can tell.
  ASSERT_TRUE(wait_until([&] {
    (void)node_ws.send(WsOut::binary("."));
    return log_count("connection given up") >= 1;
  }));
  ASSERT_TRUE(wait_until([&] { return log_count("WS disconnected") >= 1; }));
  node_ws.read_slowly(0);
  ASSERT_TRUE(node_ws.wait_for_upgrades(2));
  EXPECT_TRUE(wait_until([&] { return budget->held() == 0; }));
  // The platform took part of it meanwhile: it was a trickle, not silence.
  std::size_t taken = 0;
  for (const auto& f : node_ws.frames())
    if (f.connection == 0 && f.payload.size() > 1000) ++taken;
  EXPECT_GT(taken, 0u);
}

TEST(ConnectUrl, TokenIsPercentEncoded) {
  EXPECT_EQ(connect_url("wss://h/ws/node", "a b&c=d/é"), "wss://h/ws/node?token=a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(reconnect_delay(0), std::chrono::seconds(5));
  EXPECT_EQ(reconnect_delay(4), std::chrono::seconds(60));
  EXPECT_EQ(reconnect_delay(99), std::chrono::seconds(60));
}

}  // namespace
}  // namespace orvanta::ws::test
