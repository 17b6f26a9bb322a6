#pragma once
// LlamaEngine: the engine object of a "llama_cpp" instance. It drives the instance's
// llama-server child over HTTP on "localhost" at the instance's port: streamed chat, perception
// of one image or audio clip, and the command line the child is started with.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"
#include "engine/capabilities.hpp"
#include "engine/decision_context.hpp"
#include "engine/embedding_reader.hpp"
#include "engine/launch_spec.hpp"
#include "engine/process.hpp"
#include "engine/types.hpp"
#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {

// Opens the text of an unhealthy engine error, as the platform receives it. Only the text
// carries it: callers read EngineError::unhealthy.
inline constexpr std::string_view kEngineUnhealthyTag = "[engine-unhealthy]";

// Optional parts of a llama-server launch.
struct LlamaLaunchOptions {
  std::optional<std::string> mmproj;  // projector file
  bool embedding = false;             // serve /embedding
};

struct ModelPaths {
  std::string model;
  std::optional<std::string> projector;
  bool operator==(const ModelPaths&) const = default;
};

// The model file (first "main" entry, else "{model_id}.gguf") and the projector (first
// "projector" entry) inside the models directory. Names come from the page and the platform:
// anything but a plain file name is refused ("非法文件名: ..."), so a name can never point the
// engine at a file outside the models directory.
Result<ModelPaths> resolve_model_paths(const std::filesystem::path& models_dir,
                                       const std::vector<ModelFileSpec>& files,
                                       std::string_view model_id);

// Error of a request that got no response: a time-out is a healthy engine's ("引擎请求超时: {}"),
// anything else (refused, reset, nothing listening) an unhealthy engine's, with the tag.
EngineError tag_connection_error(const util::HttpError& e);

// "503 Service Unavailable"
std::string status_with_reason(long status);

// The readings of an engine's answer, as chat() and perceive() do them, over a whole event
// stream given at once: the chat outcome (pieces, counts, timings; each piece also to on_token),
// the recognised text of a perception, and the media kind of a perception format
// ("audio:<format>" / "image:<mime>").
ChatOutcome read_chat_stream(std::string_view stream, std::size_t max_line_bytes = std::size_t(1) << 20,
                             const TokenCallback& on_token = nullptr);
std::string read_perception_stream(std::string_view stream, std::size_t max_line_bytes = std::size_t(1) << 20);
// One event of a perception's stream, as perceive() reads each: its piece appended to `text`;
// the piece's bytes (0 for an event without one).
std::size_t read_perception_event(std::string_view payload, std::string& text);
Result<std::string> perception_media_type(const std::string& format);
// The text of the chat request a perception sends: the media, base64-encoded, as the user's
// first part and the prompt as its second. Consumes request.media (empty afterwards, also on
// error).
Result<std::string> perception_request_body(PerceptionRequest& request);

class LlamaEngine final : public ChatExecutor,
                          public MediaPerceiver,
                          public DecisionExecutor,
                          public std::enable_shared_from_this<LlamaEngine> {
 public:
  // A plain engine, for chat and perception.
  LlamaEngine(core::AppHandle app, SharedProcess process, std::uint16_t port);
  // A decision engine with its loaded artefacts.
  LlamaEngine(core::AppHandle app, SharedProcess process, std::uint16_t port, DecisionContext decision);

  // A surt decision engine: loads and checks the head, loads the tokenizer and resolves the
  // five marker ids.
  static Result<std::shared_ptr<LlamaEngine>> new_with_decision(core::AppHandle app, std::uint16_t port,
                                                                SharedProcess process,
                                                                const std::filesystem::path& head,
                                                                const std::filesystem::path& tokenizer);
  // A pellan decision engine: loads the readout (with its manifest and calibration) and the
  // tokenizer.
  static Result<std::shared_ptr<LlamaEngine>> new_with_pellan(core::AppHandle app, std::uint16_t port,
                                                              SharedProcess process,
                                                              const std::filesystem::path& readout,
                                                              const std::filesystem::path& manifest,
                                                              const std::filesystem::path& calibration,
                                                              const std::filesystem::path& tokenizer);

  // What it takes to start llama-server; fails only when the application data directory
  // cannot be resolved.
  static Result<LaunchSpec> build_launch_spec(const core::AppHandle& app, const std::string& exe,
                                              const std::string& model_path,
                                              const LlamaLaunchOptions& options, std::uint32_t np,
                                              std::uint32_t ctx_per_request, std::int32_t ubatch,
                                              const std::string& backend, std::uint16_t port);

  // The most a chat (its content and reasoning) or a perception gives back: 2^20 tokens, the
  // most a task may ask, at 8 bytes each. Past it the answer is refused.
  static constexpr std::uint64_t kMaxOutputBytes = 8ull << 20;

  util::Task<EngineResult<ChatOutcome>> chat(ChatRequest request, TokenCallback on_token) override;
  util::Task<EngineResult<std::string>> perceive(PerceptionRequest request) override;
  util::Task<EngineResult<DecisionOutcome>> decide(DecisionRequest request) override;

  // One embedding row per id, from llama-server's /embedding. The answer is read as it streams
  // in; every row is checked, only the selected rows are kept.
  util::Task<EngineResult<EmbeddingRows>> fetch_embeddings(std::vector<std::uint32_t> ids, std::uint64_t timeout_secs,
                                                     RowSelection keep = RowSelection::every()) const;

  std::uint16_t port() const { return port_; }
  const std::optional<DecisionContext>& decision() const { return decision_; }
  const SharedProcess& process() const { return process_; }

 private:
  // Fails with "llama-server not ready" unless the child is running.
  util::Task<Status<>> check_alive() const;

  core::AppHandle app_;
  SharedProcess process_;
  std::uint16_t port_ = 0;
  std::optional<DecisionContext> decision_;
};

// The factory the instance builder calls for a plain llama engine.
std::shared_ptr<LlamaEngine> make_llama_engine(core::AppHandle app, SharedProcess process,
                                               std::uint16_t port);

}  // namespace orvanta::engine
