/*
 * Drives a llama-server child over its local HTTP port: it builds the start arguments, streams
 * chat and perception answers, and turns embedding rows into decisions. chat and perceive first
 * ask check_alive, then hand a ServerStream and an event callback to stream_from_server; the
 * callback gathers text in locals of the waiting coroutine. decide goes through fetch_embeddings
 * instead and needs a DecisionContext, which new_with_decision and new_with_pellan supply.
 * Failures that speak against the engine itself (no connection, a 5xx status) carry the unhealthy
 * tag, others stay plain text. The read_* functions at the end run the same event readers over a
 * stream held as text.
 */
#include "engine/llama.hpp"

#include <limits>

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/config.hpp"
#include "core/state.hpp"
#include "engine/chat_event_scan.hpp"
#include "engine/decision_head.hpp"
#include "engine/decision_questions.hpp"
#include "engine/decision_readout.hpp"
#include "engine/descriptions.hpp"
#include "engine/loopback_stream.hpp"
#include "engine/process.hpp"
#include "engine/sidecar.hpp"
#include "engine/sse.hpp"
#include "engine/types.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvanta::engine {

namespace {

constexpr std::string_view kLog = "llama";
constexpr std::string_view kNotReady = "llama-server not ready";
constexpr std::string_view kNoOutput =
    "llama-server 推理无产出（content 与 reasoning 均空且无 completion token，可能响应非 SSE 或模型未生成）";
// An error answer is cut to 300 characters; at most four bytes each.
constexpr std::size_t kErrorBodyBytes = 300 * 4;

// --- JSON helpers ------------------------------------------------------------------------------

// The value at a JSON pointer given as its reference tokens: object members by name (where a
// key repeats, its last member), array elements by decimal index.
const json::Value* at_path(const json::Value& root, std::initializer_list<std::string_view> tokens) {
  // Each token moves one level down. A scalar with tokens still left gives null, and an empty
  // token list gives the root itself.
  const json::Value* cur = &root;
  for (std::string_view t : tokens) {
    if (cur->is_object()) {
      cur = cur->last_member(t);
      if (!cur) return nullptr;
    } else if (cur->is_array()) {
      const auto& items = cur->items();
      // Only the plain form of an index counts: "0" and "12" pass, while "" and "01" find nothing.
      if (t.empty() || (t.size() > 1 && t[0] == '0')) return nullptr;
      std::size_t idx = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<std::size_t>(c - '0');
        // Leaving as soon as the index passes the size keeps the multiplication from overflowing
        // on a long run of digits: with 3 items, "12" ends here. An index equal to the size still
        // gets through and is refused after the loop.
        if (idx > items.size()) return nullptr;
      }
      if (idx >= items.size()) return nullptr;
      cur = &items[idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// A non-empty string at the pointer, or none.
std::optional<std::string_view> piece_at(const json::Value& ev, std::initializer_list<std::string_view> tokens) {
  const json::Value* v = at_path(ev, tokens);
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& s = v->as_string();
  if (s.empty()) return std::nullopt;
  // The view points into the string held by the event, so it must be used or copied before the
  // event goes.
  return std::string_view(s);
}

// A count from a non-negative JSON integer.
std::optional<std::uint32_t> count_of(const json::Value* v) {
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  if (v->kind() == json::Value::Kind::UInt) {
    n = v->as_uint();
  } else if (v->kind() == json::Value::Kind::Int) {
    const auto i = v->as_int();
    if (i < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(i);
  } else {
    return std::nullopt;
  }
  // Clamps instead of wrapping: 5000000000 becomes 4294967295, not a small number that looks
  // plausible.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

// A timing that is absent or not a number reads as 0.0, so missing timings do not fail an answer.
double ms_of(const json::Value* v) { return v && v->is_number() ? v->as_double() : 0.0; }

// The last member with the key (as the event's writer would mean a repeated one); none for a
// missing object.
const json::Value* member(const json::Value* obj, std::string_view key) { return obj ? obj->last_member(key) : nullptr; }

// A whole event, read as every other answer from outside is; none when it is not one JSON value.
std::optional<json::Value> parse_event(std::string_view payload) {
  auto v = json::parse(payload);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

// Reads a fully parsed event. Its text goes both into the outcome and to the sink, content before
// reasoning, in the order take_pieces keeps too. Of the event readers only this one fills in the
// token counts and timings.
void handle_chat_event(const json::Value& ev, ChatOutcome& out, PieceSink& pieces) {
  if (auto p = piece_at(ev, {"choices", "0", "delta", "content"})) {
    out.content.append(*p);
    pieces.answer(*p);
  }
  if (auto p = piece_at(ev, {"choices", "0", "delta", "reasoning_content"})) {
    out.reasoning_content.append(*p);
    pieces.reasoning(*p);
  }
  const json::Value* fr = at_path(ev, {"choices", "0", "finish_reason"});
  if (!fr || !fr->is_string()) return;
  const std::string& reason = fr->as_string();
  // Counts are taken only from an event that finishes with "stop" or "length"; after any other
  // reason the fields keep what they had.
  if (reason != "stop" && reason != "length") return;
  const json::Value* timings = member(&ev, "timings");
  const json::Value* usage = member(&ev, "usage");
  // The engine's timings win over the usage object, and 0 stands when neither has the count.
  // Presence decides, not the value: prompt_n 0 beside prompt_tokens 12 gives 0, while without
  // prompt_n the result is 12.
  auto first = [](std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
    return a ? *a : b.value_or(0);
  };
  out.prompt_tokens = first(count_of(member(timings, "prompt_n")), count_of(member(usage, "prompt_tokens")));
  out.cached_tokens = first(count_of(member(timings, "cache_n")),
                            count_of(member(member(usage, "prompt_tokens_details"), "cached_tokens")));
  // chat uses this count as well: a stream with no text counts as a failure only when it is 0.
  out.completion_tokens =
      first(count_of(member(timings, "predicted_n")), count_of(member(usage, "completion_tokens")));
  out.prompt_ms = ms_of(member(timings, "prompt_ms"));
  out.predicted_ms = ms_of(member(timings, "predicted_ms"));
}


// --- perception input ---------------------------------------------------------------------------
struct MediaKind {
  bool audio = false;
  std::string value;  // audio: the "format" value; image: the MIME type
};

// Sorts a format name, whatever its case, into audio or image. The tests run from the prefix with
// a slash to the looser ones, because "audio/wav" also starts with "audio" and would otherwise
// keep its prefix. An unknown name is an error that quotes the caller's spelling.
Result<MediaKind> classify_format(const std::string& format) {
  const std::string f = util::ascii_lower(format);
  auto is_one_of = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names)
      if (f == n) return true;
    return false;
  };
  if (util::starts_with(f, "audio/")) {
    // Repeated prefixes are taken off as well: "audio/audio/wav" gives "wav", the bare name the
    // request's format field carries.
    std::string_view rest = f;
    while (util::starts_with(rest, "audio/")) rest.remove_prefix(6);
    return MediaKind{true, std::string(rest)};
  }
  if (util::starts_with(f, "audio") || is_one_of({"wav", "mp3", "m4a", "flac"})) return MediaKind{true, f};
  // A full MIME type is kept as it is; a bare name gets the prefix on the next step, so "PNG" ends
  // as "image/png".
  if (util::starts_with(f, "image/")) return MediaKind{false, f};
  if (util::starts_with(f, "image") || is_one_of({"png", "jpg", "jpeg", "bmp", "webp"}))
    return MediaKind{false, "image/" + f};
  return err_text(fmt::format("不支持的感知输入格式: {}", format));
}

// What a recogniser wrote between <asr_text> and </asr_text>, or the whole text; trimmed.
std::string extract_asr_text(std::string_view text) {
  // Text before the opening marker is dropped. Without a closing marker everything after the
  // opening one is kept, so an answer cut off midway still yields its words: "x<asr_text> hi"
  // gives "hi".
  constexpr std::string_view kOpen = "<asr_text>";
  constexpr std::string_view kClose = "</asr_text>";
  const auto open = text.find(kOpen);
  if (open == std::string_view::npos) return std::string(util::trim(text));
  std::string_view rest = util::trim(text.substr(open + kOpen.size()));
  if (auto close = rest.find(kClose); close != std::string_view::npos) rest = rest.substr(0, close);
  return std::string(util::trim(rest));
}

// --- the streamed exchanges ------------------------------------------------------------------------

using util::is_success;

// The error of an answer with a status outside 200..299: an unhealthy engine's, behind the tag,
// for a status in 500..599.
EngineError status_failure(std::string text, long status) {
  // The tag goes into the text and the error is also made as an unhealthy one. A 503 is treated
  // so; a 400 says something about the request, not the engine, and stays a plain error.
  if (status >= 500 && status <= 599) return EngineError::of_unhealthy(fmt::format("{}{}", kEngineUnhealthyTag, text));
  return text;
}

// The text of an error answer of /v1/chat/completions: behind the tag for a status in 500..599.
std::function<std::string(long, std::string_view)> status_text(std::string_view what) {
  // The returned function keeps `what` as a view, so its text must outlive the stream; the callers
  // here pass literals. Only the message is handed back, so an unhealthy engine is recognisable by
  // the tag in the text alone.
  return [what](long status, std::string_view body) {
    return status_failure(fmt::format("llama-server {}HTTP {}: {}", what, status_with_reason(status),
                                      util::first_chars(util::utf8_lossy(body), 300)),
                          status)
        .message;
  };
}

// A streamed POST of `body` to the engine's /v1/chat/completions, as every streaming engine's.
ServerStream completions(const core::AppHandle& app, std::uint16_t port, std::string body,
                         std::uint64_t timeout_secs, const std::optional<std::string>& task_id) {
  ServerStream s;
  s.port = port;
  s.path = "/v1/chat/completions";
  s.body = std::move(body);
  s.limit = util::timeout_from_secs(timeout_secs);
  s.server = "llama-server";
  s.output_max_bytes = LlamaEngine::kMaxOutputBytes;
  // Without a task id, or with an empty one, the stream gets no task to be cancelled through.
  if (task_id && !task_id->empty()) s.task = TaskCancel{app, *task_id};
  s.unanswered = tag_connection_error;
  return s;
}

}  // namespace

// --- free functions -----------------------------------------------------------------------------

Result<ModelPaths> resolve_model_paths(const std::filesystem::path& models_dir, const std::vector<ModelFileSpec>& files,
                                       std::string_view model_id) {
  // Picks the first file of each role; later ones with the same role are ignored. Without a "main"
  // file the name is made from the id, so "m" gives "m.gguf", while a missing projector just
  // leaves that path unset. Both names go through safe_join, and a name it refuses fails the whole
  // call.
  const ModelFileSpec* main = nullptr;
  const ModelFileSpec* projector = nullptr;
  for (const auto& f : files) {
    if (!main && f.role == "main") main = &f;
    if (!projector && f.role == "projector") projector = &f;
  }
  const std::string main_name = main ? main->filename : fmt::format("{}.gguf", model_id);
  auto model = util::safe_join(models_dir, main_name);
  if (!model.ok()) return make_err(std::move(model).error());
  ModelPaths out{util::path_text(model.value()), std::nullopt};
  if (projector) {
    auto p = util::safe_join(models_dir, projector->filename);
    if (!p.ok()) return make_err(std::move(p).error());
    out.projector = util::path_text(p.value());
  }
  return out;
}

// A timeout is not held against the engine, since a long generation can exceed the limit on a
// working server. Any other failure to get an answer carries the unhealthy tag.
EngineError tag_connection_error(const util::HttpError& e) {
  if (e.timed_out) return fmt::format("引擎请求超时: {}", e.message);
  return EngineError::of_unhealthy(fmt::format("{} 引擎连接失败: {}", kEngineUnhealthyTag, e.message));
}

// Gives the code with its standard reason, as in "404 Not Found". A code outside the table still
// yields text: 299 gives "299 <unknown status code>".
std::string status_with_reason(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

// --- LlamaEngine --------------------------------------------------------------------------------

LlamaEngine::LlamaEngine(core::AppHandle app, SharedProcess process, std::uint16_t port)
    : app_(app), process_(std::move(process)), port_(port) {}

// The engine has to be owned by a shared_ptr, because chat, perceive and decide call
// shared_from_this. One made here has no decision context, so its decide answers with an error.
std::shared_ptr<LlamaEngine> make_llama_engine(core::AppHandle app, SharedProcess process,
                                               std::uint16_t port) {
  return std::make_shared<LlamaEngine>(app, std::move(process), port);
}

// Builds the start of one llama-server from the defaults of its engine type. `ctx_per_request` is
// the share of one parallel slot, whereas llama-server takes the total for all slots: np 4 with
// 8192 each asks for 32768.
Result<LaunchSpec> LlamaEngine::build_launch_spec(const core::AppHandle& app, const std::string& exe,
                                                  const std::string& model_path, const LlamaLaunchOptions& options,
                                                  std::uint32_t np, std::uint32_t ctx_per_request,
                                                  std::int32_t ubatch, const std::string& backend,
                                                  std::uint16_t port) {
  // The total context is computed wide: a product that does not fit llama-server's int would
  // otherwise wrap around and start the engine with a nonsense (or zero) context.
  const std::uint64_t ctx_total = static_cast<std::uint64_t>(np) * ctx_per_request;
  // The largest total accepted is 2147483647. For np 65536 and 65536 per request the product is
  // 4294967296, which 32 bits would have turned into 0.
  if (ctx_total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return err_text(fmt::format("上下文长度超出范围: np={} × ctxPerRequest={}", np, ctx_per_request));

  LaunchSpec launch_spec = launch_from_row(EngineType::LlamaCpp);
  launch_spec.exe = exe;
  // Without a configuration the root stays empty: then the whole path is checked.
  if (app.state) launch_spec.engine_root = core::configured_engine_dir(app);
  auto& a = launch_spec.args;
  // This assignment replaces any arguments that came with the row, so optional flags have to be
  // appended after it.
  a = {"-m", model_path, "--port", std::to_string(port), "-np", std::to_string(np), "--cont-batching",
       "--ctx-size", std::to_string(ctx_total)};
  if (options.mmproj) {
    a.push_back("--mmproj");
    a.push_back(*options.mmproj);
  }
  // With an empty or "cpu" backend no layer count for the GPU is passed, which leaves the choice
  // to llama-server's default.
  if (!backend.empty() && backend != "cpu") {
    a.push_back("-ngl");
    a.push_back("99");
  }
  if (options.embedding) {
    a.push_back("--embedding");
    // llama-server splits a logical batch into physical ones of the ubatch size; giving both the
    // same value keeps a batch in one piece. A value of zero or less passes neither flag.
    if (ubatch > 0) {
      a.push_back("--batch-size");
      a.push_back(std::to_string(ubatch));
      a.push_back("--ubatch-size");
      a.push_back(std::to_string(ubatch));
    }
  }
  launch_spec.asked = fmt::format("上下文 {}（{} 个并发 × {}）", ctx_total, np, ctx_per_request);
  // One list serves two ends: the time allowed for getting ready is worked out from these files,
  // and the same files are checked before the start. A further model file passed in the arguments
  // belongs here too.
  std::vector<std::filesystem::path> sized{model_path};
  if (options.mmproj) sized.emplace_back(*options.mmproj);
  launch_spec.ready_window = ready_window_sec(sized);
  launch_spec.model_files = sized;
  launch_spec.port = port;
  return launch_spec;
}

namespace {

// The scans a stream reads its events with.
struct ChatEventScans {
  ChatEventQuickScan quick;
  ChatEventScan library;
};

// Handles the result of either scan alike. The views are copied into the outcome and handed on
// before the next event is scanned, so they need not stay valid longer than this call.
void take_pieces(std::optional<std::string_view> content, std::optional<std::string_view> reasoning, ChatOutcome& out,
                 PieceSink& pieces) {
  if (content) {
    out.content.append(*content);
    pieces.answer(*content);
  }
  if (reasoning) {
    out.reasoning_content.append(*reasoning);
    pieces.reasoning(*reasoning);
  }
}

// One chat event: its pieces through the quick scan, or the library's scan where the quick one
// cannot settle it, or, where neither can, through the whole document.
void read_chat_event(std::string_view payload, ChatEventScans& scans, ChatOutcome& out, PieceSink& pieces) {
  // The JSON library stops at a NUL byte as at the end of its input; no valid event holds one.
  if (payload.find('\0') != std::string_view::npos) return;
  // No value means the quick scan could not settle the event, and only then does the library's
  // scan run. A settled result other than Pieces skips that scan and goes straight to the full
  // parse below.
  if (auto quick = scans.quick.scan(payload)) {
    if (*quick == ChatEventScan::Outcome::Pieces) {
      take_pieces(scans.quick.content(), scans.quick.reasoning(), out, pieces);
      return;
    }
  } else {
    switch (scans.library.scan(payload)) {
      case ChatEventScan::Outcome::Invalid:
        // An invalid event is dropped without an error, and the stream goes on with the next one.
        return;
      case ChatEventScan::Outcome::Whole:
        break;
      case ChatEventScan::Outcome::Pieces:
        take_pieces(scans.library.content(), scans.library.reasoning(), out, pieces);
        return;
    }
  }
  // The scans yield only text pieces, so an event whose finish reason and counts matter has to
  // arrive here. A payload that fails to parse changes nothing.
  if (auto ev = parse_event(payload)) handle_chat_event(*ev, out, pieces);
}

}  // namespace

// Reads the child's state under the process lock and releases it before answering, so the lock is
// not held during the request that follows. The answer is a snapshot: a child that exits right
// afterwards shows up as a connection error of that request instead.
util::Task<Status<>> LlamaEngine::check_alive() const {
  if (!process_) co_return err_text(std::string(kNotReady));
  auto guard = co_await process_->lock();
  const auto status = guard->child_status();
  guard.unlock();
  const bool alive = status == ChildStatus::Running;
  if (!alive) co_return err_text(std::string(kNotReady));
  co_return Status<>{};
}

util::Task<EngineResult<ChatOutcome>> LlamaEngine::chat(ChatRequest request, TokenCallback on_token) {
  // Holds the engine for as long as the coroutine lives, even if its last outside owner lets go
  // while the answer is still streaming.
  auto self = shared_from_this();
  Status<> alive = co_await check_alive();
  if (!alive.ok()) co_return make_err(std::move(alive).error());

  ChatOutcome out;
  ChatEventScans scans;
  // One text of the exact length: the messages, held once as the request's JSON, are held once
  // more as its text, and never twice as text.
  std::string body = json::dump_exact(request.body);
  request.body = json::json();  // the text is the request now: the payload is held once
  ServerStream s = completions(app_, port_, std::move(body), request.timeout_secs, request.task_id);
  s.status_text = status_text("");
  s.hold_back = std::move(request.hold_back);
  s.on_piece = std::move(on_token);
  // The stream gets a pointer, not a copy. `request` lies in this coroutine's frame, which lasts
  // until the awaited stream has ended.
  if (!request.watch.empty()) s.watch = &request.watch;
  // Works on `out` and `scans` by reference, which holds because the stream is awaited within this
  // frame. It returns the bytes of text the event added: 3 of content and 2 of reasoning give 5,
  // and an event without text gives 0.
  StreamEvent on_event = [&](std::string_view payload, PieceSink& pieces) -> std::size_t {
    const std::size_t before = out.content.size() + out.reasoning_content.size();
    read_chat_event(payload, scans, out, pieces);
    return out.content.size() + out.reasoning_content.size() - before;
  };
  auto op = stream_from_server(std::move(s), std::move(on_event));
  EngineResult<StreamEnd> res = co_await std::move(op);
  if (!res.ok()) co_return make_err(std::move(res).error());
  out.streamed_pieces = res->pieces;
  // A stream can end without an error and still have carried nothing usable. All three signs must
  // agree: an answer with no text but a completion count above 0 is returned as a valid, empty
  // one.
  if (out.content.empty() && out.reasoning_content.empty() && out.completion_tokens == 0)
    co_return err_text(std::string(kNoOutput));
  co_return out;
}

// Takes the clip out of the request, so the same request cannot be used to build a second body.
// The format is judged before the prompt, and either failure returns before anything is encoded.
Result<std::string> perception_request_body(PerceptionRequest& request) {
  // The clip goes back once it is in the body, also when there is no body to build.
  Bytes media = std::move(request.media);
  // Swapping with an empty value makes sure the request holds neither the bytes nor their storage,
  // whatever the move left behind.
  Bytes().swap(request.media);
  auto kind = classify_format(request.format);
  if (!kind.ok()) return make_err(std::move(kind).error());
  if (!request.prompt) return err_text("感知任务缺少 prompt 指令");

  // The text is written as dump() writes the same object (keys in byte order), the media
  // encoded straight into it: one allocation of the exact length, and the clip given back
  // before anything else is added.
  std::string head = R"({"max_tokens":)" + json::dump(json::json(request.max_tokens.value_or(2048))) + R"(,"messages":[)";
  // The system message, if there is one, comes before the user's and brings its own comma, so the
  // array is valid JSON with or without it.
  if (request.system) head += json::dump(json::json{{"content", *request.system}, {"role", "system"}}) + ",";
  head += R"({"content":[)";
  std::string close;
  // Audio goes in as bare base64 with its format beside it, an image as a data URL that carries
  // its type. `head` ends inside the open JSON string where the data belongs, and `close` starts
  // with the quote that ends it.
  if (kind->audio) {
    head += R"({"input_audio":{"data":")";
    close = R"(","format":)" + json::dump(json::json(kind->value)) + R"(},"type":"input_audio"})";
  } else {
    // Dumping the prefix as a JSON string escapes whatever the caller's format contains. For "png"
    // the text begins "data:image/png;base64,".
    std::string url = json::dump(json::json("data:" + kind->value + ";base64,"));
    url.pop_back();  // the closing quote comes after the data
    head += R"({"image_url":{"url":)" + url;
    close = R"("},"type":"image_url"})";
  }
  // The prompt follows the media in the same user message. The brackets here close the content
  // list, the message, the messages array and the whole object opened in `head`, so the two have
  // to be changed together.
  const std::string tail = "," + json::dump(json::json{{"text", *request.prompt}, {"type", "text"}}) +
                           R"(],"role":"user"}],"model":)" + json::dump(json::json(request.model)) +
                           R"(,"stream":true,"temperature":)" + json::dump(json::json(request.temperature.value_or(0.0))) + "}";
  std::string body;
  // The sum must cover each part appended below: a part left out makes the string grow, and for a
  // moment two copies of a large body exist. Every 3 bytes of the clip take 4 characters.
  body.reserve(head.size() + static_cast<std::size_t>(util::base64_size(media.size())) + close.size() + tail.size());
  body += head;
  // The base64 alphabet holds no character that JSON escapes, so the data can go between the
  // quotes directly.
  util::base64_append(body, media);
  Bytes().swap(media);
  body += close;
  body += tail;
  return body;
}

