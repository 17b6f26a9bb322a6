// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/sd.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/registry.hpp"
#include "engine/run_once.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/own_file.hpp"
#include "util/text.hpp"

namespace orvanta::engine {

namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;

namespace {

// A key of the engine parameters, as listed in sd::kRecipeKeys.
consteval std::string_view recipe_key(std::string_view key) { return run_once::listed_key(sd::kRecipeKeys, key); }
// A key of a request's options, as listed in sd::kOptionKeys.
consteval std::string_view option_key(std::string_view key) { return run_once::listed_key(sd::kOptionKeys, key); }
// The tag passed with this engine's log lines.
constexpr std::string_view kLog = "sd";

std::optional<std::string> optional_key(const Map& m, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Supplies the seed when a request gives no usable one. A clock set before 1970 yields 0 instead
// of a negative count wrapped to a huge number.
std::uint64_t ns_since_epoch() {
  const auto since = util::clock().system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// sd-cli loads the file a `<lora:NAME:W>` tag of its prompt names, NAME taken from the folder
// of --lora-model-dir (or, without one, as a path of its own: from the working folder, or an
// absolute one). The only LoRA a run may load is the model's own, whose tag the client writes
// itself; a task's text that carries a tag of its own (any case, as a later sd-cli may read it)
// is refused before the engine.
bool carries_lora_tag(std::string_view text) {
  // Lower-casing first lets one search catch each spelling, so "<LoRA:x:1>" matches too.
  const std::string lower = util::ascii_lower(text);
  return lower.find("<lora:") != std::string::npos;
}

}  // namespace

// Turns the model's file list into the paths the command line needs. The main, vae and
// text_encoder roles are mandatory, while llm_vision and lora are used only when listed. It
// returns an error rather than a partly filled engine.
Result<std::shared_ptr<SdEngine>> SdEngine::create(core::AppHandle app, const std::vector<ModelFileSpec>& files) {
  static constexpr std::string_view kRequired[] = {"main", "vae", "text_encoder"};
  for (auto role : kRequired)
    if (!file_with_role(files, role))
      return err_text(fmt::format("sd 模型工件缺 {}（服务端 model_meta.files 配置错误）", role));
  const fs::path models = core::configured_models_dir(app);
  // Dereferences the file of the role without a test, so call it only for a role already known to
  // be listed: the loop above covers the required ones, and an if covers each optional one.
  auto join = [&](std::string_view role) -> Result<std::string> {
    auto p = util::safe_join(models, file_with_role(files, role)->filename);
    if (!p.ok()) return make_err(std::move(p).error());
    return util::path_text(p.value());
  };
  SdModelPaths paths;
  auto main = join("main");
  if (!main.ok()) return make_err(std::move(main).error());
  auto vae = join("vae");
  if (!vae.ok()) return make_err(std::move(vae).error());
  auto te = join("text_encoder");
  if (!te.ok()) return make_err(std::move(te).error());
  paths.main = std::move(main).value();
  paths.vae = std::move(vae).value();
  paths.text_encoder = std::move(te).value();
  if (file_with_role(files, "llm_vision")) {
    auto v = join("llm_vision");
    if (!v.ok()) return make_err(std::move(v).error());
    paths.llm_vision = std::move(v).value();
  }
  if (file_with_role(files, "lora")) {
    auto l = join("lora");
    // Only the check matters here: the joined path is dropped, because the engine is given the
    // folder and the file name separately.
    if (!l.ok()) return make_err(std::move(l).error());
    // The name ends up inside a <lora:NAME:W> tag, where a ":" or ">" of its own would end NAME
    // early.
    if (auto bad = sd::lora_name_error(file_with_role(files, "lora")->filename)) return err_text(std::move(*bad));
    paths.lora_dir = util::path_text(models);
    paths.lora_name = file_with_role(files, "lora")->filename;
  }
  // The engine must be owned by a shared_ptr, because synthesize calls shared_from_this.
  return std::shared_ptr<SdEngine>(new SdEngine(app, std::move(paths), files));
}

std::string SdEngine::recipe_missing(std::string_view model_id) { return run_once::recipe_missing(model_id); }

Result<std::string> SdEngine::recipe_string(const Map& m, std::string_view model_id, std::string_view key) {
  return run_once::recipe_string(m, model_id, key);
}

// Missing, malformed and too large values all give none, not an error, so the caller keeps its
// default: "4294967296" is one past the limit and is ignored.
std::optional<std::uint32_t> SdEngine::option_u32(const Map& options, std::string_view key) {
  auto v = optional_key(options, key);
  if (!v) return std::nullopt;
  auto n = run_once::parse_number(*v, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Unlike the other options, the seed may use the full 64 bits. Text such as "-1" is no number to
// parse_number and gives none, and synthesize then takes the clock's value.
std::optional<std::uint64_t> SdEngine::option_seed(const Map& options) {
  auto v = optional_key(options, option_key("seed"));
  if (!v) return std::nullopt;
  return run_once::parse_number(*v, std::numeric_limits<std::uint64_t>::max());
}

// Reads and checks the recipe keys before filling the result, so the first bad key decides the
// error. The request's options are laid over the recipe last.
Result<EngineRecipe> SdEngine::read_recipe(const Map& params, std::string_view model_id, const Map& options) {
  EngineRecipe r;
  auto steps = run_once::recipe_number(params, model_id, recipe_key("steps"), sd::kMinSteps, sd::kMaxSteps);
  if (!steps.ok()) return make_err(std::move(steps).error());
  // recipe_decimal reports a missing key as none, not as an error. This lookup comes first so that
  // a missing cfgScale is an error, which the unconditional dereference of cfg_scale further down
  // relies on.
  auto cfg = run_once::recipe_string(params, model_id, recipe_key("cfgScale"));
  if (!cfg.ok()) return make_err(std::move(cfg).error());
  auto cfg_scale =
      run_once::recipe_decimal(params, model_id, recipe_key("cfgScale"), sd::kMinCfgScale, sd::kMaxCfgScale);
  if (!cfg_scale.ok()) return make_err(std::move(cfg_scale).error());
  auto width = run_once::recipe_number(params, model_id, recipe_key("width"), sd::kMinSide, sd::kMaxSide);
  if (!width.ok()) return make_err(std::move(width).error());
  auto height = run_once::recipe_number(params, model_id, recipe_key("height"), sd::kMinSide, sd::kMaxSide);
  if (!height.ok()) return make_err(std::move(height).error());
  auto sampling = run_once::recipe_name(params, model_id, recipe_key("samplingMethod"));
  if (!sampling.ok()) return make_err(std::move(sampling).error());
  auto flow_shift =
      run_once::recipe_decimal(params, model_id, recipe_key("flowShift"), sd::kMinFlowShift, sd::kMaxFlowShift);
  if (!flow_shift.ok()) return make_err(std::move(flow_shift).error());
  auto lora = run_once::recipe_decimal(params, model_id, recipe_key("loraStrength"), sd::kMinLoraStrength,
                                       sd::kMaxLoraStrength);
  if (!lora.ok()) return make_err(std::move(lora).error());
  auto model_args = run_once::recipe_argument(params, model_id, recipe_key("modelArgs"));
  if (!model_args.ok()) return make_err(std::move(model_args).error());
  r.steps = static_cast<std::uint32_t>(steps.value());
  r.cfg_scale = *cfg_scale.value();
  r.width = static_cast<std::uint32_t>(width.value());
  r.height = static_cast<std::uint32_t>(height.value());
  r.sampling_method = std::move(sampling).value();
  r.model_args = std::move(model_args).value();
  r.flow_shift = flow_shift.value();
  // A missing key reads as "", which flag_on takes as off.
  r.vae_tiling = run_once::flag_on(optional_key(params, recipe_key("vaeTiling")).value_or(""));
  r.lora_strength = lora.value();
  // Options win over the recipe, but only where they parse: a recipe of 20 steps with the option
  // "30" runs 30, and with "abc" stays at 20.
  if (auto v = option_u32(options, option_key("steps"))) r.steps = *v;
  if (auto v = option_u32(options, option_key("width"))) r.width = *v;
  if (auto v = option_u32(options, option_key("height"))) r.height = *v;
  return r;
}

// Builds the argument list from its parameters alone, touching neither files nor engine state.
// Each flag and its value are separate entries, so spaces in a prompt or path need no quoting.
std::vector<std::string> SdEngine::arguments(const SdModelPaths& paths, const EngineRecipe& recipe,
                                             const std::string& text, std::uint64_t seed, const std::string& output,
                                             const std::optional<std::string>& init_image) {
  std::string prompt = text;
  // The tag needs both a LoRA file and a strength. With the name a.safetensors, strength 0.8 and
  // text "cat", the prompt becomes "<lora:a.safetensors:0.8>cat"; if either is missing the text
  // goes through unchanged.
  if (paths.lora_name && recipe.lora_strength)
    prompt = fmt::format("<lora:{}:{}>{}", *paths.lora_name, run_once::decimal_text(*recipe.lora_strength), text);
  std::vector<std::string> a = {"--diffusion-model", paths.main,
                                "--vae",             paths.vae,
                                "--llm",             paths.text_encoder,
                                "-p",                std::move(prompt),
                                "--cfg-scale",       run_once::decimal_text(recipe.cfg_scale),
                                "--steps",           std::to_string(recipe.steps),
                                "-W",                std::to_string(recipe.width),
                                "-H",                std::to_string(recipe.height),
                                "--seed",            std::to_string(seed),
                                "-o",                output};
  auto pair = [&a](std::string_view flag, const std::string& v) {
    a.emplace_back(flag);
    a.push_back(v);
  };
  if (recipe.sampling_method) pair("--sampling-method", *recipe.sampling_method);
  if (recipe.flow_shift) pair("--flow-shift", run_once::decimal_text(*recipe.flow_shift));
  // The value may be an empty string, which is still pushed as its own entry; dropping it would
  // make the next flag the value of this one.
  if (recipe.model_args) pair("--model-args", *recipe.model_args);
  if (recipe.vae_tiling) a.emplace_back("--vae-tiling");
  if (paths.llm_vision) pair("--llm_vision", *paths.llm_vision);
  // Depends on the LoRA file alone, not on the strength, so the folder may be passed even when the
  // prompt carries no tag.
  if (paths.lora_name && paths.lora_dir) pair("--lora-model-dir", *paths.lora_dir);
  if (init_image) pair("-r", *init_image);
  return a;
}

// Runs one image request from recipe to PNG bytes. Each step that fails ends the coroutine with
// its error, and the checks on the text and the recipe come before any file is touched or child
// started.
util::Task<EngineResult<SynthesisOutput>> SdEngine::synthesize(SynthesisRequest request) {
  // Keeps the engine alive while the coroutine is suspended, since members such as app_ and paths_
  // are used through it.
  auto self = shared_from_this();
  // 1, 2, 3. The recipe.
  if (carries_lora_tag(request.text)) co_return err_text("提示词中含有 <lora:…> 标签，已拒绝（不接受任务指定 LoRA 文件）");
  auto params = run_once::engine_params(app_, request.model);
  if (!params.ok()) co_return make_err(std::move(params).error());
  auto recipe = read_recipe(params.value(), request.model, request.options);
  if (!recipe.ok()) co_return make_err(std::move(recipe).error());

  // The run as the row and the request give it, and the output in its working folder; leftovers
  // go with the request.
  auto run_spec = run_from_row(app_, EngineType::SdCpp, files_, request);
  if (!run_spec.ok()) co_return make_err(std::move(run_spec).error());
  const std::string id = run_once::run_id(request.task_id);
  // The id becomes part of a file name, so a task id that would not make a plain name is refused
  // here.
  auto output = run_spec->file(fmt::format("sd-{}.png", id));
  if (!output.ok()) co_return make_err(std::move(output).error());
  // Clears an image left by an earlier run with the same id, which could otherwise be read back as
  // this run's result.
  run_once::remove_quietly(output.value());
  // Lives in the coroutine frame, so the output is removed on success, on each later error return,
  // and when a suspended call is destroyed. The image must therefore be read into memory before
  // returning.
  run_once::FileSweeper sweeper;
  sweeper.add(output.value());

  // The start.
  const auto started = util::clock().now();

  // The log.
  auto log = run_once::open_engine_log(app_, describe(EngineType::SdCpp).run.log_file);
  if (!log.ok()) co_return make_err(std::move(log).error());

  // The arguments.
  const std::uint64_t seed = option_seed(request.options).value_or(ns_since_epoch());
  std::optional<std::string> init;
  if (request.init_image) init = util::path_text(*request.init_image);
  // Uses the same output path that is read back and swept below; the three have to stay in step.
  run_spec->args = arguments(paths_, recipe.value(), request.text, seed, util::path_text(output.value()), init);
  run_spec->timeout_text = fmt::format("sd-cli 出图超时（>{}s，已终止子进程）", request.timeout_secs);
  // Logs the size and steps after the request's options were applied, and leaves the prompt text
  // out.
  log::info(kLog, "sd-cli start: model={} run={} steps={} {}x{}", request.model, id, recipe->steps, recipe->width,
            recipe->height);

  // 9, 10. Run and wait.
  const run_once::RunSpec& ran = run_spec.value();
  // run_child takes the spec by value, so this passes a copy and ran stays usable for read_output.
  // The log goes by reference and has to outlive the await, which it does as a local of this
  // coroutine.
  auto run = run_once::run_child(app_, ran, log.value());
  auto ran_well = co_await std::move(run);
  // Past this point the child has exited with status 0, so the output is no longer being written
  // by it.
  if (!ran_well.ok()) co_return make_err(std::move(ran_well).error());

  // The image.
  auto bytes = ran.read_output(output.value());
  if (!bytes.ok())
    co_return err_text(fmt::format("读取 sd-cli 产物失败（{}）: {}", util::path_text(output.value()), bytes.error()));

  // The PNG signature.
  const std::string& b = bytes.value();
  // A zero exit status does not prove an image was written, so the start of the file is checked:
  // 0x89 and then "PNG". The cast matters where char is signed, as 0x89 would then compare as
  // -119.
  if (b.size() < 8 || static_cast<unsigned char>(b[0]) != 0x89 || b[1] != 'P' || b[2] != 'N' || b[3] != 'G')
    co_return err_text(fmt::format("sd-cli 产物非 PNG（{} 字节，详见 sd-cpp.log）", b.size()));

  // The image and how long it took.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(util::clock().now() - started).count();
  SynthesisOutput out;
  // Empties the buffer that b refers to, so b must not be read after this.
  out.bytes = std::move(bytes).value();
  // Whole seconds, rounded down: 12.9 s is reported as 12. A negative span is raised to 0 before
  // the unsigned cast.
  out.duration_secs = static_cast<std::uint32_t>(std::max<std::int64_t>(secs, 0));
  out.mime = "image/png";
  co_return out;
}

namespace sd {

// Returns the error text for a LoRA file name that cannot go into the prompt tag, or none when it
// may. Spaces, "/", ":", "<" and ">" are all refused, so "my lora" fails and
// "my_lora-v2.safetensors" passes.
std::optional<std::string> lora_name_error(std::string_view name) {
  // Bytes from 0x80 up are let through so that names in other scripts work. The unsigned parameter
  // is needed for that comparison, and the escape test below rules out broken sequences.
  const auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+' || c >= 0x80;
  };
  // Valid UTF-8 without the C1 controls either: what the log's escaping leaves as it is.
  if (util::escape_control_chars(name) == name && std::all_of(name.begin(), name.end(), plain)) return std::nullopt;
  // The refused name may not be valid UTF-8, so it is converted before it goes into the message.
  return fmt::format("sd 模型 LoRA 文件名含不允许的字符（只允许字母、数字与 . _ - +）: {}", util::utf8_lossy(name));
}

fs::path executable(const core::AppHandle& app) {
  return executable_path(core::configured_engine_dir(app), EngineType::SdCpp);
}

// Builds an engine from the instance's files and discards it, so the answer follows the same rules
// as create, the LoRA name check included. No child is started.
bool roles_listed(const core::AppHandle& app, const EngineInstance& inst) {
  return SdEngine::create(app, inst.files).ok();
}

}  // namespace sd

}  // namespace orvanta::engine
