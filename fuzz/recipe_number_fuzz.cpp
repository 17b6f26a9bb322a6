// Numbers of the media engines' recipes and request options, and the sd recipe built from a
// value the platform chose: every value taken is within its bound and written back in the
// client's own form, and the LoRA's tag stays one tag.
#include <cstddef>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <limits>
#include <string>
#include <string_view>

#include "engine/crispasr.hpp"
#include "engine/run_once.hpp"
#include "engine/sd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto n = orvanta::engine::run_once::parse_number(text, std::numeric_limits<std::uint32_t>::max());
  if (n) {
    // What was read writes back as the digits given, without a "+" or leading zeros.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*n) != digits) __builtin_trap();
  }
  // Under a smaller bound, a single digit one among them, the same text reads the same number
  // when it lies within that bound and nothing otherwise.
  for (const std::uint64_t max : {0u, 4u, 12u, 1000u}) {
    const auto m = orvanta::engine::run_once::parse_number(text, max);
    const bool within = n && *n <= max;
    if (m.has_value() != within || (m && *m != *n)) __builtin_trap();
  }
  (void)orvanta::engine::run_once::flag_on(text);

  using namespace orvanta::engine;
  // A decimal read is finite, and the client's text of it is a plain number (digits, sign,
  // point, exponent) that reads back to the same value.
  if (auto d = run_once::parse_decimal(text)) {
    const std::string written = run_once::decimal_text(*d);
    char* end = nullptr;
    const double again = std::strtod(written.c_str(), &end);
    if (!std::isfinite(*d) || end != written.c_str() + written.size() || again != *d ||
        written.find_first_not_of("0123456789.-+e") != std::string::npos)
      __builtin_trap();
  }
  // The input as each value of the recipes in turn: what is taken is within its bound.
  const std::string value(text);
  for (const char* key : {"loraStrength", "cfgScale", "flowShift", "steps", "width", "height", "samplingMethod",
                          "modelArgs"}) {
    std::map<std::string, std::string> params = {{"steps", "20"}, {"cfgScale", "4.5"}, {"width", "512"}, {"height", "512"}};
    params[key] = value;
    auto r = SdEngine::read_recipe(params, "m", {});
    if (!r.ok()) continue;
    const EngineRecipe& e = r.value();
    if (e.steps < sd::kMinSteps || e.steps > sd::kMaxSteps || e.width < sd::kMinSide || e.width > sd::kMaxSide ||
        e.height < sd::kMinSide || e.height > sd::kMaxSide || !(e.cfg_scale >= sd::kMinCfgScale) ||
        !(e.cfg_scale <= sd::kMaxCfgScale))
      __builtin_trap();
    if (e.flow_shift && !(*e.flow_shift >= sd::kMinFlowShift && *e.flow_shift <= sd::kMaxFlowShift)) __builtin_trap();
    if (e.lora_strength && !(*e.lora_strength >= sd::kMinLoraStrength && *e.lora_strength <= sd::kMaxLoraStrength))
      __builtin_trap();
    const SdModelPaths paths{"/m/a", "/m/v", "/m/t", std::nullopt, "/m", "l.safetensors"};
    const auto args = SdEngine::arguments(paths, e, "x", 1, "/o", std::nullopt);
    const std::string& prompt = args.at(7);
    // One tag, the model's own LoRA, and the text after it.
    if (e.lora_strength &&
        prompt != "<lora:l.safetensors:" + run_once::decimal_text(*e.lora_strength) + ">x")
      __builtin_trap();
    if (!e.lora_strength && prompt != "x") __builtin_trap();
    // A sampling method is one name of the safe form, the text given; free argument text is the
    // text given, within its bound, without a control character, handed on as one argument.
    if (e.sampling_method && (!run_once::safe_name(*e.sampling_method) || *e.sampling_method != value))
      __builtin_trap();
    if (e.model_args && (*e.model_args != value || value.size() > run_once::kMaxArgumentBytes ||
                         value.find_first_of("\n\r\t") != std::string::npos))
      __builtin_trap();
    if (e.model_args && std::count(args.begin(), args.end(), *e.model_args) < 1) __builtin_trap();
  }
  std::map<std::string, std::string> asr = {{"backend", value}, {"chunkSeconds", value}, {"maxNewTokens", value}};
  if (auto r = CrispasrEngine::read_recipe(asr, "m"); r.ok())
    if (!run_once::safe_name(r->backend) || r->backend != value) __builtin_trap();
  asr = {{"backend", "cpu"}, {"chunkSeconds", value}, {"maxNewTokens", value}};
  if (auto r = CrispasrEngine::read_recipe(asr, "m"); r.ok())
    if (r->chunk_seconds < crispasr::kMinChunkSeconds || r->chunk_seconds > crispasr::kMaxChunkSeconds ||
        r->max_new_tokens < crispasr::kMinNewTokens || r->max_new_tokens > crispasr::kMaxNewTokens)
      __builtin_trap();
  return 0;
}
