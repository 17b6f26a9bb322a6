// LlamaEngine against the fake llama-server: a real child process on a real local port, started
// through the instance's process holder with the engine's own command line.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/state.hpp"
#include "engine/llama.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "engine/sse.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/test_paths.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Pieces = std::vector<std::pair<std::string, bool>>;

constexpr std::string_view kTag = "[engine-unhealthy]";

class LlamaEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx_ = new testing::AppFixture();
    dir_ = new testing::TempDir();
    fs::create_directories(record_dir());
    write_knobs(json::json::object());
    // Other test processes pick ports from the same range: one taken between alloc_port and the
    // engine's bind makes the engine exit, so a few ports are tried.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      port_ = alloc_port();
      ASSERT_NE(port_, 0);
      holder_ = ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
      auto launch_spec = LlamaEngine::build_launch_spec(app(), orvanta::testing::fake_llama_server_binary().string(),
                                                        (dir_->path() / "m.gguf").string(), {}, 4, 1024, -1, "cpu", port_);
      ASSERT_TRUE(launch_spec.ok()) << launch_spec.error();
      launch_spec->engine_root = orvanta::testing::fake_llama_server_binary().parent_path();  // the build's fake
      launch_spec->env = {{"FAKE_LLAMA_CONTROL", control_file().string()},
                          {"FAKE_LLAMA_RECORD_DIR", record_dir().string()}};
      auto started = start(holder_, *launch_spec);
      started_ = started.ok();
      if (!started_) {
        stop(holder_);
        release_port(port_);
      }
    }
  }

  static void TearDownTestSuite() {
    if (holder_) stop(holder_);
    holder_.reset();
    release_port(port_);
    delete dir_;
    delete fx_;
  }

  void SetUp() override {
    // A failed suite set-up would otherwise count as skipped tests.
    ASSERT_TRUE(started_) << "the fake engine did not start";
    write_knobs(json::json::object());
    std::error_code ec;
    fs::remove(record_dir() / "requests.jsonl", ec);
    fx_->state.cancelled_tasks.set({});
    engine_ = make_llama_engine(app(), holder_, port_);
  }

  static core::AppHandle app() { return fx_->handle(); }
  static fs::path control_file() { return dir_->path() / "control.json"; }
  static fs::path record_dir() { return dir_->path() / "record"; }
  static void write_knobs(const json::json& k) { ASSERT_TRUE(util::atomic_write(control_file(), k.dump()).ok()); }

  template <class T>
  static T run(util::Task<T> t) {
    return fx_->runtime.block_on(std::move(t));
  }
  static Status<> start(const SharedProcess& h, const LaunchSpec& launch_spec) {
    return run([](core::AppHandle app, SharedProcess h, LaunchSpec launch_spec) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      co_return co_await g->start(app, launch_spec);
    }(app(), h, launch_spec));
  }
  static void stop(const SharedProcess& h) {
    run([](SharedProcess h) -> util::Task<void> {
      auto g = co_await h->lock();
      co_await g->stop();
    }(h));
  }

  // A chat with the body {"stream": true, "model": "m"}; the pieces the callback saw go to `pieces`.
  EngineResult<ChatOutcome> chat(Pieces* pieces = nullptr, std::string task_id = "t-1", std::uint64_t timeout = 10,
                                 LlamaEngine* on = nullptr) {
    ChatRequest rq{std::move(task_id), json::json{{"model", "m"}, {"stream", true}}, timeout};
    return run((on ? on : engine_.get())->chat(std::move(rq), [pieces](std::string_view p, bool reasoning) {
      if (pieces) pieces->emplace_back(std::string(p), reasoning);
    }));
  }

  EngineResult<std::string> perceive(PerceptionRequest rq) { return run(engine_->perceive(std::move(rq))); }

  static PerceptionRequest perception(std::string format) {
    PerceptionRequest rq;
    rq.model = "asr-1";
    rq.media = std::string("\x00\x01\x02\xff", 4);
    rq.format = std::move(format);
    rq.prompt = "transcribe";
    rq.timeout_secs = 10;
    return rq;
  }

  // Bodies of the chat requests the fake received, in order.
  static std::vector<std::string> chat_bodies() {
    std::vector<std::string> out;
    std::ifstream in(record_dir() / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::json::parse(line);
      if (j["path"] == "/v1/chat/completions") out.push_back(j["body"].get<std::string>());
    }
    return out;
  }

  static inline testing::AppFixture* fx_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline SharedProcess holder_;
  static inline std::uint16_t port_ = 0;
  static inline bool started_ = false;
  std::shared_ptr<LlamaEngine> engine_;
};

