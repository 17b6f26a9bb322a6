#include "engine/types.hpp"

namespace orvanta::engine {

namespace {
struct TypeNames {
  std::string_view str, display, subdir;
};
constexpr TypeNames kNames[] = {
    {"llama_cpp", "llama.cpp", "llama"},
    {"audio_cpp", "audio.cpp", "audiocpp"},
    {"rapidocr_onnx", "RapidOCR", "rapidocr"},
    {"crispasr_cpp", "CrispASR", "crispasr"},
    {"sd_cpp", "StableDiffusion", "sd_cpp"},
};
}  // namespace

std::string_view EngineType::as_str() const { return kNames[v_].str; }
std::string_view EngineType::display_name() const { return kNames[v_].display; }
std::string_view EngineType::runtime_subdir() const { return kNames[v_].subdir; }

std::optional<EngineType> EngineType::from_value(std::string_view text) {
  for (auto v : all())
    if (kNames[v].str == text) return EngineType(v);
  return std::nullopt;
}

}  // namespace orvanta::engine

orvanta::Result<orvanta::engine::ModelFileSpec> orvanta::json::Reader<orvanta::engine::ModelFileSpec>::read(
    const Value& v) {
  engine::ModelFileSpec file;
  RecordSpec r("struct ModelFileSpec");
  r.required("role", file.role);
  r.required("filename", file.filename);
  return r.read_into(v, file, /*allow_array=*/true);
}
