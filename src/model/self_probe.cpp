// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "model/self_probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "engine/descriptions.hpp"
#include "engine/llama.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orvanta::model::self_probe {

using namespace std::chrono_literals;
using engine::EngineType;

namespace {
constexpr std::string_view kLog = "selftest";

std::uint64_t ms_between(util::Clock::steady_point from, util::Clock::steady_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

SelfProbeResult failed() { return SelfProbeResult{0, 0.0, false}; }

// --- the built-in inputs ------------------------------------------------------------------------
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::string_view bytes) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char x : bytes) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed(type);
  typed.append(data);
  out.append(typed);
  put_be32(out, crc32(typed));
}

std::string make_png() {
  constexpr std::uint32_t kSide = 64;
  // Scanlines: filter byte 0, then the grey values.
  std::string raw;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    raw.push_back('\0');
    raw.append(kSide, static_cast<char>(240));
  }
  // zlib stream of stored deflate blocks.
  std::string z = {static_cast<char>(0x78), static_cast<char>(0x01)};
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
    const bool last = pos + n == raw.size();
    z.push_back(last ? '\1' : '\0');
    put_le(z, static_cast<std::uint32_t>(n), 2);
    put_le(z, static_cast<std::uint32_t>(~n & 0xFFFF), 2);
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  put_be32(z, adler32(raw));

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, kSide);
  put_be32(ihdr, kSide);
  ihdr += std::string{8, 0, 0, 0, 0};  // depth 8, greyscale, deflate, filter 0, no interlace
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", z);
  png_chunk(png, "IEND", "");
  return png;
}

std::string make_wav() {
  constexpr std::uint32_t kRate = 16000;
  constexpr std::uint32_t kSamples = 80000;
  constexpr std::uint32_t kData = kSamples * 2;
  std::string w = "RIFF";
  put_le(w, 36 + kData, 4);
  w += "WAVEfmt ";
  put_le(w, 16, 4);
  put_le(w, 1, 2);          // PCM
  put_le(w, 1, 2);          // mono
  put_le(w, kRate, 4);
  put_le(w, kRate * 2, 4);  // byte rate
  put_le(w, 2, 2);          // block align
  put_le(w, 16, 2);         // bits
  w += "data";
  put_le(w, kData, 4);
  // A 440 Hz tone at about 11 % of full scale.
  constexpr double kPi = 3.14159265358979323846;
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    const double v = 3600.0 * std::sin(2.0 * kPi * 440.0 * i / kRate);
    put_le(w, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v))) & 0xFFFF, 2);
  }
  return w;
}
}  // namespace

const std::string& probe_png() {
  static const std::string png = make_png();
  return png;
}

const std::string& probe_wav() {
  static const std::string wav = make_wav();
  return wav;
}

std::chrono::seconds probe_limit(EngineType type) { return engine::describe(type).probe.limit; }

// --- the chat pieces ----------------------------------------------------------------------------
void ChatPieceTimes::add(Clock::time_point at) {
  if (!first) first = at;
  last = at;
  ++count;
}

SelfProbeResult chat_result(const ChatPieceTimes& t, ChatPieceTimes::Clock::time_point start,
                            ChatPieceTimes::Clock::time_point end) {
  if (t.count == 0 || !t.first) return SelfProbeResult{ms_between(start, end), 0.0, false};
  SelfProbeResult r;
  r.firstTokenMs = ms_between(start, *t.first);
  if (t.count >= 2) {
    const double secs = std::chrono::duration<double>(*t.last - *t.first).count();
    r.tokPerSec = static_cast<double>(t.count - 1) / std::max(secs, 0.001);
  }
  r.ok = true;
  return r;
}