TEST_F(LlamaEngineTest, ChatStreamsPiecesAndReadsTheFinishCounts) {
  struct Case {
    const char* name;
    json::json knobs;
    ChatOutcome want;
  };
  const json::json base = {{"tokens", {"Hel", "lo 你好"}},
                           {"reasoning", {"think"}},
                           {"prompt_n", 12},
                           {"cache_n", 4},
                           {"predicted_n", 30},
                           {"prompt_ms", 15.5},
                           {"predicted_ms", 410}};
  auto with = [&](json::json extra) {
    json::json k = base;
    k.update(extra);
    return k;
  };
  const std::vector<Case> cases = {
      {"timings", with({{"final", "timings"}}), {"Hello 你好", "think", 15.5, 410.0, 12, 4, 30, 3}},
      {"usage only", with({{"final", "usage"}}), {"Hello 你好", "think", 0.0, 0.0, 12, 4, 30, 3}},
      {"timings and usage", with({{"final", "both"}}), {"Hello 你好", "think", 15.5, 410.0, 12, 4, 30, 3}},
      {"length counts too", with({{"finish_reason", "length"}}), {"Hello 你好", "think", 15.5, 410.0, 12, 4, 30, 3}},
      {"other finish reasons are ignored", with({{"finish_reason", "abort"}}), {"Hello 你好", "think", 0.0, 0.0, 0, 0, 0, 3}},
      {"reasoning only", with({{"tokens", json::json::array()}, {"final", "none"}}), {"", "think", 0.0, 0.0, 0, 0, 0, 1}},
      {"counts only", with({{"tokens", json::json::array()}, {"reasoning", json::json::array()}}),
       {"", "", 15.5, 410.0, 12, 4, 30, 0}},
  };
  for (const auto& c : cases) {
    write_knobs(c.knobs);
    Pieces pieces;
    auto r = chat(&pieces);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.want) << c.name;
    EXPECT_EQ(pieces.size(), c.want.streamed_pieces) << c.name;
  }
  // Order of the callback: the fake sends the reasoning first.
  write_knobs(base);
  Pieces pieces;
  ASSERT_TRUE(chat(&pieces).ok());
  EXPECT_EQ(pieces, (Pieces{{"think", true}, {"Hel", false}, {"lo 你好", false}}));
}

// A watching caller hears the head, each piece (with its chunk's arrival, just before the piece
// itself) and, only when the body ended whole, its end; a plain caller's pieces are unchanged.
TEST_F(LlamaEngineTest, ChatWatchSeesTheHeadEachPieceAndAWholeEnd) {
  struct Case {
    const char* name;
    json::json knobs;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a whole answer", {{"tokens", {"a", "b"}}, {"reasoning", {"r"}}},
       {"head 200", "piece", "token r", "piece", "token a", "piece", "token b", "end"}},
      {"an error status", {{"chat_status", 503}}, {"head 503"}},
      {"a body that broke off", {{"tokens", {"a", "b"}}, {"break_after", 1}}, {"head 200", "piece", "token a"}},
      {"an answer without a piece", {{"tokens", json::json::array()}, {"final", "none"}}, {"head 200", "end"}},
  };
  for (const auto& c : cases) {
    write_knobs(c.knobs);
    std::vector<std::string> seen;
    util::Clock::steady_point last_at{};
    bool in_order = true;  // every time at or after the one before, and none in the future
    auto note = [&](util::Clock::steady_point at) {
      in_order = in_order && at >= last_at && at <= util::clock().now();
      last_at = at;
    };
    ChatRequest rq{"t-watch", json::json{{"model", "m"}, {"stream", true}}, 10};
    rq.watch.on_head = [&](long status, util::Clock::steady_point at) {
      seen.push_back(fmt::format("head {}", status));
      note(at);
    };
    rq.watch.on_piece = [&](util::Clock::steady_point at) {
      seen.push_back("piece");
      note(at);
    };
    rq.watch.on_end = [&](util::Clock::steady_point at) {
      seen.push_back("end");
      note(at);
    };
    auto r = run(engine_->chat(std::move(rq), [&](std::string_view piece, bool) {
      seen.push_back(fmt::format("token {}", piece));
    }));
    EXPECT_EQ(seen, c.want) << c.name;
    EXPECT_TRUE(in_order) << c.name;
    EXPECT_EQ(r.ok(), c.want.back() == "end" && c.want.size() > 2) << c.name;
  }
}

