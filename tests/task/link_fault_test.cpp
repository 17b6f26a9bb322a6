// A fault run: the node WebSocket is dropped fifty times while chat tasks stream through the real
// link, the real dispatch and task execution and the real llama engine against the fake
// llama-server (a child process). The platform (TLS, loopback) drops each connection while
// streams run, rotating the ways a connection can end: close frames with and without a code, an
// aborted TCP connection, a closed one, and a platform that stops reading.
//
// A task does not notice its link: what it sends while no connection is up is lost, and what it
// sends once the next connection is up goes out there. To make every result land, the platform
// holds the ends of the engine's streams (the counts and [DONE]) while it has no registered
// connection, and it drops a connection only when every stream end it let through has come back
// as a "task_result" and the node has read every task sent on it. So the run can demand exactly
// one result per task, with the whole answer, and tokens in order with gaps only where a
// connection ended.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/wiring.hpp"
#include "core/state.hpp"
#include "engine/llama.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "engine/registry.hpp"
#include "fakes/engine_fixture.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/fake_node_ws.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/http_server.hpp"
#include "fakes/recording_shell.hpp"
#include "node/model_control_fns.hpp"
#include "support.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "ws/link.hpp"

namespace orvanta::task::link_faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WsFrame;
using testing::WsOut;

constexpr int kPieces = 16;                  // content pieces of every answer
constexpr std::size_t kTasksPerBatch = 3;    // new tasks with every registration
constexpr std::size_t kPiecesBeforeDrop = 6; // answer pieces a connection carries before its drop
constexpr std::size_t kFirstDrops = 10;
constexpr std::size_t kAllDrops = 50;

enum class Drop { Close1000, Abort, Close1011, StopReading, Close4001, Fin, CloseNoCode, Close1001 };
constexpr Drop kDrops[] = {Drop::Close1000, Drop::Abort,       Drop::Close1011,   Drop::StopReading,
                           Drop::Close4001, Drop::Fin,         Drop::CloseNoCode, Drop::Close1001};

std::string piece(int i) { return "t" + std::to_string(i) + " "; }

std::string whole_answer() {
  std::string s;
  for (int i = 1; i <= kPieces; ++i) s += piece(i);
  return s;
}