// Runs like chat, but hands no pieces on while they arrive: the text is gathered and returned
// whole. A stream that ends normally without text gives an empty string, not an error.
util::Task<EngineResult<std::string>> LlamaEngine::perceive(PerceptionRequest request) {
  auto self = shared_from_this();
  Status<> alive = co_await check_alive();
  if (!alive.ok()) co_return make_err(std::move(alive).error());

  Result<std::string> built = perception_request_body(request);
  if (!built.ok()) co_return make_err(std::move(built).error());
  std::string text_body = std::move(built).value();

  std::string text;
  StreamEvent on_event = [&](std::string_view payload, PieceSink&) { return read_perception_event(payload, text); };
  ServerStream s = completions(app_, port_, std::move(text_body), request.timeout_secs, request.task_id);
  s.status_text = status_text("感知请求 ");
  // Makes a stream that breaks midway come back as a result with `broke_off` set, so that the text
  // received until then can still be used.
  s.keep_broken = true;
  auto op = stream_from_server(std::move(s), std::move(on_event));
  EngineResult<StreamEnd> res = co_await std::move(op);
  if (!res.ok()) co_return make_err(std::move(res).error());
  if (!res->broke_off.empty()) {
    // With no text there is nothing to deliver and the break becomes the error. Otherwise the
    // partial text is returned as a success, and only the log tells that it is incomplete.
    if (text.empty()) co_return err_text(fmt::format("llama-server 感知流中断且无产出: {}", res->broke_off));
    log::warn(kLog, "llama-server 感知流中断（{}），交付已生成部分内容（{} 字）", res->broke_off, util::char_count(text));
  }
  // The markers are looked for in the complete text, since one may be split over two events.
  co_return extract_asr_text(text);
}