TEST_F(LlamaEngineTest, ChatSendsTheBodyAsBuilt) {
  ChatRequest rq{"t-body", json::json{{"stream", true}, {"model", "m"}, {"messages", json::json::array({json::json{{"role", "user"}, {"content", "你好"}}})}}, 10};
  const std::string want = json::dump(rq.body);
  auto r = run(engine_->chat(std::move(rq), nullptr));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(chat_bodies(), std::vector<std::string>{want});
  EXPECT_EQ(want, R"({"messages":[{"content":"你好","role":"user"}],"model":"m","stream":true})");
}

TEST_F(LlamaEngineTest, ChatReadsAnyLineFraming) {
  // Events cut into writes of a few bytes (multi-byte characters split between them), in each
  // line style the server may use.
  for (const char* style : {"lf", "crlf", "nospace"}) {
    write_knobs({{"tokens", {"你好", "世界🙂", " ok"}}, {"sse_style", style}, {"write_size", 5}, {"write_gap_us", 200}});
    Pieces pieces;
    auto r = chat(&pieces);
    ASSERT_TRUE(r.ok()) << style << ": " << r.error().message;
    EXPECT_EQ(r->content, "你好世界🙂 ok") << style;
    EXPECT_EQ(pieces, (Pieces{{"你好", false}, {"世界🙂", false}, {" ok", false}})) << style;
  }
  // Many events in one write.
  write_knobs({{"token_count", 50}, {"events_per_write", 16}});
  auto r = chat();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->content, std::string(50, 'x'));
  EXPECT_EQ(r->streamed_pieces, 50u);
}

TEST_F(LlamaEngineTest, ChatWithoutOutputFails) {
  const std::string no_output =
      "llama-server 推理无产出（content 与 reasoning 均空且无 completion token，可能响应非 SSE 或模型未生成）";
  for (const json::json& k : {json::json{{"tokens", json::json::array()}, {"final", "none"}},
                              json::json{{"tokens", json::json::array()}, {"predicted_n", 0}},
                              json::json{{"force_json", 1}}}) {
    write_knobs(k);
    auto r = chat();
    ASSERT_FALSE(r.ok()) << k.dump();
    EXPECT_EQ(r.error().message, no_output) << k.dump();
  }
}

TEST_F(LlamaEngineTest, HttpStatusErrorsAreTaggedOnlyForServerErrors) {
  std::string cjk;
  for (int i = 0; i < 400; ++i) cjk += "错";
  std::string cjk300;
  for (int i = 0; i < 300; ++i) cjk300 += "错";
  struct Case {
    int status;
    std::string body;
    std::string chat_want;
    std::string perceive_want;
  };
  const std::vector<Case> cases = {
      {400, cjk, "llama-server HTTP 400 Bad Request: " + cjk300, "llama-server 感知请求 HTTP 400 Bad Request: " + cjk300},
      {503, "short", "[engine-unhealthy]llama-server HTTP 503 Service Unavailable: short",
       "[engine-unhealthy]llama-server 感知请求 HTTP 503 Service Unavailable: short"},
      {500, "", "[engine-unhealthy]llama-server HTTP 500 Internal Server Error: ",
       "[engine-unhealthy]llama-server 感知请求 HTTP 500 Internal Server Error: "},
      {404, "nf", "llama-server HTTP 404 Not Found: nf", "llama-server 感知请求 HTTP 404 Not Found: nf"},
  };
  for (const auto& c : cases) {
    write_knobs({{"chat_status", c.status}, {"error_body", c.body}});
    auto r = chat();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.chat_want);
    EXPECT_EQ(r.error().unhealthy, c.status >= 500) << c.status;
    auto p = perceive(perception("wav"));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message, c.perceive_want);
    EXPECT_EQ(p.error().unhealthy, c.status >= 500) << c.status;
  }
}

