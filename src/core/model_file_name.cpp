#include "core/model_file_name.hpp"

#include <fmt/format.h>

#include <array>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace orvanta::core {

namespace {

// The kinds of file a catalog lists for a model: weights (GGUF, safetensors, ONNX, PyTorch and
// raw tensors), tokenizer and decision definitions (JSON, SentencePiece, vocabularies), the
// voices' reference audio and transcripts. Compared in lower case.
constexpr std::array<std::string_view, 22> kExtensions = {
    "gguf", "ggml", "bin",  "safetensors", "onnx", "ort", "pt",  "pth",  "ckpt", "npy",  "npz",
    "json", "model", "vocab", "tiktoken",  "txt",  "wav", "mp3", "flac", "ogg",  "opus", "m4a",
};

// The files the client keeps in its data folder under a name of those kinds; the models folder
// may be that folder.
constexpr std::array<std::string_view, 3> kClientFiles = {"auth.json", "config.json", "gpu_bandwidth.json"};

// A control character: C0, DEL, or C1 (U+0080..U+009F, bytes C2 80..C2 9F in UTF-8).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// The name with its control characters made visible, for the error text.
std::string shown(std::string_view name) {
  std::string out;
  for (char ch : util::utf8_lossy(name)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
    else out.push_back(ch);
  }
  return out;
}

bool model_kind(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = util::ascii_lower(name.substr(dot + 1));
  for (std::string_view e : kExtensions)
    if (ext == e) return true;
  return false;
}

bool client_file(std::string_view name) {
  const std::string lower = util::ascii_lower(name);
  for (std::string_view f : kClientFiles)
    if (lower == f) return true;
  return false;
}

// The reason a name safe_join takes is still no model file's name.
const char* fault(std::string_view name) {
  if (!util::is_valid_utf8(name)) return "不是有效的 UTF-8 文本";
  if (name.find('\\') != std::string_view::npos) return "不能包含路径分隔符";
  if (has_control(name)) return "不能包含控制字符";
  if (name.front() == '.') return "不能以 . 开头";
  if (client_file(name)) return "是客户端自身的文件，不能作为模型文件";
  if (!model_kind(name)) return "不是模型或其配套文件的类型（如 .gguf、.safetensors、.onnx）";
  return nullptr;
}

}  // namespace

std::optional<std::string> model_file_name_error(std::string_view name) {
  for (std::string_view suffix : {kModelPartSuffix, kModelMetaSuffix, kModelPatchTmpSuffix})
    if (util::ends_with(name, suffix))
      return fmt::format("非法文件名: {} (名称以 {} 结尾)", shown(name), suffix);
  if (auto joined = util::safe_join("/", name); !joined.ok()) return std::move(joined).error();
  if (const char* reason = fault(name)) return fmt::format("非法文件名: {}: {}", shown(name), reason);
  return std::nullopt;
}

Result<std::filesystem::path> model_file_path(const std::filesystem::path& models_dir, std::string_view name) {
  if (auto error = model_file_name_error(name)) return err_text(std::move(*error));
  return models_dir / std::filesystem::path(std::string(name));
}

}  // namespace orvanta::core