// --- decisions ------------------------------------------------------------------------------------

LlamaEngine::LlamaEngine(core::AppHandle app, SharedProcess process, std::uint16_t port, DecisionContext decision)
    : app_(app), process_(std::move(process)), port_(port), decision_(std::move(decision)) {}

// Loads everything the readout needs before the engine exists, so an engine with missing weights
// or markers is not handed out. Each error names the file that caused it.
Result<std::shared_ptr<LlamaEngine>> LlamaEngine::new_with_decision(core::AppHandle app, std::uint16_t port,
                                                                    SharedProcess process,
                                                                    const std::filesystem::path& head,
                                                                    const std::filesystem::path& tokenizer) {
  auto loaded = DecisionHead::load(head);
  if (!loaded.ok())
    return err_text(fmt::format("决策模型 head 权重加载失败 {}: {}", util::path_text(head), loaded.error()));
  auto tok = tokenizer::Tokenizer::from_file(tokenizer);
  if (!tok.ok())
    return err_text(fmt::format("决策模型 tokenizer 加载失败 {}: {}", util::path_text(tokenizer), tok.error()));
  // The ids come back in the order of kSurtMarkers, and scoring relies on their places.
  auto ids = resolve_special_ids(*tok.value(), kSurtMarkers);
  if (!ids.ok())
    return err_text(fmt::format("决策模型 tokenizer 缺特殊标记 {}: {}", util::path_text(tokenizer), ids.error()));
  SurtDecision d;
  d.tokenizer = tok.value();
  d.head = std::make_shared<const DecisionHead>(std::move(loaded).value());
  // The copy does not check the size: kSurtMarkers may not yield more ids than marker_ids has
  // places.
  std::copy(ids->begin(), ids->end(), d.marker_ids.begin());
  return std::make_shared<LlamaEngine>(app, std::move(process), port, DecisionContext(std::move(d)));
}

