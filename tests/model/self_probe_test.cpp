// The engine self-probe: each engine type's fixed request against a stand-in, the pass rules,
// the time limit, and what the outcome leaves behind (stored result, probe-failed flag, event).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "util/text.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/rapidocr.hpp"
#include "engine/wav.hpp"
#include "fakes/http_server.hpp"
#include "fakes/recording_shell.hpp"
#include "model/self_probe.hpp"
#include "util/log.hpp"

namespace orvanta::model::self_probe {
namespace {

namespace fs = std::filesystem;
using engine::EngineType;
using testing::AppFixture;
using testing::Piece;
using testing::Response;
using namespace std::chrono_literals;

engine::InstancePtr instance(const std::string& model, EngineType type, std::uint16_t port = 0) {
  auto inst = std::make_shared<engine::EngineInstance>();
  inst->model_id = model;
  inst->engine_type = type;
  inst->port = port;
  inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  inst->process = engine::ProcessHolder::create(inst->generation);
  return inst;
}

struct Doubles {
  struct Chat : engine::ChatExecutor {
    bool called = false;
    util::Task<engine::EngineResult<engine::ChatOutcome>> chat(engine::ChatRequest, engine::TokenCallback) override {
      called = true;
      co_return engine::ChatOutcome{};
    }
  };
  struct Decider : engine::DecisionExecutor {
    Result<std::string> answer = std::string();
    std::optional<engine::DecisionRequest> seen;
    util::Task<engine::EngineResult<engine::DecisionOutcome>> decide(engine::DecisionRequest rq) override {
      seen = std::move(rq);
      if (!answer.ok()) co_return make_err(answer.error());
      engine::DecisionOutcome out;
      out.content = answer.value();
      co_return out;
    }
  };
  struct Perceiver : engine::MediaPerceiver {
    Result<std::string> answer = std::string();
    std::optional<engine::PerceptionRequest> seen;
    util::Task<engine::EngineResult<std::string>> perceive(engine::PerceptionRequest rq) override {
      seen = std::move(rq);
      if (!answer.ok()) co_return make_err(answer.error());
      co_return answer.value();
    }
  };
  struct Synth : engine::SpeechSynthesizer {
    Result<std::string> answer = std::string();
    std::optional<engine::SynthesisRequest> seen;
    util::Task<engine::EngineResult<engine::SynthesisOutput>> synthesize(engine::SynthesisRequest rq) override {
      seen = std::move(rq);
      if (!answer.ok()) co_return make_err(answer.error());
      engine::SynthesisOutput out;
      out.bytes = answer.value();
      co_return out;
    }
  };
};

struct ProbeTest : ::testing::Test {
  AppFixture fx;
  void run(const engine::InstancePtr& inst) { fx.runtime.block_on(run_self_probe_for(fx.handle(), inst)); }
  // The stored result, the flag and the event agree; gives the stored result.
  SelfProbeResult settled(const engine::InstancePtr& inst) {
    auto stored = fx.state.last_self_probe.get();
    EXPECT_TRUE(stored.has_value());
    if (!stored) return {};
    EXPECT_EQ(inst->probe_failed.load(), !stored->ok);
    auto events = fx.shell.events_named("self-probe-finished");
    EXPECT_FALSE(events.empty());
    if (!events.empty()) {
      EXPECT_EQ(events.back().payload, (json::json{{"model", inst->model_id},
                                                   {"ok", stored->ok},
                                                   {"firstTokenMs", stored->firstTokenMs},
                                                   {"tokPerSec", stored->tokPerSec}}));
    }
    return *stored;
  }
};

std::string chunk(std::string_view delta_json) {
  return fmt::format("data: {{\"choices\":[{{\"delta\":{},\"index\":0}}]}}\n\n", delta_json);
}

// --- the stream reader ---------------------------------------------------------------------------

TEST(ChatProbeStream, CountsTokensOnlyAtLineFeeds) {
  using C = ChatProbeStream::Clock;
  struct Case {
    std::vector<std::string> chunks;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {{"data: {\"choices\":[{\"delta\":{\"content\":\"He", "llo\"}}]}\n\n"}, 1},
      {{"data: {\"choices\":[{\"delta\":{\"content\":null,\"reasoning_content\":\"r\"}}]}\n"}, 1},
      {{"data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"}, 1},
      {{"data: {\"choices\":[{\"delta\":{}}]}\n", "data: [DONE]\n\n"}, 0},
      {{"data:[DONE]\n", "data: not json\n", "event: x\n", ": comment\n"}, 0},
      {{"data: {\"choices\":[]}\n", "data: {\"choices\":{}}\n", "data: {\"choices\":[{\"delta\":{\"content\":1}}]}\n"}, 0},
      {{"  data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}  \r\n"}, 1},
      {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}"}, 0},  // no line feed: never read
      {{chunk(R"({"content":"a"})") + chunk(R"({"content":"b"})") + "data: [DONE]\n\n"}, 2},
  };
  for (const auto& c : cases) {
    ChatProbeStream s;
    for (const auto& piece : c.chunks) s.feed(piece, C::now());
    EXPECT_EQ(s.tokens(), c.tokens) << c.chunks.front();
  }
}

TEST(ChatProbeStream, ResultTimes) {
  using C = ChatProbeStream::Clock;
  const C::time_point t0{};
  ChatProbeStream none;
  none.feed("data: [DONE]\n", t0 + 5ms);
  auto r = chat_result(none, t0, t0 + 42ms);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.firstTokenMs, 42u);
  EXPECT_EQ(r.tokPerSec, 0.0);