ProbeResult judge_decision_answers(std::string_view answers, std::uint64_t elapsed_ms) {
  auto doc = json::parse(answers);
  if (!doc.ok()) return err_text(fmt::format("answers not json: {}", doc.error()));
  const json::Value* probe = doc->is_object() ? doc->first_member("probe") : nullptr;
  const json::Value* noul = probe && probe->is_object() ? probe->first_member("noul") : nullptr;
  if (!noul || !noul->is_number()) return err_text("answers missing probe.noul");
  const double v = noul->as_double();
  if (!(v >= 0.0 && v <= 1.0)) return err_text(fmt::format("noul out of range: {}", v));
  return SelfProbeResult{elapsed_ms, 0.0, true};
}

// --- the probes ---------------------------------------------------------------------------------
namespace {
// What the chat probe learns of its generation through the capability's watch.
struct ChatProbeWatch {
  std::optional<long> status;
  std::optional<util::Clock::steady_point> head_at;
  std::optional<util::Clock::steady_point> end_at;  // the 2xx body ended whole
  ChatPieceTimes pieces;
};
}  // namespace

// The engine is timed from its response head; an answer that ends without a piece is no error
// but a failed probe with the time it took.
util::Task<ProbeResult> probe_llama_chat(core::AppHandle app, engine::InstancePtr inst) {
  (void)app;
  auto chat = inst->chat;
  if (!chat) co_return err_text("实例无对话能力");
  util::Clock& clk = util::clock();
  const auto start = clk.now();
  ChatProbeWatch seen;
  engine::ChatRequest rq;
  rq.body = {{"messages", json::json::array({{{"role", "user"}, {"content", "将下面的词翻译成英语：猫"}}})},
             {"stream", true},
             {"max_tokens", 16},
             {"temperature", 0.0}};
  rq.timeout_secs = 10;
  rq.watch.on_head = [&seen](long status, util::Clock::steady_point at) {
    seen.status = status;
    seen.head_at = at;
  };
  rq.watch.on_piece = [&seen](util::Clock::steady_point at) { seen.pieces.add(at); };
  rq.watch.on_end = [&seen](util::Clock::steady_point at) { seen.end_at = at; };
  auto op = chat->chat(std::move(rq), nullptr);
  auto r = co_await std::move(op);
  if (!r.ok()) {
    if (!seen.status) co_return err_text(fmt::format("request: {}", r.error().message));
    if (!util::is_success(*seen.status))
      co_return err_text(fmt::format("llama-server HTTP {}", engine::status_with_reason(*seen.status)));
    if (!seen.end_at) co_return err_text(fmt::format("stream: {}", r.error().message));
  }
  co_return chat_result(seen.pieces, seen.head_at.value_or(start), seen.end_at.value_or(clk.now()));
}

namespace {

// A judge of a capability's answer: what is wrong with it, none when nothing is.
// A reference, never null: every probe names the judge of its answer, and a probe without one
// does not compile (any_answer says that an answer stands as it came).
template <class Out>
using Judge = std::optional<std::string> (&)(const Out&);

// The answer of each capability's interface, as its judge sees it.
template <class Interface>
struct AnswerOf;
template <>
struct AnswerOf<engine::ChatExecutor> {
  using type = engine::ChatOutcome;
};
template <>
struct AnswerOf<engine::MediaPerceiver> {
  using type = std::string;
};
template <>
struct AnswerOf<engine::SpeechSynthesizer> {
  using type = engine::SynthesisOutput;
};
template <>
struct AnswerOf<engine::DecisionExecutor> {
  using type = engine::DecisionOutcome;
};
template <engine::Capability C>
using Answer = typename AnswerOf<typename std::remove_cvref_t<decltype(engine::capability_row<C>())>::Interface>::type;

// The judge of a probe whose answer stands as it came, whatever it holds: only for a capability
// whose row says an empty answer stands (a probe of one whose row says it fails refuses an empty
// answer itself, so it fails one wherever it comes from, the house's judged slot or not).
template <engine::Capability C>
std::optional<std::string> any_answer(const Answer<C>&) {
  static_assert(engine::empty_answer_of(C) == engine::EmptyAnswer::Stands,
                "any_answer judges only a capability whose row says an empty answer stands: name a judge that "
                "refuses an empty answer");
  return std::nullopt;
}

// The verdict of a probe, from its capability's own result: a failed call fails the probe with
// the engine's text (after `context` when given), and an answer passes unless the probe's judge
// names what is wrong with it. A judge sees only an answer that came, so no probe passes an
// engine that failed.
template <class Out>
ProbeResult verdict(const engine::EngineResult<Out>& r, Judge<Out> judge, std::uint64_t elapsed_ms,
                    std::string_view context = {}) {
  if (!r.ok()) {
    if (context.empty()) return err_text(r.error().message);
    return err_text(fmt::format("{}: {}", context, r.error().message));
  }
  if (auto wrong = judge(r.value())) return err_text(std::move(*wrong));
  return SelfProbeResult{elapsed_ms, 0.0, true};
}

std::optional<std::string> judge_decision(const engine::DecisionOutcome& out) {
  auto judged = judge_decision_answers(out.content, 0);
  if (judged.ok()) return std::nullopt;
  return std::move(judged).error();
}

}  // namespace

