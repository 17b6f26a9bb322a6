// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/crispasr.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/registry.hpp"
#include "engine/run_once.hpp"
#include "util/fs.hpp"
#include "util/own_file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvanta::engine {

namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;

namespace {

// A key of the engine parameters, as listed in crispasr::kRecipeKeys.
consteval std::string_view recipe_key(std::string_view key) { return run_once::listed_key(crispasr::kRecipeKeys, key); }

constexpr std::string_view kLog = "crispasr";

}  // namespace

// Turns the two required roles into paths under the configured models folder. Each filename goes
// through util::safe_join, and its error ends the creation before an engine exists. The whole file
// list is kept too, because perceive hands it to run_from_row.
Result<std::shared_ptr<CrispasrEngine>> CrispasrEngine::create(core::AppHandle app,
                                                               const std::vector<ModelFileSpec>& files) {
  const ModelFileSpec* main = file_with_role(files, "main");
  if (!main) return err_text("crispasr 模型工件缺 main（服务端 model_meta.files 配置错误）");
  const ModelFileSpec* speaker = file_with_role(files, "speaker_embed");
  if (!speaker) return err_text("crispasr 模型工件缺 speaker_embed（服务端 model_meta.files 配置错误）");
  const fs::path models = core::configured_models_dir(app);
  auto m = util::safe_join(models, main->filename);
  if (!m.ok()) return make_err(std::move(m).error());
  auto s = util::safe_join(models, speaker->filename);
  if (!s.ok()) return make_err(std::move(s).error());
  // Plain new, because the constructor is private and std::make_shared could not reach it.
  return std::shared_ptr<CrispasrEngine>(
      new CrispasrEngine(app, util::path_text(m.value()), util::path_text(s.value()), files));
}

Result<std::string> CrispasrEngine::recipe_string(const Map& m, std::string_view model_id, std::string_view key) {
  return run_once::recipe_string(m, model_id, key);
}

// An absent key reads as off, not as an error, unlike the text and number keys.
bool CrispasrEngine::recipe_flag(const Map& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it != m.end() && run_once::flag_on(it->second);
}

// Checks the keys in order and returns the first error, so a caller gets a complete recipe or
// none. The two flags come last and cannot fail.
Result<CrispasrRecipe> CrispasrEngine::read_recipe(const Map& params, std::string_view model_id) {
  CrispasrRecipe r;
  auto backend = recipe_string(params, model_id, recipe_key("backend"));
  if (!backend.ok()) return make_err(std::move(backend).error());
  // The backend that is used comes from this call; recipe_string before it contributes only its
  // error.
  auto known = run_once::recipe_name(params, model_id, recipe_key("backend"));
  if (!known.ok()) return make_err(std::move(known).error());
  auto chunk = run_once::recipe_number(params, model_id, recipe_key("chunkSeconds"), crispasr::kMinChunkSeconds,
                                       crispasr::kMaxChunkSeconds);
  if (!chunk.ok()) return make_err(std::move(chunk).error());
  auto max_new = run_once::recipe_number(params, model_id, recipe_key("maxNewTokens"), crispasr::kMinNewTokens,
                                         crispasr::kMaxNewTokens);
  if (!max_new.ok()) return make_err(std::move(max_new).error());
  r.backend = *known.value();
  r.chunk_seconds = chunk.value();
  r.max_new_tokens = max_new.value();
  r.diarize_speakers = recipe_flag(params, recipe_key("diarizeSpeakers"));
  r.np = recipe_flag(params, recipe_key("np"));
  return r;
}

// Each option and each value is its own element, so paths with spaces need no quoting. With
// backend b, 30 seconds, 256 tokens, diarization on and np off, the list is --backend b
// --chunk-seconds 30 --max-new-tokens 256 --diarize-speakers, then the speaker model, model, audio
// and output options.
std::vector<std::string> CrispasrEngine::arguments(const CrispasrRecipe& recipe, const std::string& speaker_model,
                                                   const std::string& model, const std::string& audio,
                                                   const std::string& output_base) {
  std::vector<std::string> a = {"--backend",        recipe.backend,
                                "--chunk-seconds",  std::to_string(recipe.chunk_seconds),
                                "--max-new-tokens", std::to_string(recipe.max_new_tokens)};
  if (recipe.diarize_speakers) a.emplace_back("--diarize-speakers");
  if (recipe.np) a.emplace_back("-np");
  a.insert(a.end(), {"--titanet-model", speaker_model, "-m", model, "-f", audio, "-oj", "-of", output_base});
  return a;
}