  ChatProbeStream one;
  one.feed(chunk(R"({"content":"x"})"), t0 + 120ms);
  r = chat_result(one, t0, t0 + 200ms);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.firstTokenMs, 120u);
  EXPECT_EQ(r.tokPerSec, 0.0);

  ChatProbeStream five;
  five.feed(chunk(R"({"content":"a"})"), t0 + 100ms);
  for (int i = 1; i <= 4; ++i) five.feed(chunk(R"({"content":"b"})"), t0 + 100ms + i * 125ms);
  r = chat_result(five, t0, t0 + 1s);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.firstTokenMs, 100u);
  EXPECT_DOUBLE_EQ(r.tokPerSec, 8.0);  // 4 tokens after the first in 0.5 s

  ChatProbeStream burst;  // all in one instant: the floor of 1 ms
  burst.feed(chunk(R"({"content":"a"})") + chunk(R"({"content":"b"})"), t0 + 1ms);
  EXPECT_DOUBLE_EQ(chat_result(burst, t0, t0 + 2ms).tokPerSec, 1000.0);
}

// --- the llama chat probe against a server -------------------------------------------------------

TEST_F(ProbeTest, LlamaChatAgainstAStreamingServer) {
  testing::HttpServer srv;
  auto inst = instance("qwen", EngineType::LlamaCpp, srv.port());
  struct Case {
    std::vector<Piece> pieces;
    bool ok;
    bool rate;  // two tokens or more
  };
  const Case cases[] = {
      // a token split across two writes counts once
      {{{"data: {\"choices\":[{\"delta\":{\"content\":\"C"}, {"at\"}}]}\n\n", 20ms}, {"data: [DONE]\n\n"}}, true, false},
      {{{chunk(R"({"reasoning_content":"think"})")}, {chunk(R"({"reasoning_content":"ing"})")}}, true, true},
      {{{"data: [DONE]\n\n"}}, false, false},
  };
  for (const auto& c : cases) {
    srv.route("POST", "/v1/chat/completions", Response::stream(c.pieces));
    log::Capture cap;
    run(inst);
    auto r = settled(inst);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.tokPerSec > 0.0, c.rate);
    EXPECT_FALSE(cap.contains("self probe failed"));
    EXPECT_TRUE(cap.contains(fmt::format("engine=llama_cpp ok={}", c.ok ? "true" : "false")));
  }
  auto rq = srv.requests_to("POST", "/v1/chat/completions").front();
  EXPECT_EQ(json::json::parse(rq.body),
            (json::json{{"messages", json::json::array({{{"role", "user"}, {"content", "将下面的词翻译成英语：猫"}}})},
                        {"max_tokens", 16},
                        {"stream", true},
                        {"temperature", 0.0}}));
  EXPECT_EQ(rq.header("Content-Type"), "application/json");

  srv.route("POST", "/v1/chat/completions", Response::text(500, "boom"));
  log::Capture cap;
  run(inst);
  auto r = settled(inst);
  EXPECT_EQ(r.ok, false);
  EXPECT_EQ(r.firstTokenMs, 0u);
  EXPECT_TRUE(cap.contains("self probe failed: engine=llama_cpp model=qwen: llama-server HTTP 500 Internal Server Error"));
  EXPECT_TRUE(cap.contains("self probe done in "));
}