// The three readout files are loaded as one unit. A failure in any of them is reported under the
// readout's path, followed by the loader's own reason.
Result<std::shared_ptr<LlamaEngine>> LlamaEngine::new_with_pellan(core::AppHandle app, std::uint16_t port,
                                                                  SharedProcess process,
                                                                  const std::filesystem::path& readout,
                                                                  const std::filesystem::path& manifest,
                                                                  const std::filesystem::path& calibration,
                                                                  const std::filesystem::path& tokenizer) {
  auto loaded = PellanReadout::load(readout, manifest, calibration);
  if (!loaded.ok())
    return err_text(fmt::format("pellan 读出工件加载失败 {}: {}", util::path_text(readout), loaded.error()));
  auto tok = tokenizer::Tokenizer::from_file(tokenizer);
  if (!tok.ok())
    return err_text(fmt::format("pellan 决策 tokenizer 加载失败 {}: {}", util::path_text(tokenizer), tok.error()));
  PellanDecision d{tok.value(), std::make_shared<const PellanReadout>(std::move(loaded).value())};
  return std::make_shared<LlamaEngine>(app, std::move(process), port, DecisionContext(std::move(d)));
}

// Sends token ids and parses the answer while it arrives, holding on to the rows `keep` selects
// instead of the whole matrix. The result still counts all rows, which is how the check at the end
// can compare them with the ids.
util::Task<EngineResult<EmbeddingRows>> LlamaEngine::fetch_embeddings(std::vector<std::uint32_t> ids,
                                                                      std::uint64_t timeout_secs,
                                                                      RowSelection keep) const {
  // Taken now because `ids` is moved into the body next and cannot be counted afterwards.
  const std::size_t id_count = ids.size();
  json::json body = json::json::object();
  body["input"] = std::move(ids);
  // The ids are already complete. A token added by the server would shift the rows, and callers
  // pick rows by the position of the id they sent.
  body["add_special_tokens"] = false;

  EmbeddingReader reader(std::move(keep));
  long status = 0;
  bool head_ok = false;
  bool body_broken = false;
  std::string error_body;

  util::HttpRequest rq = util::local_json_post(fmt::format("http://localhost:{}/embedding", port_), json::dump(body),
                                               util::timeout_from_secs(timeout_secs));
  // The request holds its own text by now, so the JSON tree need not stay in memory during the
  // wait.
  body = json::json();
  rq.on_head = [&](const util::HttpHead& h) {
    status = h.status;
    head_ok = is_success(h.status);
  };
  rq.on_body = [&](std::string_view chunk) -> bool {
    // For an error status the body is kept as text for the message, up to 1200 bytes. With 1000
    // held, a chunk of 500 adds 200, and returning false then ends the transfer as Aborted.
    if (!head_ok) {
      const std::size_t room = kErrorBodyBytes - std::min(kErrorBodyBytes, error_body.size());
      error_body.append(chunk.substr(0, room));
      return error_body.size() < kErrorBodyBytes;
    }
    if (!reader.feed(chunk)) {
      body_broken = true;  // not JSON any more: the rest is not needed
      return false;
    }
    return true;
  };

  util::HttpClient& client = util::HttpClient::shared();
  auto op = client.send(std::move(rq));
  auto r = co_await std::move(op);
  // Put together only when called, because the status and the error body are not known until the
  // exchange is over.
  auto status_text = [&] {
    return status_failure(fmt::format("llama-server /embedding HTTP {}: {}", status_with_reason(status),
                                      util::first_chars(util::utf8_lossy(error_body), 300)),
                          status);
  };
  if (r.ok()) {
    status = r->status();
    if (!is_success(status)) co_return make_err(status_text());
  } else {
    const util::HttpError& e = r.error();
    using Kind = util::HttpError::Kind;
    // This abort was asked for by on_body, so the transfer's own error says nothing useful;
    // reader.finish() below gives the actual reason.
    if (e.kind == Kind::Aborted && body_broken) {
      // falls through to the reader's JSON error
    } else if (e.kind == Kind::BadRequest || e.kind == Kind::Cancelled) {
      co_return err_text(e.message);
    } else if (!e.head_arrived()) {
      co_return make_err(tag_connection_error(e));
    } else if (!is_success(e.head->status)) {
      status = e.head->status;
      // An abort here means that on_body had gathered enough, so its text is used. After any other
      // failure the body may be a fragment and is left out, leaving just the status in the
      // message.
      if (e.kind != Kind::Aborted) error_body.clear();
      co_return make_err(status_text());
    } else {
      // The engine had answered with success and the body then failed, so this is reported without
      // the unhealthy tag.
      co_return err_text(e.message);
    }
  }
  auto rows = reader.finish();
  if (!rows.ok()) co_return make_err(std::move(rows).error());
  // The server must return one row per token. With any other number a position could no longer be
  // matched to its row, so the answer is refused even if the wanted rows are there.
  if (rows->size() != id_count)
    co_return err_text(fmt::format("/embedding 返回 {} 向量 != token 数 {}", rows->size(), id_count));
  co_return std::move(rows).value();
}

