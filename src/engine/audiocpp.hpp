#pragma once
// AudiocppEngine: speech synthesis served by a resident audiocpp_server child. The engine
// writes the server's configuration file, builds its launch, and turns each synthesize call
// into one HTTP request that clones the asked voice from its reference recording and transcript.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shell.hpp"
#include "engine/capabilities.hpp"
#include "engine/launch_spec.hpp"
#include "engine/process.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"

namespace orvanta::engine {

// Voice code -> (reference audio, transcript).
using VoiceTable = std::map<std::string, std::pair<std::filesystem::path, std::filesystem::path>>;

class AudiocppEngine final : public SpeechSynthesizer, public std::enable_shared_from_this<AudiocppEngine> {
 public:
  AudiocppEngine(core::AppHandle app, std::uint16_t port, SharedProcess process,
                 const std::vector<ModelFileSpec>& files);

  static Result<LaunchSpec> build_launch_spec(const core::AppHandle& app, const std::filesystem::path& engine_dir,
                                              const std::filesystem::path& models_dir,
                                              const std::vector<ModelFileSpec>& files, const std::string& model_id,
                                              std::uint16_t port, const std::string& backend);

  util::Task<EngineResult<SynthesisOutput>> synthesize(SynthesisRequest request) override;
  void update_voice_files(const std::vector<ModelFileSpec>& files) override;

  // Files whose role names a voice, paired by code; a half pair is dropped, and so is a file
  // whose name is not a plain name.
  static VoiceTable collect_voices(const std::vector<ModelFileSpec>& files, const std::filesystem::path& models_dir);
  // "default" for the base role itself, the rest after "{base}:", else none.
  static std::optional<std::string> voice_code_of(std::string_view role, std::string_view base);
  // The configuration file's text.
  static std::string config_text(const std::string& backend, const std::string& model_id,
                                 const std::string& model_path, std::uint16_t port);
  // "max_tokens": 12 per character of the text, at least 1600, at most kMaxSpeechTokens.
  static std::uint64_t max_tokens_for(std::string_view text);
  // The most tokens one synthesis asks of the speech server (hours of speech), whatever the
  // length of the text: the count is an "at most" amount, clamped.
  static constexpr std::uint64_t kMaxSpeechTokens = 1 << 20;
  // The most a synthesis gives back: a WAV of 20 minutes of 24 kHz 16-bit mono speech (55 MiB),
  // with room. Past it the answer is refused.
  static constexpr std::uint64_t kMaxOutputBytes = 64ull << 20;
  // The detail of an error answer: "/error/message" of a JSON body, else its first 300
  // characters.
  static std::string error_detail(std::string_view text);

  VoiceTable voices() const;

 private:
  core::AppHandle app_;
  std::filesystem::path models_dir_;
  SharedProcess process_;
  mutable std::shared_mutex voices_mu_;
  VoiceTable voices_;
  std::uint16_t port_ = 0;
};

}  // namespace orvanta::engine