TEST_F(ProbeTest, LimitAbandonsTheProbe) {
  // The 10 s limit passes in 10 ms of real time.
  auto clock = std::make_shared<util::TestClock>(0.001);
  util::set_clock(clock);
  struct Restore {
    ~Restore() { util::set_clock(nullptr); }
  } restore;
  testing::HttpServer srv;
  Response stall = Response::stream({{"never"}});
  stall.stall_head = true;
  srv.route("POST", "/v1/chat/completions", stall);
  auto inst = instance("slow", EngineType::LlamaCpp, srv.port());
  inst->probe_failed = false;
  log::Capture cap;
  run(inst);
  auto r = settled(inst);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(inst->probe_failed.load());
  EXPECT_TRUE(cap.contains("self probe timed out (10s): engine=llama_cpp model=slow"));
  srv.stop();
}

TEST_F(ProbeTest, RequestFailureWithNothingListening) {
  auto inst = instance("gone", EngineType::LlamaCpp, 1);
  log::Capture cap;
  run(inst);
  EXPECT_FALSE(settled(inst).ok);
  EXPECT_TRUE(cap.contains("self probe failed: engine=llama_cpp model=gone: request: "));
}

// --- decisions -----------------------------------------------------------------------------------

TEST(DecisionAnswers, PassRules) {
  struct Case {
    std::string answers;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"probe":{"type":"noul","noul":0}})", std::nullopt},
      {R"({"probe":{"type":"noul","noul":1}})", std::nullopt},
      {R"({"probe":{"noul":0.5}})", std::nullopt},
      {R"({"probe":{"noul":1.5}})", "noul out of range: 1.5"},
      {R"({"probe":{"noul":-0.25}})", "noul out of range: -0.25"},
      {R"({"probe":{"noul":"0.5"}})", "answers missing probe.noul"},
      {R"({"other":{"noul":0.5}})", "answers missing probe.noul"},
      {R"([1])", "answers missing probe.noul"},
  };
  for (const auto& c : cases) {
    auto r = judge_decision_answers(c.answers, 7);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.answers;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.answers << ": " << r.error();
      EXPECT_EQ(r->firstTokenMs, 7u);
      EXPECT_TRUE(r->ok);
    }
  }
  auto bad = judge_decision_answers("{oops", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("answers not json: "));
}

TEST_F(ProbeTest, DecisionProbeAsksTheFixedQuestion) {
  auto inst = instance("judge", EngineType::LlamaCpp);
  auto decider = std::make_shared<Doubles::Decider>();
  inst->decider = decider;
  decider->answer = std::string(R"({"probe":{"noul":1,"type":"noul"}})");
  run(inst);
  EXPECT_TRUE(settled(inst).ok);
  ASSERT_TRUE(decider->seen);
  EXPECT_EQ(decider->seen->state, (json::json{{"probe", 1}}));
  EXPECT_EQ(decider->seen->timeout_secs, 10u);
  ASSERT_EQ(decider->seen->questions.size(), 1u);
  const auto& q = decider->seen->questions.at("probe");
  EXPECT_EQ(q.type, "noul");
  EXPECT_EQ(q.instructions, json::json("Is the probe state healthy?"));
  EXPECT_FALSE(q.criteria.has_value());

  decider->answer = err_text("head missing");
  log::Capture cap;
  run(inst);
  EXPECT_FALSE(settled(inst).ok);
  EXPECT_TRUE(cap.contains("self probe failed: engine=llama_cpp model=judge: decide: head missing"));
}

// --- OCR -----------------------------------------------------------------------------------------

