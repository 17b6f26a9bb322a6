#pragma once
// SdEngine: image synthesis by running sd-cli once per request. No server, no port: each
// synthesize call starts one child, waits for it under the request's deadline while polling for
// cancellation, and reads the PNG it wrote.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"
#include "engine/capabilities.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"

namespace orvanta::engine {

// The generation settings of one request, each read as its type within the bound of sd:: below
// and written to sd-cli in the client's own form.
struct EngineRecipe {
  std::uint32_t steps = 0;
  double cfg_scale = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> sampling_method;  // a name of run_once::safe_name's form
  std::optional<double> flow_shift;
  std::optional<std::string> model_args;  // handed on whole as one argument
  bool vae_tiling = false;
  std::optional<double> lora_strength;
  bool operator==(const EngineRecipe&) const = default;
};

namespace sd {
// The bounds of the recipe's numbers (both ends included).
inline constexpr std::uint64_t kMinSteps = 1, kMaxSteps = 1000;
inline constexpr std::uint64_t kMinSide = 8, kMaxSide = 4096;
inline constexpr double kMinCfgScale = 0, kMaxCfgScale = 30;
inline constexpr double kMinFlowShift = 0, kMaxFlowShift = 50;
inline constexpr double kMinLoraStrength = -4, kMaxLoraStrength = 4;
// The most an image of sd-cli may hold: a PNG of the largest sides, four channels and no
// compression at all stays below it.
inline constexpr std::uint64_t kMaxOutputBytes = 96ull << 20;
// The keys of a model's engine parameters SdEngine::read_recipe reads, in its order.
inline constexpr std::string_view kRecipeKeys[] = {"steps",     "cfgScale",     "width",     "height",   "samplingMethod",
                                                   "flowShift", "loraStrength", "modelArgs", "vaeTiling"};
// The keys of a request's options SdEngine reads (the task's own bounds hold them too).
inline constexpr std::string_view kOptionKeys[] = {"steps", "width", "height", "seed"};
// The error text when a LoRA's file name could read as more than one name inside sd-cli's
// "<lora:NAME:W>" tag, nullopt when it cannot: only ASCII letters and digits, ".", "_", "-", "+"
// and the characters beyond ASCII (valid UTF-8, no C1 control) pass, so ":", "<", ">", "|",
// spaces and control characters never reach the tag.
std::optional<std::string> lora_name_error(std::string_view name);
}  // namespace sd

struct SdModelPaths {
  std::string main;
  std::string vae;
  std::string text_encoder;
  std::optional<std::string> llm_vision;
  // The LoRA: the models directory and the file name as listed.
  std::optional<std::string> lora_dir;
  std::optional<std::string> lora_name;
};

class SdEngine final : public SpeechSynthesizer, public std::enable_shared_from_this<SdEngine> {
 public:
  // Fails with the first missing required role (main, vae, text_encoder), a file name that is
  // not a plain name, or a LoRA name sd::lora_name_error refuses. Looks at no file.
  static Result<std::shared_ptr<SdEngine>> create(core::AppHandle app, const std::vector<ModelFileSpec>& files);

  util::Task<EngineResult<SynthesisOutput>> synthesize(SynthesisRequest request) override;
  // An image engine has no voices: nothing to refresh.
  void update_voice_files(const std::vector<ModelFileSpec>&) override {}

  const SdModelPaths& paths() const { return paths_; }

  // The recipe from the engine parameters, then "steps", "width" and "height" of the options
  // where they hold valid numbers. A value outside its type or bound fails the recipe with a
  // text naming the key. "samplingMethod" is a name (run_once::recipe_name), "modelArgs" a text
  // handed to sd-cli whole as the value of --model-args (run_once::recipe_argument).
  static Result<EngineRecipe> read_recipe(const std::map<std::string, std::string>& params, std::string_view model_id,
                                          const std::map<std::string, std::string>& options);
  static Result<std::string> recipe_string(const std::map<std::string, std::string>& m, std::string_view model_id,
                                           std::string_view key);
  static std::string recipe_missing(std::string_view model_id);
  static std::optional<std::uint32_t> option_u32(const std::map<std::string, std::string>& options,
                                                 std::string_view key);
  // The "seed" option when it is a valid 64-bit number.
  static std::optional<std::uint64_t> option_seed(const std::map<std::string, std::string>& options);

  // The sd-cli argument list.
  static std::vector<std::string> arguments(const SdModelPaths& paths, const EngineRecipe& recipe,
                                            const std::string& text, std::uint64_t seed,
                                            const std::string& output,
                                            const std::optional<std::string>& init_image);

 private:
  SdEngine(core::AppHandle app, SdModelPaths paths, std::vector<ModelFileSpec> files)
      : app_(app), paths_(std::move(paths)), files_(std::move(files)) {}
  core::AppHandle app_;
  SdModelPaths paths_;
  std::vector<ModelFileSpec> files_;
};

namespace sd {
// The row's addition to engine::artifacts_ready: the model lists the three required roles, and
// its names are ones SdEngine::create takes.
bool roles_listed(const core::AppHandle& app, const EngineInstance& inst);
// The sd-cli executable of the configured engine directory.
std::filesystem::path executable(const core::AppHandle& app);
}  // namespace sd

}  // namespace orvanta::engine