util::Task<ProbeResult> probe_decision(core::AppHandle app, engine::InstancePtr inst) {
  (void)app;
  auto decider = inst->decider;
  if (!decider) co_return err_text("decision capability missing");
  util::Clock& clk = util::clock();
  const auto start = clk.now();
  engine::DecisionRequest rq;
  rq.state = json::json{{"probe", 1}};
  engine::DecisionQuestionSpec q;
  q.type = "noul";
  q.instructions = json::json("Is the probe state healthy?");
  rq.questions.emplace("probe", std::move(q));
  rq.timeout_secs = 10;
  auto op = decider->decide(std::move(rq));
  auto r = co_await std::move(op);
  co_return verdict<engine::DecisionOutcome>(r, judge_decision, ms_between(start, clk.now()), "decide");
}

namespace {

// One perception of a built-in input through the instance's perceiver, judged.
util::Task<ProbeResult> probe_perception(engine::InstancePtr inst, const std::string& media, std::string_view format,
                                         std::uint64_t timeout_secs, Judge<std::string> judge) {
  auto perceiver = inst->perceiver;
  if (!perceiver) co_return err_text("实例无感知能力");
  util::Clock& clk = util::clock();
  const auto start = clk.now();
  engine::PerceptionRequest rq;
  rq.model = inst->model_id;
  rq.media = media;
  rq.format = std::string(format);
  rq.timeout_secs = timeout_secs;
  auto op = perceiver->perceive(std::move(rq));
  auto r = co_await std::move(op);
  co_return verdict<std::string>(r, judge, ms_between(start, clk.now()));
}

std::optional<std::string> judge_transcription(const std::string& text) {
  if (text.empty()) return std::string("crispasr 探测输出为空");
  auto doc = json::parse(text);
  if (!doc.ok()) return fmt::format("crispasr 探测输出非 JSON: {}", doc.error());
  return std::nullopt;
}

}  // namespace

// An image without writing reads as no text, which passes.
util::Task<ProbeResult> probe_rapidocr(core::AppHandle, engine::InstancePtr inst) {
  return probe_perception(std::move(inst), probe_png(), "png", 10, any_answer<engine::Capability::Perceive>);
}

util::Task<ProbeResult> probe_crispasr(core::AppHandle, engine::InstancePtr inst) {
  return probe_perception(std::move(inst), probe_wav(), "wav", 170, judge_transcription);
}

namespace {

// One synthesis through the instance's synthesizer, judged.
util::Task<ProbeResult> probe_synth(engine::InstancePtr inst, engine::SynthesisRequest rq,
                                    Judge<engine::SynthesisOutput> judge) {
  auto synth = inst->synthesizer;
  if (!synth) co_return err_text("实例无合成能力");
  util::Clock& clk = util::clock();
  const auto start = clk.now();
  rq.model = inst->model_id;
  rq.voice = "default";
  auto op = synth->synthesize(std::move(rq));
  auto r = co_await std::move(op);
  co_return verdict<engine::SynthesisOutput>(r, judge, ms_between(start, clk.now()));
}

std::optional<std::string> judge_image(const engine::SynthesisOutput& out) {
  if (out.bytes.empty()) return std::string("sd 探测产物为空");
  return std::nullopt;
}

std::optional<std::string> judge_speech(const engine::SynthesisOutput& out) {
  if (out.bytes.empty()) return std::string("audiocpp 探测产物为空");
  return std::nullopt;
}

}  // namespace