TEST_F(ProbeTest, OcrProbeReadsTheImageThroughThePerceiver) {
  auto inst = instance("ocr", EngineType::RapidocrOnnx);
  log::Capture cap;
  run(inst);
  EXPECT_TRUE(cap.contains("self probe failed: engine=rapidocr_onnx model=ocr: 实例无感知能力"));
  auto perceiver = std::make_shared<Doubles::Perceiver>();
  inst->perceiver = perceiver;
  struct Case {
    Result<std::string> answer;
    std::string warning;
  };
  const Case cases[] = {
      {std::string(""), ""},  // the blank image: no text found
      {std::string("猫"), ""},
      {err_text("rapidocr HTTP 503 Service Unavailable: busy"), "rapidocr HTTP 503 Service Unavailable: busy"},
      {err_text("rapidocr sidecar not ready"), "rapidocr sidecar not ready"},
  };
  for (const auto& c : cases) {
    perceiver->answer = c.answer;
    log::Capture cap2;
    run(inst);
    EXPECT_EQ(settled(inst).ok, c.warning.empty());
    if (!c.warning.empty()) {
      EXPECT_TRUE(cap2.contains("self probe failed: engine=rapidocr_onnx model=ocr: " + c.warning)) << c.warning;
    }
  }
  ASSERT_TRUE(perceiver->seen);
  EXPECT_EQ(perceiver->seen->media, probe_png());
  EXPECT_EQ(perceiver->seen->format, "png");
  EXPECT_TRUE(engine::RapidOcrEngine::accepts_format(perceiver->seen->format));
  EXPECT_EQ(perceiver->seen->model, "ocr");
  EXPECT_EQ(perceiver->seen->timeout_secs, 10u);
  EXPECT_FALSE(perceiver->seen->task_id || perceiver->seen->prompt || perceiver->seen->max_tokens);
}

// --- the capability probes -----------------------------------------------------------------------

TEST_F(ProbeTest, SpeechRecognitionProbe) {
  auto inst = instance("asr", EngineType::CrispasrCpp);
  log::Capture cap;
  run(inst);
  EXPECT_TRUE(cap.contains("self probe failed: engine=crispasr_cpp model=asr: 实例无感知能力"));
  auto perceiver = std::make_shared<Doubles::Perceiver>();
  inst->perceiver = perceiver;
  struct Case {
    Result<std::string> answer;
    std::string warning;
  };
  const Case cases[] = {
      {std::string("{\"segments\":[]}"), ""},
      {std::string(""), "crispasr 探测输出为空"},
      {std::string("segments"), "crispasr 探测输出非 JSON: "},
      {err_text("crispasr 退出码 1（详见 crispasr.log）"), "crispasr 退出码 1（详见 crispasr.log）"},
  };
  for (const auto& c : cases) {
    perceiver->answer = c.answer;
    log::Capture cap2;
    run(inst);
    EXPECT_EQ(settled(inst).ok, c.warning.empty());
    if (!c.warning.empty()) {
      EXPECT_TRUE(cap2.contains("model=asr: " + c.warning)) << c.warning;
    }
  }
  ASSERT_TRUE(perceiver->seen);
  EXPECT_EQ(perceiver->seen->media, probe_wav());
  EXPECT_EQ(perceiver->seen->format, "wav");
  EXPECT_EQ(perceiver->seen->model, "asr");
  EXPECT_EQ(perceiver->seen->timeout_secs, 170u);
  EXPECT_FALSE(perceiver->seen->task_id || perceiver->seen->prompt || perceiver->seen->max_tokens);
}

TEST_F(ProbeTest, SynthesisProbes) {
  auto tts = instance("tts", EngineType::AudioCpp);
  auto speech = std::make_shared<Doubles::Synth>();
  tts->synthesizer = speech;
  speech->answer = std::string();  // no audio still passes
  run(tts);
  EXPECT_TRUE(settled(tts).ok);
  EXPECT_EQ(speech->seen->text, "你好");
  EXPECT_EQ(speech->seen->voice, "default");
  EXPECT_EQ(speech->seen->timeout_secs, 10u);
  EXPECT_TRUE(speech->seen->options.empty());

  auto img = instance("sd", EngineType::SdCpp);
  auto painter = std::make_shared<Doubles::Synth>();
  img->synthesizer = painter;
  painter->answer = std::string();
  log::Capture cap;
  run(img);
  EXPECT_FALSE(settled(img).ok);
  EXPECT_TRUE(cap.contains("self probe failed: engine=sd_cpp model=sd: sd 探测产物为空"));
  EXPECT_EQ(painter->seen->text, "一只戴眼镜的橘猫在看书，手绘插画风格");
  EXPECT_EQ(painter->seen->options, (std::map<std::string, std::string>{{"height", "256"}, {"steps", "4"}, {"width", "256"}}));
  EXPECT_EQ(painter->seen->timeout_secs, 300u);
  EXPECT_FALSE(painter->seen->task_id || painter->seen->init_image);

  painter->answer = std::string("\x89PNG\r\n\x1a\n", 8);
  run(img);
  EXPECT_TRUE(settled(img).ok);
  EXPECT_FALSE(img->probe_failed.load());
}