using testing::wait_until;

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Processes whose parent is this test program, exited ones included; not the symbolizer that a
// sanitizer build starts once it first needs one (to match a suppression, say).
std::set<pid_t> child_processes() {
  std::set<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after its closing parenthesis.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (stat.compare(open + 1, 15, "llvm-symbolizer") == 0) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.insert(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

struct DropRecord {
  std::size_t connection = 0;
  Drop kind = Drop::Close1000;
  std::uint32_t running = 0;  // tasks of the engine instance past admission at that moment
};

// The platform's side of the run: what the node WebSocket's responder, the engine's stream-end
// gate and the test body share.
struct Platform {
  std::mutex mu;
  std::condition_variable cv;
  bool up = false;       // a registered connection that is not about to be dropped
  bool armed = false;    // this connection is to be dropped once no result is on its way
  bool closing = false;  // the run is over: stream ends go through whatever the link does
  std::size_t connection = 0;
  std::size_t pieces_on_connection = 0;
  std::size_t drops_wanted = 0;
  std::vector<DropRecord> drops;
  std::size_t granted = 0;  // stream ends let through
  std::size_t results = 0;  // "task_result" frames received
  std::size_t next_task = 0;
  std::map<std::string, std::size_t> dispatched;  // inference id -> connection it was sent on
  std::optional<std::size_t> paused_connection;
  std::function<std::uint32_t()> running_tasks;
  // Whether the node has read the frame of this task (it logged taking it in).
  std::function<bool(const std::string&)> taken_in;
  testing::FakeNodeWs* node_ws = nullptr;

  // New task frames, recorded as sent on the current connection. Under mu.
  std::vector<WsOut> batch() {
    std::vector<WsOut> out;
    for (std::size_t i = 0; i < kTasksPerBatch; ++i) {
      const std::string id = "fault-" + std::to_string(next_task++);
      dispatched[id] = connection;
      json::json frame = {{"type", "task"},
                          {"inferenceMode", "autoregressive"},
                          {"inferenceId", id},
                          {"model", "m"},
                          {"messages", json::json::array({{{"role", "user"}, {"content", id}}})},
                          {"maxTokens", 64},
                          {"temperature", 0},
                          {"cachePrompt", true},
                          {"nKeep", 0}};
      out.push_back(WsOut::text(frame.dump()));
    }
    return out;
  }

  // The engine asks before it ends a stream; the answer waits for a registered connection.
  void grant_stream_end() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return up || closing; });
    ++granted;
  }

  // Ends the current connection in the next way of the rotation. Under mu.
  std::vector<WsOut> drop_now() {
    const Drop kind = kDrops[drops.size() % std::size(kDrops)];
    drops.push_back({connection, kind, running_tasks()});
    switch (kind) {
      case Drop::Close1000: return {WsOut::close(1000, "fault run")};
      case Drop::Close1001: return {WsOut::close(1001, "going away")};
      case Drop::Close1011: return {WsOut::close(1011, "internal error")};
      case Drop::Close4001: return {WsOut::close(4001, "node kicked")};
      case Drop::CloseNoCode: return {WsOut::close(std::nullopt)};
      case Drop::Abort: return {WsOut::abort()};
      case Drop::Fin: return {WsOut::drop()};
      case Drop::StopReading:
        paused_connection = connection;
        if (node_ws) node_ws->pause_reading(true);
        return {};
    }
    return {};
  }

  std::vector<WsOut> on_frame(const WsFrame& f) {
    if (f.op != WsFrame::Op::Text) return {};
    const json::json j = json::json::parse(f.payload, nullptr, false);
    if (!j.is_object()) return {};
    const std::string type = j.value("type", "");
    std::lock_guard g(mu);
    if (closing) return {};
    if (type == "register") {
      connection = f.connection;
      pieces_on_connection = 0;
      up = true;
      armed = false;
      cv.notify_all();
      std::vector<WsOut> out{WsOut::text(R"({"type":"register_ack","success":true,"nodeId":7})")};
      if (drops.size() < drops_wanted)
        for (auto& t : batch()) out.push_back(std::move(t));
      return out;
    }
    if (type == "task_result") ++results;
    if (f.connection != connection) return {};  // what a dropped connection still carried
    // Every task so far ended before this connection's drop was armed: the node's frames can
    // lag behind the engine's streams (a loaded machine holding the node's network thread up
    // for longer than a stream lasts). More tasks on the same connection give the drop its
    // streams, instead of a run waiting for a drop that no stream will bring.
    if (type == "task_result" && up && !armed && drops.size() < drops_wanted && results == dispatched.size())
      return batch();
    if (type == "token_stream" && !j.value("isLast", false)) {
      ++pieces_on_connection;
      // Only while a task is left that has not been let through to its end: that one cannot
      // end before the drop, so a stream is always in flight when it comes.
      if (up && drops.size() < drops_wanted && pieces_on_connection >= kPiecesBeforeDrop &&
          dispatched.size() > granted) {
        up = false;
        armed = true;
      }
    }
    if (armed && granted == results && running_tasks() > 0 && all_taken_in()) {
      armed = false;
      return drop_now();
    }
    return {};
  }

  // Every task sent on this connection has been read by the node. A connection aborted before
  // that takes unread frames with it (a reset discards what the node's socket still held), and
  // the node would never hear of those tasks. Under mu.
  bool all_taken_in() const {
    for (const auto& [id, on] : dispatched)
      if (on == connection && !taken_in(id)) return false;
    return true;
  }
};

class LinkFaultRunTest : public ::testing::Test {
 protected:
  testing::FakePlatform platform{testing::FakePlatformOptions{.tls = true}};
  testing::FakeNodeWs node_ws{platform.http()};
  testing::HttpServer gate_server;
  testing::FakeEngineRoot engine_root;
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  log::Capture logs;
  std::shared_ptr<Platform> plat = std::make_shared<Platform>();
  engine::SharedProcess holder;
  std::uint16_t port = 0;
  engine::InstancePtr inst;