// Answers a set of questions from embeddings, without generating text. The surt form puts all
// questions into one sequence and one request; the pellan form sends one request per question, in
// turn. The first failure ends the call, and answers already worked out are not returned. It does
// not call check_alive, so a dead child appears as a connection error.
util::Task<EngineResult<DecisionOutcome>> LlamaEngine::decide(DecisionRequest request) {
  auto self = shared_from_this();
  if (!decision_) co_return err_text("引擎不支持决策读出（非决策模型实例）");
  const auto ordered = ordered_questions(request.questions);
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count() * 1000.0;
  };
  json::json answers = json::json::object();
  DecisionOutcome out;

  if (const auto* surt = std::get_if<SurtDecision>(&*decision_)) {
    // All questions are prepared before the request, so a malformed one fails without costing the
    // engine any work. `prepared` keeps the order of `ordered`, and the index i below addresses
    // both.
    std::vector<QuestionSpec> prepared;
    for (const auto& [name, question] : ordered) {
      auto q = prepare_question(*question);
      if (!q.ok()) co_return make_err(std::move(q).error());
      prepared.push_back(std::move(q).value());
    }
    auto rec = build_surt_sequence(*surt->tokenizer, surt->marker_ids, request.state, prepared);
    if (!rec.ok()) co_return make_err(std::move(rec).error());
    const auto t0 = Clock::now();
    // The ids are copied, not moved, because the record is still needed for scoring and for the
    // token count.
    auto op = fetch_embeddings(rec->ids, request.timeout_secs, RowSelection::only(surt_positions(rec.value())));
    auto rows = co_await std::move(op);
    // Covers the embedding request alone; the scoring that follows is not in it.
    out.prompt_ms = ms_since(t0);
    if (!rows.ok()) co_return make_err(std::move(rows).error());
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      auto a = score_surt_question(*surt->head, rec.value(), i, prepared[i], rows.value());
      if (!a.ok()) co_return make_err(std::move(a).error());
      answers[ordered[i].first] = std::move(a).value();
    }
    out.prompt_tokens = static_cast<std::uint32_t>(rec->ids.size());
  } else {
    const auto& pellan = std::get<PellanDecision>(*decision_);
    std::vector<PellanQuestion> prepared;
    for (const auto& [name, question] : ordered) {
      auto q = prepare_pellan_question(*question);
      if (!q.ok()) co_return make_err(std::move(q).error());
      prepared.push_back(std::move(q).value());
    }
    const auto t0 = Clock::now();
    std::uint64_t tokens = 0;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      auto ids = pellan.readout->encode_question(*pellan.tokenizer, request.state, prepared[i]);
      if (!ids.ok()) co_return make_err(std::move(ids).error());
      const std::size_t n_ids = ids->size();
      // Only the last token's row is read: for 7 ids that is row 6. The test for 0 keeps the
      // unsigned subtraction from wrapping round to a huge index.
      auto keep = RowSelection::only({n_ids == 0 ? 0 : n_ids - 1});
      auto op = fetch_embeddings(std::move(ids).value(), request.timeout_secs, std::move(keep));
      auto rows = co_await std::move(op);
      if (!rows.ok()) co_return make_err(std::move(rows).error());
      // fetch_embeddings has made sure there are as many rows as ids, so the last row is the one
      // selected above. An empty answer gives null and is reported below.
      const std::vector<float>* last = rows->size() ? rows->row(rows->size() - 1) : nullptr;
      if (!last) co_return err_text(fmt::format("embedding 响应为空（{} tokens）", n_ids));
      auto p = pellan.readout->probabilities(*last, prepared[i].options.size());
      if (!p.ok()) co_return make_err(std::move(p).error());
      std::vector<std::string> names;
      // The names are gathered in the order of the options, the order in which the probabilities
      // are paired with them.
      for (const auto& o : prepared[i].options) names.push_back(o.name);
      answers[ordered[i].first] = build_answer(prepared[i].kind, names, p.value());
      tokens += n_ids;
    }
    // Spans the whole loop, so encoding and scoring are included here, unlike the time given for
    // the surt form.
    out.prompt_ms = ms_since(t0);
    // The sum over all questions is kept in 64 bits and clamped, so it cannot wrap in the 32-bit
    // field.
    out.prompt_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, UINT32_MAX));
  }
  out.content = json::dump(answers);
  co_return out;
}