// Whatever the engine, its probe reaches it through the capabilities its kind names.
TEST_F(ProbeTest, EachKindCallsTheCapabilitiesItNames) {
  using engine::Capability;
  for (auto type : EngineType::all()) {
    const auto kind = engine::describe(type).probe.kind;
    SCOPED_TRACE(std::string(EngineType(type).as_str()));
    auto inst = instance("m", type);
    auto chat = std::make_shared<Doubles::Chat>();
    auto perceiver = std::make_shared<Doubles::Perceiver>();
    auto synth = std::make_shared<Doubles::Synth>();
    auto decider = std::make_shared<Doubles::Decider>();
    inst->chat = chat;
    inst->perceiver = perceiver;
    inst->synthesizer = synth;
    inst->decider = decider;
    run(inst);
    const std::pair<Capability, bool> calls[] = {{Capability::Chat, chat->called},
                                                 {Capability::Perceive, perceiver->seen.has_value()},
                                                 {Capability::Synthesize, synth->seen.has_value()},
                                                 {Capability::Decide, decider->seen.has_value()}};
    int called = 0;
    for (const auto& [c, was] : calls) {
      if (!was) continue;
      ++called;
      EXPECT_TRUE(engine::probe_capabilities(kind).has(c)) << "called capability " << static_cast<int>(c);
    }
    EXPECT_EQ(called, 1);
  }
}

TEST(ProbeLimits, ByEngineType) {
  EXPECT_EQ(probe_limit(EngineType::SdCpp), 360s);
  EXPECT_EQ(probe_limit(EngineType::CrispasrCpp), 180s);
  for (auto t : {EngineType::LlamaCpp, EngineType::AudioCpp, EngineType::RapidocrOnnx}) EXPECT_EQ(probe_limit(t), 10s);
}

// --- the built-in inputs -------------------------------------------------------------------------

TEST(ProbeInputs, WavIsFiveQuietSeconds) {
  const std::string& w = probe_wav();
  EXPECT_EQ(w.size(), 160044u);
  EXPECT_EQ(engine::wav_duration_sec(w), 5u);
  int peak = 0;
  for (std::size_t i = 44; i + 1 < w.size(); i += 2) {
    const auto s = static_cast<std::int16_t>(static_cast<unsigned char>(w[i]) | (static_cast<unsigned char>(w[i + 1]) << 8));
    peak = std::max(peak, std::abs(static_cast<int>(s)));
  }
  EXPECT_GT(peak, 32767 * 0.10);
  EXPECT_LT(peak, 32767 * 0.12);
}

TEST(ProbeInputs, PngDecodesToA64By64GreySquare) {
  // An independent decoder reads it: python's zlib, with the chunk CRCs checked.
  testing::TempDir tmp;
  const fs::path p = tmp.path() / "probe.png";
  { std::ofstream(p, std::ios::binary) << probe_png(); }
  const std::string script =
      "import struct,sys,zlib\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
      "i=8;idat=b'';hdr=None\n"
      "while i<len(d):\n"
      "  n,=struct.unpack('>I',d[i:i+4]);t=d[i+4:i+8];b=d[i+8:i+8+n]\n"
      "  assert struct.unpack('>I',d[i+8+n:i+12+n])[0]==zlib.crc32(t+b)\n"
      "  if t==b'IHDR':hdr=struct.unpack('>IIBBBBB',b)\n"
      "  if t==b'IDAT':idat+=b\n"
      "  i+=12+n\n"
      "assert hdr==(64,64,8,0,0,0,0),hdr\n"
      "raw=zlib.decompress(idat)\n"
      "assert raw==(b'\\x00'+b'\\xf0'*64)*64\n"
      "print('ok')\n";
  const fs::path py = tmp.path() / "check.py";
  { std::ofstream(py) << script; }
  FILE* f = ::popen(("python3 " + py.string() + " " + p.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  EXPECT_EQ(::pclose(f), 0) << out;
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace orvanta::model::self_probe