  void SetUp() override {
    app::install_frame_routes(*app.state);  // the link's routes, as start-up installs them
    // The layers above the engine runtime and the node, stood in for as the node tests do.
    testing::set_mediator(fx.state);
    node::test::set_model_control(fx.state);
    fx.state.access_token.set("jwt-1");
    platform.accept_access_token("jwt-1");
    platform.protected_route("POST", "/auth/supplier/node-token",
                             testing::envelope_response(0, json::json{{"nodeToken", "nt-fault"}}));
    platform.protected_route(
        "GET", "/supplier-client/config",
        testing::envelope_response(0, json::json{{"heartbeat", {{"intervalSec", 3600}, {"metricIntervalSec", 3600}}},
                                                 {"inference", {{"totalSec", 120}}}}));
    plat->node_ws = &node_ws;
    node_ws.set_responder([p = plat](const WsFrame& f) { return p->on_frame(f); });
    gate_server.route("GET", "/finish", [p = plat](const testing::RecordedRequest&) {
      p->grant_stream_end();
      return testing::Response::text(200, "go");
    });
    engine_root.set_control({{"tokens", [] {
                                json::json a = json::json::array();
                                for (int i = 1; i <= kPieces; ++i) a.push_back(piece(i));
                                return a;
                              }()},
                             {"chunk_delay_ms", 2},
                             {"finish_gate_port", gate_server.port()}});

    auto started = testing::start_engine_on_a_free_port(
        fx.runtime, fx.handle(), [&](std::uint16_t p) -> Result<engine::LaunchSpec> { return engine_root.launch_spec(p); });
    ASSERT_TRUE(started) << "the fake engine did not start";
    holder = started->holder;
    port = started->port;
    inst = std::make_shared<engine::EngineInstance>();
    inst->model_id = "m";
    inst->engine_type = engine::EngineType::LlamaCpp;
    inst->port = port;
    inst->process = holder;
    inst->gate = inference::ConcurrencyGate::create(4);
    inst->effective_concurrency = 4;
    inst->launch_concurrency = 4;
    inst->chat = engine::make_llama_engine(app, holder, port);
    ASSERT_TRUE(engine::registry_insert(app, inst).ok());
    plat->running_tasks = [i = inst] { return i->running_tasks.load(); };
    plat->taken_in = [this](const std::string& id) {
      return logs.contains("TASK received: inference_id=" + id + " ");
    };

    // Back-offs and heartbeats run a thousand times faster; a platform that stops reading is
    // given up after three seconds of silence (long enough that a loaded machine's stall of the
    // test's own threads does not end a connection outside the planned drops).
    util::set_clock(std::make_shared<util::TestClock>(0.001));
    ws::set_idle_timeout(3000ms);
    // On that clock a run lasts days: the platform's inference time-out, which bounds a task's
    // wait at the gate, is set beyond it (the configuration fetch here gives none).
    fx.state.inference_timeout_sec.set(std::uint64_t{300} * 24 * 3600);
  }

  void TearDown() override {
    {
      std::lock_guard g(plat->mu);
      plat->closing = true;
      plat->node_ws = nullptr;  // the platform's connection threads outlive this test's members
    }
    plat->cv.notify_all();
    node_ws.pause_reading(false);
    ws::stop(app);
    if (auto h = fx.state.heartbeat_task.exchange(std::nullopt)) h->abort();
    if (holder) stop_engine();
    if (port) engine::release_port(port);
    util::set_clock(nullptr);
    ws::set_idle_timeout(0ms);
  }

  // The engine's process id (the holder is only ever locked for a moment here).
  std::optional<pid_t> engine_pid() {
    std::optional<pid_t> pid;
    wait_until([&] {
      auto g = holder->try_lock();
      if (g) pid = g->child_pid();
      return static_cast<bool>(g);
    }, 10s);
    return pid;
  }

  void stop_engine() { testing::stop_engine_process(fx.runtime, holder); }

  // A platform that stopped reading reads again once the link has come back on a new
  // connection (the upgrade is answered before any frame is read).
  void resume_reading_when_replaced() {
    std::optional<std::size_t> paused;
    {
      std::lock_guard g(plat->mu);
      paused = plat->paused_connection;
    }
    if (paused && node_ws.upgrades() >= *paused + 2) {
      std::lock_guard g(plat->mu);
      plat->paused_connection.reset();
      node_ws.pause_reading(false);
    }
  }