util::Task<ProbeResult> probe_audiocpp_synth(core::AppHandle, engine::InstancePtr inst) {
  engine::SynthesisRequest rq;
  rq.text = "你好";
  rq.timeout_secs = 10;
  return probe_synth(std::move(inst), std::move(rq), judge_speech);
}

util::Task<ProbeResult> probe_sd_synth(core::AppHandle, engine::InstancePtr inst) {
  engine::SynthesisRequest rq;
  rq.text = "一只戴眼镜的橘猫在看书，手绘插画风格";
  rq.options = {{"width", "256"}, {"height", "256"}, {"steps", "4"}};
  rq.timeout_secs = 300;
  return probe_synth(std::move(inst), std::move(rq), judge_image);
}

namespace {
// A llama instance is probed through its decision engine when it has one.
util::Task<ProbeResult> probe_chat(core::AppHandle app, engine::InstancePtr inst) {
  if (inst->decider) return probe_decision(std::move(app), std::move(inst));
  return probe_llama_chat(std::move(app), std::move(inst));
}

util::Task<ProbeResult> fail_probe(std::string text) { co_return err_text(std::move(text)); }

// The probe of each kind an engine description names: a switch without a default, so that a
// kind without its probe does not compile.
util::Task<ProbeResult> choose_probe(core::AppHandle app, engine::InstancePtr inst) {
  using Kind = engine::ProbeDescription::Kind;
  switch (engine::describe(inst->engine_type).probe.kind) {
    case Kind::Chat: return probe_chat(std::move(app), std::move(inst));
    case Kind::Speech: return probe_audiocpp_synth(std::move(app), std::move(inst));
    case Kind::Ocr: return probe_rapidocr(std::move(app), std::move(inst));
    case Kind::Transcription: return probe_crispasr(std::move(app), std::move(inst));
    case Kind::Image: return probe_sd_synth(std::move(app), std::move(inst));
  }
  return fail_probe(fmt::format("no probe for the kind of engine {}", inst->engine_type.as_str()));
}
}  // namespace

util::Task<void> run_self_probe_for(core::AppHandle app, engine::InstancePtr inst) {
  using namespace boost::asio::experimental::awaitable_operators;
  util::Clock& clk = util::clock();
  const auto start = clk.now();
  const auto limit = probe_limit(inst->engine_type);
  const std::string_view engine = inst->engine_type.as_str();

  auto probe = choose_probe(app, inst);
  auto race = std::move(probe) || clk.sleep(limit);
  auto woke = co_await std::move(race);
  SelfProbeResult result;
  if (woke.index() == 1) {
    log::warn(kLog, "self probe timed out ({}s): engine={} model={}", limit.count(), engine, inst->model_id);
    result = failed();
  } else if (auto& r = std::get<0>(woke); !r.ok()) {
    log::warn(kLog, "self probe failed: engine={} model={}: {}", engine, inst->model_id, r.error());
    result = failed();
  } else {
    result = r.value();
  }
  log::info(kLog, "self probe done in {}ms: engine={} ok={} firstTokenMs={} tokPerSec={:.1f}",
            ms_between(start, clk.now()), engine, result.ok ? "true" : "false", result.firstTokenMs,
            result.tokPerSec);
  app.state->last_self_probe.set(result);
  inst->probe_failed.exchange(!result.ok);
  app.emit("self-probe-finished", json::json{{"model", inst->model_id},
                                             {"ok", result.ok},
                                             {"firstTokenMs", result.firstTokenMs},
                                             {"tokPerSec", result.tokPerSec}});
}

}  // namespace orvanta::model::self_probe