TEST_F(LlamaEngineTest, TimeOutBeforeTheHeadIsNotTagged) {
  write_knobs({{"head_delay_ms", 3000}});
  auto r = chat(nullptr, "t-slow", /*timeout=*/1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("引擎请求超时: ")) << r.error().message;
  EXPECT_EQ(r.error().message.find(kTag), std::string::npos);
  EXPECT_FALSE(r.error().unhealthy);
}

TEST_F(LlamaEngineTest, BrokenStreamFailsUntaggedWithTheClientText) {
  write_knobs({{"tokens", {"a", "b", "c"}}, {"break_after", 1}});
  Pieces pieces;
  auto r = chat(&pieces);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(r.error().message.find(kTag), std::string::npos) << r.error().message;
  EXPECT_FALSE(r.error().unhealthy);
  EXPECT_EQ(pieces, (Pieces{{"a", false}}));
}

TEST_F(LlamaEngineTest, OverlongEventLineEndsTheCall) {
  // One event line of more than 1 MiB: reading stops instead of buffering without end.
  const std::string huge(SseReader::kDefaultMaxLine + 10, 'x');
  write_knobs({{"tokens", {"ok", huge, "never"}}});
  Pieces pieces;
  auto r = chat(&pieces);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "llama-server 事件流单行超过 1048576 字节");
  EXPECT_EQ(pieces, (Pieces{{"ok", false}}));

  // Perception keeps what came before, as with any broken stream.
  write_knobs({{"tokens", {"部分", huge}}});
  auto p = perceive(perception("wav"));
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p.value(), "部分");
}

TEST_F(LlamaEngineTest, CancellationIsCheckedPerReceivedChunk) {
  // Marked before the first chunk: nothing is handed out and the mark is consumed.
  fx_->state.cancelled_tasks.set({"t-c", "other"});
  Pieces pieces;
  auto r = chat(&pieces, "t-c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "task cancelled");
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(fx_->state.cancelled_tasks.get(), std::set<std::string>{"other"});

  // Marked while streaming: the next chunk ends the call.
  write_knobs({{"token_count", 200}, {"chunk_delay_ms", 5}});
  int seen = 0;
  ChatRequest rq{"t-mid", json::json{{"stream", true}}, 30};
  auto r2 = run(engine_->chat(std::move(rq), [&](std::string_view, bool) {
    if (++seen == 3) fx_->state.cancelled_tasks.with([](std::set<std::string>& s) { s.insert("t-mid"); });
  }));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message, "task cancelled");
  EXPECT_GE(seen, 3);
  EXPECT_LT(seen, 200);
  EXPECT_TRUE(fx_->state.cancelled_tasks.get().count("t-mid") == 0);

  // Another task's mark changes nothing.
  fx_->state.cancelled_tasks.set({"t-x"});
  write_knobs(json::json::object());
  EXPECT_TRUE(chat(nullptr, "t-y").ok());
  EXPECT_EQ(fx_->state.cancelled_tasks.get(), std::set<std::string>{"t-x"});
}

TEST_F(LlamaEngineTest, ManyCallsRunOnOneEngineAtOnce) {
  write_knobs({{"token_count", 40}, {"chunk_delay_ms", 2}});
  constexpr int kCalls = 8;
  std::vector<std::optional<EngineResult<ChatOutcome>>> results(kCalls);
  std::vector<std::future<void>> futures;
  std::vector<int> counts(kCalls, 0);
  for (int i = 0; i < kCalls; ++i) {
    auto one = [](std::shared_ptr<LlamaEngine> e, int i, std::optional<EngineResult<ChatOutcome>>& out,
                  int& count) -> util::Task<void> {
      ChatRequest rq{"t-" + std::to_string(i), json::json{{"stream", true}}, 30};
      out.emplace(co_await e->chat(std::move(rq), [&count](std::string_view, bool) { ++count; }));
    };
    futures.push_back(asio::co_spawn(fx_->runtime.executor(), one(engine_, i, results[i], counts[i]), asio::use_future));
  }
  for (int i = 0; i < kCalls; ++i) {
    futures[i].get();
    ASSERT_TRUE(results[i].has_value());
    const auto& r = *results[i];
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->content, std::string(40, 'x'));
    EXPECT_EQ(counts[i], 40);
  }
}

