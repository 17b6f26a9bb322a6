// Which names may become files of the models folder: the one check every download, deletion,
// resume and voice download goes through.
#include <gtest/gtest.h>

#include "core/model_file_name.hpp"

namespace {

using orvanta::core::model_file_name_error;
using orvanta::core::model_file_path;

TEST(ModelFileName, PlainModelAndCompanionNamesOnly) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      // Models and the companions catalogs list beside them.
      {"qwen2.5-7b-instruct-q4_k_m.gguf", ""},
      {"mmproj-model-f16.gguf", ""},
      {"MODEL.GGUF", ""},
      {"vae.safetensors", ""},
      {"head.pt", ""},
      {"ocr.onnx", ""},
      {"spk.bin", ""},
      {"tokenizer.json", ""},
      {"tokenizer.model", ""},
      {"half.vocab", ""},
      {"voice-alice.wav", ""},
      {"voice-alice.txt", ""},
      {"模型 v2.gguf", ""},
      // The client's own files, whatever folder holds the models.
      {"auth.json", "非法文件名: auth.json: 是客户端自身的文件，不能作为模型文件"},
      {"Config.JSON", "非法文件名: Config.JSON: 是客户端自身的文件，不能作为模型文件"},
      {"gpu_bandwidth.json", "非法文件名: gpu_bandwidth.json: 是客户端自身的文件，不能作为模型文件"},
      {"machine_id", "非法文件名: machine_id: 不是模型或其配套文件的类型（如 .gguf、.safetensors、.onnx）"},
      {"Orvanta.log", "非法文件名: Orvanta.log: 不是模型或其配套文件的类型（如 .gguf、.safetensors、.onnx）"},
      // Hidden files and what is not a model's file.
      {".bash_login", "非法文件名: .bash_login: 不能以 . 开头"},
      {".profile.gguf", "非法文件名: .profile.gguf: 不能以 . 开头"},
      {"run.sh", "非法文件名: run.sh: 不是模型或其配套文件的类型（如 .gguf、.safetensors、.onnx）"},
      {"autostart.desktop", "非法文件名: autostart.desktop: 不是模型或其配套文件的类型（如 .gguf、.safetensors、.onnx）"},
      {"gguf", "非法文件名: gguf: 不是模型或其配套文件的类型（如 .gguf、.safetensors、.onnx）"},
      // Separators, control characters, text that is not UTF-8.
      {"a\\b.gguf", "非法文件名: a\\b.gguf: 不能包含路径分隔符"},
      {"a\nb.gguf", "非法文件名: a\\u{a}b.gguf: 不能包含控制字符"},
      {"a\x7f.gguf", "非法文件名: a\\u{7f}.gguf: 不能包含控制字符"},
      {"a\xc2\x85.gguf", "非法文件名: a\xc2\x85.gguf: 不能包含控制字符"},
      {"a\xff.gguf", "非法文件名: a\xef\xbf\xbd.gguf: 不是有效的 UTF-8 文本"},
      // What the store refused already keeps its texts.
      {"m.gguf.part", "非法文件名: m.gguf.part (名称以 .part 结尾)"},
      {"m.gguf.download.json", "非法文件名: m.gguf.download.json (名称以 .download.json 结尾)"},
      {"v.wav.patch-tmp", "非法文件名: v.wav.patch-tmp (名称以 .patch-tmp 结尾)"},
      {"../m.gguf", "*"},
      {"/etc/m.gguf", "*"},
      {"a/b.gguf", "*"},
      {"..", "*"},
      {"", "*"},
      {std::string("a\0.gguf", 7), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = model_file_name_error(c.name);
    auto joined = model_file_path("/models", c.name);
    if (c.error.empty()) {
      EXPECT_FALSE(error) << *error;
      ASSERT_TRUE(joined.ok());
      EXPECT_EQ(joined.value(), std::filesystem::path("/models") / c.name);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("非法文件名: ")) << *error;
    if (c.error != "*") {
      EXPECT_EQ(*error, c.error);
    }
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error(), *error);
  }
}

}  // namespace
