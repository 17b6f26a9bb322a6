#pragma once
// CrispasrEngine: speech recognition by running crispasr once per request. The audio goes to a
// file of the request, the recogniser writes its JSON result beside it, and that text is
// returned unparsed.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "engine/capabilities.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"

namespace orvanta::engine {

struct CrispasrRecipe {
  std::string backend;
  std::uint64_t chunk_seconds = 0;
  std::uint64_t max_new_tokens = 0;
  bool diarize_speakers = false;
  bool np = false;
  bool operator==(const CrispasrRecipe&) const = default;
};

namespace crispasr {
// The recipe's bounds (both ends included); "backend" is a name of run_once::safe_name's form.
inline constexpr std::uint64_t kMinChunkSeconds = 1, kMaxChunkSeconds = 600;
inline constexpr std::uint64_t kMinNewTokens = 1, kMaxNewTokens = 32768;
// The most a run's JSON result may hold: the text of hours of speech with its segments' times
// stays far below it.
inline constexpr std::uint64_t kMaxOutputBytes = 32ull << 20;
// The keys of a model's engine parameters CrispasrEngine::read_recipe reads, in its order.
inline constexpr std::string_view kRecipeKeys[] = {"backend", "chunkSeconds", "maxNewTokens", "diarizeSpeakers", "np"};
}  // namespace crispasr

class CrispasrEngine final : public MediaPerceiver, public std::enable_shared_from_this<CrispasrEngine> {
 public:
  // Fails when no "main" or no "speaker_embed" file is listed, or a name is not a plain name.
  static Result<std::shared_ptr<CrispasrEngine>> create(core::AppHandle app, const std::vector<ModelFileSpec>& files);

  util::Task<EngineResult<std::string>> perceive(PerceptionRequest request) override;

  const std::string& model_path() const { return model_; }
  const std::string& speaker_path() const { return speaker_; }

  static Result<CrispasrRecipe> read_recipe(const std::map<std::string, std::string>& params,
                                            std::string_view model_id);
  static Result<std::string> recipe_string(const std::map<std::string, std::string>& m, std::string_view model_id,
                                           std::string_view key);
  static bool recipe_flag(const std::map<std::string, std::string>& m, std::string_view key);

  // The crispasr argument list; output_base has no extension.
  static std::vector<std::string> arguments(const CrispasrRecipe& recipe, const std::string& speaker_model,
                                            const std::string& model, const std::string& audio,
                                            const std::string& output_base);

 private:
  CrispasrEngine(core::AppHandle app, std::string model, std::string speaker, std::vector<ModelFileSpec> files)
      : app_(app), model_(std::move(model)), speaker_(std::move(speaker)), files_(std::move(files)) {}
  core::AppHandle app_;
  std::string model_;
  std::string speaker_;
  std::vector<ModelFileSpec> files_;
};

namespace crispasr {
// The row's addition to engine::artifacts_ready: the model lists "main" and "speaker_embed", and
// their names are plain names.
bool roles_listed(const core::AppHandle& app, const EngineInstance& inst);
std::filesystem::path executable(const core::AppHandle& app);
}  // namespace crispasr

}  // namespace orvanta::engine