TEST_F(LlamaEngineTest, AbandonedCallReleasesItsExchange) {
  // The caller stops waiting (as the self-probe does at its own limit): the stream is dropped
  // and the callback is not called any more.
  write_knobs({{"token_count", 2000}, {"chunk_delay_ms", 2}});
  std::atomic<int> seen{0};
  // The caller gives up once the first token has arrived.
  auto race = [](std::shared_ptr<LlamaEngine> e, std::atomic<int>& seen) -> util::Task<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    util::Notify first;
    ChatRequest rq{"t-abandon", json::json{{"stream", true}}, 30};
    auto chat = e->chat(std::move(rq), [&seen, &first](std::string_view, bool) {
      if (seen++ == 0) first.notify_one();
    });
    auto token = first.notified();
    auto winner = co_await (std::move(chat) || std::move(token));
    co_return winner.index();
  };
  EXPECT_EQ(run(race(engine_, seen)), 1u);
  const int at_abandon = seen.load();
  EXPECT_GT(at_abandon, 0);
  // The engine serves the next call as usual, and the abandoned stream (thousands of tokens
  // still to come) delivered nothing meanwhile.
  write_knobs(json::json::object());
  EXPECT_TRUE(chat().ok());
  EXPECT_EQ(seen.load(), at_abandon);
}

TEST_F(LlamaEngineTest, EngineWithoutARunningChildIsNotReady) {
  // No child at all.
  auto empty = make_llama_engine(app(), ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0)), port_);
  auto r = chat(nullptr, "t", 10, empty.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "llama-server not ready");
  PerceptionRequest rq = perception("wav");
  auto p = run(empty->perceive(std::move(rq)));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message, "llama-server not ready");

  // A child that has exited.
  auto gone = ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
  const std::uint16_t unused = alloc_port();
  LaunchSpec launch_spec{"/bin/true", {}, {}, "true.log", "/health", 0, unused};
  EXPECT_FALSE(start(gone, launch_spec).ok());  // a window of 0 gives up at once; the child stays recorded
  run([](SharedProcess h) -> util::Task<void> {
    std::shared_ptr<ChildProcess> c;
    {
      auto g = co_await h->lock();
      c = g->child();
    }
    if (c) co_await c->wait();
  }(gone));
  auto dead = make_llama_engine(app(), gone, port_);
  r = chat(nullptr, "t", 10, dead.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "llama-server not ready");
  stop(gone);
  release_port(unused);
}

TEST_F(LlamaEngineTest, RefusedConnectionIsTagged) {
  // A running child that does not listen on the engine's port.
  auto holder = ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
  const std::uint16_t silent = alloc_port();
  LaunchSpec launch_spec{"/bin/sleep", {"30"}, {}, "sleep.log", "/health", 0, silent};
  EXPECT_FALSE(start(holder, launch_spec).ok());
  auto engine = make_llama_engine(app(), holder, silent);
  auto r = chat(nullptr, "t", 10, engine.get());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("[engine-unhealthy] 引擎连接失败: ")) << r.error().message;
  EXPECT_TRUE(r.error().unhealthy);
  PerceptionRequest rq = perception("png");
  auto p = run(engine->perceive(std::move(rq)));
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().message.starts_with("[engine-unhealthy] 引擎连接失败: ")) << p.error().message;
  EXPECT_TRUE(p.error().unhealthy);
  stop(holder);
  release_port(silent);
}