// Recipe and row are checked before any file is written, so a bad configuration costs no disk
// work. A failure at any later step returns an error with its own text.
util::Task<EngineResult<std::string>> CrispasrEngine::perceive(PerceptionRequest request) {
  // Keeps the engine alive while the coroutine is suspended. This needs an engine owned by a
  // shared_ptr, which is the only form create returns.
  auto self = shared_from_this();
  // 1, 2. The recipe.
  auto params = run_once::engine_params(app_, request.model);
  if (!params.ok()) co_return make_err(std::move(params).error());
  auto recipe = read_recipe(params.value(), request.model);
  if (!recipe.ok()) co_return make_err(std::move(recipe).error());

  // The run as the row and the request give it, and the files of the request in its working
  // folder; whatever is left goes with the request.
  auto run_spec = run_from_row(app_, EngineType::CrispasrCpp, files_, request);
  if (!run_spec.ok()) co_return make_err(std::move(run_spec).error());
  // The id goes into both file names: for an id of 7 they are crispasr-7.wav and
  // crispasr-out-7.json.
  const std::string id = run_once::run_id(request.task_id);
  const std::string audio_name = fmt::format("crispasr-{}.wav", id);
  auto audio = run_spec->file(audio_name);
  if (!audio.ok()) co_return make_err(std::move(audio).error());
  auto base = run_spec->file(fmt::format("crispasr-out-{}", id));
  if (!base.ok()) co_return make_err(std::move(base).error());
  const std::string base_text = util::path_text(base.value());
  // The child is given the base without an extension, so the path read back afterwards has to be
  // formed here in the same way.
  const fs::path output = fmt::format("{}.json", base_text);
  // A leftover of the same name must go first; otherwise a run that wrote nothing could be
  // answered with an older result.
  run_once::remove_quietly(output);
  // Both paths are registered before the audio is written, so the early returns below are covered
  // as well, including a write that fails halfway.
  run_once::FileSweeper sweeper;
  sweeper.add(audio.value());
  sweeper.add(output);

  // The audio, whatever its format.
  auto written = run_spec->write_file(app_, audio_name, request.media);
  if (!written.ok())
    co_return err_text(fmt::format("写入临时音频失败（{}）: {}", util::path_text(audio.value()), written.error()));
  // Swapping with an empty temporary gives the buffer up now; clear() could keep its capacity for
  // the whole inference.
  Bytes().swap(request.media);

  // The log.
  auto log = run_once::open_engine_log(app_, describe(EngineType::CrispasrCpp).run.log_file);
  if (!log.ok()) co_return make_err(std::move(log).error());

  // 7 to 9. Run and wait.
  run_spec->args = arguments(recipe.value(), speaker_, model_, util::path_text(audio.value()), base_text);
  // With timeout_secs at 600, the message says ">600s".
  run_spec->timeout_text = fmt::format("crispasr 推理超时（>{}s，已终止子进程）", request.timeout_secs);
  log::info(kLog, "crispasr start: model={} run={}", request.model, id);
  // Refers into run_spec, which lives until the coroutine ends, so read_output below still works
  // on the same run.
  const run_once::RunSpec& ran = run_spec.value();
  auto run = run_once::run_child(app_, ran, log.value());
  auto ran_well = co_await std::move(run);
  // The audio has served.
  run_once::remove_quietly(audio.value());
  // Checked only after the audio is removed, so a failed run does not keep it either.
  if (!ran_well.ok()) co_return make_err(std::move(ran_well).error());

  // The result, as UTF-8 text.
  auto text = ran.read_output(output);
  if (!text.ok())
    co_return err_text(fmt::format("读取 crispasr 输出失败（{}）: {}", util::path_text(output), text.error()));
  // The text is passed on unparsed, so broken bytes are refused here. Valid UTF-8 that is not
  // valid JSON still passes.
  if (!util::is_valid_utf8(text.value()))
    co_return err_text(fmt::format("读取 crispasr 输出失败（{}）: {}", util::path_text(output),
                                   "stream did not contain valid UTF-8"));
  run_once::remove_quietly(output);

  co_return std::move(text).value();
}

namespace crispasr {

fs::path executable(const core::AppHandle& app) {
  return executable_path(core::configured_engine_dir(app), EngineType::CrispasrCpp);
}

// Builds a throwaway engine, so this check cannot drift from the rules of create. Only success or
// failure is kept; the error text is dropped.
bool roles_listed(const core::AppHandle& app, const EngineInstance& inst) {
  return CrispasrEngine::create(app, inst.files).ok();
}

}  // namespace crispasr

}  // namespace orvanta::engine