// Reads a chat stream already held as text through the same event path as chat. It judges nothing:
// a stream without output gives an empty outcome where chat would return an error.
ChatOutcome read_chat_stream(std::string_view stream, std::size_t max_line_bytes, const TokenCallback& on_token) {
  ChatOutcome out;
  ChatEventScans scans;
  PieceSink pieces(on_token, nullptr, nullptr);
  SseReader reader(max_line_bytes);
  reader.feed(stream, [&](std::string_view payload) { read_chat_event(payload, scans, out, pieces); });
  out.streamed_pieces = pieces.count();
  return out;
}

// Returns the bytes added, which perceive passes on as the result of its event callback. An event
// that does not parse or has no content adds nothing and gives 0; reasoning text is not looked at.
std::size_t read_perception_event(std::string_view payload, std::string& text) {
  auto ev = parse_event(payload);
  if (!ev) return 0;
  auto p = piece_at(*ev, {"choices", "0", "delta", "content"});
  if (!p) return 0;
  text.append(*p);
  return p->size();
}

// Gathers first and strips the markers last, as perceive does, so a marker split over events is
// still found.
std::string read_perception_stream(std::string_view stream, std::size_t max_line_bytes) {
  std::string text;
  SseReader reader(max_line_bytes);
  reader.feed(stream, [&](std::string_view payload) { read_perception_event(payload, text); });
  return extract_asr_text(text);
}

// Shows how classify_format sees a name, with the kind in front: "mp3" gives "audio:mp3" and "PNG"
// gives "image:image/png".
Result<std::string> perception_media_type(const std::string& format) {
  auto kind = classify_format(format);
  if (!kind.ok()) return make_err(std::move(kind).error());
  return (kind->audio ? "audio:" : "image:") + kind->value;
}

}  // namespace orvanta::engine