TEST_F(LlamaEngineTest, PerceptionRequestBodies) {
  struct Case {
    const char* name;
    PerceptionRequest rq;
    std::string want;
  };
  auto with = [](std::string format, auto&& edit) {
    PerceptionRequest rq = perception(std::move(format));
    edit(rq);
    return rq;
  };
  const std::string user_text = R"({"text":"transcribe","type":"text"})";
  auto audio = [&](const char* fmt) {
    return std::string(R"({"input_audio":{"data":"AAEC/w==","format":")") + fmt + R"("},"type":"input_audio"})";
  };
  auto image = [&](const char* mime) {
    return std::string(R"({"image_url":{"url":"data:)") + mime + R"(;base64,AAEC/w=="},"type":"image_url"})";
  };
  auto body = [&](const std::string& sys, const std::string& part, const char* tail) {
    return R"({"max_tokens":)" + std::string(tail) + R"(,"messages":[)" + sys + R"({"content":[)" + part + "," +
           user_text + R"(],"role":"user"}],"model":"asr-1","stream":true,"temperature":)" +
           (std::string(tail) == "2048" ? "0.0" : "0.7") + "}";
  };
  const std::vector<Case> cases = {
      {"WAV", perception("WAV"), body("", audio("wav"), "2048")},
      {"audio/mpeg", perception("audio/mpeg"), body("", audio("mpeg"), "2048")},
      {"audio/audio/wav", perception("audio/audio/wav"), body("", audio("wav"), "2048")},
      {"audiox", perception("audiox"), body("", audio("audiox"), "2048")},
      {"flac", perception("flac"), body("", audio("flac"), "2048")},
      {"Image/PNG", perception("Image/PNG"), body("", image("image/png"), "2048")},
      {"jpg", perception("jpg"), body("", image("image/jpg"), "2048")},
      {"imagex", perception("imagex"), body("", image("image/imagex"), "2048")},
      {"system, limits and temperature",
       with("webp",
            [](PerceptionRequest& r) {
              r.system = "你是识别器";
              r.max_tokens = 64;
              r.temperature = 0.7;
              r.task_id = "t-p";
            }),
       body(R"({"content":"你是识别器","role":"system"},)", image("image/webp"), "64")},
      {"empty system still sent", with("mp3", [](PerceptionRequest& r) { r.system = ""; }),
       body(R"({"content":"","role":"system"},)", audio("mp3"), "2048")},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(record_dir() / "requests.jsonl", ec);
    PerceptionRequest rq = c.rq;
    auto r = perceive(std::move(rq));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.value(), "Hello world") << c.name;
    EXPECT_EQ(chat_bodies(), std::vector<std::string>{c.want}) << c.name;
  }
}

TEST_F(LlamaEngineTest, PerceptionInputErrors) {
  auto r = perceive(perception("gif"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "不支持的感知输入格式: gif");
  r = perceive(perception("Video/MP4"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "不支持的感知输入格式: Video/MP4");
  PerceptionRequest rq = perception("wav");
  rq.prompt.reset();
  r = perceive(std::move(rq));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "感知任务缺少 prompt 指令");
  EXPECT_TRUE(chat_bodies().empty());
}

TEST_F(LlamaEngineTest, PerceptionTextAndAsrTags) {
  struct Case {
    json::json tokens;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{" <asr_text>", " 你好 ", "</asr_text>", "more"}, "你好"},
      {{"abc<asr_text>", "def"}, "def"},
      {{"<asr_text>a</asr_text>b<asr_text>c"}, "a"},
      {{"  plain text \n"}, "plain text"},
      {{"<asr_text>   "}, ""},
      {json::json::array(), ""},
  };
  for (const auto& c : cases) {
    write_knobs({{"tokens", c.tokens}, {"reasoning", {"ignored"}}});
    auto r = perceive(perception("wav"));
    ASSERT_TRUE(r.ok()) << c.tokens.dump() << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.want) << c.tokens.dump();
  }
}

TEST_F(LlamaEngineTest, PerceptionBrokenStream) {
  // With text already received: delivered, with a warning.
  write_knobs({{"tokens", {" <asr_text>部分", "结果", "丢失"}}, {"break_after", 2}});
  {
    log::Capture cap;
    auto r = perceive(perception("wav"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), "部分结果");
    EXPECT_TRUE(cap.contains("交付已生成部分内容（15 字）")) << ::testing::PrintToString(cap.messages());
  }
  // Nothing received: an error.
  write_knobs({{"tokens", {"a"}}, {"break_after", 0}});
  auto r = perceive(perception("wav"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("llama-server 感知流中断且无产出: ")) << r.error().message;
  EXPECT_EQ(r.error().message.find(kTag), std::string::npos);
}

TEST_F(LlamaEngineTest, PerceptionCancellationNeedsATaskId) {
  fx_->state.cancelled_tasks.set({"t-p"});
  auto r = perceive(perception("wav"));  // no task id: not checked
  ASSERT_TRUE(r.ok()) << r.error().message;
  PerceptionRequest rq = perception("wav");
  rq.task_id = "t-p";
  r = perceive(std::move(rq));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "task cancelled");
  EXPECT_TRUE(fx_->state.cancelled_tasks.get().empty());
}

TEST_F(LlamaEngineTest, PlainEngineDoesNotDecide) {
  auto r = run(engine_->decide(DecisionRequest{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "引擎不支持决策读出（非决策模型实例）");
}

}  // namespace
}  // namespace orvanta::engine
