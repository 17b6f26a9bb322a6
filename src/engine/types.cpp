#include "engine/types.hpp"

#include "engine/descriptions.hpp"

namespace orvanta::engine {

std::string_view EngineType::display_name() const { return describe(*this).display_name; }
std::string_view EngineType::runtime_subdir() const { return describe(*this).runtime_subdir; }

std::optional<EngineType> EngineType::from_value(std::string_view text) {
  for (auto v : all())
    if (key_of(v) == text) return EngineType(v);
  return std::nullopt;
}

const ModelFileSpec* file_with_role(const std::vector<ModelFileSpec>& files, std::string_view role) {
  for (const auto& f : files)
    if (f.role == role) return &f;
  return nullptr;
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