  // Runs until `drops` connections were dropped and every task sent so far has its result,
  // then until the node has let go of every task.
  ::testing::AssertionResult run_until(std::size_t drops) {
    const bool done = wait_until([&] {
      resume_reading_when_replaced();
      std::lock_guard g(plat->mu);
      return plat->drops.size() >= drops && plat->up && plat->results == plat->dispatched.size() &&
             plat->granted == plat->results;
    });
    if (!done) {
      std::lock_guard g(plat->mu);
      return ::testing::AssertionFailure() << "stuck after " << plat->drops.size() << " drops: " << plat->results
                                           << " results for " << plat->dispatched.size() << " tasks, "
                                           << plat->granted << " stream ends let through, up=" << plat->up;
    }
    if (!wait_until([&] {
          return fx.state.active_tasks.get() == 0 && inst->running_tasks.load() == 0 && inst->gate->in_flight() == 0;
        }))
      return ::testing::AssertionFailure() << "tasks still held on the node";
    return ::testing::AssertionSuccess();
  }

  struct Checkpoint {
    std::size_t fds = 0;
    std::size_t rss = 0;
    std::size_t heap = 0;
    std::size_t live_connections = 0;
    std::size_t queued = 0;
  };
  Checkpoint checkpoint() {
    // The last dropped connection may still be winding down on the platform's side, and a
    // heartbeat or a piece of a task still streaming may be on its way out: the connections and
    // the queue are those of the moment they were seen settled (or last seen, if never), since a
    // new frame may be queued right after.
    Checkpoint c;
    wait_until([&] {
      auto sender = fx.state.ws_sender.get();
      c.live_connections = node_ws.live_connections();
      c.queued = sender && *sender ? (*sender)->size() : 999;
      return c.live_connections == 1 && c.queued == 0;
    }, 10s);
    c.fds = open_fds();
    c.rss = resident_bytes();
    const struct mallinfo2 m = ::mallinfo2();
    c.heap = m.uordblks + m.hblkhd;
    return c;
  }
};

