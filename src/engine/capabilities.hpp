#pragma once
// The capabilities through which tasks reach an engine (engine::Capability), and the records
// that cross them.
//
// An instance holds a shared engine object per slot it fills (one slot per row of
// engine::kCapabilities). Engine objects are shared by every task of their instance and are
// called from any runtime thread at the same time. Every operation but update_voice_files is a
// coroutine that starts when awaited; it takes the request by value and gives a result or an
// EngineError whose text callers pass on unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {

struct ModelFileSpec;

// Raw bytes (media, produced files).
using Bytes = std::string;

// What a capability's request holds: one line per member of its record, in the record's order,
// naming whose it is to carry. The engine carries each of its own to its server; the house's
// reach the engine's exchange from the house (the task's id and cancel, the time-out, what a
// caller watches, the link's hold-back). The engines' contract
// (tests/engine/engine_contract_test.cpp) reads this list: each member the engine carries has
// its line in the contract's key table, which sends it with a distinct value and finds it in
// the body the engine's server received, unless the stand-in names a reason of its closed set
// for leaving it out; and there a record whose list misses a member does not compile.
enum class Carrier : std::uint8_t { Engine, House };
struct RequestMember {
  std::string_view name;
  Carrier carrier;
};
// Specialised beside each request record (kList); a request without its list does not compile
// where the contract reads it.
template <class Request>
struct RequestMembers;

// --- text generation ---------------------------------------------------------------------------
// What a caller may watch of one generation besides its pieces: when the engine answered and
// when each piece came (the self-probe times the engine with it; a task watches nothing). Times
// are util::clock()'s. A member left empty is not called; the members are called where the
// token callback is, never concurrently within one call.
struct ChatWatch {
  // The final response head arrived, with its status.
  std::function<void(long status, util::Clock::steady_point at)> on_head;
  // A streamed piece arrived, in the chunk read at `at`; called just before the token callback
  // gets the piece.
  std::function<void(util::Clock::steady_point at)> on_piece;
  // The body of a 2xx answer ended whole: a failure after it is the answer's (no output), not
  // the exchange's.
  std::function<void(util::Clock::steady_point at)> on_end;
  bool empty() const { return !on_head && !on_piece && !on_end; }
};

struct ChatRequest {
  std::string task_id;            // the task's inference id; empty for a self-probe
  json::json body;                // the chat completion body, sent as built
  std::uint64_t timeout_secs = 0; // the whole generation
  ChatWatch watch;
  // Asked after each chunk of the stream has been handed on: true when the pieces cannot go on
  // now; the engine's stream is then not read until the function handed over is called. Empty:
  // the stream is read as it comes.
  std::function<bool(std::function<void()> resume)> hold_back;
};
template <>
struct RequestMembers<ChatRequest> {
  static constexpr RequestMember kList[] = {{"task_id", Carrier::House},
                                            {"body", Carrier::Engine},
                                            {"timeout_secs", Carrier::House},
                                            {"watch", Carrier::House},
                                            {"hold_back", Carrier::House}};
};

struct ChatOutcome {
  std::string content;
  std::string reasoning_content;
  double prompt_ms = 0.0;
  double predicted_ms = 0.0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t streamed_pieces = 0;  // pieces handed to the token callback
  bool operator==(const ChatOutcome&) const = default;
};

// Called once per streamed piece, in arrival order; reasoning is true for pieces of the
// model's reasoning text. Never called concurrently within one call.
using TokenCallback = std::function<void(std::string_view piece, bool reasoning)>;

// --- perception --------------------------------------------------------------------------------
struct PerceptionRequest {
  std::optional<double> temperature;
  std::string model;
  Bytes media;                    // the whole audio clip or image
  std::string format;             // "wav", "png", "audio/wav", "image/png", ...
  std::optional<std::string> prompt;
  std::optional<std::string> system;
  std::optional<std::string> task_id;  // absent for self-probe calls
  std::optional<std::uint32_t> max_tokens;
  std::uint64_t timeout_secs = 0;
};
template <>
struct RequestMembers<PerceptionRequest> {
  static constexpr RequestMember kList[] = {
      {"temperature", Carrier::Engine}, {"model", Carrier::Engine},  {"media", Carrier::Engine},
      {"format", Carrier::Engine},      {"prompt", Carrier::Engine}, {"system", Carrier::Engine},
      {"task_id", Carrier::House},      {"max_tokens", Carrier::Engine}, {"timeout_secs", Carrier::House}};
};