TEST_F(LinkFaultRunTest, FiftyDropsWhileChatsStreamLoseNoResultAndNoEngine) {
  const std::set<pid_t> children_before = child_processes();
  const pid_t pid = engine_pid().value_or(-1);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(children_before.count(pid));

  {
    std::lock_guard g(plat->mu);
    plat->drops_wanted = kFirstDrops;
  }
  ASSERT_TRUE(ws::start(app));
  ASSERT_TRUE(run_until(kFirstDrops));
  // The heartbeat and the replay of the first connections have had their say; the process has
  // grown to its working size.
  const Checkpoint early = checkpoint();

  {
    std::vector<WsOut> more;
    {
      std::lock_guard g(plat->mu);
      plat->drops_wanted = kAllDrops;
      more = plat->batch();
    }
    for (auto& t : more) ASSERT_TRUE(node_ws.send(std::move(t)));
  }
  ASSERT_TRUE(run_until(kAllDrops));
  const Checkpoint late = checkpoint();

  // --- What the platform received ---------------------------------------------------------------
  std::map<std::string, std::size_t> dispatched;
  std::vector<DropRecord> drops;
  {
    std::lock_guard g(plat->mu);
    dispatched = plat->dispatched;
    drops = plat->drops;
  }
  ASSERT_EQ(drops.size(), kAllDrops);
  struct Seen {
    std::vector<std::pair<std::size_t, json::json>> pieces;  // (connection, frame) in arrival order
    std::vector<std::pair<std::size_t, json::json>> results;
  };
  std::map<std::string, Seen> seen;
  std::vector<WsFrame> frames = node_ws.frames();
  // Arrival order per connection; connections in the order they were made.
  std::stable_sort(frames.begin(), frames.end(),
                   [](const WsFrame& a, const WsFrame& b) { return a.connection < b.connection; });
  for (const auto& f : frames) {
    if (f.op != WsFrame::Op::Text) continue;
    json::json j = json::json::parse(f.payload);
    const std::string type = j.value("type", "");
    if (type != "token_stream" && type != "task_result") continue;
    const std::string id = j.value("inferenceId", "");
    ASSERT_TRUE(dispatched.count(id)) << "a frame for a task never sent: " << f.payload;
    if (type == "token_stream")
      seen[id].pieces.emplace_back(f.connection, std::move(j));
    else
      seen[id].results.emplace_back(f.connection, std::move(j));
  }

  std::size_t carried_over = 0;  // tasks answered on a later connection than the one they came on
  for (const auto& [id, sent_on] : dispatched) {
    SCOPED_TRACE(id);
    const Seen& s = seen[id];
    // Exactly one result, the whole answer, whatever happened to the link on the way.
    ASSERT_EQ(s.results.size(), 1u);
    const auto& [result_on, result] = s.results.front();
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["content"], whole_answer());
    EXPECT_EQ(result["completionTokens"], kPieces);
    if (result_on > sent_on) ++carried_over;
    // Pieces: each index at most once, rising across connections, without a gap within one
    // connection, each with its own text; the closing frame last, on the result's connection.
    std::optional<std::pair<std::size_t, int>> prev;  // (connection, index)
    bool closed = false;
    for (const auto& [on, p] : s.pieces) {
      const int index = p["index"];
      ASSERT_FALSE(closed) << "a piece after the closing frame";
      if (prev) {
        ASSERT_GT(index, prev->second) << "index " << index << " after " << prev->second;
        if (on == prev->first) {
          ASSERT_EQ(index, prev->second + 1) << "a gap within connection " << on;
        }
      }
      EXPECT_LE(on, result_on);
      if (p["isLast"] == true) {
        closed = true;
        EXPECT_EQ(index, kPieces + 1);
        EXPECT_EQ(p["token"], "");
        EXPECT_EQ(on, result_on);
      } else {
        ASSERT_LE(index, kPieces);
        EXPECT_EQ(p["token"], piece(index));
      }
      prev = {on, index};
    }
    EXPECT_TRUE(closed) << "no closing frame";
  }
  // Each drop came while tasks were running, so their answers finished on later connections.
  for (const auto& d : drops) EXPECT_GT(d.running, 0u) << "drop on connection " << d.connection;
  EXPECT_GE(carried_over, 10u);

  // Every way of ending a connection was used, and the link saw no other end.
  std::map<Drop, std::size_t> kinds;
  for (const auto& d : drops) ++kinds[d.kind];
  EXPECT_EQ(kinds.size(), std::size(kDrops));
  std::size_t coded = kinds[Drop::Close1000] + kinds[Drop::Close1001] + kinds[Drop::Close1011] + kinds[Drop::Close4001];
  auto log_count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (const auto& m : logs.messages())
      if (m.find(needle) != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(log_count("WS disconnected"), kAllDrops);
  EXPECT_EQ(log_count("WS closed by server: code="), coded);
  EXPECT_EQ(node_ws.upgrades(), kAllDrops + 1);

  // --- The engine ------------------------------------------------------------------------------
  // One chat request per task (none ran twice), still the one instance on the one process.
  EXPECT_EQ(engine_root.count_requests("/v1/chat/completions"), dispatched.size());
  auto all = engine::registry_all(app);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.front(), inst);
  EXPECT_EQ(engine_pid(), pid);
  EXPECT_EQ(child_processes(), children_before);

  // --- Memory ----------------------------------------------------------------------------------
  // Objects first: one live connection, nothing queued, no descriptor left behind by the forty
  // connections in between (a few of the HTTP clients' pooled connections may come and go).
  EXPECT_EQ(early.live_connections, 1u);
  EXPECT_EQ(late.live_connections, 1u);
  EXPECT_EQ(early.queued, 0u);
  EXPECT_EQ(late.queued, 0u);
  EXPECT_LE(late.fds, early.fds + 8) << "descriptors: " << early.fds << " after " << kFirstDrops << " drops, "
                                     << late.fds << " after " << kAllDrops;
  // The heap in use: what this test records (frames, requests, log lines) grows it by about
  // 25 KiB a connection; a connection the link keeps after its end (its TLS stream, buffers,
  // queue and writer) costs some 75 KiB more.
  const std::size_t later_connections = kAllDrops - kFirstDrops;
  if (early.heap > 0) {
    EXPECT_LE(late.heap, early.heap + later_connections * 60 * 1024)
        << "heap in use: " << early.heap << " after " << kFirstDrops << " drops, " << late.heap << " after "
        << kAllDrops;
  }
  // Resident memory only loosely: allocators keep what they had.
  EXPECT_LE(late.rss, early.rss + 64u * 1024 * 1024)
      << "resident: " << early.rss << " after " << kFirstDrops << " drops, " << late.rss << " after " << kAllDrops;

  // Going offline leaves no engine behind.
  ws::stop(app);
  stop_engine();
  EXPECT_TRUE(testing::wait_exited(pid, 10s));
  EXPECT_TRUE(wait_until([&] { return !child_processes().count(pid); }, 10s));
  EXPECT_TRUE(testing::zombie_children().empty());
}

}  // namespace
}  // namespace orvanta::task::link_faults