// --- synthesis ---------------------------------------------------------------------------------
struct SynthesisRequest {
  std::string model;
  std::string text;               // text to speak, or the image prompt
  std::string voice = "default";
  std::optional<std::string> task_id;
  std::optional<std::filesystem::path> init_image;  // reference image (image engine only)
  std::map<std::string, std::string> options;       // the task's options as received
  std::uint64_t timeout_secs = 0;
};
template <>
struct RequestMembers<SynthesisRequest> {
  static constexpr RequestMember kList[] = {
      {"model", Carrier::Engine},      {"text", Carrier::Engine},    {"voice", Carrier::Engine},
      {"task_id", Carrier::House},     {"init_image", Carrier::Engine}, {"options", Carrier::Engine},
      {"timeout_secs", Carrier::House}};
};

struct SynthesisOutput {
  Bytes bytes;                    // a WAV or a PNG file
  std::optional<std::uint32_t> duration_secs;
  std::string_view mime;          // "audio/wav" or "image/png"
};

// --- decisions ---------------------------------------------------------------------------------
// One question as the platform sends it: {"type", "instructions"?, "criteria"?}, or the array
// form ["type", "instructions"?, "criteria"?]. Null counts as absent.
struct DecisionQuestionSpec {
  std::string type;
  std::optional<json::json> instructions;
  std::optional<json::json> criteria;
  bool operator==(const DecisionQuestionSpec&) const = default;
};

using DecisionQuestions = std::unordered_map<std::string, DecisionQuestionSpec>;

struct DecisionRequest {
  json::json state;
  DecisionQuestions questions;
  std::uint64_t timeout_secs = 0;
};
template <>
struct RequestMembers<DecisionRequest> {
  static constexpr RequestMember kList[] = {
      {"state", Carrier::Engine}, {"questions", Carrier::Engine}, {"timeout_secs", Carrier::House}};
};

struct DecisionOutcome {
  std::optional<double> prompt_ms;
  std::string content;            // compact JSON object keyed by question name
  std::uint32_t prompt_tokens = 0;
};

// Reads the questions map of a decision task: a JSON object from question name to question; a
// name given twice keeps the later question.
Result<DecisionQuestions> read_questions(const json::Value& v);
// The reader of one question (by key; its array form takes the same members by position), and
// the keys it reads.
json::RecordSpec question_spec(DecisionQuestionSpec& q);
std::vector<std::string> decision_question_keys();

// --- empty answers -----------------------------------------------------------------------------
// Whether an answer of each capability came back empty: a chat without a piece of text or a
// completion token, a perception without text, a product without a byte, a decision without its
// answers. Whether that fails is the capability's row's (EmptyAnswer, descriptions.hpp).
inline bool empty_answer(const ChatOutcome& a) {
  return a.content.empty() && a.reasoning_content.empty() && a.completion_tokens == 0;
}
inline bool empty_answer(const std::string& text) { return text.empty(); }
inline bool empty_answer(const SynthesisOutput& a) { return a.bytes.empty(); }
inline bool empty_answer(const DecisionOutcome& a) { return a.content.empty(); }

// --- the interfaces ----------------------------------------------------------------------------

// The error of an engine operation: its text, and whether it shows the engine itself unwell (no
// connection, an HTTP status 500..599). Callers tell the two apart by `unhealthy` alone; the
// failure breaker counts only unhealthy failures. A plain text converts to a healthy error.
struct EngineError {
  std::string message;
  bool unhealthy = false;

  EngineError() = default;
  EngineError(std::string text) : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  static EngineError of_unhealthy(std::string text) {
    EngineError e(std::move(text));
    e.unhealthy = true;
    return e;
  }
  bool operator==(const EngineError&) const = default;
};

template <class T>
using EngineResult = Result<T, EngineError>;

class ChatExecutor {
 public:
  virtual ~ChatExecutor() = default;
  virtual util::Task<EngineResult<ChatOutcome>> chat(ChatRequest request, TokenCallback on_token) = 0;
};

class MediaPerceiver {
 public:
  virtual ~MediaPerceiver() = default;
  virtual util::Task<EngineResult<std::string>> perceive(PerceptionRequest request) = 0;
};

class SpeechSynthesizer {
 public:
  virtual ~SpeechSynthesizer() = default;
  virtual util::Task<EngineResult<SynthesisOutput>> synthesize(SynthesisRequest request) = 0;
  // The model's voice files may have changed on disk (the catalog's voices after a
  // registration, for an engine whose description keeps a voice table). Each synthesizer says
  // what it does with them, nothing included.
  virtual void update_voice_files(const std::vector<ModelFileSpec>& files) = 0;
};

class DecisionExecutor {
 public:
  virtual ~DecisionExecutor() = default;
  virtual util::Task<EngineResult<DecisionOutcome>> decide(DecisionRequest request) = 0;
};

}  // namespace orvanta::engine

template <>
struct orvanta::json::Reader<orvanta::engine::DecisionQuestionSpec> {
  static Result<orvanta::engine::DecisionQuestionSpec> read(const Value& v);
};
